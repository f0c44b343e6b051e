/*
 * Workers sleep on one condition variable until Post queues a task or Stop sets stopping_; mu_
 * guards both the queue and the flag.
 */
#include "internal/quorlane/grpcserver/worker_pool.h"

#include <utility>

namespace vl::grpcserver {

WorkerPool::WorkerPool(size_t threads) {
  // With no thread at all, posted tasks would never run.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  Stop();
}

bool WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Checked under the same lock as the push, so no task can land after the workers have drained
    // the queue and left.
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  std::lock_guard<std::mutex> g(mu_);
  threads_.clear();
}

size_t WorkerPool::Queued() const {
  std::lock_guard<std::mutex> g(mu_);
  return tasks_.size();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without mu_, so a task may itself call Post and other workers can take tasks meanwhile.
    task();
  }
}

}  // namespace vl::grpcserver
