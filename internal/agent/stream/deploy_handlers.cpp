// Deployment commands: a whole stack, one service, removal. All work on one
// deployment runs under its lock, so commands for it run one after another.
#include <fmt/format.h>

#include "internal/agent/docker/stack.h"
#include "internal/agent/stream/handlers.h"
#include "internal/agent/stream/runner.h"
#include "internal/shared/scope/scope_exit.h"

namespace vl::agent::stream {

using ::agent::v1::AgentMessage;
using ::agent::v1::ControlMessage;
using P = ControlMessage::PayloadCase;

namespace {

void setNow(google::protobuf::Timestamp* ts) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  ts->set_seconds(ns / 1000000000);
  ts->set_nanos(static_cast<int32_t>(ns % 1000000000));
}

struct Deadline {
  Context ctx;
  CancelFunc cancel;
  explicit Deadline(const Context& parent) {
    auto [c, f] = Context::WithTimeout(parent, kDeployTimeout);
    ctx = c;
    cancel = f;
  }
  ~Deadline() { cancel(); }
};

std::string errText(const Status& st) {
  return st ? "" : st.error().Message();
}

}  // namespace

Status deployLocked(const Context& session, docker::Client* engine,
                    const ::agent::v1::DeployStackCommand& cmd, const Reply& reply,
                    vl::log::Logger& log, docker::ChangeLog* changes) {
  auto status = [&](::agent::v1::DeployPhase phase, const std::string& service,
                    const std::string& message) {
    AgentMessage m;
    auto* s = m.mutable_deploy_status();
    s->set_deployment_id(cmd.deployment_id());
    s->set_revision(cmd.revision());
    s->set_phase(phase);
    s->set_service(service);
    s->set_message(message);
    setNow(s->mutable_updated_at());
    reply(std::move(m));  // returns once queued or the session has ended
  };
  if (!engine) {
    log.Error("cannot deploy, no docker client available",
              {{"deployment_id", cmd.deployment_id()}});
    status(::agent::v1::DEPLOY_PHASE_FAILED, "", std::string(kNoEngineText));
    return Fail(Error("docker client unavailable"));
  }
  log.Info("deploying stack",
           {{"deployment_id", cmd.deployment_id()}, {"stack", cmd.stack_name()}});
  // The last stack-level report, so an unhealthy outcome is logged as such.
  ::agent::v1::DeployPhase last = ::agent::v1::DEPLOY_PHASE_UNSPECIFIED;
  std::string lastText;
  Deadline d(session);
  auto st = docker::Deploy(
      d.ctx, *engine, cmd,
      [&](::agent::v1::DeployPhase phase, const std::string& service, const std::string& message) {
        if (service.empty()) {
          last = phase;
          lastText = message;
        }
        status(phase, service, message);
      },
      changes);
  if (!st) {
    log.Error("deploy failed", {{"deployment_id", cmd.deployment_id()}, {"error", st.error()}});
    return st;
  }
  if (last == ::agent::v1::DEPLOY_PHASE_UNHEALTHY) {
    log.Warn("deploy finished unhealthy",
             {{"deployment_id", cmd.deployment_id()}, {"error", lastText}});
    return Ok();
  }
  log.Info("deploy succeeded", {{"deployment_id", cmd.deployment_id()}});
  return Ok();
}

bool handleDeployCommand(Runner& r, const Context& session, docker::Client* engine,
                         const ControlMessage& msg, const Reply& reply) {
  switch (msg.payload_case()) {
    case P::kDeployStack: {
      const auto& c = msg.deploy_stack();
      ScopeExit held(r.lockDeployment(c.deployment_id()));
      // Two rollouts waiting on the lock may wake in either order: the older
      // one must not replace what the newer one applied.
      if (int64_t newest = 0; !r.takeRevision(c.deployment_id(), c.revision(), newest)) {
        std::string text = fmt::format(
            "skipped: revision {} is older than revision {}, which this server already applied",
            c.revision(), newest);
        r.log.Warn("skipped an older revision", {{"deployment_id", c.deployment_id()},
                                                 {"revision", c.revision()},
                                                 {"applied", newest}});
        AgentMessage m;
        auto* s = m.mutable_deploy_status();
        s->set_deployment_id(c.deployment_id());
        s->set_revision(c.revision());
        s->set_phase(::agent::v1::DEPLOY_PHASE_FAILED);
        s->set_message(text);
        setNow(s->mutable_updated_at());
        reply(std::move(m));
        return true;
      }
      // Recorded before the first container is made: a rollout the agent does
      // not live to finish is put back and reported at its next start.
      auto record = engine ? r.beginRecord(journal::Kind::kRollout, c.deployment_id(),
                                           c.deployment_id(), c.revision(), engine)
                           : Result<std::unique_ptr<journal::Operation>>(nullptr);
      if (!record) {
        r.log.Error("rollout not started",
                    {{"deployment_id", c.deployment_id()}, {"error", record.error()}});
        AgentMessage m;
        auto* s = m.mutable_deploy_status();
        s->set_deployment_id(c.deployment_id());
        s->set_revision(c.revision());
        s->set_phase(::agent::v1::DEPLOY_PHASE_FAILED);
        s->set_message(record.error().Message());
        setNow(s->mutable_updated_at());
        reply(std::move(m));
        return true;
      }
      (void)deployLocked(session, engine, c, reply, r.log, record->get());
      // Cut off by the session's end (a killed or replaced control plane, a
      // lost link): the control plane fails the rollout, and nothing half-made
      // of it may stay. It is put back now, as at a restart, and reported to
      // the next session.
      if (*record && session.Done() && !(*record)->finished()) {
        if (r.stopping())
          (*record)->Keep();  // put back by the next start, not in the stop's way
        else
          r.reportLater((*record)->Interrupt(
              engine, r.log, "the agent's session ended before the rollout finished"));
      }
      return true;
    }
    case P::kUndeploy: {
      const auto& c = msg.undeploy();
      if (!engine) {
        reply(containerOp(c.request_id(), c.deployment_id(), std::string(kNoEngineText)));
        return true;
      }
      ScopeExit held(r.lockDeployment(c.deployment_id()));
      Deadline d(session);
      auto st = docker::Undeploy(d.ctx, *engine, c.deployment_id());
      reply(containerOp(c.request_id(), c.deployment_id(), errText(st)));
      return true;
    }
    case P::kDeployService: {
      const auto& c = msg.deploy_service();
      if (!engine) {
        reply(containerOp(c.request_id(), c.service_name(), std::string(kNoEngineText)));
        return true;
      }
      ScopeExit held(r.lockDeployment(c.deployment_id()));
      Deadline d(session);
      auto st = docker::DeployService(d.ctx, *engine, c.deployment_id(), c.stack_name(),
                                      c.compose_yaml(), docker::Env(c.env().begin(), c.env().end()),
                                      c.service_name(), c.replicas(), c.scale_only());
      reply(containerOp(c.request_id(), c.service_name(), errText(st)));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vl::agent::stream
