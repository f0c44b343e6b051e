#pragma once
// The server's one way to hand a command to an agent. Every connected agent
// session registers a bounded command queue; senders put into it, waiting for
// room only when they pass a context, and the session's writer drains it into
// the agent's stream.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace agent::v1 {
class ControlMessage;
}

namespace vl::deploy {

// The server has no live agent session.
inline const Error ErrAgentNotConnected = Error::Fixed("agent not connected");
// The session's queue already holds its capacity of unsent commands.
inline const Error ErrCommandQueueFull = Error::Fixed("agent command queue full");

using ControlMessagePtr = std::shared_ptr<const agent::v1::ControlMessage>;
using EnvMap = std::map<std::string, std::string>;

// Replaces secret references in an outgoing environment. Gets its own deadline
// (kResolveTimeout), independent of the sender's request.
using EnvResolver = std::function<Result<EnvMap>(const Context& ctx, const EnvMap& env)>;

inline constexpr std::chrono::seconds kResolveTimeout{10};
// How long a request waits for room in a full queue before it gives up.
inline constexpr std::chrono::seconds kCommandQueueWait{10};

// A session's command queue: many producers (Dispatcher::Send), one consumer
// (the session's writer). Bounded; TryPush never waits, Push waits for room
// until its context ends. Once the dispatcher has
// replaced or unregistered it, it is retired: pushes fail, while the owning
// session may still take what it holds.
class CommandQueue {
 public:
  static constexpr size_t kCapacity = 8;
  enum class PushResult { kOk, kFull, kRetired };

  CommandQueue() = default;
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  PushResult TryPush(ControlMessagePtr msg);
  PushResult Push(const Context& ctx, ControlMessagePtr msg);
  std::optional<ControlMessagePtr> TryPop();
  // Blocks until a message is there or the context ends (its error then).
  Result<ControlMessagePtr> Pop(const Context& ctx);

  // A hook for callback-driven writers: runs on the pushing thread after every
  // successful push, without any lock held; it must not block. Replacing the
  // hook (or clearing it with nullptr) waits until no call of the previous hook
  // is running, so a writer can clear it and then go away safely. Must not be
  // called from inside the hook.
  void SetNotify(std::function<void()> fn);

  bool Retired() const;
  size_t Size() const;

  // What the session's agent last said of its container engine: false once a
  // heartbeat reported that the engine did not answer its container list,
  // true again with the next heartbeat that carried the list.
  void SetEngineAnswering(bool answering) {
    engine_answering_.store(answering, std::memory_order_relaxed);
  }
  bool EngineAnswering() const { return engine_answering_.load(std::memory_order_relaxed); }

 private:
  friend class Dispatcher;
  void retire();
  PushResult push(const Context* ctx, ControlMessagePtr msg);

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable notify_idle_;
  std::deque<ControlMessagePtr> items_;
  std::shared_ptr<const std::function<void()>> notify_;
  int notify_running_ = 0;
  bool retired_ = false;
  std::atomic<bool> engine_answering_{true};
};

class Dispatcher {
 public:
  // What a session holds while it is registered. Unregister() (also run by the
  // destructor) removes the server's entry only while it still holds this very
  // queue; it may run any number of times.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Unregister(); }

    const std::shared_ptr<CommandQueue>& Queue() const { return queue_; }
    uint64_t Generation() const { return generation_; }
    void Unregister();

   private:
    friend class Dispatcher;
    struct State;
    std::weak_ptr<State> state_;
    std::string server_id_;
    std::shared_ptr<CommandQueue> queue_;
    uint64_t generation_ = 0;
  };

  struct ConnectionInfo {
    uint64_t generation = 0;  // queues registered so far for the server; 0 = never
    bool connected = false;
    size_t queued = 0;             // commands waiting in the current session's queue
    bool engine_answering = true;  // as the current session's agent last said
  };

  Dispatcher();
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Called by an authenticated agent session, once per session. A newer session
  // of the same server replaces (and retires) the older one's queue.
  Registration Register(std::string_view server_id);

  bool IsConnected(std::string_view server_id) const;
  ConnectionInfo Connection(std::string_view server_id) const;

  // Queues `msg` for the server's session without waiting. Fails with
  // ErrAgentNotConnected, "failed to resolve credentials: ..." or
  // ErrCommandQueueFull. The caller's message is never changed: when secret
  // references must be resolved, a resolved copy is queued instead.
  Status Send(std::string_view server_id, ControlMessagePtr msg);
  Status Send(std::string_view server_id, agent::v1::ControlMessage msg);
  // The same, but a full queue is waited on until `ctx` ends; ErrCommandQueueFull
  // only when it is still full then.
  Status Send(const Context& ctx, std::string_view server_id, ControlMessagePtr msg);
  Status Send(const Context& ctx, std::string_view server_id, agent::v1::ControlMessage msg);

  // Installs (or, given nullptr, removes) the environment resolver.
  void SetEnvResolver(EnvResolver resolver);

  // Shutdown has begun: Stopping() ends, and with it every wait for an agent's
  // reply, whatever context its caller passed (a call that outlives its request
  // must not outlive the process's stop). Sending still works until the
  // sessions close. Idempotent.
  void BeginShutdown();
  const Context& Stopping() const { return stopping_; }

 private:
  using State = Registration::State;
  Status send(const Context* ctx, std::string_view server_id, ControlMessagePtr msg);
  std::shared_ptr<State> state_;
  Context stopping_;
  CancelFunc stop_;
};

// The message to queue for `msg`: `msg` itself unless its payload carries a
// non-empty environment (deploy_stack, deploy_service, restore: env;
// build_image: build_args), which is resolved into a deep copy.
Result<ControlMessagePtr> ResolveEnv(const ControlMessagePtr& msg, const EnvResolver& resolver);

}  // namespace vl::deploy
