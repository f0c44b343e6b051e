#pragma once
// The one way the control plane commands an agent and waits for its answer:
// reserve the reply slot, queue the command, wait for the reply. The wait
// ends at the reply time limit, when the caller's context ends or when the
// server begins to shut down, whichever comes first. A call made for a request
// passes the request's context; a call whose reply must be applied even when
// the client has gone (so that a change is never left half-recorded) passes
// OutlivesRequest(), or the worker's context.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/deploy/waiter.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::deploy {

inline const Error ErrAgentTimeout = Error::Fixed("timed out waiting for agent response");
inline constexpr std::chrono::seconds kAgentReplyTimeout{60};

// A fresh request id: 64 lowercase hex characters (the random source aborts
// the process rather than fail, so there is no error path).
std::string NewRequestID();

// The context of a call that outlives its request: only the time limit and
// shutdown end it.
inline Context OutlivesRequest() {
  return Context::Background();
}

// Tells the agent to stop the streaming command of `request_id` (logs, a
// terminal, a build). A full queue is waited on for up to `wait`: a lost stop
// leaves the agent streaming to no one. With no wait it never blocks.
void StopStream(Dispatcher& d, std::string_view server_id, std::string_view request_id,
                std::chrono::steady_clock::duration wait = {});

// A command to one server under a fresh request id. Payload() picks the
// message's payload by its accessor and sets both ids on it:
//   deploy::Command cmd(server);
//   cmd.Payload(&agent::v1::ControlMessage::mutable_remove_volume)->set_name(name);
struct Command {
  explicit Command(std::string_view server) : server_id(server), request_id(NewRequestID()) {}
  template <class P>
  P* Payload(P* (agent::v1::ControlMessage::*pick)()) {
    P* p = (msg.*pick)();
    p->set_request_id(request_id);
    p->set_server_id(server_id);
    return p;
  }
  std::string server_id;
  std::string request_id;
  agent::v1::ControlMessage msg;
};

// Reserve, send, wait. A send error comes back unchanged (so
// ErrAgentNotConnected and ErrCommandQueueFull stay comparable); no reply in
// `timeout` is ErrAgentTimeout, and so is `ctx` ending first or the dispatcher's
// shutdown. The slot is released on every way out.
template <class T>
Result<std::shared_ptr<const T>> SendAndAwait(
    const Context& ctx, Dispatcher& d, Waiter<T>& waiter, std::string_view server_id,
    const std::string& request_id, agent::v1::ControlMessage msg,
    std::chrono::steady_clock::duration timeout = kAgentReplyTimeout) {
  auto slot = waiter.Await(request_id);
  auto [wait, cancel] = Context::WithTimeout(ctx, timeout);
  auto stopping = d.Stopping().OnCancel(cancel);
  // A full queue is waited on within the same limit as the reply.
  if (auto s = d.Send(wait, server_id, std::move(msg)); !s) {
    cancel();
    return Fail(s.error());
  }
  auto v = slot.Next(wait);
  cancel();
  if (!v) return Fail(ErrAgentTimeout);
  return *v;
}

template <class T>
Result<std::shared_ptr<const T>> SendAndAwait(
    const Context& ctx, Dispatcher& d, Waiter<T>& waiter, Command cmd,
    std::chrono::steady_clock::duration timeout = kAgentReplyTimeout) {
  return SendAndAwait(ctx, d, waiter, cmd.server_id, cmd.request_id, std::move(cmd.msg), timeout);
}

}  // namespace vl::deploy
