#include "internal/shared/workpool/workpool.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace vl::workpool {

namespace {

// The pool whose job this thread runs, so Stop from inside a job does not wait
// for its own thread.
thread_local const Pool* tl_pool = nullptr;

std::string whatOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

bool RunGuarded(const log::Logger& poolLog, std::string_view pool, const Job& job) {
  const log::Logger& log = job.log ? *job.log : poolLog;
  std::exception_ptr thrown;
  try {
    if (job.run) job.run();
    return true;
  } catch (...) {
    thrown = std::current_exception();
  }
  const std::string what = whatOf(thrown);
  log.Error("work failed", {{"pool", pool}, {"kind", job.kind}, {"error", what}});
  if (!job.failed) return false;
  try {
    job.failed(what);
  } catch (...) {
    log.Error("work failed",
              {{"pool", pool},
               {"kind", job.kind},
               {"error", "answering the failure: " + whatOf(std::current_exception())}});
  }
  return false;
}

std::shared_ptr<Pool> Pool::Make(Options o) {
  return std::shared_ptr<Pool>(new Pool(std::move(o)));
}

Pool::Pool(Options o) : opts_(std::move(o)) {
  opts_.max_threads = std::max<size_t>(opts_.max_threads, 1);
  if (!opts_.start_thread) {
    opts_.start_thread = [](std::function<void()> fn) {
      try {
        std::thread(std::move(fn)).detach();
        return true;
      } catch (const std::system_error&) {
        return false;
      }
    };
  }
}

Pool::Submitted Pool::TrySubmit(Job job) {
  std::unique_lock<std::mutex> g(mu_);
  if (stopping_) return Submitted::kRefused;
  const uint64_t seq = ++seq_;
  if (idle_ > q_.size()) {
    q_.push_back({seq, std::move(job)});
    ++owed_;
    // Woken after the unlock, so the worker does not wake only to wait for the lock.
    g.unlock();
    cv_.notify_one();
    return Submitted::kRunning;
  }
  if (threads_ < opts_.max_threads) {
    q_.push_back({seq, std::move(job)});
    ++owed_;
    ++threads_;
    g.unlock();
    if (startWorker()) return Submitted::kRunning;
    g.lock();
    --threads_;
    if (owed_ > 0) --owed_;
    done_.notify_all();
    if (threads_ > 0) return Submitted::kQueued;
    // No thread at all would ever run it.
    auto it = std::find_if(q_.begin(), q_.end(), [seq](const Entry& e) { return e.seq == seq; });
    if (it != q_.end()) q_.erase(it);
    return Submitted::kRefused;
  }
  // Jobs a thread was already promised do not count against the cap.
  if (q_.size() - owed_ >= opts_.queue_cap) return Submitted::kRefused;
  q_.push_back({seq, std::move(job)});
  return Submitted::kQueued;
}

bool Pool::startWorker() {
  return opts_.start_thread([keep = shared_from_this()] { keep->work(); });
}

void Pool::work() {
  tl_pool = this;
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    while (q_.empty() && !stopping_) {
      ++idle_;
      cv_.wait(g);
      --idle_;
    }
    if (q_.empty()) break;  // stopping, and nothing left to run
    Job job = std::move(q_.front().job);
    q_.pop_front();
    if (owed_ > 0) --owed_;
    g.unlock();
    RunGuarded(opts_.log, opts_.name, job);
    job = Job();  // what the job held goes before the next one waits
    g.lock();
  }
  --threads_;
  done_.notify_all();
  tl_pool = nullptr;
}

bool Pool::Stop(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> g(mu_);
  stopping_ = true;
  cv_.notify_all();
  const size_t own = tl_pool == this ? 1 : 0;
  auto ended = [&] { return threads_ <= own; };
  if (grace == kForever) {
    done_.wait(g, ended);
    return true;
  }
  return done_.wait_for(g, grace, ended);
}

size_t Pool::Threads() const {
  std::lock_guard<std::mutex> g(mu_);
  return threads_;
}

size_t Pool::Queued() const {
  std::lock_guard<std::mutex> g(mu_);
  return q_.size();
}

}  // namespace vl::workpool
