#pragma once
// Callers that each need a fresh answer share one: a caller gets the result of
// a round that began after it called, so it never sees a stale answer, and a
// burst of callers costs one round (a round trip to a database, say) instead
// of one each.
//
// Each waiter sleeps on a lock of its own and is woken alone when its answer
// (or its turn to run the next round) is handed to it: a burst of callers
// never wakes together to fight over one lock.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/shared/context/context.h"

namespace vl {

// T is a Status or Result.
template <class T>
class SharedRound {
 public:
  SharedRound() = default;
  SharedRound(const SharedRound&) = delete;
  SharedRound& operator=(const SharedRound&) = delete;

  // The answer of the first round that begins from now on, running `fn` on this
  // thread when no round runs or when this caller is handed the next one. A
  // round ended by its own caller's context answers nobody else: its waiters
  // wait for the next. `fn` must not throw.
  template <class Fn>
  T Run(const Context& ctx, Fn&& fn) {
    std::unique_lock<std::mutex> l(mu_);
    if (!running_) {
      running_ = true;
      l.unlock();
      return runRound(ctx, fn);
    }
    Waiter w;
    pending_.push_back(&w);
    l.unlock();

    std::unique_lock<std::mutex> wl(w.mu);
    if (!ctx.WaitCondition(wl, w.cv, [&] { return w.state != kWaiting; })) {
      wl.unlock();
      {
        std::lock_guard<std::mutex> g(mu_);
        if (unlist(&w)) return Fail(ctx.ErrOrCanceled());
      }
      // Already taken off the lists: its answer or its turn is being handed over.
      wl.lock();
      w.cv.wait(wl, [&] { return w.state != kWaiting; });
    }
    if (w.state == kDone) return std::move(*w.result);
    wl.unlock();
    if (ctx.Done()) {
      // Handed a round it can no longer run: pass it on.
      pass(nullptr);
      return Fail(ctx.ErrOrCanceled());
    }
    return runRound(ctx, fn);
  }

 private:
  enum State { kWaiting, kDone, kRun };
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    State state = kWaiting;
    std::optional<T> result;
  };

  template <class Fn>
  T runRound(const Context& ctx, Fn& fn) {
    T r = fn();
    pass(!r && ctx.Err().has_value() ? nullptr : &r);
    return r;
  }

  // Ends the running round with `r` (none: abandoned by its caller) and hands
  // the next round, if anyone waits for one, to the first who asked.
  void pass(const T* r) {
    std::vector<Waiter*> answered;
    Waiter* next = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (r) {
        answered.swap(current_);
      } else {
        pending_.insert(pending_.begin(), current_.begin(), current_.end());
        current_.clear();
      }
      if (pending_.empty()) {
        running_ = false;
      } else {
        next = pending_.front();
        current_.assign(pending_.begin() + 1, pending_.end());
        pending_.clear();
      }
    }
    // A waiter may go as soon as its lock is let go: nothing touches it after.
    for (Waiter* w : answered) {
      std::lock_guard<std::mutex> g(w->mu);
      w->result.emplace(*r);
      w->state = kDone;
      w->cv.notify_one();
    }
    if (next) {
      std::lock_guard<std::mutex> g(next->mu);
      next->state = kRun;
      next->cv.notify_one();
    }
  }

  // With mu_ held: takes `w` off whichever list holds it; false when none does.
  bool unlist(Waiter* w) {
    for (auto* list : {&pending_, &current_}) {
      auto it = std::find(list->begin(), list->end(), w);
      if (it != list->end()) {
        list->erase(it);
        return true;
      }
    }
    return false;
  }

  std::mutex mu_;
  bool running_ = false;
  std::vector<Waiter*> current_;  // waiting for the running round
  std::vector<Waiter*> pending_;  // came during it: waiting for the next
};

}  // namespace vl
