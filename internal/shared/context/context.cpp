/*
 * Implements a tree of cancellable contexts on shared ContextState objects. A child registers a
 * callback with its parent that holds only weak references, so an ending parent reaches its
 * children while neither keeps the other alive. Explicit cancels, deadlines served by one timer
 * thread and signals relayed through a pipe to another thread meet in ContextState::Cancel, where
 * the first error wins. Cancel and CancelRegistration::Release share the state's mutex and its
 * running-callback fields, which tell a pending callback from one that is running or finished.
 */
#include "internal/shared/context/context.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace vl {
namespace detail {

struct ContextState;
// Declared ahead because the destructor of ContextState below calls it before TimerService is
// defined.
void timerRemove(ContextState* st);

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  // Atomic so that Done() can poll without the mutex. Cancel stores it under mu, after err, so a
  // waiter on cv cannot miss the change.
  std::atomic<bool> done{false};
  bool never_done = false;  // Background: callbacks are never stored
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Ids start at 1 because 0 means "no registration" in CancelRegistration and "no callback
  // running" in running_id.
  uint64_t next_id = 1;
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // The timer entry's key, owned by the timer service under its mutex. Removal
  // is by key, so removing an entry the timer already took is harmless. Set
  // before the state is shared, so a context without a deadline ends without
  // touching the service's mutex.
  std::atomic<bool> has_timer{false};
  std::pair<Clock::time_point, uint64_t> timer_key;
  CancelRegistration parent_reg;

  ~ContextState() { timerRemove(this); }

  void Cancel(const Error& e);
};

// One thread serves every deadline in the process: a thread per context would
// not scale to thousands of concurrent requests.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* s = new TimerService();  // never destroyed: outlives static contexts
    return *s;
  }

  // The map is ordered by time first, so begin() is the next to expire; the counter in the key
  // keeps equal deadlines apart. Entries hold weak pointers, so a pending deadline does not keep
  // its context alive.
  void Add(const std::shared_ptr<ContextState>& st, Clock::time_point when) {
    std::lock_guard<std::mutex> g(mu_);
    st->timer_key = {when, next_id_++};
    auto [it, inserted] = timers_.emplace(st->timer_key, st);
    st->has_timer = true;
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    // Only a new earliest entry needs to wake the thread. If it sleeps until an entry 5 s away,
    // one 10 s away can wait, but one 2 s away must cut the sleep short.
    if (it == timers_.begin()) cv_.notify_one();
  }

  void Remove(ContextState* st) {
    if (!st->has_timer.load()) return;
    std::lock_guard<std::mutex> g(mu_);
    // Checked again under the mutex, since the timer thread may have taken the entry after the
    // first check.
    if (!st->has_timer) return;
    timers_.erase(st->timer_key);
    st->has_timer = false;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (Clock::now() < first->first.first) {
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      // A state that is being destroyed still has has_timer set; its destructor's
      // Remove finds the key gone and does nothing.
      std::shared_ptr<ContextState> st = first->second.lock();
      if (st) st->has_timer = false;
      timers_.erase(first);
      if (!st) continue;
      // Cancel ends child contexts too, and removing their timers takes mu_, so holding it here
      // would deadlock.
      lock.unlock();
      st->Cancel(ErrDeadlineExceeded);
      st.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<ContextState>> timers_;
  uint64_t next_id_ = 1;
  bool thread_started_ = false;
};

void timerRemove(ContextState* st) {
  TimerService::Get().Remove(st);
}

// Only the first call gets past the done check; it runs the callbacks on its own thread in order
// of registration. A second caller returns at once, perhaps before those callbacks have finished.
void ContextState::Cancel(const Error& e) {
  std::unique_lock<std::mutex> lock(mu);
  if (done.load()) return;
  err = e;
  done.store(true);
  cv.notify_all();
  running_thread = std::this_thread::get_id();
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    running_id = it->first;
    auto fn = std::move(it->second);
    // Taken out of the map while mu is still held, with running_id already set, so Release sees
    // either a pending callback or a running one, with no gap between.
    callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    running_id = 0;
    cv.notify_all();
  }
  lock.unlock();
  timerRemove(this);
  // When the parent's Cancel led here, this runs inside the parent's callback on the same thread,
  // and Release returns through its running_thread check instead of waiting for itself.
  parent_reg.Release();
}

}  // namespace detail

using detail::ContextState;

// Assigning over a live registration releases its old callback first, which may wait for that
// callback to finish.
CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    st_ = std::move(o.st_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Release() {
  if (id_ == 0) return;
  uint64_t id = id_;
  id_ = 0;
  auto st = st_.lock();
  st_.reset();
  if (!st) return;
  std::unique_lock<std::mutex> lock(st->mu);
  if (st->callbacks.erase(id) > 0) return;
  // Already taken by Cancel: wait until it has returned, unless we are inside it.
  if (st->running_thread == std::this_thread::get_id()) return;
  // If the callback has already finished, running_id holds 0 or another id and the wait ends at
  // once.
  st->cv.wait(lock, [&] { return st->running_id != id; });
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> bg = [] {
    auto s = std::make_shared<ContextState>();
    s->never_done = true;
    return s;
  }();
  return Context(bg);
}

Context::Context() : Context(Background()) {}

namespace {

// The check of done and the insertion happen under one lock, so a callback is either stored before
// Cancel drains the map or run here. It runs unlocked because it may use the same context.
CancelRegistration addCallback(const std::shared_ptr<ContextState>& st, std::function<void()> fn) {
  if (st->never_done) return {};
  std::unique_lock<std::mutex> lock(st->mu);
  if (st->done.load()) {
    lock.unlock();
    fn();
    return {};
  }
  uint64_t id = st->next_id++;
  st->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(st, id);
}

// A child inherits the parent's deadline and ends when the parent does.
std::shared_ptr<ContextState> newChild(const std::shared_ptr<ContextState>& parent) {
  auto st = std::make_shared<ContextState>();
  st->deadline = parent->deadline;
  std::weak_ptr<ContextState> weak = st;
  std::weak_ptr<ContextState> pweak = parent;
  auto reg = addCallback(parent, [weak, pweak] {
    auto s = weak.lock();
    auto p = pweak.lock();
    if (s && p) s->Cancel(p->err);
  });
  // The parent may already have ended this state, and then reg is not stored. It is declared
  // before the guard, so its destructor runs after st->mu is released; it may have to wait for a
  // parent callback that needs that mutex.
  std::lock_guard<std::mutex> g(st->mu);
  if (!st->done.load()) st->parent_reg = std::move(reg);
  return st;
}

CancelFunc cancelFor(const std::shared_ptr<ContextState>& st) {
  std::weak_ptr<ContextState> weak = st;
  return [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
  };
}

}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto st = newChild(parent.st_);
  return {Context(st), cancelFor(st)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent,
                                                     Clock::time_point deadline) {
  auto st = newChild(parent.st_);
  // A deadline no earlier than the inherited one gets no timer: with a parent at 30 ms and a child
  // at 1 h, the child keeps 30 ms and ends through the parent's callback.
  if (!st->deadline || deadline < *st->deadline) {
    st->deadline = deadline;
    if (Clock::now() >= deadline) {
      // Ends the state here instead of through the timer thread, so Done() already holds when the
      // caller gets the context.
      st->Cancel(ErrDeadlineExceeded);
    } else if (!st->done.load()) {
      detail::TimerService::Get().Add(st, deadline);
    }
  }
  return {Context(st), cancelFor(st)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  return st_->done.load();
}

std::optional<Error> Context::Err() const {
  if (!st_->done.load()) return std::nullopt;
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->err;
}

Error Context::ErrOrCanceled() const {
  auto e = Err();
  return e ? *e : ErrCanceled;
}

std::optional<Clock::time_point> Context::Deadline() const {
  return st_->deadline;
}

std::optional<Clock::duration> Context::Remaining() const {
  if (!st_->deadline) return std::nullopt;
  auto left = *st_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::Wait(Clock::duration timeout) const {
  if (st_->never_done) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock<std::mutex> lock(st_->mu);
  return st_->cv.wait_for(lock, timeout, [&] { return st_->done.load(); });
}

void Context::Wait() const {
  if (st_->never_done) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->done.load(); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  return addCallback(st_, std::move(fn));
}

// ---- signals ---------------------------------------------------------------

namespace {

int g_signal_pipe[2] = {-1, -1};

// A signal handler may call write but may not lock a mutex or run callbacks, so it only passes a
// byte to the reading thread. errno is restored because the interrupted code may be about to read
// it.
void onSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

struct SignalHub {
  std::mutex mu;
  std::vector<std::weak_ptr<ContextState>> targets;
  sigset_t installed;
  bool started = false;
  SignalHub() { sigemptyset(&installed); }
};

SignalHub& hub() {
  static SignalHub* h = new SignalHub();
  return *h;
}

}  // namespace

std::pair<Context, CancelFunc> SignalContext(const Context& parent,
                                             std::initializer_list<int> signals) {
  static constexpr std::initializer_list<int> kDefault = {SIGINT, SIGTERM};
  const std::initializer_list<int>& sigs = signals.size() ? signals : kDefault;
  auto [ctx, cancel] = Context::WithCancel(parent);
  SignalHub& h = hub();
  std::lock_guard<std::mutex> g(h.mu);
  if (!h.started) {
    h.started = true;
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return {ctx, cancel};
    std::thread([] {
      SignalHub& h = hub();
      for (;;) {
        char b;
        ssize_t n = read(g_signal_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::vector<std::weak_ptr<ContextState>> targets;
        {
          std::lock_guard<std::mutex> g(h.mu);
          // The list is taken out under the lock and cancelled after it is released, so a callback
          // can itself call SignalContext.
          targets.swap(h.targets);
        }
        for (auto& w : targets)
          if (auto s = w.lock()) s->Cancel(ErrCanceled);
      }
    }).detach();
  }
  for (int s : sigs) {
    if (sigismember(&h.installed, s) == 1) continue;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(s, &sa, nullptr);
    sigaddset(&h.installed, s);
  }
  // Still under h.mu: if a signal arrives once its handler is set above, the reading thread blocks
  // on this mutex and then finds the new target in the list.
  h.targets.push_back(ctx.st_);
  return {ctx, cancel};
}

}  // namespace vl
