// Command handlers and the reply rules they share.
#include "internal/agent/stream/handlers.h"
#include "internal/agent/docker/containers.h"
#include "internal/agent/stream/runner.h"
#include "internal/shared/containerspec/container_config.h"

namespace vl::agent::stream {

using ::agent::v1::AgentMessage;
using ::agent::v1::ControlMessage;
using P = ControlMessage::PayloadCase;

// A command not named here counts as untracked, among them backup, the lists and the two in-place
// container updates. A new command therefore stays untracked until it gets a case.
bool isTracked(P c) {
  switch (c) {
    case P::kDeployStack:
    case P::kRestore:
    case P::kContainerAction:
    case P::kCreateContainer:
    case P::kRenameContainer:
    case P::kCloneContainer:
    case P::kRecreateContainer:
    case P::kUndeploy:
    case P::kDeployService:
    case P::kConnectContainerToNetwork:
    case P::kDisconnectContainerFromNetwork:
      return true;
    default:
      return false;
  }
}

// The error text alone decides the outcome: an empty one means success. A caller reporting a
// failure must pass some text, or the other side is told that it worked. imageOp, networkOp and
// volumeOp follow the same rule.
AgentMessage containerOp(const std::string& requestID, const std::string& containerID,
                         const std::string& err) {
  AgentMessage m;
  auto* r = m.mutable_container_op_result();
  r->set_request_id(requestID);
  r->set_success(err.empty());
  r->set_error_message(err);
  r->set_container_id(containerID);
  return m;
}

AgentMessage imageOp(const std::string& requestID, const std::string& imageID,
                     const std::string& err, uint64_t reclaimed) {
  AgentMessage m;
  auto* r = m.mutable_image_op_result();
  r->set_request_id(requestID);
  r->set_success(err.empty());
  r->set_error_message(err);
  r->set_image_id(imageID);
  // The message field is signed, so the unsigned byte count is converted here.
  r->set_reclaimed_bytes(static_cast<int64_t>(reclaimed));
  return m;
}

// The id is passed through as given, empty when the failed command had not named a network yet.
AgentMessage networkOp(const std::string& requestID, const std::string& networkID,
                       const std::string& err) {
  AgentMessage m;
  auto* r = m.mutable_network_op_result();
  r->set_request_id(requestID);
  r->set_success(err.empty());
  r->set_error_message(err);
  r->set_network_id(networkID);
  return m;
}

AgentMessage volumeOp(const std::string& requestID, const std::string& name,
                      const std::string& err) {
  AgentMessage m;
  auto* r = m.mutable_volume_op_result();
  r->set_request_id(requestID);
  r->set_success(err.empty());
  r->set_error_message(err);
  r->set_name(name);
  return m;
}

namespace {

// Splits one clock reading into whole seconds and the rest, so the two parts always belong
// together: 1,500,000,000 ns becomes 1 second and 500,000,000 nanos.
void setNow(google::protobuf::Timestamp* ts) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  ts->set_seconds(ns / 1000000000);
  ts->set_nanos(static_cast<int32_t>(ns % 1000000000));
}

// Copies an inspection into the reply whether or not the container was found; Found and Error
// travel with the other fields, so a failed lookup takes the same path. The ids come from the
// request, which lets the caller match the answer even when the inspection holds nothing.
AgentMessage containerDetailMessage(const std::string& requestID, const std::string& containerID,
                                    const docker::ContainerInspection& in) {
  AgentMessage m;
  auto* d = m.mutable_container_detail();
  d->set_request_id(requestID);
  d->set_container_id(containerID);
  d->set_found(in.Found);
  d->set_error_message(in.Error);
  // Repeated fields are appended one by one and keep the order of the inspection, which matters
  // for the command and entrypoint arguments below.
  for (const auto& e : in.Env) d->add_env(e);
  d->set_restart_policy_name(in.RestartPolicyName);
  d->set_restart_policy_max_retry_count(
      containerspec::RetryCountFromEngine(in.RestartPolicyMaxRetryCount));
  d->set_health_status(in.HealthStatus);
  d->set_health_failing_streak(static_cast<int32_t>(in.HealthFailingStreak));
  d->set_restart_count(static_cast<int32_t>(in.RestartCount));
  for (const auto& h : in.HealthLog) {
    auto* e = d->add_health_log();
    // The message carries whole Unix seconds, so fractions are cut off: a probe started at 10.9 s
    // is sent as 10.
    e->set_start_unix(
        std::chrono::duration_cast<std::chrono::seconds>(h.Start.time_since_epoch()).count());
    e->set_end_unix(
        std::chrono::duration_cast<std::chrono::seconds>(h.End.time_since_epoch()).count());
    e->set_exit_code(static_cast<int32_t>(h.ExitCode));
    e->set_output(h.Output);
  }
  for (const auto& c : in.Command) d->add_command(c);
  for (const auto& c : in.Entrypoint) d->add_entrypoint(c);
  d->set_working_dir(in.WorkingDir);
  for (const auto& [k, v] : in.Labels) (*d->mutable_labels())[k] = v;
  d->set_image(in.Image);
  d->set_nano_cpus(in.NanoCPUs);
  d->set_memory_limit_bytes(in.MemoryLimitBytes);
  d->set_memory_reservation_bytes(in.MemoryReservationBytes);
  d->set_pids_limit(in.PidsLimit);
  d->set_state(in.State);
  d->set_status(in.Status);
  return m;
}

}  // namespace

// Builds the failure answer for a command that was not carried out. Each kind must fail with the
// same message type it answers with normally, carrying the ids from the request, since that is how
// the sender matches it to what it asked. A kind without a case gives nullopt, and the caller then
// sends nothing.
std::optional<AgentMessage> errorReply(const ControlMessage& msg, const std::string& text) {
  AgentMessage m;
  switch (msg.payload_case()) {
    case P::kDeployStack: {
      auto* s = m.mutable_deploy_status();
      s->set_deployment_id(msg.deploy_stack().deployment_id());
      s->set_phase(::agent::v1::DEPLOY_PHASE_FAILED);
      s->set_message(text);
      setNow(s->mutable_updated_at());
      // The revision tells the sender which rollout failed, as one deployment can have several.
      s->set_revision(msg.deploy_stack().revision());
      return m;
    }
    // Backups and restores are matched by backup id, not by a request id, and report through a
    // phase instead of a success flag.
    case P::kBackup: {
      auto* s = m.mutable_backup_status();
      s->set_backup_id(msg.backup().backup_id());
      s->set_phase(::agent::v1::TASK_PHASE_FAILED);
      s->set_message(text);
      return m;
    }
    case P::kRestore: {
      auto* s = m.mutable_restore_status();
      s->set_backup_id(msg.restore().backup_id());
      s->set_deployment_id(msg.restore().deployment_id());
      s->set_phase(::agent::v1::TASK_PHASE_FAILED);
      s->set_message(text);
      return m;
    }
    case P::kInspectContainer: {
      auto* d = m.mutable_container_detail();
      d->set_request_id(msg.inspect_container().request_id());
      d->set_container_id(msg.inspect_container().container_id());
      d->set_found(false);
      d->set_error_message(text);
      return m;
    }
    case P::kContainerAction:
      return containerOp(msg.container_action().request_id(), msg.container_action().container_id(),
                         text);
    // No container came into being, so the id is empty. Clone and recreate do the same, because
    // their normal replies carry the new container's id.
    case P::kCreateContainer:
      return containerOp(msg.create_container().request_id(), "", text);
    case P::kRenameContainer:
      return containerOp(msg.rename_container().request_id(), msg.rename_container().container_id(),
                         text);
    case P::kCloneContainer:
      return containerOp(msg.clone_container().request_id(), "", text);
    case P::kRecreateContainer:
      return containerOp(msg.recreate_container().request_id(), "", text);
    case P::kUpdateRestartPolicy:
      return containerOp(msg.update_restart_policy().request_id(),
                         msg.update_restart_policy().container_id(), text);
    case P::kUpdateResourceLimits:
      return containerOp(msg.update_resource_limits().request_id(),
                         msg.update_resource_limits().container_id(), text);
    // The result's container id field carries the deployment id here, as it does in the normal
    // undeploy reply; the service command below puts the service name there.
    case P::kUndeploy:
      return containerOp(msg.undeploy().request_id(), msg.undeploy().deployment_id(), text);
    case P::kDeployService:
      return containerOp(msg.deploy_service().request_id(), msg.deploy_service().service_name(),
                         text);
    // List results have no success flag in this code: the error text is what sets a failure apart
    // from an empty list.
    case P::kListImages:
      m.mutable_image_list_result()->set_request_id(msg.list_images().request_id());
      m.mutable_image_list_result()->set_error_message(text);
      return m;
    case P::kInspectImage: {
      auto* d = m.mutable_image_detail();
      d->set_request_id(msg.inspect_image().request_id());
      d->set_found(false);
      d->set_error_message(text);
      return m;
    }
    // Pull, push and prune answer without an image id; only removal names the image it was asked
    // about.
    case P::kPullImage:
      return imageOp(msg.pull_image().request_id(), "", text);
    case P::kPushImage:
      return imageOp(msg.push_image().request_id(), "", text);
    case P::kRemoveImage:
      return imageOp(msg.remove_image().request_id(), msg.remove_image().image_id(), text);
    case P::kPruneImages:
      return imageOp(msg.prune_images().request_id(), "", text);
    case P::kStreamLogs: {
      auto* c = m.mutable_log_chunk();
      c->set_request_id(msg.stream_logs().request_id());
      c->set_container_id(msg.stream_logs().container_id());
      // Marks this chunk as the last one, so a reader waiting for more log output stops.
      c->set_done(true);
      c->set_error_message(text);
      return m;
    }
    case P::kListEvents: {
      auto* r = m.mutable_event_list_result();
      r->set_request_id(msg.list_events().request_id());
      r->set_error_message(text);
      return m;
    }
    case P::kExecStart: {
      auto* c = m.mutable_exec_output();
      c->set_request_id(msg.exec_start().request_id());
      // Ends the output stream, as for logs. The exit code is -1 because no process ran, and 0
      // would read as success.
      c->set_done(true);
      c->set_exit_code(-1);
      c->set_error_message(text);
      return m;
    }
    case P::kListNetworks:
      m.mutable_network_list_result()->set_request_id(msg.list_networks().request_id());
      m.mutable_network_list_result()->set_error_message(text);
      return m;
    case P::kCreateNetwork:
      return networkOp(msg.create_network().request_id(), "", text);
    case P::kRemoveNetwork:
      return networkOp(msg.remove_network().request_id(), msg.remove_network().network_id(), text);
    case P::kConnectContainerToNetwork:
      return networkOp(msg.connect_container_to_network().request_id(),
                       msg.connect_container_to_network().network_id(), text);
    // Connect and disconnect answer with the network's id, not the container's, as their result is
    // a network one.
    case P::kDisconnectContainerFromNetwork:
      return networkOp(msg.disconnect_container_from_network().request_id(),
                       msg.disconnect_container_from_network().network_id(), text);
    case P::kListVolumes:
      m.mutable_volume_list_result()->set_request_id(msg.list_volumes().request_id());
      m.mutable_volume_list_result()->set_error_message(text);
      return m;
    // The name is left empty for a failed create, while removal returns the name it was given.
    case P::kCreateVolume:
      return volumeOp(msg.create_volume().request_id(), "", text);
    case P::kRemoveVolume:
      return volumeOp(msg.remove_volume().request_id(), msg.remove_volume().name(), text);
    case P::kInspectVolume: {
      auto* d = m.mutable_volume_detail();
      d->set_request_id(msg.inspect_volume().request_id());
      d->set_found(false);
      d->set_error_message(text);
      return m;
    }
    case P::kVolumeFile: {
      auto* r = m.mutable_volume_file_result();
      r->set_request_id(msg.volume_file().request_id());
      r->set_success(false);
      r->set_error_message(text);
      return m;
    }
    // Builds are matched by build id and end with their own failed phase.
    case P::kBuildImage: {
      auto* s = m.mutable_build_status();
      s->set_build_id(msg.build_image().build_id());
      s->set_phase(::agent::v1::BUILD_PHASE_FAILED);
      s->set_message(text);
      return m;
    }
    default:
      return std::nullopt;
  }
}

// Routes one command to its handler, and the order of the checks matters. Deployments, the push
// switch, backup and restore come before the engine check, so they see a null engine themselves.
// Past that check the engine is dereferenced freely. The grouped handlers are then asked in turn,
// and what none of them claims is inspected or refused as unsupported.
void Runner::handle(const Context& ctx, docker::Client* engine, const ControlMessage& msg,
                    Replies& out) {
  // Captures ctx and out by reference, so the callback is valid only until this call returns; a
  // handler must not keep it for later work.
  Reply reply = [&](AgentMessage m) {
    out.Put(ctx, std::move(m));  // dropped without a word when the session ends first
  };
  // Asked first because it sends its own answers when there is no engine, and because it sets its
  // own deadline under the session's context.
  if (handleDeployCommand(*this, ctx, engine, msg, reply)) return;
  // Checked ahead of the engine, so a server with pushes turned off gives this reason even when it
  // also has no engine.
  if (msg.payload_case() == P::kPushImage && !AllowBuilds) {
    reply(imageOp(msg.push_image().request_id(), "",
                  "image builds and pushes are disabled on this server"));
    return;
  }
  if (msg.payload_case() == P::kBackup) return handleBackup(ctx, engine, msg.backup(), out);
  if (msg.payload_case() == P::kRestore) return handleRestore(ctx, engine, msg.restore(), out);
  if (!engine) {
    // The message holds a single result type, so at most one of the three clears below applies.
    // Other commands keep the text, and kinds that errorReply does not know get no answer.
    auto m = errorReply(msg, std::string(kNoEngineText));
    // Without an engine the three lists answer empty, without a text.
    if (m && m->has_image_list_result()) m->mutable_image_list_result()->clear_error_message();
    if (m && m->has_network_list_result()) m->mutable_network_list_result()->clear_error_message();
    if (m && m->has_volume_list_result()) m->mutable_volume_list_result()->clear_error_message();
    if (m) reply(std::move(*m));
    return;
  }
  // These bound their own work: a backup or restore moves whole archives.
  switch (msg.payload_case()) {
    // Handled before the engine deadline is created and given the session's context, so that
    // deadline does not apply to it.
    case P::kVolumeFile:
      return handleVolumeFile(ctx, *engine, msg.volume_file(), out);
    default:
      break;
  }
  // The engine calls of a handler end by this deadline, so an engine that
  // accepts and never answers holds a worker for a bounded time only. The reply
  // itself is queued under the session's context.
  auto [ectx, ecancel] = Context::WithTimeout(ctx, engineCallTimeout);
  // Cancels on each way out of the function, so the timeout does not outlive the command.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnReturn{ecancel};
  // Both contexts are passed on: the session's first, for replies and work with a deadline of its
  // own, then the bounded one for ordinary engine calls.
  HandlerArgs args{ctx, ectx, *engine, reply, log};
  // Evaluation stops at the first handler that returns true, which means it took the command, so a
  // command is not run twice. Each must return false for kinds it does not know, or the ones after
  // it would not be asked.
  if (handleContainerCommand(args, msg) || handleImageCommand(args, msg) ||
      handleNetworkVolumeCommand(args, msg) || handleEventsCommand(args, msg))
    return;
  switch (msg.payload_case()) {
    case P::kInspectContainer: {
      const auto& c = msg.inspect_container();
      // A failed inspection needs no branch here: its error is a field of the result and goes out
      // in the same detail message.
      reply(containerDetailMessage(c.request_id(), c.container_id(),
                                   docker::InspectContainer(ectx, *engine, c.container_id())));
      return;
    }
    default:
      // A list included: an empty list would claim the engine has none.
      if (auto m = errorReply(msg, std::string(kUnsupportedText))) reply(std::move(*m));
      return;
  }
}

}  // namespace vl::agent::stream
