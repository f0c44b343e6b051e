#pragma once
// The memory budget of the log downloads, shared out in the order the
// downloads asked for it. A download asks for the share its request may cost;
// it gets it at once when nobody waits before it and the budget has room, else
// it waits in a queue bounded by count, without a thread, until the shares
// before it have gone back. Past the queue's bound, or past the downloads one
// caller may have asked for at once, it is refused at once.
//
// Called by the download route's handlers (Ask, Withdraw) and by whatever
// thread lets a share go (a finished answer's body, often an I/O thread): the
// `granted` callbacks of the waiting downloads run there, outside the lock,
// and must not block. The queue owns its waiting callbacks; a Grant, once
// given, is its holder's.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vl::api {

class DownloadQueue : public std::enable_shared_from_this<DownloadQueue> {
 public:
  struct Options {
    size_t budget_bytes = 0;
    size_t max_waiting = 64;
    size_t per_caller = 4;  // granted and waiting downloads of one caller
  };
  static std::shared_ptr<DownloadQueue> Make(Options o);

  // A share of the budget, given back when the last copy goes.
  class Grant {
   public:
    ~Grant();
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    size_t Bytes() const { return bytes_; }

   private:
    friend class DownloadQueue;
    Grant(std::shared_ptr<DownloadQueue> q, std::string caller, size_t bytes)
        : q_(std::move(q)), caller_(std::move(caller)), bytes_(bytes) {}
    std::shared_ptr<DownloadQueue> q_;
    std::string caller_;
    size_t bytes_;
  };
  using Granted = std::function<void(std::shared_ptr<Grant>)>;

  enum class Answer { kGranted, kWaiting, kQueueFull, kCallerFull };
  struct Asked {
    Answer answer = Answer::kQueueFull;
    uint64_t ticket = 0;  // for Withdraw, while waiting
  };
  // `bytes` for `caller` (a share larger than the whole budget takes all of
  // it): kGranted calls `granted` before returning, kWaiting calls it once
  // the share is had, and a refusal never does.
  Asked Ask(const std::string& caller, size_t bytes, Granted granted);
  // A download that stopped waiting (its client left): true when it was
  // still waiting, and then its `granted` never runs.
  bool Withdraw(uint64_t ticket);

  size_t Used() const;
  size_t Waiting() const;

 private:
  explicit DownloadQueue(Options o) : opts_(o) {}
  struct Waiter {
    uint64_t ticket;
    std::string caller;
    size_t bytes;
    Granted granted;
  };
  void release(const std::string& caller, size_t bytes);
  // Under mu_: the waiters at the head that fit now, their shares taken.
  std::vector<Waiter> admitLocked();
  // Outside mu_: hands the admitted their shares.
  void grant(std::vector<Waiter>& admitted);

  const Options opts_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  uint64_t next_ticket_ = 0;
  std::deque<Waiter> waiting_;
  std::map<std::string, size_t, std::less<>> per_caller_;
};

}  // namespace vl::api
