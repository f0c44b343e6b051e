#pragma once
// Private to the command handlers: the result builders they share and one
// dispatcher per handler group, each in its own translation unit.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/v1/agent.pb.h"
#include "internal/agent/docker/changelog.h"
#include "internal/agent/docker/client.h"
#include "internal/shared/context/context.h"
#include "internal/shared/log/log.h"

namespace vl::agent::stream {

::agent::v1::AgentMessage containerOp(const std::string& requestID, const std::string& containerID,
                                      const std::string& err);
::agent::v1::AgentMessage imageOp(const std::string& requestID, const std::string& imageID,
                                  const std::string& err, uint64_t reclaimed = 0);
::agent::v1::AgentMessage networkOp(const std::string& requestID, const std::string& networkID,
                                    const std::string& err);
::agent::v1::AgentMessage volumeOp(const std::string& requestID, const std::string& name,
                                   const std::string& err);

using Reply = std::function<void(::agent::v1::AgentMessage)>;

// Commands that may move whole images (pulls, pushes, creates that pull) get
// this long instead of the deadline of ordinary engine calls.
inline constexpr auto kTransferTimeout = std::chrono::minutes(30);

// What a handler of a group gets: the session's context (replies), the engine
// calls' context, the engine, and the reply queue.
struct HandlerArgs {
  const Context& session;
  const Context& engineCtx;
  docker::Client& engine;
  const Reply& reply;
  vl::log::Logger& log;
};

// Each returns false when the command is not of its group.
bool handleContainerCommand(const HandlerArgs& a, const ::agent::v1::ControlMessage& msg);
bool handleImageCommand(const HandlerArgs& a, const ::agent::v1::ControlMessage& msg);
bool handleNetworkVolumeCommand(const HandlerArgs& a, const ::agent::v1::ControlMessage& msg);
bool handleEventsCommand(const HandlerArgs& a, const ::agent::v1::ControlMessage& msg);

// A stack deployment, a service deployment or a removal may pull images and
// wait for many containers; its engine calls end by this deadline.
inline constexpr auto kDeployTimeout = std::chrono::hours(1);

class Runner;
// deploy_stack, undeploy and deploy_service, each under its deployment's lock;
// false for other commands. Runs before the engine check: these answer a
// missing engine themselves.
bool handleDeployCommand(Runner& r, const Context& session, docker::Client* engine,
                         const ::agent::v1::ControlMessage& msg, const Reply& reply);
// Deploys the stack of `cmd` (engine null: one failed status), sending each step
// as a DeployStatus through `reply`. The caller holds the deployment's lock
// (Runner::lockDeployment); a restore calls this to bring its stack back up.
// With `changes`, every container it makes, sets aside or renames is recorded
// before.
Status deployLocked(const Context& session, docker::Client* engine,
                    const ::agent::v1::DeployStackCommand& cmd, const Reply& reply,
                    vl::log::Logger& log, docker::ChangeLog* changes = nullptr);

class Outbound;
class ActiveStreams;
// Starts a stream_logs or exec_start on a thread of its own, registered before
// this returns; false when the session runs too many streams already.
class LogBudget;
// Log reads share `budget` (LogBudget) across the agent.
bool startStream(const Context& sctx, const std::shared_ptr<docker::Client>& engine,
                 const ::agent::v1::ControlMessage& msg, const std::shared_ptr<Outbound>& out,
                 const std::shared_ptr<ActiveStreams>& streams,
                 const std::shared_ptr<LogBudget>& budget);

class Runner;
// Starts a build_image on a thread of its own, registered under its build id
// (a stop_stream for that id cancels it); false when too many streams run.
bool startBuild(Runner& r, const Context& sctx, const std::shared_ptr<docker::Client>& engine,
                const ::agent::v1::ControlMessage& msg, const std::shared_ptr<Outbound>& out,
                const std::shared_ptr<ActiveStreams>& streams);

}  // namespace vl::agent::stream
