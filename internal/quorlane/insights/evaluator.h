#pragma once
// The container alert evaluator: once a minute it compares the recent samples
// of every running container with every enabled rule and with the anomaly
// detection, opens an alert for each condition that newly holds, refreshes
// those that still hold and resolves those that are gone. A resolved alert is
// never reopened; a returning condition opens a new one.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/quorlane/insights/insights.h"
#include "internal/quorlane/store/container_alerts.h"
#include "internal/shared/context/context.h"
#include "internal/shared/log/log.h"

namespace vl::store {
class Store;
}

namespace vl::insights {

using SamplesByContainer = std::map<std::string, std::vector<Sample>>;  // "server|container"

// The alerts that should be open, by their key. Containers without a sample in
// the last 3 hours are skipped; a later alert of one key replaces an earlier one.
std::map<std::string, store::ContainerAlert> Conditions(
    const std::vector<store::ContainerAlertRule>& rules,
    const std::vector<store::FleetContainer>& containers, const SamplesByContainer& samples,
    SysTime now);

// "CPU is 1.50 cores, above the 0.80 cores threshold for 5 min (rule \"High CPU\")."
std::string ThresholdMessage(double value, const store::ContainerAlertRule& rule);

class Evaluator {
 public:
  using ClockFunc = std::function<SysTime()>;

  Evaluator(
      log::Logger log, store::Store& st,
      ClockFunc now = [] { return std::chrono::system_clock::now(); });

  // Works through the fleet a slice at a time (store::kAlertSlices of them),
  // one slice every `interval` / kAlertSlices, so that every running container
  // is evaluated once an interval and no tick does the whole fleet's work; the
  // first slice runs one interval after the start. A failed slice is logged
  // (only the first of a run of failures, and the first success after them)
  // and the next tick starts afresh. Slices never overlap: one has five intervals
  // to finish, and ticks that come while one runs are skipped (the next tick
  // takes the next slice, so none is left out for good), with one warning a
  // pass that says how many.
  void Run(const Context& ctx, Clock::duration interval = std::chrono::seconds(60));

  // One slice of a pass, at the clock's time: the enabled rules, the slice's
  // containers whose window may hold a condition (found from the store's
  // 5-minute rollups of the samples, one row per container and bucket), their
  // samples a chunk at a time and the slice's open alerts, then one write per
  // alert opened, refreshed or resolved; the alerts are those of Conditions
  // over the slice's servers. A failed read ends the slice with its error and
  // changes nothing; a failed write is logged and the slice goes on.
  Status EvaluateSlice(const Context& ctx, int slice);

  // Every slice in turn, as one pass; the first failed slice ends it.
  Status Evaluate(const Context& ctx);

 private:
  struct Tally {
    int64_t candidates = 0;
    int64_t alerts = 0;
    Clock::duration took{};
  };
  Status evaluateSlice(const Context& ctx, int slice, Tally& tally);
  void logPass(const Tally& tally);

  log::Logger log_;
  store::Store& st_;
  ClockFunc now_;
};

}  // namespace vl::insights
