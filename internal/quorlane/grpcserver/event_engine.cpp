#include "internal/quorlane/grpcserver/event_engine.h"

#include <grpc/event_engine/event_engine.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vl::grpcserver {

namespace {

namespace gee = grpc_event_engine::experimental;
using Clock = std::chrono::steady_clock;

gee::EventEngine& builtIn();

// gRPC's default engine with its own tasks and timers run by a fixed set of
// threads. The built-in engine's pool starts a thread whenever a burst of
// tasks finds fewer idle threads than tasks and lets one go only after 30 s
// without any work; the agent connections' idle timers (one firing per
// connection every few seconds) are such a burst many times a second, so the
// pool only ever grew. Network, connection and name-resolution work, which
// this gRPC does not route through the engine by default, goes to the
// built-in engine.
class BoundedEngine final : public gee::EventEngine {
 public:
  explicit BoundedEngine(size_t threads) {
    threads = std::max<size_t>(1, threads);
    workers_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    timer_ = std::thread([this] { timers(); });
  }

  ~BoundedEngine() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    timer_cv_.notify_all();
    const auto self = std::this_thread::get_id();
    for (auto& t : workers_) {
      // The last reference may go inside one of its own tasks.
      if (t.get_id() == self)
        t.detach();
      else
        t.join();
    }
    if (timer_.get_id() == self)
      timer_.detach();
    else
      timer_.join();
  }

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const gee::EndpointConfig& config,
      std::unique_ptr<gee::MemoryAllocatorFactory> memory_allocator_factory) override {
    return builtIn().CreateListener(std::move(on_accept), std::move(on_shutdown), config,
                                    std::move(memory_allocator_factory));
  }
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const gee::EndpointConfig& args, gee::MemoryAllocator memory_allocator,
                           Duration timeout) override {
    return builtIn().Connect(std::move(on_connect), addr, args, std::move(memory_allocator),
                             timeout);
  }
  bool CancelConnect(ConnectionHandle handle) override { return builtIn().CancelConnect(handle); }
  bool IsWorkerThread() override { return onWorker(); }
  std::unique_ptr<DNSResolver> GetDNSResolver(
      const DNSResolver::ResolverOptions& options) override {
    return builtIn().GetDNSResolver(options);
  }

  void Run(Closure* closure) override { post(Task{.closure = closure}); }
  void Run(absl::AnyInvocable<void()> closure) override { post(Task{.fn = std::move(closure)}); }
  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return schedule(when, Task{.closure = closure});
  }
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
    return schedule(when, Task{.fn = std::move(closure)});
  }
  bool Cancel(TaskHandle handle) override {
    if (handle.keys[1] != tag()) return false;
    Task dropped;  // an invocable is deleted on cancellation, outside the lock
    {
      std::lock_guard<std::mutex> g(mu_);
      auto id = static_cast<uint64_t>(handle.keys[0]);
      auto at = due_.find(id);
      if (at == due_.end()) return false;
      auto t = timers_.find({at->second, id});
      dropped = std::move(t->second);
      timers_.erase(t);
      due_.erase(at);
    }
    return true;
  }

 private:
  struct Task {
    absl::AnyInvocable<void()> fn;
    Closure* closure = nullptr;
    void operator()() {
      if (closure)
        closure->Run();
      else if (fn)
        fn();
    }
  };

  static bool& onWorker() {
    thread_local bool worker = false;
    return worker;
  }
  intptr_t tag() const { return reinterpret_cast<intptr_t>(this); }

  void post(Task t) {
    {
      std::lock_guard<std::mutex> g(mu_);
      ready_.push_back(std::move(t));
    }
    work_cv_.notify_one();
  }

  TaskHandle schedule(Duration when, Task t) {
    const auto at = Clock::now() + std::max(Duration::zero(), when);
    bool earliest = false;
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      id = nextId_++;
      earliest = timers_.empty() || at < timers_.begin()->first.first;
      timers_.emplace(std::make_pair(at, id), std::move(t));
      due_.emplace(id, at);
    }
    if (earliest) timer_cv_.notify_one();
    return TaskHandle{{static_cast<intptr_t>(id), tag()}};
  }

  // Moves the timers that are due to the ready tasks, all at once.
  void timers() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        timer_cv_.wait(l);
        continue;
      }
      const auto next = timers_.begin()->first.first;
      if (Clock::now() < next) {
        timer_cv_.wait_until(l, next);
        continue;
      }
      const auto now = Clock::now();
      size_t moved = 0;
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto t = timers_.begin();
        due_.erase(t->first.second);
        ready_.push_back(std::move(t->second));
        timers_.erase(t);
        ++moved;
      }
      l.unlock();
      if (moved == 1)
        work_cv_.notify_one();
      else
        work_cv_.notify_all();
      l.lock();
    }
  }

  void work() {
    onWorker() = true;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      work_cv_.wait(l, [this] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      Task t = std::move(ready_.front());
      ready_.pop_front();
      l.unlock();
      t();
      t = Task{};  // its state released before the next wait
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_, timer_cv_;
  std::deque<Task> ready_;
  std::map<std::pair<Clock::time_point, uint64_t>, Task> timers_;
  std::unordered_map<uint64_t, Clock::time_point> due_;
  uint64_t nextId_ = 1;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread timer_;
};

size_t g_threads = 4;

std::unique_ptr<gee::EventEngine> makeBounded() {
  return std::make_unique<BoundedEngine>(g_threads);
}

// The built-in engine, made the first time gRPC asks for network or name
// resolution work of the engine (this gRPC does neither by default), so that
// its own pool of idle threads exists only then. Made by the built-in
// factory, put back in place for the moment.
gee::EventEngine& builtIn() {
  static gee::EventEngine* engine = [] {
    gee::EventEngineFactoryReset();
    gee::EventEngine* e = gee::CreateEventEngine().release();  // for the process's life
    gee::SetEventEngineFactory(makeBounded);
    return e;
  }();
  return *engine;
}

}  // namespace

void BoundEventEngineThreads(size_t threads) {
  static std::once_flag once;
  std::call_once(once, [threads] {
    g_threads =
        threads > 0 ? threads : std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 4, 8);
    gee::SetEventEngineFactory(makeBounded);
  });
}

}  // namespace vl::grpcserver
