// Governance records: request summaries, policy rules, windows, audit actors
// and the deployment detail.

#include "app/core/governance_records.h"
#include "app/core/test_util.h"

namespace vl::app {
namespace {

using testing::decodeError;
using testing::mustDecode;

// Splices the action and params into JSON as raw text, so the action must need no escaping and
// params must be valid JSON. A null params pointer leaves the key out altogether, which differs
// from sending an empty object.
DeploymentRequest request(const char* action, const char* params) {
  return mustDecode<DeploymentRequest>(
      std::string(R"({"id": "q", "deploymentId": "d", "status": "pending_approval",
      "requestedAt": "2026-01-01T00:00:00Z", "action": ")") +
      action + "\"" + (params ? std::string(R"(, "params": )") + params : "") + "}");
}

TEST(GovernanceRecords, RequestSummaries) {
  // Several rows pin what happens with incomplete params: a null source deployment counts as a
  // first deploy, and a missing revision, service or replica count is printed as "null" instead of
  // failing.
  struct Case {
    const char* action;
    const char* params;
    const char* want;
  } cases[] = {
      {"deploy", nullptr, "Initial deploy"},
      {"deploy", R"({"fromDeploymentId": null})", "Initial deploy"},
      {"deploy", R"({"fromDeploymentId": "p", "fromRevision": 4})", "Promote (revision 4)"},
      {"deploy", R"({"fromDeploymentId": "p"})", "Promote (revision null)"},
      {"redeploy", nullptr, "Redeploy"},
      {"rollback", R"({"revision": 7, "gitCommit": "abcdef123456"})", "Roll back to revision 7"},
      {"rollback", R"({"gitCommit": "abcdef123456"})", "Roll back to commit abcdef1"},
      {"rollback", R"({"versionId": "v"})", "Roll back to an earlier Compose version"},
      {"scale", nullptr, "Scale null to null"},
      {"scale", R"({"service": "web", "replicas": 3})", "Scale web to 3"},
      {"redeploy_service", R"({"service": "db"})", "Redeploy service db"},
      {"database_migration", nullptr, "database_migration"},
  };
  for (auto& c : cases) EXPECT_EQ(request(c.action, c.params).summary(), c.want) << c.action;
  auto q = request("scale", nullptr);
  // A request without the key holds no params object at all, so code using them has to test the
  // pointer first.
  EXPECT_FALSE(q.params);
  EXPECT_TRUE(q.isOpen());
  // Only pending approval and scheduled count as open, so an executed request does not.
  EXPECT_FALSE(DeploymentRequest{.status = "executed"}.isOpen());
  // Params of the wrong kind fail the whole request instead of being ignored.
  EXPECT_EQ(decodeError<DeploymentRequest>(R"({"id": "q", "deploymentId": "d", "action": "x",
    "status": "s", "requestedAt": "2026-01-01T00:00:00Z", "params": [1]})"),
            "params: expected an object, got array");
  // executedAt has no place in the record, yet a wrong type in it is still an error.
  EXPECT_EQ(decodeError<DeploymentRequest>(R"({"id": "q", "deploymentId": "d", "action": "x",
    "status": "s", "requestedAt": "2026-01-01T00:00:00Z", "executedAt": 5})"),
            "executedAt: expected a date-time string, got number");
}

TEST(GovernanceRecords, PolicyRulesWindowsAndBody) {
  // The second window is an empty object, which checks that a window decodes from defaults alone:
  // no days, and 00:00 for both times.
  auto p = mustDecode<EnvironmentPolicy>(R"({"environment": "production",
    "requireApproval": true, "maintenanceWindows": [{"days": [5, 1], "start": "22:00",
    "end": "23:30"}, {}]})");
  EXPECT_TRUE(p.allowSelfApproval);
  EXPECT_EQ(p.ruleLabels(), std::vector<std::string>{"Approval required"});
  ASSERT_EQ(p.maintenanceWindows.size(), 2u);
  // The days arrive as [5, 1] and are sorted for display only; the body compared below still has
  // them in the order received.
  EXPECT_EQ(p.maintenanceWindows[0].describe(), "Mon, Fri 22:00\u201323:30 UTC");
  EXPECT_EQ(p.maintenanceWindows[1].describe(), " 00:00\u201300:00 UTC");
  // The whole text is compared, so the order in which toJson assigns its keys counts. The
  // environment is absent from the body.
  EXPECT_EQ(
      p.toJson().dump(),
      R"({"requireApproval":true,"allowSelfApproval":true,"requireChangeRequest":false,)"
      R"("requireRollbackPlan":false,"enforceMaintenanceWindow":false,"maintenanceWindows":[)"
      R"({"days":[5,1],"start":"22:00","end":"23:30"},{"days":[],"start":"00:00","end":"00:00"}]})");

  // The third policy leaves allowSelfApproval at its default of true, hence "Approval required".
  // The first shows that forbidding self-approval adds no label while approval itself is off.
  struct Case {
    EnvironmentPolicy policy;
    std::vector<std::string> want;
  } cases[] = {
      {{.requireApproval = false, .allowSelfApproval = false}, {}},
      {{.requireApproval = true, .allowSelfApproval = false}, {"Approval by another admin"}},
      {{.requireApproval = true,
        .requireChangeRequest = true,
        .requireRollbackPlan = true,
        .enforceMaintenanceWindow = true},
       {"Approval required", "Change request required", "Rollback plan required",
        "Maintenance window"}},
  };
  for (auto& c : cases) EXPECT_EQ(c.policy.ruleLabels(), c.want);
  // Errors from nested values carry the full path, with the list index at each level, so the
  // faulty day can be found from the message.
  EXPECT_EQ(decodeError<EnvironmentPolicy>(R"({"environment": "e",
    "maintenanceWindows": [{"days": ["mon"]}]})"),
            "maintenanceWindows[0]: days[0]: expected a number, got string");
  // A fractional day is cut to its whole part, 6.9 to 6, and decoding does not sort the list.
  EXPECT_EQ(mustDecode<MaintenanceWindow>(R"({"days": [6.9, 0]})").days,
            (std::vector<int64_t>{6, 0}));
}

TEST(GovernanceRecords, AuditActors) {
  // The object is left open so that each case can add its fields and the closing brace. The
  // "details" entry is never read by fromJson and must not make decoding fail.
  const char* base = R"({"id": 9, "action": "deployment.scale", "entityType": "deployment",
    "details": {"anything": [1, 2]}, "createdAt": "2026-01-01T00:00:00Z")";
  // A local session without an e-mail has nobody to name, so the marker is left out too.
  EXPECT_EQ(mustDecode<AuditEvent>(std::string(base) + R"(, "localSession": true})").actor(),
            "system");
  EXPECT_EQ(mustDecode<AuditEvent>(std::string(base) + R"(, "actorEmail": "a@b.c"})").actor(),
            "a@b.c");
  EXPECT_EQ(mustDecode<AuditEvent>(std::string(base) +
                                   R"(, "actorEmail": "a@b.c", "localSession": true})")
                .actor(),
            "a@b.c (local session)");
}

TEST(GovernanceRecords, DeploymentDetail) {
  // The base holds only the deployment's own fields and the source name, again left open for more.
  // Closing it at once shows that the nested records are all optional.
  const char* base = R"({"id": "d", "createdAt": "2026-01-01T00:00:00Z",
    "updatedAt": "2026-01-01T00:00:00Z", "sourceName": "shop")";
  auto d = mustDecode<DeploymentDetail>(std::string(base) + "}");
  EXPECT_FALSE(d.policy);
  EXPECT_FALSE(d.rollbackTarget);
  EXPECT_FALSE(d.currentRevisionDetail);
  EXPECT_EQ(d.sourceName, "shop");

  auto full = mustDecode<DeploymentDetail>(std::string(base) + R"(,
    "events": [{"id": 1, "deploymentId": "d", "phase": "pending", "createdAt": "2026-01-01T00:00:00Z"}],
    "openRequests": [{"id": "q", "deploymentId": "d", "action": "redeploy",
      "status": "pending_approval", "requestedAt": "2026-01-01T00:00:00Z"}],
    "policy": {"environment": "production", "maintenanceWindows": []},
    "rollbackTarget": {"revision": 2, "createdAt": "2026-01-01T00:00:00Z"},
    "serviceNames": ["web"]})");
  // This has to be an ASSERT, since the lines after it dereference the policy and would be
  // undefined without one.
  ASSERT_TRUE(full.policy);
  EXPECT_FALSE(full.policy->inMaintenanceWindow);
  EXPECT_FALSE(full.policy->nextWindow);
  EXPECT_EQ(full.rollbackTarget->revision, 2);
  // Fields missing from the rollback target take their defaults instead of failing the detail.
  EXPECT_EQ(full.rollbackTarget->composeContent, "");
  EXPECT_EQ(full.openRequests[0].summary(), "Redeploy");
  // The decoded events are thrown away, but one without its required createdAt still fails the
  // whole detail, and the message names its index.
  EXPECT_EQ(decodeError<DeploymentDetail>(std::string(base) + R"(,
    "events": [{"id": 1, "deploymentId": "d", "phase": "pending"}]})"),
            "events[0]: createdAt: required, missing or null");
}

}  // namespace
}  // namespace vl::app
