// The schedule routes, and the Scheduler firing them with an injected clock
// over a real agent session.
#include <atomic>

#include "internal/quorlane/api/containers/containers_testing.h"
#include "internal/quorlane/schedule/scheduler.h"
#include "internal/shared/text/timefmt.h"

namespace vl::api::testing {
namespace {

// Create posts a schedule through the real route, and Get finds one by id in the full listing,
// since there is no route that returns a single schedule. Reading as the viewer also shows that
// listing needs no more than that role.
class SchedulesTest : public ContainersTest {
 protected:
  // With the token left empty the post is accepted as a user who may create schedules; passing
  // viewer_ instead gives a 403.
  ClientResponse Create(nlohmann::json body, const std::string& token = "") {
    return Post("/api/schedules", body, token);
  }
  nlohmann::json Get(const std::string& id) {
    for (const auto& s : JSON(Do("GET", "/api/schedules", viewer_)))
      if (s["id"] == id) return s;
    // An unknown id gives a JSON null, so callers check for presence through the fields they read.
    return nullptr;
  }
};

// Runs the rejected bodies first, then follows two accepted schedules through listing, filtering,
// disabling and deletion.
TEST_F(SchedulesTest, CreationIsValidated) {
  std::string server = NewServer("host-a");
  std::string retired = NewServer("host-gone");
  ASSERT_TRUE(st_->RetireServer(ctx_, retired));
  // Ten minutes leaves ample room for the test to reach the request while the time still lies
  // ahead; one second back is enough to be refused.
  auto soon = FormatRFC3339(std::chrono::system_clock::now() + std::chrono::minutes(10));
  auto past = FormatRFC3339(std::chrono::system_clock::now() - std::chrono::seconds(1));
  // A body that passes every check, so that each case below fails only because of what its patch
  // changes.
  nlohmann::json ok{{"serverId", server},          {"containerId", "c1"},
                    {"containerName", "web"},      {"action", "start"},
                    {"scheduleType", "recurring"}, {"cronExpr", "0 2 * * 1-5"}};
  // The patch is applied to a copy, leaving the base intact. In a merge patch a null removes the
  // key, so {"cronExpr", nullptr} tests an absent field and not one sent as null.
  auto with = [&](nlohmann::json patch) {
    auto b = ok;
    b.merge_patch(patch);
    return b;
  };
  struct Case {
    nlohmann::json body;
    int status;
    std::string text;
  } cases[] = {
      {with({{"serverId", 5}}), 400, "invalid request body\n"},
      {with({{"containerName", ""}}), 400,
       "serverId, containerId, and containerName are required\n"},
      {with({{"serverId", "abc"}}), 400, "serverId abc is not a valid ID\n"},
      {with({{"serverId", NewUUID()}}), 404, "server not found\n"},
      {with({{"serverId", retired}}), 404, "server not found\n"},
      {with({{"action", "restart"}}), 400, "action must be \"start\" or \"stop\"\n"},
      {with({{"scheduleType", "weekly"}}), 400, "scheduleType must be \"recurring\" or \"once\"\n"},
      {with({{"cronExpr", nullptr}}), 400, "cronExpr is required for a recurring schedule\n"},
      {with({{"cronExpr", "* * *"}}), 400,
       "invalid cronExpr: expected exactly 5 fields, found 3: [* * *]\n"},
      {with({{"cronExpr", "0 0 31 2 *"}}), 400, "invalid cronExpr: the expression never fires\n"},
      {with({{"scheduleType", "once"}}), 400, "runOnceAt is required for a one-time schedule\n"},
      {with({{"scheduleType", "once"}, {"runOnceAt", past}}), 400,
       "runOnceAt must be in the future\n"},
      // Times past the clock's end once wrapped around to 1734 and fired every pass.
      {with({{"cronExpr", "@every 2562047h"}}), 400,
       "invalid cronExpr: failed to parse duration @every 2562047h: at most 876000h (100 "
       "years)\n"},
      {with({{"scheduleType", "once"}, {"runOnceAt", "2300-01-01T00:00:00Z"}}), 400,
       "invalid runOnceAt: parsing time \"2300-01-01T00:00:00Z\" as RFC 3339: outside the "
       "supported range, 1677-09-21T00:12:44Z to 2262-04-11T23:47:15Z\n"},
  };
  // Whole bodies are compared, including the newline that ends an error text; the request body is
  // printed on failure to identify the case.
  for (const auto& c : cases) {
    auto r = Create(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // Only the prefix is compared here, as the rest of the message comes from the time parser.
  auto bad_time = Create(with({{"scheduleType", "once"}, {"runOnceAt", "tomorrow"}}));
  EXPECT_EQ(bad_time.status, 400);
  EXPECT_TRUE(bad_time.body.starts_with("invalid runOnceAt: ")) << bad_time.body;
  EXPECT_EQ(Create(ok, viewer_).status, 403);

  auto created = Create(ok);
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = JSON(created)["id"];
  // The patched body still carries the cronExpr of the base. A one-time schedule ignores it, which
  // the check below for a missing cronExpr confirms. The container id c2 sets this schedule apart
  // for the filter test.
  auto once = Create(with({{"scheduleType", "once"}, {"runOnceAt", soon}, {"containerId", "c2"}}));
  ASSERT_EQ(once.status, 201);
  auto s = Get(id);
  EXPECT_EQ(s["cronExpr"], "0 2 * * 1-5");
  EXPECT_FALSE(s.contains("runOnceAt"));
  EXPECT_EQ(s["enabled"], true);
  // The next weekday 02:00 UTC.
  auto next = ParseRFC3339(s["nextRunAt"].get<std::string>());
  ASSERT_TRUE(next);
  // Flooring to whole days gives midnight UTC, so the remainder is the time of day and must be
  // exactly two hours.
  auto dp = std::chrono::floor<std::chrono::days>(*next);
  EXPECT_EQ(*next - dp, std::chrono::hours(2));
  // The encoding counts from Sunday as 0, so Monday to Friday are 1 to 5, matching the 1-5 in the
  // expression.
  auto wd = std::chrono::weekday(std::chrono::sys_days(dp)).c_encoding();
  EXPECT_TRUE(wd >= 1 && wd <= 5) << wd;
  auto o = Get(JSON(once)["id"]);
  EXPECT_EQ(o["nextRunAt"], o["runOnceAt"]);
  EXPECT_FALSE(o.contains("cronExpr"));

  // Both schedules belong to this server, so the single result shows that the container filter is
  // applied along with the server filter.
  auto filtered = Do("GET", "/api/schedules?serverId=" + server + "&containerId=c2", viewer_);
  ASSERT_EQ(JSON(filtered).size(), 1u);
  EXPECT_EQ(Do("GET", "/api/schedules?containerId=none", viewer_).body, "[]\n");

  // The three requests separate an unknown id with a valid body, a known id with a wrongly typed
  // flag, and a valid change.
  EXPECT_EQ(Do("PATCH", "/api/schedules/" + NewUUID(), admin_, "{\"enabled\":false}").status, 404);
  EXPECT_EQ(Do("PATCH", "/api/schedules/" + id, admin_, "{\"enabled\":\"no\"}").status, 400);
  EXPECT_EQ(Do("PATCH", "/api/schedules/" + id, admin_, "{\"enabled\":false}").status, 204);
  EXPECT_EQ(Get(id)["enabled"], false);
  EXPECT_EQ(Do("DELETE", "/api/schedules/" + id, admin_).status, 204);
  // The repeated delete must report the schedule as missing.
  auto gone = Do("DELETE", "/api/schedules/" + id, admin_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "schedule not found\n");
}

// Four schedules go through one tick: a one-time start that succeeds, an hourly stop that the
// agent refuses, a daily start on a server without an agent, and one that is not yet due.
TEST_F(SchedulesTest, SchedulerFiresDueSchedulesAndRecordsTheirRuns) {
  // The scripted agent accepts every start and refuses every other action, so one tick yields both
  // a completed and a failed run. Messages that are not container actions get no answer.
  auto [server, agent] = ConnectAgent("host-a", [](const v1::ControlMessage& m, ScriptedAgent& a) {
    if (!m.has_container_action()) return;
    const auto& c = m.container_action();
    if (c.action() == v1::CONTAINER_ACTION_START)
      ReplyOp(a, c.request_id(), true);
    else
      ReplyOp(a, c.request_id(), false, "container already stopped");
  });
  ASSERT_NE(agent, nullptr);
  // This server is registered but no agent connects for it.
  std::string offline = NewServer("host-b");
  // The create route reads the system clock, so the schedules are made in real time and only the
  // scheduler sees the shifted clock.
  auto real_now = std::chrono::system_clock::now();
  auto at = FormatRFC3339(real_now + std::chrono::minutes(10));
  auto create = [&](const std::string& srv, const std::string& c, const std::string& action,
                    nlohmann::json timing) {
    nlohmann::json b{
        {"serverId", srv}, {"containerId", c}, {"containerName", c}, {"action", action}};
    b.merge_patch(timing);
    auto r = Create(b);
    EXPECT_EQ(r.status, 201) << r.body;
    // A reply without an id yields an empty string here instead of throwing.
    return JSON(r).value("id", "");
  };
  std::string once =
      create(server, "c-once", "start", {{"scheduleType", "once"}, {"runOnceAt", at}});
  std::string every =
      create(server, "c-every", "stop", {{"scheduleType", "recurring"}, {"cronExpr", "@every 1h"}});
  std::string daily =
      create(offline, "c-off", "start", {{"scheduleType", "recurring"}, {"cronExpr", "@daily"}});
  // Matches only 29 February, so it is the one that should still be waiting after the jump.
  std::string later = create(server, "c-later", "start",
                             {{"scheduleType", "recurring"}, {"cronExpr", "0 0 29 2 *"}});
  // Kept from before the firing, to show later that a one-time run leaves nextRunAt alone.
  auto before = Get(once);

  // A day and an hour on in the injected clock: all but the leap-day one are due.
  std::atomic<int64_t> clock_ns{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    (real_now + std::chrono::hours(25)).time_since_epoch())
                                    .count()};
  // The clock is handed over as a function reading the atomic, so it may be called from another
  // thread. The nanosecond count is converted because the tick of system_clock differs between
  // platforms.
  schedule::Scheduler sched(CaptureLogger(), *st_, dispatcher_, link_.op_waiter, [&] {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(clock_ns.load())));
  });
  sched.Tick(ctx_);
  // Waiting comes before the reads below, because they check the outcomes that the firings record.
  sched.Wait();

  auto o = Get(once);
  EXPECT_EQ(o["enabled"], false);
  EXPECT_EQ(o["lastRunStatus"], "completed");
  EXPECT_EQ(o["nextRunAt"], before["nextRunAt"]);
  EXPECT_TRUE(o.contains("lastRunAt"));

  auto e = Get(every);
  EXPECT_EQ(e["enabled"], true);
  // The agent's own message is kept in the status, and a failed run does not disable a recurring
  // schedule.
  EXPECT_EQ(e["lastRunStatus"], "failed: container already stopped");
  // The next time counts from the tick, not from the missed slot. Created at about T and fired at
  // T+25h, an hourly schedule moves on to T+26h instead of working through the hours in between.
  // Seconds are floored to match the stored time.
  auto expect_next = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::time_point(
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::nanoseconds(clock_ns.load())))) +
                     std::chrono::hours(1);
  EXPECT_EQ(e["nextRunAt"], FormatRFC3339(expect_next));

  auto d = Get(daily);
  // With no agent to send to, the run is still recorded as failed and the schedule stays enabled
  // for its next time.
  EXPECT_EQ(d["lastRunStatus"], "failed: agent not connected");
  EXPECT_EQ(d["enabled"], true);
  EXPECT_FALSE(Get(later).contains("lastRunStatus"));  // not due yet

  int starts = 0;
  for (const auto& m : agent->Received()) {
    if (!m.has_container_action()) continue;
    if (m.container_action().container_id() == "c-once") {
      ++starts;
      EXPECT_EQ(m.container_action().action(), v1::CONTAINER_ACTION_START);
    }
  }
  EXPECT_EQ(starts, 1);
  // A disabled one-time schedule stays quiet at the next tick.
  sched.Tick(ctx_);
  sched.Wait();
  // Received() still holds the messages of the first tick, so the count restarts from zero over
  // the whole list and must again be one.
  starts = 0;
  for (const auto& m : agent->Received())
    if (m.has_container_action() && m.container_action().container_id() == "c-once") ++starts;
  EXPECT_EQ(starts, 1);
  EXPECT_NE(Logs().find("scheduled container action fired"), std::string::npos);
}

// A firing cut short by shutdown is already recorded: after a restart the
// one-time schedule does not fire again, and the outcome is written.
TEST_F(SchedulesTest, AFiringStoppedByShutdownIsNotRepeated) {
  // The agent takes every message and answers none, which keeps the firing open until the context
  // is cancelled.
  auto [server, agent] = ConnectAgent("host-a", [](const v1::ControlMessage&, ScriptedAgent&) {});
  ASSERT_NE(agent, nullptr);
  auto at = FormatRFC3339(std::chrono::system_clock::now() + std::chrono::minutes(10));
  auto r = Create({{"serverId", server},
                   {"containerId", "c1"},
                   {"containerName", "c1"},
                   {"action", "start"},
                   {"scheduleType", "once"},
                   {"runOnceAt", at}});
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = JSON(r)["id"];
  // An hour ahead is well past the ten minutes at which the schedule falls due, so the first tick
  // fires it.
  auto later = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
  {
    // Only the first scheduler gets this cancellable context; ctx_ stays live for the second one.
    auto [ctx, cancel] = Context::WithCancel(ctx_);
    schedule::Scheduler sched(CaptureLogger(), *st_, dispatcher_, link_.op_waiter, later);
    sched.Tick(ctx);
    // The agent has the command but never answers; then the server stops.
    ASSERT_TRUE(
        agent->WaitFor([](const v1::ControlMessage& m) { return m.has_container_action(); }));
    // Cancelling comes before Wait because the reply being waited for will not arrive.
    cancel();
    sched.Wait();
  }
  auto o = Get(id);
  EXPECT_EQ(o["enabled"], false);
  // Searching from position 0 only makes this a prefix test: the reason after "failed: " is left
  // open and the whole schedule is printed on failure.
  EXPECT_EQ(o["lastRunStatus"].get<std::string>().rfind("failed: ", 0), 0u) << o;
  // The restarted scheduler finds nothing due.
  schedule::Scheduler again(CaptureLogger(), *st_, dispatcher_, link_.op_waiter, later);
  // This scheduler shares nothing with the first but the store, the dispatcher and the waiter, so
  // what keeps it quiet must come from the stored schedule.
  again.Tick(ctx_);
  again.Wait();
  int sent = 0;
  // Each true adds one, so the sum counts the actions sent by both schedulers together; a repeat
  // would make it two.
  for (const auto& m : agent->Received()) sent += m.has_container_action();
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace vl::api::testing
