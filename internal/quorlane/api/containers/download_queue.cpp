/*
 * Admission is decided under one mutex, and the callbacks run after it is released. Ask takes a
 * share at once or appends a waiter; a returned share, or the first waiter leaving, admits from
 * the front until one does not fit. A caller's count rises once in Ask and falls once, in Withdraw
 * or release, so going from waiting to granted leaves it unchanged.
 */
#include "internal/quorlane/api/containers/download_queue.h"

#include <algorithm>
#include <vector>

namespace vl::api {

std::shared_ptr<DownloadQueue> DownloadQueue::Make(Options o) {
  o.budget_bytes = std::max<size_t>(o.budget_bytes, 1);
  return std::shared_ptr<DownloadQueue>(new DownloadQueue(o));
}

DownloadQueue::Grant::~Grant() {
  q_->release(caller_, bytes_);
}

DownloadQueue::Asked DownloadQueue::Ask(const std::string& caller, size_t bytes, Granted granted) {
  // With a budget of 100, a request for 1000 becomes 100 and one for 0 becomes 1. Without the
  // upper limit it could never fit and would block everyone behind it.
  bytes = std::min(std::max<size_t>(bytes, 1), opts_.budget_bytes);
  Asked out;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = per_caller_.find(caller);
    if (it != per_caller_.end() && it->second >= opts_.per_caller) {
      out.answer = Answer::kCallerFull;
      return out;
    }
    // Fair: nobody overtakes a download that waits, however small its share.
    if (waiting_.empty() && used_ + bytes <= opts_.budget_bytes) {
      used_ += bytes;
      ++per_caller_[caller];
      out.answer = Answer::kGranted;
    } else if (waiting_.size() >= opts_.max_waiting) {
      out.answer = Answer::kQueueFull;
      return out;
    } else {
      out.answer = Answer::kWaiting;
      out.ticket = ++next_ticket_;
      ++per_caller_[caller];
      waiting_.push_back({out.ticket, caller, bytes, std::move(granted)});
      return out;
    }
  }
  // Run without the lock: a callback that drops its Grant enters release, which locks mu_ again.
  granted(std::shared_ptr<Grant>(new Grant(shared_from_this(), caller, bytes)));
  return out;
}

bool DownloadQueue::Withdraw(uint64_t ticket) {
  std::vector<Waiter> admitted;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == waiting_.end()) return false;
    auto pc = per_caller_.find(it->caller);
    if (pc != per_caller_.end() && --pc->second == 0) per_caller_.erase(pc);
    // Read before the erase invalidates the iterator. When a later waiter leaves, the head is
    // still blocked, so nobody can be admitted.
    bool head = it == waiting_.begin();
    waiting_.erase(it);
    // The one that left may have held up those behind it.
    if (head) admitted = admitLocked();
  }
  grant(admitted);
  return true;
}

void DownloadQueue::release(const std::string& caller, size_t bytes) {
  std::vector<Waiter> admitted;
  {
    std::lock_guard<std::mutex> g(mu_);
    used_ -= std::min(bytes, used_);
    auto pc = per_caller_.find(caller);
    if (pc != per_caller_.end() && --pc->second == 0) per_caller_.erase(pc);
    admitted = admitLocked();
  }
  grant(admitted);
}

void DownloadQueue::grant(std::vector<Waiter>& admitted) {
  for (auto& w : admitted)
    w.granted(std::shared_ptr<Grant>(new Grant(shared_from_this(), w.caller, w.bytes)));
}

std::vector<DownloadQueue::Waiter> DownloadQueue::admitLocked() {
  std::vector<Waiter> out;
  // Shares are taken here, under the lock, so a concurrent Ask cannot claim the same room. With
  // budget 100 and 40 used, waiters of 30, 40 and 10 admit only the 30.
  while (!waiting_.empty() && used_ + waiting_.front().bytes <= opts_.budget_bytes) {
    used_ += waiting_.front().bytes;
    out.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  return out;
}

size_t DownloadQueue::Used() const {
  std::lock_guard<std::mutex> g(mu_);
  return used_;
}

size_t DownloadQueue::Waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiting_.size();
}

}  // namespace vl::api
