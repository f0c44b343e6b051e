#include "internal/quorlane/schedule/scheduler.h"

#include <system_error>
#include <thread>
#include <utility>

#include "internal/quorlane/deploy/agent_call.h"
#include "internal/shared/cron/cron.h"
#include "internal/shared/fault/fault.h"
#include "internal/shared/text/ids.h"

namespace vl::schedule {

namespace v1 = agent::v1;

Scheduler::Scheduler(log::Logger log, store::Store& st, deploy::Dispatcher& dispatcher,
                     deploy::Waiter<v1::ContainerOpResult>& op_waiter, Clock clock)
    : log_(std::move(log)),
      st_(st),
      dispatcher_(dispatcher),
      op_waiter_(op_waiter),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

Scheduler::~Scheduler() {
  Wait();
}

void Scheduler::Run(const Context& ctx) {
  while (!ctx.Wait(kInterval)) Tick(ctx);
  Wait();
}

void Scheduler::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [&] { return firing_.empty(); });
}

void Scheduler::Tick(const Context& ctx) {
  auto due = st_.DueSchedules(ctx, clock_());
  if (!due) {
    log_.Error("failed to load due schedules", {{"error", due.error()}});
    return;
  }
  for (auto& s : *due) {
    {
      std::lock_guard<std::mutex> g(mu_);
      // One still being fired from an earlier tick is not fired twice.
      if (firing_.size() >= kMaxFiring || firing_.count(s.ID)) continue;
      firing_.insert(s.ID);
    }
    auto done = [this, id = s.ID] {
      std::lock_guard<std::mutex> g(mu_);
      firing_.erase(id);
      idle_.notify_all();
    };
    try {
      std::thread([this, ctx, s, done] {
        fire(ctx, s);
        done();
      }).detach();
    } catch (const std::system_error&) {
      done();  // no thread to spare: it stays due for the next tick
    }
  }
}

void Scheduler::fire(const Context& ctx, const store::Schedule& s) {
  std::optional<std::chrono::system_clock::time_point> next;
  if (s.ScheduleType == "recurring" && s.CronExpr) {
    auto parsed = cron::Parse(*s.CronExpr);
    if (!parsed) {
      log_.Error("failed to parse cron expression for reschedule",
                 {{"schedule_id", s.ID}, {"cron_expr", *s.CronExpr}, {"error", parsed.error()}});
    } else {
      next = parsed->Next(clock_());
    }
  }
  // The firing is claimed (next run moved on, a one-time schedule disabled)
  // before anything is sent: a stop in between must not make it fire again
  // after a restart. The claim holds only while the schedule is still due as
  // read and this process is still the active one, so a schedule that two
  // control planes read as due (one of them about to lose its lease) fires
  // once. Unclaimed for a failure, it stays due for the next tick.
  fault::Point("schedule-claim");
  auto run_at = st_.ClaimRun(ctx, s.ID, s.NextRunAt, "running", next);
  if (!run_at) {
    if (run_at.error().Is(store::ErrNotActive)) {
      log_.Warn("schedule not fired: this control plane is no longer the active one",
                {{"schedule_id", s.ID}});
    } else if (!ctx.Done()) {
      log_.Error("failed to record schedule run",
                 {{"schedule_id", s.ID}, {"error", run_at.error()}});
    }
    return;
  }
  if (!*run_at) {
    log_.Info("schedule not fired: its run was claimed elsewhere", {{"schedule_id", s.ID}});
    return;
  }
  auto action = s.Action == "start" ? v1::CONTAINER_ACTION_START : v1::CONTAINER_ACTION_STOP;
  auto result = dispatchAndWait(ctx, s.ServerID, s.ContainerID, action);
  std::string status;
  if (!result) {
    status = "failed: " + result.error().Message();
    log_.Warn("scheduled container action failed", {{"schedule_id", s.ID},
                                                    {"server_id", s.ServerID},
                                                    {"container_id", s.ContainerID},
                                                    {"action", s.Action},
                                                    {"error", result.error()}});
  } else {
    status = "completed";
    log_.Info("scheduled container action fired", {{"schedule_id", s.ID},
                                                   {"server_id", s.ServerID},
                                                   {"container_id", s.ContainerID},
                                                   {"action", s.Action}});
  }
  // The outcome is written even when shutdown cut the wait short.
  auto [rctx, rcancel] = Context::WithTimeout(Context::Background(), kRecordTimeout);
  if (auto rec = st_.RecordRunOutcome(rctx, s.ID, **run_at, status); !rec)
    log_.Error("failed to record schedule run", {{"schedule_id", s.ID}, {"error", rec.error()}});
  rcancel();
}

Status Scheduler::dispatchAndWait(const Context& ctx, std::string_view server_id,
                                  std::string_view container_id, v1::ContainerAction action) {
  deploy::Command cmd(server_id);
  auto* c = cmd.Payload(&v1::ControlMessage::mutable_container_action);
  c->set_container_id(std::string(container_id));
  c->set_action(action);
  auto reply = deploy::SendAndAwait(ctx, dispatcher_, op_waiter_, std::move(cmd), kActionTimeout);
  if (!reply) {
    if (ctx.Done()) return Fail(ctx.ErrOrCanceled());
    return Fail(reply.error());
  }
  if (!*reply || !(*reply)->success())
    return Fail(Error(*reply ? (*reply)->error_message() : std::string()));
  return Ok();
}

}  // namespace vl::schedule
