// Deployment records and the functions the deployment screens share.

#include "app/core/deployment_records.h"
#include "app/core/test_util.h"

namespace vl::app {
namespace {

using testing::decodeError;
using testing::mustDecode;

// Left without its closing brace so that each test can append keys; it holds just the required
// ones.
constexpr const char* kDeployment = R"({"id": "d", "createdAt": "2026-01-01T00:00:00Z",
  "updatedAt": "2026-01-01T00:00:00Z")";

// The extra text must bring its own leading comma, since it follows updatedAt directly.
std::string with(const std::string& extra) {
  return std::string(kDeployment) + extra + "}";
}

TEST(DeploymentRecords, DeploymentDefaultsAndRequiredKeys) {
  auto d = mustDecode<Deployment>(with(R"(, "scales": {"web": 2, "db": 1.9})"));
  EXPECT_EQ(d.currentRevision, 0);
  EXPECT_EQ(d.healthStatus, "unknown");
  EXPECT_EQ(d.phase, "pending");
  EXPECT_EQ(d.updateStrategy, "recreate");
  // Fractional replica counts are cut toward zero: 1.9 becomes 1.
  EXPECT_EQ(*d.scales.get("db"), 1);
  // The map keeps the order of the JSON; sorted by name, db would come first.
  EXPECT_EQ(d.scales.begin()->first, "web");
  // updatedAt is required although the record has no field for it.
  EXPECT_EQ(decodeError<Deployment>(R"({"id": "d", "createdAt": "2026-01-01T00:00:00Z"})"),
            "updatedAt: required, missing or null");
  // The error path names the service inside the map as well as the map's key.
  EXPECT_EQ(decodeError<Deployment>(with(R"(, "scales": {"web": "2"})")),
            "scales.web: expected a number, got string");

  auto s = mustDecode<DeploymentSummary>(with(R"(, "serverName": "one", "pendingRequests": 2)"));
  EXPECT_EQ(s.deployment.id, "d");
  EXPECT_EQ(s.pendingRequests, 2);
}

TEST(DeploymentRecords, NumbersOfEventsAndRevisions) {
  // The id comes last and is left open, so each check appends its own number and the closing
  // brace.
  const char* event = R"({"deploymentId": "d", "phase": "pending",
    "createdAt": "2026-01-01T00:00:00Z", "id": )";
  EXPECT_EQ(mustDecode<DeploymentEvent>(std::string(event) + "12}").id, 12);
  // An event id has to be written as a whole number; a zero fraction is refused too.
  EXPECT_EQ(decodeError<DeploymentEvent>(std::string(event) + "12.0}"),
            "id: expected a whole number, got 12.0");
  const char* revision = R"({"createdAt": "2026-01-01T00:00:00Z", "revision": )";
  EXPECT_EQ(mustDecode<DeploymentRevision>(std::string(revision) + "3.0}").revision, 3);
  // Revision numbers are read more loosely than event ids: 3.0 and 3.7 both give 3.
  EXPECT_EQ(mustDecode<DeploymentRevision>(std::string(revision) + "3.7}").revision, 3);
  EXPECT_EQ(mustDecode<DeploymentRevision>(std::string(revision) + "3}").strategy, "recreate");
  // The scales of a revision are validated even though the record does not keep them.
  EXPECT_EQ(decodeError<DeploymentRevision>(std::string(revision) + R"(3, "scales": {"a": true}})"),
            "scales.a: expected a number, got boolean");
  // An unhealthy revision can still be rolled back to, while a failed one or one with no status
  // cannot.
  for (auto [status, candidate] : {std::pair{"healthy", true},
                                   {"running", true},
                                   {"unhealthy", true},
                                   {"failed", false},
                                   {"", false}})
    EXPECT_EQ(DeploymentRevision{.status = status}.isRollbackCandidate(), candidate) << status;
}

// An empty service stands for an event of the whole stack.
DeploymentEvent ev(const char* service, const char* phase, const char* message = "") {
  return DeploymentEvent{.phase = phase, .message = message, .service = service};
}

TEST(DeploymentRecords, LatestServiceProgress) {
  // Flattens the list into one string, so a single comparison covers services, phases and their
  // order.
  auto names = [](const std::vector<ServiceProgress>& ps) {
    std::string out;
    for (auto& p : ps) out += p.service + "=" + p.phase + " ";
    return out;
  };
  // The second web event replaces the first without moving it behind db, and the closing stack
  // event adds no entry.
  EXPECT_EQ(
      names(latestServiceProgress({ev("", "pending"), ev("web", "pulling"), ev("db", "creating"),
                                   ev("web", "running"), ev("", "running")})),
      "web=running db=creating ");
  // The web event belongs to an earlier rollout, before the stack's "pending", and is dropped.
  EXPECT_EQ(
      names(latestServiceProgress({ev("web", "running"), ev("", "pending"), ev("db", "pulling")})),
      "db=pulling ");
  // A stack-wide "running" does not start a rollout. With no "pending" in the list, both services
  // are kept.
  EXPECT_EQ(
      names(latestServiceProgress({ev("web", "running"), ev("", "running"), ev("db", "pulling")})),
      "web=running db=pulling ");
  EXPECT_EQ(names(latestServiceProgress({})), "");
  // Being in progress needs both a stack-wide event and an unfinished phase; the next two checks
  // each break one of these.
  EXPECT_TRUE(ev("", "verifying").isInProgress());
  EXPECT_FALSE(ev("web", "pending").isInProgress());
  EXPECT_FALSE(ev("", "running").isInProgress());
}

TEST(DeploymentRecords, OutcomeTexts) {
  // Given without a zone, this time reads back with the same clock values in local display, so the
  // expected text holds on any machine.
  Instant local = testing::utc("2026-03-05T09:07:42");
  struct Case {
    DeploymentActionOutcome outcome;
    std::string want;
  } cases[] = {
      {{.status = "pending_approval"}, "Waiting for approval \u2014 "},
      {{.status = "pending_approval", .message = "needs an admin"},
       "Waiting for approval \u2014 needs an admin"},
      {{.status = "scheduled"}, "Scheduled for the next maintenance window."},
      {{.status = "scheduled", .scheduledFor = local},
       "Scheduled for the next maintenance window: 2026-03-05 09:07"},
      {{.status = "completed", .message = "done", .success = false, .error = "boom"},
       "Failed: boom"},
      {{.status = "completed"}, ""},
      {{.status = "completed", .message = "done", .success = true}, "done"},
      {{.status = "dispatched", .revision = 4, .message = "ignored"},
       "Rollout started (revision 4)."},
      {{.status = "dispatched", .message = "queued on agent"}, "queued on agent"},
      {{.status = "dispatched"}, "Rollout started."},
  };
  // The status is printed on failure to tell the cases apart.
  for (auto& c : cases) EXPECT_EQ(c.outcome.describe(), c.want) << c.outcome.status;
  EXPECT_TRUE(DeploymentActionOutcome{.status = "scheduled"}.isQueued());
  EXPECT_FALSE(DeploymentActionOutcome{.status = "completed"}.isQueued());
}

TEST(DeploymentRecords, TimestampsAndCommits) {
  EXPECT_EQ(formatTimestamp(testing::utc("2026-03-05T09:07:42")), "2026-03-05 09:07");
  // Months, days, hours and minutes are padded to two digits, the year is not.
  EXPECT_EQ(formatTimestamp(testing::utc("0800-01-02T03:04:05")), "800-01-02 03:04");
  // A UTC instant is shown at the system zone's offset.
  Instant t = testing::utc("2026-07-01T12:00:00Z");
  CivilTime c = t.toLocal().civil();
  EXPECT_EQ(formatTimestamp(t),
            fmt::format("{}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute));
  // Recomputes the zone offset from the displayed clock, with noon UTC on the 1st as zero. At
  // UTC+2 it shows 14:00 on day 1: 120 minutes, or 7200 seconds. At UTC+13 it shows 01:00 on day
  // 2: -39600 + 86400 = 46800 seconds, so the day term covers zones that pass midnight.
  EXPECT_EQ((c.hour * 60 + c.minute - 12 * 60) * 60 + (c.day - 1) * 86400, c.offsetSeconds);
  EXPECT_EQ(shortCommit("abcdefg"), "abcdefg");
  // Seven characters pass whole; the eighth is the first to be cut.
  EXPECT_EQ(shortCommit("abcdefgh"), "abcdefg");
  EXPECT_EQ(shortCommit(""), "");
}

TEST(DeploymentRecords, MetadataBodyAndCopy) {
  DeploymentMetadata m{.tags = {}, .updateStrategy = "rolling"};
  // Compares the full text, which pins the key order and shows that an unset environment leaves no
  // key, not a null.
  EXPECT_EQ(m.toJson().dump(),
            R"({"tags":[],"changeRequest":"","notes":"","rollbackPlan":"","autoRollback":false,)"
            R"("updateStrategy":"rolling","gitRef":"","autoDeploy":false})");
  m.environment = "staging";
  m.tags = {"a"};
  EXPECT_TRUE(m.toJson().dump().starts_with(R"({"environment":"staging","tags":["a"])"));

  auto d = mustDecode<Deployment>(with(R"(, "deployEnvironment": "production", "notes": "old",
    "currentRevision": 5, "scales": {"web": 3})"));
  // The metadata names no environment, so the copy loses "production" instead of keeping it.
  auto copy = d.copyWithMetadata(DeploymentMetadata{.notes = "new", .updateStrategy = "rolling"});
  EXPECT_FALSE(copy.deployEnvironment);
  EXPECT_EQ(copy.notes, "new");
  EXPECT_EQ(copy.updateStrategy, "rolling");
  // From here on, the checks cover fields the metadata does not carry, which must survive the
  // copy.
  EXPECT_EQ(copy.currentRevision, 5);
  EXPECT_EQ(*copy.scales.get("web"), 3);
  EXPECT_EQ(copy.createdAt, d.createdAt);
}

}  // namespace
}  // namespace vl::app
