// Container commands: lifecycle actions, create, rename, clone, recreate and the
// in-place updates.
#include "internal/agent/docker/container_ops.h"
#include "internal/agent/stream/handlers.h"
#include "internal/shared/containerspec/container_config.h"
#include "internal/shared/scope/scope_exit.h"

namespace vl::agent::stream {

using ::agent::v1::ControlMessage;
using P = ControlMessage::PayloadCase;

namespace {

// Success maps to the empty string, which containerOp reads as success, so the result can go
// straight into a reply.
std::string errText(const Status& st) {
  return st ? "" : st.error().Message();
}

}  // namespace

// Returns true once the message is one of the cases here and has been answered, even if the
// operation failed. False means nothing was sent, and the caller may offer the message to the next
// handler. Create, clone and recreate run under tctx, which hangs off the session and not off
// engineCtx, so the shorter-lived calls' deadline does not cut them off.
bool handleContainerCommand(const HandlerArgs& a, const ControlMessage& msg) {
  const Context& ctx = a.engineCtx;
  // Creating may pull the image first.
  auto [tctx, tcancel] = Context::WithTimeout(a.session, kTransferTimeout);
  // Runs on each return below, including the default one, so the timeout context is released even
  // when no case used it.
  ScopeExit cancelOnReturn(tcancel);
  switch (msg.payload_case()) {
    case P::kContainerAction: {
      const auto& c = msg.container_action();
      auto st = docker::ContainerAction(ctx, a.engine, c.container_id(), c.action(),
                                        c.timeout_seconds(), c.force());
      a.reply(containerOp(c.request_id(), c.container_id(), errText(st)));
      return true;
    }
    case P::kCreateContainer: {
      const auto& c = msg.create_container();
      // A config that cannot be converted is answered here, before the engine is called, with an
      // empty id because no container exists.
      auto cfg = containerspec::FromProto(c.config());
      if (!cfg) {
        a.reply(containerOp(c.request_id(), "", cfg.error().Message()));
        return true;
      }
      std::string id;
      auto st = docker::CreateContainer(tctx, a.engine, *cfg, id);
      // Whatever CreateContainer left in id is sent, on failure as well as on success.
      a.reply(containerOp(c.request_id(), id, errText(st)));
      return true;
    }
    case P::kRenameContainer: {
      const auto& c = msg.rename_container();
      // The id becomes part of the URL path, so it is escaped to remain one segment; a slash in it
      // would otherwise change which endpoint is called.
      auto st = docker::postOK(
          ctx, a.engine, "/containers/" + docker::EscapePathSegment(c.container_id()) + "/rename",
          {{"name", c.new_name()}});
      a.reply(containerOp(c.request_id(), c.container_id(), errText(st)));
      return true;
    }
    case P::kCloneContainer: {
      const auto& c = msg.clone_container();
      auto id = docker::CloneContainer(tctx, a.engine, c.container_id(), c.new_name());
      // The id in the reply is the clone's, not the source container's, and is empty on failure.
      a.reply(containerOp(c.request_id(), id ? *id : "", id ? "" : id.error().Message()));
      return true;
    }
    case P::kRecreateContainer: {
      const auto& c = msg.recreate_container();
      // Refused before the old container is removed.
      auto cfg = containerspec::FromProto(c.config());
      if (!cfg) {
        a.reply(containerOp(c.request_id(), "", cfg.error().Message()));
        return true;
      }
      std::string id;
      auto st = docker::RecreateContainer(tctx, a.engine, c.container_id(), *cfg, id);
      // The caller must go on with this id: it is the one RecreateContainer filled in, not the id
      // named in the request.
      a.reply(containerOp(c.request_id(), id, errText(st)));
      return true;
    }
    case P::kUpdateRestartPolicy: {
      const auto& c = msg.update_restart_policy();
      auto st =
          docker::UpdateRestartPolicy(ctx, a.engine, c.container_id(), c.restart_policy_name(),
                                      c.restart_policy_max_retry_count());
      a.reply(containerOp(c.request_id(), c.container_id(), errText(st)));
      return true;
    }
    case P::kUpdateResourceLimits: {
      const auto& c = msg.update_resource_limits();
      auto st = docker::UpdateResourceLimits(ctx, a.engine, c.container_id(), c.nano_cpus(),
                                             c.memory_limit_bytes(), c.memory_reservation_bytes(),
                                             c.pids_limit());
      a.reply(containerOp(c.request_id(), c.container_id(), errText(st)));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vl::agent::stream
