/*
 * Routes commands to the queue of a server's current agent session. Registering installs a fresh
 * queue and retires the one it replaces; senders look the queue up under the registry lock but
 * resolve the environment and push after releasing it. A retired queue refuses pushes, which tells
 * a sender to look again for a successor. Registrations refer weakly to the shared registry, so
 * they may outlive the dispatcher. Where both locks are held, the registry's is taken before the
 * queue's, so code holding a queue's lock must not enter the registry.
 */
#include "internal/quorlane/deploy/dispatcher.h"

#include <google/protobuf/map.h>

#include "agent/v1/agent.pb.h"

namespace vl::deploy {

// ---------------------------------------------------------------- CommandQueue

CommandQueue::PushResult CommandQueue::TryPush(ControlMessagePtr msg) {
  return push(nullptr, std::move(msg));
}

CommandQueue::PushResult CommandQueue::Push(const Context& ctx, ControlMessagePtr msg) {
  return push(&ctx, std::move(msg));
}

// Shared by both public pushes; a null `ctx` means not to wait. kOk means that the message was
// appended while the queue was not yet retired.
CommandQueue::PushResult CommandQueue::push(const Context* ctx, ControlMessagePtr msg) {
  std::shared_ptr<const std::function<void()>> notify;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // How the wait ended is not looked at, because the checks below read the state afresh under
    // the lock. A context that ends while the queue is full thus gives kFull.
    if (ctx != nullptr)
      ctx->WaitCondition(lock, not_full_, [&] { return retired_ || items_.size() < kCapacity; });
    // Tested before the capacity: a queue both full and retired must report kRetired, or the
    // sender would give up instead of following the new session.
    if (retired_) return PushResult::kRetired;
    if (items_.size() >= kCapacity) return PushResult::kFull;
    items_.push_back(std::move(msg));
    not_empty_.notify_one();
    // The copied pointer keeps the hook alive while it runs unlocked, even if SetNotify swaps it.
    // Counting it under the same lock lets SetNotify see the call before it starts.
    notify = notify_;
    if (notify) ++notify_running_;
  }
  if (notify) {
    (*notify)();
    std::lock_guard<std::mutex> g(mu_);
    if (--notify_running_ == 0) notify_idle_.notify_all();
  }
  return PushResult::kOk;
}

// Also works on a retired queue, so a replaced session can drain what it holds.
std::optional<ControlMessagePtr> CommandQueue::TryPop() {
  std::lock_guard<std::mutex> g(mu_);
  if (items_.empty()) return std::nullopt;
  ControlMessagePtr m = std::move(items_.front());
  items_.pop_front();
  not_full_.notify_one();
  return m;
}

Result<ControlMessagePtr> CommandQueue::Pop(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  // Retiring the queue does not wake this wait, as retire() signals not_full_ alone. A session
  // that lost its queue must end its context to get out.
  if (!ctx.WaitCondition(lock, not_empty_, [&] { return !items_.empty(); })) {
    return Fail(ctx.ErrOrCanceled());
  }
  ControlMessagePtr m = std::move(items_.front());
  items_.pop_front();
  not_full_.notify_one();
  return m;
}

void CommandQueue::SetNotify(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  // An empty function is stored as a null pointer, which push() takes as no hook.
  notify_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  // The wait releases the lock, so pushes may go on meanwhile. They run the new hook and are
  // counted too, so this returns once no hook, old or new, is running.
  notify_idle_.wait(lock, [&] { return notify_running_ == 0; });
}

bool CommandQueue::Retired() const {
  std::lock_guard<std::mutex> g(mu_);
  return retired_;
}

size_t CommandQueue::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size();
}

void CommandQueue::retire() {
  std::lock_guard<std::mutex> g(mu_);
  retired_ = true;
  // Wakes all waiting pushers, since each has to return kRetired; waking one would leave the rest
  // blocked.
  not_full_.notify_all();
}

// ---------------------------------------------------------------- Dispatcher

struct Dispatcher::Registration::State {
  // Guards the three members below.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<CommandQueue>, std::less<>> channels;
  // Entries are not erased on unregistering, so the number keeps rising: connect, drop and connect
  // again gives 2.
  std::map<std::string, uint64_t, std::less<>> generations;
  EnvResolver resolve;
};

Dispatcher::Registration& Dispatcher::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Ends the registration held so far; otherwise its queue would stay listed with no session to
    // drain it.
    Unregister();
    state_ = std::move(o.state_);
    server_id_ = std::move(o.server_id_);
    queue_ = std::move(o.queue_);
    generation_ = o.generation_;
    o.state_.reset();
    o.queue_.reset();
  }
  return *this;
}

void Dispatcher::Registration::Unregister() {
  // Empty when the dispatcher is gone or this already ran; either way nothing is left to remove.
  auto st = state_.lock();
  if (!st || !queue_) return;
  bool removed = false;
  {
    std::lock_guard<std::mutex> g(st->mu);
    auto it = st->channels.find(server_id_);
    // Compares the queue itself, not just the server id: when an old session ends after a newer
    // one has registered, the newer entry must stay.
    if (it != st->channels.end() && it->second == queue_) {
      st->channels.erase(it);
      removed = true;
    }
  }
  // Senders that looked the queue up before it went away must not report success.
  if (removed) queue_->retire();
  // Makes later calls do nothing. queue_ is kept, so the session can still take the remaining
  // commands.
  state_.reset();
}

Dispatcher::Dispatcher() : state_(std::make_shared<State>()) {
  auto [c, cancel] = Context::WithCancel(Context::Background());
  stopping_ = std::move(c);
  stop_ = std::move(cancel);
}
Dispatcher::~Dispatcher() {
  // Ends Stopping() even if BeginShutdown() was not called.
  stop_();
}

void Dispatcher::BeginShutdown() {
  stop_();
}

Dispatcher::Registration Dispatcher::Register(std::string_view server_id) {
  auto queue = std::make_shared<CommandQueue>();
  std::shared_ptr<CommandQueue> replaced;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    auto it = state_->channels.find(server_id);
    if (it != state_->channels.end()) {
      replaced = std::move(it->second);
      it->second = queue;
    } else {
      state_->channels.emplace(std::string(server_id), queue);
    }
    auto git = state_->generations.find(server_id);
    if (git == state_->generations.end())
      git = state_->generations.emplace(std::string(server_id), 0).first;
    // Incremented before use, so the first session gets 1 and 0 stays free for "never registered".
    generation = ++git->second;
  }
  // The older session keeps what its queue holds, but nothing new enters it.
  if (replaced) replaced->retire();

  Registration r;
  r.state_ = state_;
  r.server_id_ = std::string(server_id);
  r.queue_ = std::move(queue);
  r.generation_ = generation;
  return r;
}

bool Dispatcher::IsConnected(std::string_view server_id) const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->channels.find(server_id) != state_->channels.end();
}

Dispatcher::ConnectionInfo Dispatcher::Connection(std::string_view server_id) const {
  std::lock_guard<std::mutex> g(state_->mu);
  ConnectionInfo info;
  // Filled in even when no session is connected, so a caller can tell a dropped server from one
  // never seen.
  if (auto it = state_->generations.find(server_id); it != state_->generations.end())
    info.generation = it->second;
  if (auto it = state_->channels.find(server_id); it != state_->channels.end()) {
    info.connected = true;
    info.queued = it->second->Size();
    info.engine_answering = it->second->EngineAnswering();
  }
  return info;
}

void Dispatcher::SetEnvResolver(EnvResolver resolver) {
  std::lock_guard<std::mutex> g(state_->mu);
  // Sends that already copied the old resolver finish with it.
  state_->resolve = std::move(resolver);
}

Status Dispatcher::Send(std::string_view server_id, agent::v1::ControlMessage msg) {
  return Send(server_id, std::make_shared<const agent::v1::ControlMessage>(std::move(msg)));
}

Status Dispatcher::Send(std::string_view server_id, ControlMessagePtr msg) {
  return send(nullptr, server_id, std::move(msg));
}

Status Dispatcher::Send(const Context& ctx, std::string_view server_id,
                        agent::v1::ControlMessage msg) {
  return Send(ctx, server_id, std::make_shared<const agent::v1::ControlMessage>(std::move(msg)));
}

Status Dispatcher::Send(const Context& ctx, std::string_view server_id, ControlMessagePtr msg) {
  return send(&ctx, server_id, std::move(msg));
}

Status Dispatcher::send(const Context* ctx, std::string_view server_id, ControlMessagePtr msg) {
  std::shared_ptr<CommandQueue> queue;
  EnvResolver resolver;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (auto it = state_->channels.find(server_id); it != state_->channels.end())
      queue = it->second;
    // Copied so that it can run without the registry lock; resolving may take seconds and would
    // hold up every other lookup and registration.
    if (queue) resolver = state_->resolve;
  }
  if (!queue) return Fail(ErrAgentNotConnected);

  // Done once, ahead of the retries, so following a new queue does not resolve again.
  if (resolver) {
    auto resolved = ResolveEnv(msg, resolver);
    if (!resolved) return Fail(Wrap(resolved.error(), "failed to resolve credentials"));
    msg = std::move(*resolved);
  }

  // A queue retired between the look-up and the push belongs to a session that
  // was replaced or has ended: follow the server's current queue instead, so a
  // command is never reported as queued where no writer will take it. Each
  // retry needs a new registration in between, so a few attempts are plenty.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // `msg` is passed as a copy of the shared pointer, not moved, because a retired queue means
    // pushing it again.
    switch (ctx != nullptr ? queue->Push(*ctx, msg) : queue->TryPush(msg)) {
      case CommandQueue::PushResult::kOk:
        return Ok();
      case CommandQueue::PushResult::kFull:
        return Fail(Error("agent command queue full").Also(ErrCommandQueueFull));
      case CommandQueue::PushResult::kRetired:
        break;
    }
    std::lock_guard<std::mutex> g(state_->mu);
    auto it = state_->channels.find(server_id);
    if (it == state_->channels.end()) return Fail(ErrAgentNotConnected);
    queue = it->second;
  }
  return Fail(ErrAgentNotConnected);
}

// ---------------------------------------------------------------- ResolveEnv

namespace {

using ProtoMap = google::protobuf::Map<std::string, std::string>;

// The environment map a payload carries, if its kind has one.
const ProtoMap* envOf(const agent::v1::ControlMessage& m) {
  using C = agent::v1::ControlMessage;
  // Must list the same kinds as mutableEnvOf: ResolveEnv uses the pointer from there unchecked
  // once this one returned a map.
  switch (m.payload_case()) {
    case C::kDeployStack:
      return &m.deploy_stack().env();
    case C::kDeployService:
      return &m.deploy_service().env();
    case C::kRestore:
      return &m.restore().env();
    case C::kBuildImage:
      return &m.build_image().build_args();
    default:
      return nullptr;
  }
}

ProtoMap* mutableEnvOf(agent::v1::ControlMessage& m) {
  using C = agent::v1::ControlMessage;
  // Chosen by the payload already set, since calling a protobuf mutable accessor for another oneof
  // member would discard the present payload.
  switch (m.payload_case()) {
    case C::kDeployStack:
      return m.mutable_deploy_stack()->mutable_env();
    case C::kDeployService:
      return m.mutable_deploy_service()->mutable_env();
    case C::kRestore:
      return m.mutable_restore()->mutable_env();
    case C::kBuildImage:
      return m.mutable_build_image()->mutable_build_args();
    default:
      return nullptr;
  }
}

}  // namespace

Result<ControlMessagePtr> ResolveEnv(const ControlMessagePtr& msg, const EnvResolver& resolver) {
  if (!msg || !resolver) return msg;
  const ProtoMap* env = envOf(*msg);
  if (env == nullptr || env->empty()) return msg;

  EnvMap in(env->begin(), env->end());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kResolveTimeout);
  auto out = resolver(ctx, in);
  cancel();
  if (!out) return Fail(out.error());

  // The original is shared and const, and its sender may still hold it, so the resolved values go
  // into a copy.
  auto copy = std::make_shared<agent::v1::ControlMessage>(*msg);
  ProtoMap* target = mutableEnvOf(*copy);
  // Without this, keys the resolver left out would survive from the copy: given A and B and
  // returning A alone, it must yield A alone.
  target->clear();
  for (auto& [k, v] : *out) (*target)[k] = v;
  return ControlMessagePtr(std::move(copy));
}

}  // namespace vl::deploy
