#pragma once
// One session with the control plane: enrollment when there is no identity,
// the stream with its receiver thread, the heartbeat loop, and the hand-off
// of each command to the work pools. Runner::Run calls it from its own thread,
// one session at a time; a session owns its stream, receiver and heartbeat
// builder threads and joins them before it returns. Private to this library.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "agent/v1/agent.grpc.pb.h"
#include "internal/agent/stream/active_streams.h"
#include "internal/agent/stream/runner.h"

namespace vl::agent::stream {

struct SessionRunner {
  using Stub = ::agent::v1::AgentSession::StubInterface;

  // How a session ended, beyond its error.
  struct SessionEnd {
    std::optional<Clock::time_point> opened;  // when the stream was opened
    bool replaced = false;  // the control plane took a newer session of this identity
    bool held = false;      // another agent's session holds this identity
  };

  // The saved identity, else a new one from enrollment with the runner's token.
  static Result<state::Identity> loadOrEnroll(Runner& r, const Context& ctx, Stub& stub);
  // Runs one session until it ends; answers why it ended.
  static Error runSession(Runner& r, const Context& root, grpc::Channel& channel, Stub& stub,
                          const state::Identity& id, const std::shared_ptr<docker::Client>& engine,
                          SessionEnd& end);

 private:
  static Status waitConnected(Runner& r, const Context& root, grpc::Channel& ch);
  static void requeue(Runner& r, std::vector<health::Sample> samples);
  static void dispatch(Runner& r, const Context& sctx,
                       const std::shared_ptr<docker::Client>& engine,
                       const ::agent::v1::ControlMessage& m, const std::shared_ptr<Outbound>& out,
                       const std::shared_ptr<ActiveStreams>& streams);
};

}  // namespace vl::agent::stream
