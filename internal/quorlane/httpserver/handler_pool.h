#pragma once
// The REST listener's handler threads.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vl::httpserver {

// The handler threads: at most `max` in the pool, started as requests arrive
// and kept; a queue of at most `cap` requests waiting for one. Streams hold
// none: their handlers set them up and return, and a stream's blocking work
// (its end's stop commands, database reads) comes back as short jobs.
class HandlerPool {
 public:
  using StartFn = std::function<bool(std::function<void()>)>;
  HandlerPool(size_t max, size_t cap, StartFn start)
      : max_(std::max<size_t>(max, 1)), cap_(cap), start_(std::move(start)) {}

  enum class Submitted { kRunning, kQueued, kRefused };

  static Submitted Submit(const std::shared_ptr<HandlerPool>& self, std::function<void()> fn) {
    auto job = std::make_shared<std::function<void()>>(std::move(fn));
    std::unique_lock<std::mutex> g(self->mu_);
    if (self->stopping_) return Submitted::kRefused;
    if (self->idle_ > self->q_.size()) {
      self->q_.push_back(job);
      // Woken after the unlock, so the worker does not wake only to wait for the lock.
      g.unlock();
      self->cv_.notify_one();
      return Submitted::kRunning;
    }
    if (self->threads_ < self->max_) {
      self->q_.push_back(job);
      ++self->threads_;
      g.unlock();
      if (self->startWorker()) return Submitted::kRunning;
      g.lock();
      --self->threads_;
      if (self->threads_ > 0) return Submitted::kQueued;
      // No thread at all would ever run it.
      auto it = std::find(self->q_.begin(), self->q_.end(), job);
      if (it != self->q_.end()) self->q_.erase(it);
      return Submitted::kRefused;
    }
    if (self->q_.size() >= self->cap_) return Submitted::kRefused;
    self->q_.push_back(job);
    return Submitted::kQueued;
  }

  // Idle threads end; queued requests still run.
  void Stop() {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

  size_t Threads() const {
    std::lock_guard<std::mutex> g(mu_);
    return threads_;
  }

 private:
  bool startWorker() {
    // The pool lives as long as the server's shared state; a worker holds it.
    return start_([this, keep = self_.lock()] { work(); });
  }

  void work() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      while (q_.empty() && !stopping_) {
        ++idle_;
        cv_.wait(g);
        --idle_;
      }
      if (q_.empty()) {
        --threads_;
        return;
      }
      auto job = std::move(q_.front());
      q_.pop_front();
      g.unlock();
      try {
        (*job)();
      } catch (...) {
        // The job answers for its own failures; a thread is never lost to one.
      }
      job.reset();
      g.lock();
    }
  }

 public:
  std::weak_ptr<HandlerPool> self_;

 private:
  const size_t max_, cap_;
  StartFn start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<std::function<void()>>> q_;
  size_t threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vl::httpserver
