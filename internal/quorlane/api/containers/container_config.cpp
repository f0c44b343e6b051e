// Changes to an existing container: rename, clone, recreate (with the image it
// ran before kept for a rollback), restart policy and resource limits.
#include "internal/quorlane/api/containers/containers.h"
#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/engine/image_policy.h"

namespace vl::api {

namespace v1 = agent::v1;

namespace {

// Passed as Keep with each recreate below. The sixth change of image on one container therefore
// pushes out the oldest entry, and a rollback can reach back at most five images.
inline constexpr int64_t kRollbackHistoryKeep = 5;

// Rename (200) and clone (201): {"newName"}.
Handler handleNamedCopy(link::Link& link, bool clone) {
  // The link is held by reference, so it must outlive the handler; the clone flag is copied.
  return [&link, clone](Request& r, Response& w) {
    auto j = DecodeObject(r);
    std::string name;
    // A missing newName leaves the name empty and a non-string one fails to decode. Both get the
    // same 400, before a command is sent.
    if (!j || !body::String(*j, "newName", name) || name.empty()) {
      httpserver::Error(w, "newName is required", 400);
      return;
    }
    deploy::Command cmd(r.PathValue("id"));
    std::string container(r.PathValue("containerId"));
    if (clone) {
      auto* c = cmd.Payload(&v1::ControlMessage::mutable_clone_container);
      c->set_container_id(container);
      c->set_new_name(name);
    } else {
      auto* c = cmd.Payload(&v1::ControlMessage::mutable_rename_container);
      c->set_container_id(container);
      c->set_new_name(name);
    }
    // The two routes differ in the payload set above and in the status here: 201 for a clone,
    // which makes a container, and 200 for a rename.
    WriteContainerOpResult(w, link.dispatcher, link.op_waiter, std::move(cmd), clone ? 201 : 200);
  };
}

// Absent fields decode to their defaults, so a body without a retry count sends 0. A field of the
// wrong type is answered 400.
Handler handleUpdateRestartPolicy(link::Link& link) {
  return [&link](Request& r, Response& w) {
    auto j = DecodeObject(r);
    std::string name;
    int32_t retries = 0;
    if (!j || !body::String(*j, "restartPolicyName", name) ||
        !body::Int(*j, "restartPolicyMaxRetryCount", retries)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    deploy::Command cmd(r.PathValue("id"));
    auto* c = cmd.Payload(&v1::ControlMessage::mutable_update_restart_policy);
    c->set_container_id(std::string(r.PathValue("containerId")));
    c->set_restart_policy_name(name);
    c->set_restart_policy_max_retry_count(retries);
    WriteContainerOpResult(w, link.dispatcher, link.op_waiter, std::move(cmd), 200);
  };
}

// All four limits are sent each time, and one the body leaves out goes as 0. With {"nanoCpus":1}
// the agent is thus also asked for a memory limit of 0, which it may refuse.
Handler handleUpdateResourceLimits(link::Link& link) {
  return [&link](Request& r, Response& w) {
    auto j = DecodeObject(r);
    int64_t cpus = 0, mem = 0, reservation = 0, pids = 0;
    if (!j || !body::Int(*j, "nanoCpus", cpus) || !body::Int(*j, "memoryLimitBytes", mem) ||
        !body::Int(*j, "memoryReservationBytes", reservation) ||
        !body::Int(*j, "pidsLimit", pids)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    deploy::Command cmd(r.PathValue("id"));
    auto* c = cmd.Payload(&v1::ControlMessage::mutable_update_resource_limits);
    c->set_container_id(std::string(r.PathValue("containerId")));
    c->set_nano_cpus(cpus);
    c->set_memory_limit_bytes(mem);
    c->set_memory_reservation_bytes(reservation);
    c->set_pids_limit(pids);
    WriteContainerOpResult(w, link.dispatcher, link.op_waiter, std::move(cmd), 200);
  };
}

Handler handleRecreateContainer(store::Store& st, link::Link& link, log::Logger log) {
  return [&st, &link, log](Request& r, Response& w) {
    std::string server(r.PathValue("id")), container(r.PathValue("containerId"));
    // The container's own id is passed as the one to exclude, so the ports it already publishes
    // don't count as conflicts. When no config comes back, the error answer has already been
    // written.
    auto cfg = CheckedContainerConfig(r, w, st, log, server, container);
    if (!cfg) return;
    // The image it runs now, from the inventory or else from the agent.
    std::string previous;
    // This has to happen before the recreate, which replaces the container. A failed store read
    // also falls through to the agent. If neither source knows the container, the image stays
    // empty and the recreate still goes ahead.
    if (auto state = FindContainerState(r.ctx, st, server, container)) {
      previous = state->Image;
    } else if (auto d = AwaitInspect(link.dispatcher, link.inspect_waiter, server, container);
               d && *d && (*d)->found()) {
      previous = (*d)->image();
    }
    // Recreating with the same image is no step to roll back to. The record is still made with an
    // empty image, so that the existing history moves to the new container id.
    if (previous == cfg->Image) previous.clear();
    // NewContainerID starts as the old id, and RecreateContainer replaces it when the agent
    // reports another. The history is written after the agent reports success, so a refused
    // recreate leaves it as it was.
    auto reply = RecreateContainer(st, link, log, containerspec::ToProto(*cfg),
                                   store::ContainerRecreate{.ServerID = server,
                                                            .OldContainerID = container,
                                                            .NewContainerID = container,
                                                            .ConsumeEntryID = "",
                                                            .PreviousImage = previous,
                                                            .Keep = kRollbackHistoryKeep});
    // This covers a call that brought no reply. A refusal by the agent is a reply, and goes out
    // below as 200 with success false.
    if (!reply) {
      WriteAgentCallError(w, reply.error());
      return;
    }
    httpserver::WriteJSON(w, 200, ContainerOpResponse(**reply));
  };
}

}  // namespace

PatternHandlers ContainerConfigRoutes(const Deps& d) {
  // Without a store or a link there is nothing to serve, so no routes are registered. The handlers
  // keep references to both, which must outlive them; the logger is copied.
  if (!d.st || !d.link) return {};
  store::Store& st = *d.st;
  link::Link& link = *d.link;
  log::Logger log = d.log;
  return {
      {"POST /api/servers/{id}/containers/{containerId}/rename",
       [&link] { return handleNamedCopy(link, false); }},
      {"POST /api/servers/{id}/containers/{containerId}/clone",
       [&link] { return handleNamedCopy(link, true); }},
      {"POST /api/servers/{id}/containers/{containerId}/recreate",
       [&st, &link, log] { return handleRecreateContainer(st, link, log); }},
      {"PATCH /api/servers/{id}/containers/{containerId}/restart-policy",
       [&link] { return handleUpdateRestartPolicy(link); }},
      {"PATCH /api/servers/{id}/containers/{containerId}/resources",
       [&link] { return handleUpdateResourceLimits(link); }},
  };
}

}  // namespace vl::api
