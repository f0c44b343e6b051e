// Volumes across the fleet, their operations on one server, and the host-port
// check against the stored inventory.
#include <charconv>

#include "internal/quorlane/api/core/fleet_calls.h"
#include "internal/quorlane/api/images/image_handlers.h"

namespace vl::api {

namespace v1 = agent::v1;

namespace {

// The wait for create and remove; inspect goes through InspectCall, which is given no limit here.
constexpr std::chrono::seconds kVolumeOpTimeout{30};

// The body shared by create and remove. The success flag is present in each answer, while error
// and name appear only when the agent filled them.
nlohmann::json volumeOpResponse(const v1::VolumeOpResult& r) {
  nlohmann::json j{{"success", r.success()}};
  if (!r.error_message().empty()) j["error"] = r.error_message();
  if (!r.name().empty()) j["name"] = r.name();
  return j;
}

// One volume as JSON for both the fleet list and inspect. Empty server fields are left out: the
// list passes id and name, inspect passes only the id, so its answer has no serverName.
nlohmann::json volumeSummaryToResponse(std::string_view server_id, std::string_view server_name,
                                       const v1::VolumeSummary& v) {
  nlohmann::json j = nlohmann::json::object();
  if (!server_id.empty()) j["serverId"] = server_id;
  if (!server_name.empty()) j["serverName"] = server_name;
  j["name"] = v.name();
  j["driver"] = v.driver();
  j["mountpoint"] = v.mountpoint();
  if (!v.labels().empty()) j["labels"] = MapOrNull(v.labels());
  j["sizeBytes"] = v.size_bytes();
  if (!v.in_use_by().empty()) j["inUseBy"] = ListOrNull(v.in_use_by());
  // Derived from the users, not reported by the agent: a volume used by nobody has orphaned true
  // and no inUseBy key, and one with a user has both the key and orphaned false.
  j["orphaned"] = v.in_use_by().empty();
  j["createdUnix"] = v.created_unix();
  return j;
}

}  // namespace

// The handler keeps references to the store and the link, so both must outlive it; the logger is
// copied.
Handler HandleListVolumes(store::Store& st, link::Link& l, log::Logger log) {
  return [&st, &l, log](Request& r, Response& w) {
    std::vector<store::Server> servers;
    // On false the handler must write nothing more and just return.
    if (!FleetServers(r, w, st, log, servers)) return;
    WriteFleetList<v1::VolumeListResult>(
        w, l.dispatcher, l.volume_list_waiter, servers, log, "volumes",
        [](const std::string& id, const std::string& server) {
          // Both mutable_list_volumes calls return the same submessage; the first one also selects
          // it as the payload.
          v1::ControlMessage m;
          m.mutable_list_volumes()->set_request_id(id);
          m.mutable_list_volumes()->set_server_id(server);
          return m;
        },
        [](const store::Server& s, const v1::VolumeListResult& reply, nlohmann::json& rows) {
          // The server's id and name come from the stored record, not from the agent's reply.
          for (const auto& v : reply.volumes())
            rows.push_back(volumeSummaryToResponse(s.ID, s.Name, v));
        });
  };
}

// Checks the body, then sends one command and lets WriteOpResult answer, with 201 as the success
// status. Only the name must be non-empty; an empty driver is passed on to the agent as it is.
Handler HandleCreateVolume(link::Link& l) {
  return [&l](Request& r, Response& w) {
    auto body = DecodeObject(r);
    std::string name, driver;
    std::map<std::string, std::string> labels;
    // The test of body comes first because the calls after it dereference it.
    bool ok = body && body::String(*body, "name", name) && body::String(*body, "driver", driver);
    ok = ok && body::StringMap(*body, "labels", labels);
    if (!ok || name.empty()) {
      httpserver::Error(w, "name is required", 400);
      return;
    }
    deploy::Command cmd(r.PathValue("id"));
    auto* c = cmd.Payload(&v1::ControlMessage::mutable_create_volume);
    c->set_name(name);
    c->set_driver(driver);
    for (const auto& [k, v] : labels) (*c->mutable_labels())[k] = v;
    WriteOpResult(w, l.dispatcher, l.volume_op_waiter, std::move(cmd), kVolumeOpTimeout, 201,
                  volumeOpResponse);
  };
}

Handler HandleInspectVolume(link::Link& l) {
  return [&l](Request& r, Response& w) {
    // Kept apart from the command, which is moved into the call below, because the response needs
    // the id afterwards.
    std::string server(r.PathValue("id"));
    deploy::Command cmd(server);
    cmd.Payload(&v1::ControlMessage::mutable_inspect_volume)
        ->set_name(std::string(r.PathValue("name")));
    auto d = InspectCall(r, w, l.dispatcher, l.volume_detail_waiter, std::move(cmd), true);
    if (!d) return;
    // The agent did answer here, but has no such volume, so its own message goes out with 404.
    if (!d->found()) {
      httpserver::WriteJSON(w, 404, nlohmann::json{{"error", d->error_message()}});
      return;
    }
    httpserver::WriteJSON(w, 200, volumeSummaryToResponse(server, "", d->volume()));
  };
}

Handler HandleRemoveVolume(link::Link& l) {
  return [&l](Request& r, Response& w) {
    deploy::Command cmd(r.PathValue("id"));
    auto* c = cmd.Payload(&v1::ControlMessage::mutable_remove_volume);
    c->set_name(std::string(r.PathValue("name")));
    // Only the exact text "true" forces removal; "1", "True" or a missing parameter all mean
    // false.
    c->set_force(r.QueryValue("force") == "true");
    WriteOpResult(w, l.dispatcher, l.volume_op_waiter, std::move(cmd), kVolumeOpTimeout, 200,
                  volumeOpResponse);
  };
}

Handler HandleCheckPortConflict(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    std::string text = r.QueryValue("hostPort");
    uint16_t port = 0;
    // The number must fill the whole text and fit 16 bits. "8080" passes; "80x" stops before the
    // x, so end is not the end of the text; "65536" is out of range; "-1" and "+80" do not parse
    // for an unsigned type.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      httpserver::Error(w, "hostPort is required and must be a valid port number", 400);
      return;
    }
    std::string protocol = r.QueryValue("protocol");
    // Set before the lookup, so a request without a protocol asks about TCP.
    if (protocol.empty()) protocol = "tcp";
    auto c = st.FindPortConflict(r.ctx, r.PathValue("id"), port, protocol);
    if (!c) {
      log.Error("failed to check port conflict", {{"error", c.error()}});
      InternalError(w);
      return;
    }
    nlohmann::json out{{"conflict", c->Found}};
    // A conflict can be reported without a container id, so clients must not rely on the key.
    if (c->Found && !c->ContainerID.empty()) out["containerId"] = c->ContainerID;
    httpserver::WriteJSON(w, 200, out);
  };
}

}  // namespace vl::api
