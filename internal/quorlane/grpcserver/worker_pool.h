#pragma once
// A fixed set of threads that run posted tasks in FIFO order. Agent sessions
// hand it everything that touches the database, so gRPC's own threads never
// block and the number of threads does not grow with the number of agents.
// A session never has more than one task queued or running, which keeps its
// messages in order without a per-session strand.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vl::grpcserver {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false (task dropped) once Stop() has begun.
  bool Post(std::function<void()> task);
  // Runs what is queued, then joins the threads. Idempotent.
  void Stop();

  size_t Threads() const { return threads_.size(); }
  size_t Queued() const;

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vl::grpcserver
