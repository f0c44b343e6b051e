// The fleet container list, inspection, creation, single and bulk actions,
// and the command round trip they share with the other container routes.
#include "internal/quorlane/api/containers/containers.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/quorlane/api/core/answer_cache.h"
#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/core/records.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/engine/image_policy.h"
#include "internal/shared/text/quote.h"

namespace vl::api {

namespace v1 = agent::v1;

std::vector<std::string> RedactEnvValues(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    auto eq = e.find('=');
    out.push_back((eq == std::string::npos ? e : e.substr(0, eq)) + "=••••");
  }
  return out;
}

bool DecodeContainerConfig(const nlohmann::json& j, containerspec::ContainerConfig& c) {
  if (!body::String(j, "image", c.Image) || !body::String(j, "name", c.Name) ||
      !body::Strings(j, "command", c.Command) || !body::Strings(j, "env", c.Env) ||
      !body::String(j, "restartPolicyName", c.RestartPolicyName) ||
      !body::Int(j, "restartPolicyMaxRetryCount", c.RestartPolicyMaxRetryCount) ||
      !body::StringMap(j, "labels", c.Labels) || !body::Int(j, "nanoCpus", c.NanoCPUs) ||
      !body::Int(j, "memoryLimitBytes", c.MemoryLimitBytes) ||
      !body::Int(j, "memoryReservationBytes", c.MemoryReservationBytes) ||
      !body::Int(j, "pidsLimit", c.PidsLimit))
    return false;
  if (const auto* ports = body::member(j, "ports")) {
    if (!ports->is_array()) return false;
    for (const auto& p : *ports) {
      containerspec::ContainerPortSpec s;
      if (!p.is_object() || !body::Int(p, "containerPort", s.ContainerPort) ||
          !body::Int(p, "hostPort", s.HostPort) || !body::String(p, "protocol", s.Protocol))
        return false;
      c.Ports.push_back(std::move(s));
    }
  }
  if (const auto* vols = body::member(j, "volumes")) {
    if (!vols->is_array()) return false;
    for (const auto& v : *vols) {
      containerspec::ContainerVolumeSpec s;
      if (!v.is_object() || !body::String(v, "volumeName", s.VolumeName) ||
          !body::String(v, "target", s.Target) || !body::Bool(v, "readOnly", s.ReadOnly))
        return false;
      c.Volumes.push_back(std::move(s));
    }
  }
  return true;
}

Result<PortCheck> CheckPortConflicts(const Context& ctx, store::Store& st,
                                     std::string_view server_id, std::string_view exclude_id,
                                     const std::vector<containerspec::ContainerPortSpec>& ports) {
  for (const auto& p : ports) {
    if (p.HostPort == 0) continue;
    std::string proto = p.Protocol.empty() ? "tcp" : p.Protocol;
    auto found = st.FindPortConflict(ctx, server_id, p.HostPort, proto);
    if (!found) return Fail(found.error());
    if (found->Found && found->ContainerID != exclude_id) {
      return PortCheck{true, fmt::format("host port {}/{} already used by container {}", p.HostPort,
                                         proto, found->ContainerID)};
    }
  }
  return PortCheck{};
}

std::optional<containerspec::ContainerConfig> CheckedContainerConfig(Request& r, Response& w,
                                                                     store::Store& st,
                                                                     const log::Logger& log,
                                                                     std::string_view server_id,
                                                                     std::string_view exclude_id) {
  auto j = DecodeObject(r);
  containerspec::ContainerConfig cfg;
  if (!j || !DecodeContainerConfig(*j, cfg)) {
    httpserver::Error(w, "invalid request body", 400);
    return std::nullopt;
  }
  if (cfg.Image.empty()) {
    httpserver::Error(w, "image is required", 400);
    return std::nullopt;
  }
  if (auto p = engine::EnforceImagePolicy(r.ctx, st, {cfg.Image}, {}); !p) {
    httpserver::WriteJSON(w, 403, nlohmann::json{{"error", p.error().Message()}});
    return std::nullopt;
  }
  auto ports = CheckPortConflicts(r.ctx, st, server_id, exclude_id, cfg.Ports);
  if (!ports) {
    log.Error("failed to check port conflicts", {{"error", ports.error()}});
    InternalError(w);
    return std::nullopt;
  }
  if (ports->Conflict) {
    httpserver::WriteJSON(w, 409, nlohmann::json{{"error", ports->Message}});
    return std::nullopt;
  }
  return cfg;
}

Result<store::ContainerState> FindContainerState(const Context& ctx, store::Store& st,
                                                 std::string_view server_id,
                                                 std::string_view container_id) {
  auto list = st.ListContainers(ctx, server_id);
  if (!list) return Fail(list.error());
  for (auto& c : *list)
    if (c.ContainerID == container_id) return std::move(c);
  return Fail(Error("container not found"));
}

Result<std::shared_ptr<const v1::ContainerDetail>> AwaitInspect(
    deploy::Dispatcher& d, deploy::Waiter<v1::ContainerDetail>& waiter, std::string_view server_id,
    std::string_view container_id) {
  deploy::Command cmd(server_id);
  cmd.Payload(&v1::ControlMessage::mutable_inspect_container)
      ->set_container_id(std::string(container_id));
  return deploy::SendAndAwait(deploy::OutlivesRequest(), d, waiter, std::move(cmd),
                              kInspectTimeout);
}

Result<std::shared_ptr<const v1::ContainerOpResult>> RecreateContainer(
    store::Store& st, link::Link& link, const log::Logger& log, v1::ContainerConfig config,
    store::ContainerRecreate history) {
  deploy::Command cmd(history.ServerID);
  auto* c = cmd.Payload(&v1::ControlMessage::mutable_recreate_container);
  c->set_container_id(history.OldContainerID);
  *c->mutable_config() = std::move(config);
  auto reply = SendAndAwaitContainerOp(link.dispatcher, link.op_waiter, std::move(cmd));
  if (!reply || !(*reply)->success()) return reply;
  if (!(*reply)->container_id().empty()) history.NewContainerID = (*reply)->container_id();
  auto [hctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto s = st.RecordContainerRecreate(hctx, history);
  cancel();
  if (!s)
    log.Warn("failed to record image rollback history", {{"server_id", history.ServerID},
                                                         {"container_id", history.OldContainerID},
                                                         {"error", s.error()}});
  return reply;
}

namespace {

nlohmann::json listOrNull(const google::protobuf::RepeatedPtrField<std::string>& l) {
  if (l.empty()) return nullptr;
  return nlohmann::json(std::vector<std::string>(l.begin(), l.end()));
}

nlohmann::ordered_json detailJSON(const v1::ContainerDetail& d, bool viewer) {
  nlohmann::ordered_json j;
  j["containerId"] = d.container_id();
  if (viewer) {
    j["env"] = RedactEnvValues(std::vector<std::string>(d.env().begin(), d.env().end()));
  } else {
    j["env"] = listOrNull(d.env());
  }
  j["restartPolicyName"] = d.restart_policy_name();
  j["restartPolicyMaxRetryCount"] = d.restart_policy_max_retry_count();
  j["healthStatus"] = d.health_status();
  j["healthFailingStreak"] = d.health_failing_streak();
  j["restartCount"] = d.restart_count();
  auto log = nlohmann::ordered_json::array();
  for (const auto& h : d.health_log()) {
    nlohmann::ordered_json e;
    e["startUnix"] = h.start_unix();
    e["endUnix"] = h.end_unix();
    e["exitCode"] = h.exit_code();
    e["output"] = h.output();
    log.push_back(std::move(e));
  }
  j["healthLog"] = std::move(log);
  j["command"] = listOrNull(d.command());
  j["entrypoint"] = listOrNull(d.entrypoint());
  j["workingDir"] = d.working_dir();
  if (d.labels().empty()) {
    j["labels"] = nullptr;
  } else {
    std::map<std::string, std::string> labels(d.labels().begin(), d.labels().end());
    j["labels"] = labels;
  }
  j["image"] = d.image();
  j["nanoCpus"] = d.nano_cpus();
  j["memoryLimitBytes"] = d.memory_limit_bytes();
  j["memoryReservationBytes"] = d.memory_reservation_bytes();
  j["pidsLimit"] = d.pids_limit();
  // Beside the stored inventory (renewed only by the next heartbeat), what
  // the engine says now.
  j["state"] = d.state();
  j["status"] = d.status();
  return j;
}

// The cache key of a filter: each field with its length, so no two filters
// share one.
std::string filterKey(const store::ContainerFilter& f) {
  std::string key;
  auto add = [&key](std::string_view v) {
    fmt::format_to(std::back_inserter(key), "{}:{};", v.size(), v);
  };
  for (const std::string* v :
       {&f.Name, &f.Image, &f.ServerID, &f.Status, &f.OwnerID, &f.Environment, &f.DeploymentID})
    add(*v);
  for (const auto& t : f.Tags) add(t);
  return key;
}

Handler handleListContainers(store::Store& st, log::Logger log) {
  // Polled every 10 s by the container list; read again only after a write
  // that can change an inventory or what its rows are joined with: a heartbeat
  // with its container list (which also renews the rows' `updatedAt`) or any
  // write but a heartbeat's. The answer is the same for every role.
  auto cache = std::make_shared<AnswerCache>();
  return [&st, log, cache](Request& r, Response& w) {
    // The query is read once: this list is polled, and each look-up would read it again.
    const auto query = r.Query();
    auto value = [&](std::string_view name) -> std::string {
      for (const auto& [k, v] : query)
        if (k == name) return v;
      return {};
    };
    store::ContainerFilter f;
    f.Name = value("name");
    f.Image = value("image");
    f.ServerID = value("serverId");
    f.Status = value("status");
    f.OwnerID = value("ownerId");
    f.Environment = value("environment");
    f.DeploymentID = value("deploymentId");
    for (const auto& [k, v] : query)
      if (k == "tag" && !v.empty()) f.Tags.push_back(v);
    auto body = cache->Get(r.ctx, filterKey(f), st.InventoryVersion(),
                           [&](const Context& ctx) -> Result<std::string> {
                             auto list = st.ListContainersFiltered(ctx, f);
                             if (!list) return Fail(list.error());
                             return httpserver::EncodeJSON(ToJSONList(*list));
                           });
    if (!body) {
      log.Error("failed to list containers", {{"error", body.error()}});
      InternalError(w);
      return;
    }
    httpserver::WriteKeptJSONText(w, 200, std::move(*body));
  };
}

Handler handleInspectContainer(link::Link& link) {
  return [&link](Request& r, Response& w) {
    deploy::Command cmd(r.PathValue("id"));
    cmd.Payload(&v1::ControlMessage::mutable_inspect_container)
        ->set_container_id(std::string(r.PathValue("containerId")));
    auto reply = InspectCall(r, w, link.dispatcher, link.inspect_waiter, std::move(cmd), true);
    if (!reply) return;
    const auto& d = *reply;
    if (!d.found()) {
      httpserver::WriteJSON(w, 404, nlohmann::json{{"error", d.error_message()}});
      return;
    }
    auto claims = auth::ClaimsFromContext(r);
    bool viewer = claims && claims->Role == "viewer";
    httpserver::WriteJSON(w, 200, detailJSON(d, viewer));
  };
}

Handler handleCreateContainer(store::Store& st, link::Link& link, log::Logger log) {
  return [&st, &link, log](Request& r, Response& w) {
    std::string server(r.PathValue("id"));
    auto cfg = CheckedContainerConfig(r, w, st, log, server, "");
    if (!cfg) return;
    deploy::Command cmd(server);
    *cmd.Payload(&v1::ControlMessage::mutable_create_container)->mutable_config() =
        containerspec::ToProto(*cfg);
    WriteContainerOpResult(w, link.dispatcher, link.op_waiter, std::move(cmd), 201);
  };
}

struct ActionBody {
  std::string action;
  int32_t timeout_seconds = 0;
  bool force = false;
};

bool decodeActionBody(const nlohmann::json& j, ActionBody& b) {
  return body::String(j, "action", b.action) && body::Int(j, "timeoutSeconds", b.timeout_seconds) &&
         body::Bool(j, "force", b.force);
}

Handler handleContainerAction(link::Link& link) {
  return [&link](Request& r, Response& w) {
    auto j = DecodeObject(r);
    ActionBody b;
    if (!j || !decodeActionBody(*j, b)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    auto action = ParseContainerAction(b.action);
    if (!action) {
      httpserver::Error(w, action.error().Message(), 400);
      return;
    }
    deploy::Command cmd(r.PathValue("id"));
    auto* c = cmd.Payload(&v1::ControlMessage::mutable_container_action);
    c->set_container_id(std::string(r.PathValue("containerId")));
    c->set_action(*action);
    c->set_timeout_seconds(b.timeout_seconds);
    c->set_force(b.force);
    WriteContainerOpResult(w, link.dispatcher, link.op_waiter, std::move(cmd), 200);
  };
}

Handler handleBulkContainerAction(link::Link& link, log::Logger log) {
  return [&link, log](Request& r, Response& w) {
    auto j = DecodeObject(r);
    ActionBody b;
    std::vector<BulkActionTarget> targets;
    bool ok = j && decodeActionBody(*j, b);
    if (ok) {
      if (const auto* t = body::member(*j, "targets")) {
        ok = t->is_array();
        for (size_t i = 0; ok && i < t->size(); ++i) {
          const auto& e = (*t)[i];
          BulkActionTarget target;
          ok = e.is_object() && body::String(e, "serverId", target.ServerID) &&
               body::String(e, "containerId", target.ContainerID);
          targets.push_back(std::move(target));
        }
      }
    }
    if (!ok) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    auto action = ParseContainerAction(b.action);
    if (!action) {
      httpserver::Error(w, action.error().Message(), 400);
      return;
    }
    if (targets.empty()) {
      httpserver::Error(w, "targets is required", 400);
      return;
    }
    auto results = BulkDispatch(log, link.dispatcher, link.op_waiter, targets, *action,
                                b.timeout_seconds, b.force);
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : results) rows.push_back(ToJSON(row));
    httpserver::WriteJSON(w, 200, nlohmann::json{{"results", std::move(rows)}});
  };
}

}  // namespace

PatternHandlers ContainerOperationRoutes(const Deps& d) {
  if (!d.st || !d.link) return {};
  store::Store& st = *d.st;
  link::Link& link = *d.link;
  log::Logger log = d.log;
  return {
      {"GET /api/containers", [&st, log] { return handleListContainers(st, log); }},
      {"POST /api/servers/{id}/containers/{containerId}/inspect",
       [&link] { return handleInspectContainer(link); }},
      {"POST /api/servers/{id}/containers",
       [&st, &link, log] { return handleCreateContainer(st, link, log); }},
      {"POST /api/servers/{id}/containers/{containerId}/action",
       [&link] { return handleContainerAction(link); }},
      {"POST /api/containers/bulk-action",
       [&link, log] { return handleBulkContainerAction(link, log); }},
  };
}

}  // namespace vl::api
