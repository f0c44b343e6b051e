// Deployment preview and drift records.

#include "app/core/preview_records.h"
#include "app/core/test_util.h"

namespace vl::app {
namespace {

using testing::decodeError;
using testing::mustDecode;

// Decodes sparse input and checks what is filled in, then checks the refusals and the text of a
// nested error.
TEST(PreviewRecords, PreviewDefaults) {
  auto empty = mustDecode<DeploymentPreview>("{}");
  EXPECT_FALSE(empty.resourceCheck);
  EXPECT_TRUE(empty.services.empty());

  // The nested objects are nearly empty so that their defaults show. The volume warning is wholly
  // empty and must still produce an entry.
  auto p = mustDecode<DeploymentPreview>(R"({"name": "web", "resourceCheck": {},
    "portConflicts": [{"hostPort": 80}], "imageChecks": [{"image": "nginx"}],
    "services": [{"name": "web", "environmentCount": 2}], "volumeWarnings": [{}],
    "missingSecrets": ["DB_PASSWORD"]})");
  // Stops the test here if the check is unset, as the lines below dereference it.
  ASSERT_TRUE(p.resourceCheck);
  EXPECT_TRUE(p.resourceCheck->sufficientMemory);
  EXPECT_TRUE(p.resourceCheck->sufficientCpu);
  EXPECT_EQ(p.resourceCheck->riskScore, "low");
  EXPECT_EQ(p.portConflicts[0].protocol, "tcp");
  EXPECT_TRUE(p.imageChecks[0].archCompatible);
  EXPECT_FALSE(p.imageChecks[0].available);
  EXPECT_EQ(p.services[0].environmentCount, 2);
  EXPECT_EQ(p.volumeWarnings[0].message, "");
  EXPECT_TRUE(p.refusals.empty());
  EXPECT_TRUE(p.imagePolicyRefusals.empty());

  auto refused = mustDecode<DeploymentPreview>(R"({"deploymentRefusals": [{"service": "a",
    "check": "volumes", "message": "m"}], "imagePolicyRefusals": [{"service": "a",
    "image": "x:1", "message": "image not approved: x:1"}]})");
  ASSERT_EQ(refused.refusals.size(), 1u);
  EXPECT_EQ(refused.refusals[0].check, "volumes");
  ASSERT_EQ(refused.imagePolicyRefusals.size(), 1u);
  EXPECT_EQ(refused.imagePolicyRefusals[0].image, "x:1");
  // The message gives the path from the outer list and index down to the field. A single string is
  // not accepted in place of a one-element list.
  EXPECT_EQ(decodeError<DeploymentPreview>(R"({"imageChecks": [{"platforms": "linux/amd64"}]})"),
            "imageChecks[0]: platforms: expected an array, got string");
}

TEST(PreviewRecords, DriftReport) {
  // The null config and the missing runtime must both read as not drifted, while the missing git
  // part stays unset.
  auto d = mustDecode<DriftReport>(R"({"checkedAt": "2026-01-01T00:00:00Z", "config": null})");
  EXPECT_FALSE(d.config.drifted);
  EXPECT_FALSE(d.runtime.drifted);
  EXPECT_TRUE(d.runtime.missing.empty());
  EXPECT_FALSE(d.git);
  // Shows that a report needs its time even when the rest of it is acceptable.
  EXPECT_EQ(decodeError<DriftReport>(R"({"drifted": true})"),
            "checkedAt: required, missing or null");

  // deployedVersion is accepted although ConfigDrift has no field for it. The commits carry only a
  // hash and a date, so their other details may be left out.
  auto g = mustDecode<DriftReport>(R"({"checkedAt": "2026-01-01T00:00:00Z", "drifted": true,
    "git": {"drifted": true, "ref": "main", "deployedAt": null,
      "latestCommitInfo": {"hash": "c2", "date": "2026-01-02T00:00:00Z"},
      "commitsBehind": [{"hash": "c2", "date": "2026-01-02T00:00:00Z"}]},
    "runtime": {"drifted": true, "notRunning": ["web: exited"]},
    "config": {"deployedVersion": 3, "reason": "changed"}})");
  ASSERT_TRUE(g.git);
  EXPECT_FALSE(g.git->deployedAt);
  EXPECT_EQ(g.git->latestCommitInfo->hash, "c2");
  EXPECT_EQ(g.git->commitsBehind.size(), 1u);
  EXPECT_EQ(g.runtime.notRunning[0], "web: exited");
  EXPECT_EQ(g.config.reason, "changed");
  // The error path runs through the git part into its list, so one commit without a hash fails the
  // whole report.
  EXPECT_EQ(decodeError<DriftReport>(R"({"checkedAt": "2026-01-01T00:00:00Z",
    "git": {"commitsBehind": [{"date": "2026-01-02T00:00:00Z"}]}})"),
            "git: commitsBehind[0]: hash: required, missing or null");
  // currentVersion is not kept in the record, but its type is still checked.
  EXPECT_EQ(decodeError<DriftReport>(R"({"checkedAt": "2026-01-01T00:00:00Z",
    "config": {"currentVersion": "3"}})"),
            "config: currentVersion: expected a number, got string");
}

}  // namespace
}  // namespace vl::app
