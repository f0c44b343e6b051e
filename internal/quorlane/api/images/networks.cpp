// Container networks across the fleet and their operations on one server.
#include "internal/quorlane/api/core/fleet_calls.h"
#include "internal/quorlane/api/images/image_handlers.h"

namespace vl::api {

namespace v1 = agent::v1;

namespace {

constexpr std::chrono::seconds kNetworkOpTimeout{30};

nlohmann::json networkOpResponse(const v1::NetworkOpResult& r) {
  nlohmann::json j{{"success", r.success()}};
  if (!r.error_message().empty()) j["error"] = r.error_message();
  if (!r.network_id().empty()) j["networkId"] = r.network_id();
  return j;
}

nlohmann::json networkSummaryToResponse(const store::Server& s, const v1::NetworkSummary& n) {
  nlohmann::json j{{"serverId", s.ID},        {"serverName", s.Name}, {"id", n.id()},
                   {"name", n.name()},        {"driver", n.driver()}, {"scope", n.scope()},
                   {"internal", n.internal()}};
  if (!n.labels().empty()) j["labels"] = MapOrNull(n.labels());
  if (!n.container_ids().empty()) j["containerIds"] = ListOrNull(n.container_ids());
  return j;
}

// The body's containerId (and force), or an answer already written.
bool readContainerBody(Request& r, Response& w, std::string& container, bool& force) {
  auto body = DecodeObject(r);
  if (body) {
    if (auto it = body->find("force"); it != body->end() && it->is_boolean())
      force = it->get<bool>();
    else if (it != body->end() && !it->is_null())
      body.reset();
  }
  if (!body || !body::String(*body, "containerId", container) || container.empty()) {
    httpserver::Error(w, "containerId is required", 400);
    return false;
  }
  return true;
}

}  // namespace

Handler HandleListNetworks(store::Store& st, link::Link& l, log::Logger log) {
  return [&st, &l, log](Request& r, Response& w) {
    std::vector<store::Server> servers;
    if (!FleetServers(r, w, st, log, servers)) return;
    WriteFleetList<v1::NetworkListResult>(
        w, l.dispatcher, l.network_list_waiter, servers, log, "networks",
        [](const std::string& id, const std::string& server) {
          v1::ControlMessage m;
          m.mutable_list_networks()->set_request_id(id);
          m.mutable_list_networks()->set_server_id(server);
          return m;
        },
        [](const store::Server& s, const v1::NetworkListResult& reply, nlohmann::json& rows) {
          for (const auto& n : reply.networks()) rows.push_back(networkSummaryToResponse(s, n));
        });
  };
}

Handler HandleCreateNetwork(link::Link& l) {
  return [&l](Request& r, Response& w) {
    auto body = DecodeObject(r);
    std::string name, driver;
    bool internal = false;
    std::map<std::string, std::string> labels;
    bool ok = body && body::String(*body, "name", name) && body::String(*body, "driver", driver);
    if (ok) {
      if (auto it = body->find("internal"); it != body->end() && !it->is_null()) {
        ok = it->is_boolean();
        if (ok) internal = it->get<bool>();
      }
      ok = ok && body::StringMap(*body, "labels", labels);
    }
    if (!ok || name.empty()) {
      httpserver::Error(w, "name is required", 400);
      return;
    }
    deploy::Command cmd(r.PathValue("id"));
    auto* c = cmd.Payload(&v1::ControlMessage::mutable_create_network);
    c->set_name(name);
    c->set_driver(driver);
    c->set_internal(internal);
    for (const auto& [k, v] : labels) (*c->mutable_labels())[k] = v;
    WriteOpResult(w, l.dispatcher, l.network_op_waiter, std::move(cmd), kNetworkOpTimeout, 201,
                  networkOpResponse);
  };
}

Handler HandleRemoveNetwork(link::Link& l) {
  return [&l](Request& r, Response& w) {
    deploy::Command cmd(r.PathValue("id"));
    cmd.Payload(&v1::ControlMessage::mutable_remove_network)
        ->set_network_id(std::string(r.PathValue("networkId")));
    WriteOpResult(w, l.dispatcher, l.network_op_waiter, std::move(cmd), kNetworkOpTimeout, 200,
                  networkOpResponse);
  };
}

Handler HandleConnectContainerToNetwork(link::Link& l) {
  return [&l](Request& r, Response& w) {
    std::string container;
    bool force = false;
    if (!readContainerBody(r, w, container, force)) return;
    deploy::Command cmd(r.PathValue("id"));
    auto* c = cmd.Payload(&v1::ControlMessage::mutable_connect_container_to_network);
    c->set_network_id(std::string(r.PathValue("networkId")));
    c->set_container_id(container);
    WriteOpResult(w, l.dispatcher, l.network_op_waiter, std::move(cmd), kNetworkOpTimeout, 200,
                  networkOpResponse);
  };
}

Handler HandleDisconnectContainerFromNetwork(link::Link& l) {
  return [&l](Request& r, Response& w) {
    std::string container;
    bool force = false;
    if (!readContainerBody(r, w, container, force)) return;
    deploy::Command cmd(r.PathValue("id"));
    auto* c = cmd.Payload(&v1::ControlMessage::mutable_disconnect_container_from_network);
    c->set_network_id(std::string(r.PathValue("networkId")));
    c->set_container_id(container);
    c->set_force(force);
    WriteOpResult(w, l.dispatcher, l.network_op_waiter, std::move(cmd), kNetworkOpTimeout, 200,
                  networkOpResponse);
  };
}

}  // namespace vl::api
