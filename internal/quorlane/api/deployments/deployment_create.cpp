// Creation of a deployment: the request, the blocking pre-flight checks and
// the first deploy through the governance gate.
#include <charconv>

#include <fmt/format.h>

#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/core/layers.h"
#include "internal/quorlane/api/deployments/deployment_routes.h"
#include "internal/quorlane/engine/database_actions.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/json/json.h"

namespace vl::api {

// Collects the host ports that are fixed in the project as single numbers. Ports without one are
// skipped without an error, so the conflict check says nothing about them.
std::vector<RequestedPort> PublishedHostPorts(const compose::Project& p) {
  std::vector<RequestedPort> out;
  for (const auto& s : p.services) {
    for (const auto& port : s.ports) {
      const std::string& text = port.published;
      unsigned n = 0;
      // The whole text has to be one number up to 65535. "8080" is taken; "8080-8090" stops at the
      // dash, so end falls short of the text's end; "70000" parses but is over the limit; "-1"
      // fails, because an unsigned parse takes no sign.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > 65535)
        continue;
      // The cast can't lose digits after the range check above. An empty protocol becomes "tcp" so
      // that it can equal the type a container reports.
      out.push_back({s.name, static_cast<uint16_t>(n),
                     port.protocol.empty() ? std::string("tcp") : port.protocol});
    }
  }
  return out;
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
nlohmann::json ToJSON(const std::vector<PortConflict>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : list)
    out.push_back(nlohmann::json{{"service", c.Service},
                                 {"hostPort", c.HostPort},
                                 {"protocol", c.Protocol},
                                 {"containerId", c.ContainerID}});
  return out;
}

// Compares each wanted port with each port of each container recorded for the server. It adds one
// entry per match, so a port held by two containers is listed twice. An empty list means no clash
// was found; a failed store read is an error, not an empty list.
Result<std::vector<PortConflict>> CheckDeploymentPortConflicts(
    const Context& ctx, store::Store& st, std::string_view server_id,
    const std::vector<RequestedPort>& ports) {
  std::vector<PortConflict> out;
  if (ports.empty()) return out;
  store::ContainerFilter f;
  f.ServerID = std::string(server_id);
  auto containers = st.ListContainersFiltered(ctx, f);
  if (!containers) return Fail(containers.error());
  for (const auto& want : ports) {
    for (const auto& c : *containers) {
      for (const auto& p : c.Ports) {
        // Number and protocol must both match: a wanted 53/udp doesn't clash with a container on
        // 53/tcp.
        if (p.PublicPort == want.HostPort && p.Type == want.Protocol)
          out.push_back({want.Service, want.HostPort, want.Protocol, c.ContainerID});
      }
    }
  }
  return out;
}

// Runs the checks before anything is created, from cheap to costly: the ID's form, the server, the
// replica counts, then the ports. Refusals meant for the client carry their own HTTP status; other
// errors are passed on as they are.
Status PreflightNewDeployment(const Context& ctx, const engine::Deployer& e,
                              std::string_view server_id, std::string_view compose_text,
                              const std::map<std::string, std::string>& vars) {
  // The length check keeps to the 36-character form with hyphens, whatever else IsUUID may accept,
  // and stops a malformed ID before it reaches the store.
  if (server_id.size() != 36 || !IsUUID(server_id))
    return Fail(
        engine::NewActionError(400, fmt::format("serverId {} is not a valid ID", server_id)));
  auto server = e.st().GetServer(ctx, server_id);
  if (!server) {
    if (server.error().Is(store::ErrNotFound))
      return Fail(engine::NewActionError(404, "server not found"));
    return Fail(server.error());
  }
  // A removed server still has its record, but the answer is the same 404 as for one that never
  // existed.
  if (server->Status == "removed") return Fail(engine::NewActionError(404, "server not found"));
  // A text that does not load is the rollout's to report.
  auto project = engine::LoadComposeProject(compose_text, vars);
  if (!project) return {};
  if (auto rc = engine::ValidateReplicaCounts(*project); !rc) return rc;
  // A failed read refuses: an unchecked port would only fail later, on the host.
  auto conflicts =
      CheckDeploymentPortConflicts(ctx, e.st(), server_id, PublishedHostPorts(*project));
  if (!conflicts) return Fail(conflicts.error());
  if (conflicts->empty()) return {};
  // The message names the first conflict only, while the portConflicts field carries the full
  // list. The container ID is cut to its first 12 characters for reading; substr copes with a
  // shorter ID.
  const auto& c = conflicts->front();
  return Fail(engine::NewActionError(
      409,
      fmt::format("host port {}/{} for service \"{}\" is already in use on this server by "
                  "container {}; choose another port or free it first",
                  c.HostPort, c.Protocol, c.Service, c.ContainerID.substr(0, 12)),
      {{"portConflicts", ToJSON(*conflicts)}}));
}

// created_id is an output that can be set even when the call fails. The handler below uses it to
// tell the client which deployment the failure left behind.
Result<engine::ActionOutcome> CreateDeployment(const Context& ctx, const engine::Deployer& e,
                                               const engine::Actor& actor,
                                               const NewDeploymentSpec& spec,
                                               std::string& created_id) {
  return engine::CreateDeployment(ctx, e, actor, spec.Insert, spec.Gate, spec.Summary, created_id);
}

namespace {

// A missing or null "scales" is fine and leaves the map untouched. One value that is no integer
// refuses the whole body: {"web": 2} passes, {"web": 2.0} and {"web": "2"} don't. Entries read
// before the bad one stay in the map, so the caller must drop it on false.
bool readScales(const nlohmann::json& j, std::map<std::string, int64_t>& out) {
  auto it = j.find("scales");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_number_integer()) return false;
    out[k] = v.get<int64_t>();
  }
  return true;
}

// Turns the request into a spec, fills it from either a stack or a Compose file, runs the
// pre-flight and only then creates. Each refusal before that point returns without calling
// CreateDeployment.
Handler handleCreateDeployment(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    engine::Actor actor = ActorFromRequest(r);
    if (actor.ID.empty()) return httpserver::Error(w, "unauthorized", 401);
    auto body = vl::json::TryParse(r.body);
    GovernanceFields g;
    engine::GateOptions gate;
    std::string stack_id, file_id, server_id;
    std::map<std::string, std::string> env;
    std::map<std::string, int64_t> scales;
    // The order matters: the tests for a discarded value and for an object come first, because the
    // readers after them look fields up by key.
    if (body.is_discarded() || !body.is_object() || !ReadGovernanceFields(body, g) ||
        !ReadGateOptions(body, gate) || !body::String(body, "stackId", stack_id) ||
        !body::String(body, "composeFileId", file_id) ||
        !body::String(body, "serverId", server_id) || !body::StringMap(body, "env", env) ||
        !readScales(body, scales))
      return httpserver::Error(w, "invalid request body", 400);
    // Comparing the two empty() results is true when both IDs are given and also when neither is,
    // so both cases are refused in one test.
    if (server_id.empty() || stack_id.empty() == file_id.empty())
      return httpserver::Error(w, "serverId and exactly one of stackId/composeFileId are required",
                               400);
    if (auto s = g.Validate(); !s) return WriteActionError(w, e.log(), s.error());

    NewDeploymentSpec spec;
    auto& n = spec.Insert;
    n.ServerID = server_id;
    n.CreatedBy = actor.ID;
    n.Environment = g.EnvironmentName();
    n.Tags = g.Tags;
    n.ChangeRequest = g.ChangeRequest;
    n.Notes = g.Notes;
    n.RollbackPlan = g.RollbackPlan;
    n.AutoRollback = g.AutoRollback;
    n.Scales = scales;
    n.UpdateStrategy = g.UpdateStrategy;
    n.GitRef = g.GitRef;
    n.AutoDeploy = g.AutoDeploy;
    spec.Gate = gate;

    // A stack brings its default variables, while a Compose file starts with none. Both then take
    // the request's values on top.
    std::map<std::string, std::string> vars;
    std::string content;
    if (!stack_id.empty()) {
      auto stack = e.st().GetStack(r.ctx, stack_id);
      if (!stack) {
        if (stack.error().Is(store::ErrNotFound))
          return httpserver::Error(w, "stack not found", 404);
        return WriteActionError(w, e.log(), stack.error());
      }
      vars = stack->DefaultEnv;
      n.StackID = stack->ID;
      content = stack->ComposeYAML;
      spec.Summary = "deployment of stack " + stack->Name + " created";
    } else {
      auto file = e.st().GetComposeFile(r.ctx, file_id);
      if (!file) {
        if (file.error().Is(store::ErrNotFound))
          return httpserver::Error(w, "compose file not found", 404);
        return WriteActionError(w, e.log(), file.error());
      }
      // A repository ID can be absent or present but empty; both mean the file is not linked to
      // Git, so there is no repository in which to look up a ref.
      if (!g.GitRef.empty() && (!file->GitRepositoryID || file->GitRepositoryID->empty()))
        return httpserver::Error(w, "gitRef is only valid for a Git-linked Compose file", 400);
      n.ComposeFileID = file->ID;
      content = file->Content;
      spec.Summary = "deployment of compose file " + file->Name + " created";
    }
    // The request wins key by key. Defaults of TAG=1 and PORT=80 with a request of TAG=2 give
    // TAG=2 and PORT=80.
    for (auto& [k, v] : env) vars[k] = v;
    n.Env = vars;

    // Gets the merged variables, not the request's alone, since a published port or a replica
    // count may come from a variable.
    if (auto s = PreflightNewDeployment(r.ctx, e, server_id, content, vars); !s)
      return WriteActionError(w, e.log(), s.error());
    engine::ActionScope scope;
    std::string id;
    auto out = CreateDeployment(scope.ctx(), e, actor, spec, id);
    if (!out) {
      // A non-empty ID means the deployment was recorded before the action failed. The error is
      // rebuilt with the same status, message and extra fields plus deploymentId, so the client
      // can find it. Other errors go out unchanged.
      if (const auto* a = engine::AsActionError(out.error()); a && !id.empty()) {
        auto extra = a->extra;
        extra["deploymentId"] = id;
        return WriteActionError(w, e.log(),
                                engine::NewActionError(a->status, out.error().Message(), extra));
      }
      return WriteActionError(w, e.log(), out.error());
    }
    httpserver::WriteJSON(w, 202, ToJSON(*out));
  };
}

}  // namespace

Handler HandlePreviewDeployment(std::shared_ptr<const engine::Deployer> e,
                                registryclient::Client* reg);

// The deployer is shared, but the registry client is captured as a plain pointer, so it has to
// outlive these routes and the handlers they make.
void AddDeploymentCreateRoutes(PatternHandlers& out,
                               const std::shared_ptr<const engine::Deployer>& e,
                               registryclient::Client* registry) {
  out["POST /api/deployments"] = [e] { return handleCreateDeployment(e); };
  out["POST /api/deployments/preview"] = [e, registry] {
    return HandlePreviewDeployment(e, registry);
  };
}

}  // namespace vl::api
