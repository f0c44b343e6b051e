#pragma once
// The running log streams and terminals of one session, by request id: what a
// stop_stream ends and where exec_input goes. Each stream runs on a thread of
// its own (a stream may last for hours, so it does not hold a command worker);
// their number is capped and the session waits for them at its end.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/v1/agent.pb.h"
#include "internal/shared/context/context.h"

namespace vl::agent::stream {

// Keystrokes and window sizes of one terminal; offers never wait.
class InputQueue {
 public:
  static constexpr size_t kCapacity = 256;
  // False (dropped) when full.
  bool Offer(::agent::v1::ExecInputCommand c) {
    std::lock_guard<std::mutex> g(mu_);
    if (q_.size() >= kCapacity) return false;
    q_.push_back(std::move(c));
    cv_.notify_one();
    return true;
  }
  // The next command, or nullopt once `ctx` ends.
  std::optional<::agent::v1::ExecInputCommand> Next(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!ctx.WaitCondition(lk, cv_, [&] { return !q_.empty(); })) return std::nullopt;
    auto c = std::move(q_.front());
    q_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<::agent::v1::ExecInputCommand> q_;
};

class ActiveStreams : public std::enable_shared_from_this<ActiveStreams> {
 public:
  explicit ActiveStreams(size_t maxStreams = 32) : max_(maxStreams) {}

  // Registers `stop` (and an input queue when `withInput`) under the id and
  // runs `body` on a thread of its own; the entry goes when `body` returns.
  // False when the cap is reached: nothing is registered or run.
  bool Start(const std::string& id, std::function<void()> stop, bool withInput,
             std::function<void(std::shared_ptr<InputQueue>)> body) {
    std::shared_ptr<InputQueue> q = withInput ? std::make_shared<InputQueue>() : nullptr;
    uint64_t gen;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (running_ >= max_) return false;
      ++running_;
      gen = ++gen_;
      entries_[id] = {std::move(stop), q, gen};  // a second one replaces the first
    }
    auto self = shared_from_this();
    try {
      std::thread([self, id, gen, q, body = std::move(body)] {
        body(q);
        std::lock_guard<std::mutex> g(self->mu_);
        if (auto it = self->entries_.find(id); it != self->entries_.end() && it->second.gen == gen)
          self->entries_.erase(it);
        --self->running_;
        self->cv_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> g(mu_);
      if (auto it = entries_.find(id); it != entries_.end() && it->second.gen == gen)
        entries_.erase(it);
      --running_;
      return false;
    }
    return true;
  }
  void Stop(const std::string& id) {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      f = it->second.stop;
    }
    if (f) f();
  }
  void SendInput(const ::agent::v1::ExecInputCommand& c) {
    std::shared_ptr<InputQueue> q;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = entries_.find(c.request_id());
      if (it == entries_.end()) return;
      q = it->second.input;
    }
    if (q) (void)q->Offer(c);  // a full queue drops the keystrokes
  }
  // Waits up to `timeout` for every stream thread to end; true when they did.
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return running_ == 0; });
  }

 private:
  struct Entry {
    std::function<void()> stop;
    std::shared_ptr<InputQueue> input;
    uint64_t gen = 0;
  };
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
  size_t running_ = 0;
  uint64_t gen_ = 0;
};

}  // namespace vl::agent::stream
