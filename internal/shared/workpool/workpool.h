#pragma once
// A bounded pool of worker threads with one way of dealing with a job that
// throws: the REST handlers, the agent's command handlers and the agent
// sessions' database work all run on one. Threads start as jobs arrive (up to
// `max_threads`) and are kept; a job that finds no idle thread waits in a queue
// of at most `queue_cap`, and one past that is refused at once. Jobs run in the
// order they were submitted.
//
// An exception never leaves a worker: the pool logs it with the job's kind (the
// route, the command) and its what(), then runs the job's `failed` hook so the
// caller still answers (a 500, a failed result) and the process goes on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/shared/log/log.h"

namespace vl::workpool {

struct Job {
  // What the job is, for the log line of a failure: "GET /api/servers",
  // "deploy_stack". Never a secret (no query strings).
  std::string kind;
  // Logs the failure instead of the pool's logger: one that carries the job's
  // own fields (a server's id). Must outlive the job.
  const log::Logger* log = nullptr;
  std::function<void()> run;
  // After `run` threw, on the same thread, once the failure is logged; gets
  // the exception's what(). May be empty.
  std::function<void(std::string_view what)> failed;
};

// The pool's one catch, for work that runs outside a pool thread too (a
// request handled on its I/O thread): runs `job.run`; on an exception logs
// "work failed" with pool, kind and error (to `job.log` when set, else `log`),
// then calls `job.failed`. True when
// `run` returned normally. An exception out of `failed` is logged and dropped.
bool RunGuarded(const log::Logger& log, std::string_view pool, const Job& job);

struct Options {
  std::string name;  // logged with each failure as pool=
  size_t max_threads = 1;
  size_t queue_cap = 0;  // jobs waiting for a thread beyond those an idle one takes
  // Starts a worker thread running `fn`; false when no thread could be had.
  // Defaults to a detached std::thread.
  std::function<bool(std::function<void()>)> start_thread;
  log::Logger log = log::Default();
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Always held by a shared_ptr: a worker keeps its pool alive until it ends.
  static std::shared_ptr<Pool> Make(Options o);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  enum class Submitted { kRunning, kQueued, kRefused };
  // kRunning: an idle or new thread takes it now; kQueued: it waits for a busy
  // thread; kRefused (job dropped, never run): the queue is full, the pool is
  // stopping, or no thread exists and none could be started.
  Submitted TrySubmit(Job job);

  // Refuses new jobs; what is queued still runs. Waits up to `grace` for every
  // thread to end (kForever: until they have) and says whether they did. Called
  // from a job of this pool, it waits for the other threads only. Idempotent.
  static constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();
  bool Stop(std::chrono::milliseconds grace);

  size_t Threads() const;
  size_t Queued() const;
  const log::Logger& Log() const { return opts_.log; }
  const std::string& Name() const { return opts_.name; }

 private:
  explicit Pool(Options o);
  bool startWorker();
  void work();

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_, done_;
  struct Entry {
    uint64_t seq;
    Job job;
  };
  std::deque<Entry> q_;
  uint64_t seq_ = 0;
  size_t threads_ = 0, idle_ = 0;
  // Queued jobs that an idle or new thread was promised when they came; never
  // more than the queue holds.
  size_t owed_ = 0;
  bool stopping_ = false;
};

}  // namespace vl::workpool
