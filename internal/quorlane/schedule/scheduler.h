#pragma once
// Fires the container schedules: every 30 seconds, each enabled schedule whose
// next run has come is carried out through its server's agent (a start or a
// stop with a 20-second wait) and its run is recorded; a recurring schedule
// moves on to its next activation, a one-time one is disabled.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/deploy/waiter.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/context/context.h"
#include "internal/shared/log/log.h"

namespace vl::schedule {

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Scheduler {
 public:
  static constexpr std::chrono::seconds kInterval{30};
  static constexpr std::chrono::seconds kActionTimeout{20};
  static constexpr std::chrono::seconds kRecordTimeout{5};
  // Schedules fired at the same time; the rest stay due for the next tick.
  static constexpr size_t kMaxFiring = 32;

  Scheduler(log::Logger log, store::Store& st, deploy::Dispatcher& dispatcher,
            deploy::Waiter<agent::v1::ContainerOpResult>& op_waiter, Clock clock = {});
  ~Scheduler();  // waits for the schedules being fired
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Ticks every kInterval (the first one kInterval after the start) until the
  // context ends, then waits for the schedules being fired.
  void Run(const Context& ctx);
  // Starts firing everything due now; does not wait for it.
  void Tick(const Context& ctx);
  // Waits until no schedule is being fired.
  void Wait();

 private:
  void fire(const Context& ctx, const store::Schedule& s);
  Status dispatchAndWait(const Context& ctx, std::string_view server_id,
                         std::string_view container_id, agent::v1::ContainerAction action);

  log::Logger log_;
  store::Store& st_;
  deploy::Dispatcher& dispatcher_;
  deploy::Waiter<agent::v1::ContainerOpResult>& op_waiter_;
  Clock clock_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::string, std::less<>> firing_;  // schedule ids
};

}  // namespace vl::schedule
