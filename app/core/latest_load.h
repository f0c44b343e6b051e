#pragma once
// Overlapping loads of one thing where only the answer to the newest one
// started counts: a refresh that overtakes an older one (a new filter, a
// retry, a reload after an action) is never undone by the older answer
// arriving last. QtCore only.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "app/core/api_pending.h"

namespace vl::app {

template <class T>
class LatestLoad {
 public:
  using Shown = std::function<void(ApiResult<T>)>;
  using Settled = std::function<void(const ApiResult<T>&)>;

  // Follows `load`: `shown` gets its outcome on `context`'s event loop unless
  // a newer load was started (or drop() called) meanwhile; `settled`, when
  // given, runs after it for every outcome, the overtaken ones included.
  void start(QObject* context, Pending<T> load, Shown shown, Settled settled = {}) {
    const uint64_t ticket = ++*started_;
    load.then(context, [started = started_, ticket, shown = std::move(shown),
                        settled = std::move(settled)](ApiResult<T> r) {
      if (*started != ticket) {
        if (settled) settled(r);
        return;
      }
      if (!settled) return shown(std::move(r));
      ApiResult<T> kept = r;
      shown(std::move(r));
      settled(kept);
    });
  }
  // The answer of the load running now, if any, will not be shown.
  void drop() { ++*started_; }

 private:
  // Shared with the loads' continuations, which may outlive a moved-from owner.
  std::shared_ptr<uint64_t> started_ = std::make_shared<uint64_t>(0);
};

}  // namespace vl::app
