// The Git report: decoding, grouping, ranking, gaps and promotions.

#include "app/core/git_report.h"
#include "app/core/test_util.h"

namespace vl::app {
namespace {

using testing::decodeError;
using testing::mustDecode;

// The default date serves tests in which only the hash matters.
GitCommit commit(const char* hash, const char* date = "2026-01-01T00:00:00Z") {
  return GitCommit{.hash = hash, .date = testing::utc(date)};
}

// Keeps the given order, so callers list hashes newest first, as the report does.
std::vector<GitCommit> commits(std::initializer_list<const char*> hashes) {
  std::vector<GitCommit> out;
  for (auto* h : hashes) out.push_back(commit(h));
  return out;
}

// The id joins file, environment and status, as in "fprodbehind", so rows alike in all three share
// one id. Fields not named here keep their defaults, notably an empty deployedCommit and no
// deployedCommitInfo.
GitReportRow row(const char* file, const char* env, const char* status, const char* name = "") {
  return GitReportRow{.deploymentId = std::string(file) + env + status,
                      .composeFileId = file,
                      .sourceName = name,
                      .environment = env,
                      .status = status};
}

// A row needs nothing but its deploymentId; the absent fields take the fallbacks checked here.
TEST(GitReport, Decoding) {
  auto r = mustDecode<GitReport>(R"({"checkedAt": "2026-01-01T00:00:00Z",
    "deployments": [{"deploymentId": "d"}]})");
  ASSERT_EQ(r.deployments.size(), 1u);
  EXPECT_EQ(r.deployments[0].status, "error");
  EXPECT_EQ(r.deployments[0].environment, "");
  EXPECT_EQ(environmentLabel(r.deployments[0].environment), "No environment");
  EXPECT_EQ(decodeError<GitReport>(R"({"deployments": []})"),
            "checkedAt: required, missing or null");
  // The message carries the path to the fault, with the row's index in the list.
  EXPECT_EQ(decodeError<GitReport>(R"({"checkedAt": "2026-01-01T00:00:00Z",
    "deployments": [{"composeFileId": "f"}]})"),
            "deployments[0]: deploymentId: required, missing or null");
  // An optional record may be absent, but once present it must have its own required fields.
  EXPECT_EQ(decodeError<GitReport>(R"({"checkedAt": "2026-01-01T00:00:00Z",
    "deployments": [{"deploymentId": "d", "latestCommitInfo": {"hash": "h"}}]})"),
            "deployments[0]: latestCommitInfo: date: required, missing or null");
}

// Checks the rank numbers first and then the order that grouping makes of them.
TEST(GitReport, RanksWithinAnEnvironment) {
  auto failed = row("f", "prod", "error");
  failed.error = "ref not found";
  auto many = row("f", "prod", "behind");
  many.commitsBehind = std::vector<GitCommit>(20, commit("x"));
  many.moreCommitsBehind = true;
  auto three = row("f", "prod", "pending");
  three.commitsBehind = commits({"a", "b", "c"});
  // Has status "error" but no error text, so it ranks with the up-to-date row rather than with the
  // failed one.
  auto quietError = row("f", "prod", "error");
  auto upToDate = row("f", "prod", "up_to_date");
  EXPECT_EQ(behindRank(failed), 0);
  EXPECT_EQ(behindRank(many), 979);
  EXPECT_EQ(behindRank(three), 997);
  EXPECT_EQ(behindRank(upToDate), 1000000);
  EXPECT_EQ(behindRank(quietError), 1000000);

  // The rows go in nearly reversed. upToDate and quietError tie at 1000000 and must come out in
  // the order given here.
  auto apps = groupGitReportByApp({upToDate, quietError, three, many, failed});
  ASSERT_EQ(apps.size(), 1u);
  auto& list = *apps[0].rowsByEnvironment.get("prod");
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::string> order;
  for (auto& r : list) order.push_back(r.deploymentId);
  EXPECT_EQ(order,
            (std::vector<std::string>{failed.deploymentId, many.deploymentId, three.deploymentId,
                                      upToDate.deploymentId, quietError.deploymentId}));
  EXPECT_EQ(apps[0].representative("prod")->deploymentId, failed.deploymentId);
  // An environment without rows yields null, not an empty row.
  EXPECT_EQ(apps[0].representative("staging"), nullptr);
}

TEST(GitReport, GroupsAndSortsApps) {
  // Both "A" rows form one app, named after the first of them, so "ignored" appears nowhere.
  auto apps = groupGitReportByApp({row("A", "prod", "up_to_date", "zeta"),
                                   row("B", "prod", "up_to_date", "beta"),
                                   row("A", "dev", "up_to_date", "ignored")});
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].name, "beta");
  EXPECT_EQ(apps[1].name, "zeta");
  EXPECT_EQ(apps[1].rows().size(), 2u);
  // "prod" was seen before "dev" for this file, and the map keeps that order.
  EXPECT_EQ(apps[1].rowsByEnvironment.begin()->first, "prod");

  // Not-up-to-date first whatever the names; then lower-cased names; ties keep report order.
  auto sorted =
      groupGitReportByApp({row("1", "", "up_to_date", "aaa"), row("2", "", "not_deployed", "zzz"),
                           row("3", "", "up_to_date", "web"), row("4", "", "up_to_date", "API"),
                           row("5", "", "up_to_date", "api"), row("6", "", "up_to_date", "Api")});
  // "zzz" leads only because it is not deployed. "API", "api" and "Api" are equal once
  // lower-cased, so they stay in input order between "aaa" and "web".
  std::vector<std::string> names;
  for (auto& a : sorted) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zzz", "aaa", "API", "api", "Api", "web"}));
}

// The table covers singular, plural and open-ended counts, a waiting row with nothing listed, and
// a row that is not behind although commits are listed.
TEST(GitReport, GapLabelsAndWaiting) {
  struct Case {
    const char* status;
    size_t listed;
    bool more;
    const char* want;
  } cases[] = {
      {"behind", 3, false, "3 commits"},   {"behind", 1, false, "1 commit"},
      {"behind", 20, true, "20+ commits"}, {"behind", 1, true, "1+ commits"},
      {"pending", 0, false, "0 commits"},  {"up_to_date", 2, false, ""},
  };
  for (auto& c : cases) {
    auto r = row("f", "", c.status);
    r.commitsBehind = std::vector<GitCommit>(c.listed, commit("x"));
    r.moreCommitsBehind = c.more;
    // Without this the deployed commit would count as missing, and every label would be empty.
    r.deployedCommitInfo = commit("d");
    EXPECT_EQ(r.gapLabel(), c.want) << c.status << " " << c.listed;
  }
  auto missing = row("f", "", "behind");
  missing.commitsBehind = commits({"a"});
  EXPECT_TRUE(missing.deployedCommitMissing());
  EXPECT_EQ(missing.gapLabel(), "");
  // With a detailError the commit no longer counts as missing, yet the label stays empty because
  // the gap is still unknown.
  missing.detailError = "compare failed";
  EXPECT_FALSE(missing.deployedCommitMissing());
  EXPECT_EQ(missing.gapLabel(), "");

  auto behind = row("f", "", "behind");
  behind.commitsBehind = {commit("new", "2026-01-03T00:00:00Z"),
                          commit("old", "2026-01-02T00:00:00Z")};
  // Measured from "old", the last entry: 01:00 less 00:00 is one hour. Measured from "new", the
  // result would be negative.
  EXPECT_EQ(behind.waitingFor(testing::utc("2026-01-02T01:00:00Z")), std::chrono::hours(1));
  // A `now` before the commit's date gives a negative wait; it is not clamped to zero.
  EXPECT_EQ(behind.waitingFor(testing::utc("2026-01-01T23:00:00Z")), -std::chrono::hours(1));
  // Behind with nothing listed has no commit to measure from.
  EXPECT_FALSE(row("f", "", "behind").waitingFor(Instant::now()));
  EXPECT_FALSE(row("f", "", "up_to_date").waitingFor(Instant::now()));
}

TEST(GitReport, EnvironmentCellsAndLatestByRef) {
  auto a = row("f", "prod", "up_to_date");
  auto b = row("f", "prod", "up_to_date");
  GitReportApp app;
  // Both rows have an empty deployedCommit, which compares as equal.
  app.rowsByEnvironment.set("prod", {a, b});
  EXPECT_FALSE(app.serversDiffer("prod"));
  EXPECT_FALSE(app.serversDiffer("dev"));
  a.deployedCommit = "a1";
  b.deployedCommit = "b2";
  // The map holds copies, so the changed rows have to be set again to take effect.
  app.rowsByEnvironment.set("prod", {a, b});
  EXPECT_TRUE(app.serversDiffer("prod"));
  // Differing commits don't matter here; both statuses still read "up_to_date".
  EXPECT_TRUE(app.allUpToDate());

  auto first = row("f", "dev", "behind");
  first.ref = "main";
  first.latestCommit = "c9";
  auto detailed = row("f", "prod", "behind");
  detailed.ref = "main";
  detailed.latestCommit = "c9";
  detailed.latestCommitInfo = commit("c9");
  // Has no latestCommit, so the next row of the same ref must supply the entry.
  auto skipped = row("f", "test", "behind");
  skipped.ref = "release";
  auto release = row("f", "test", "behind");
  release.ref = "release";
  release.latestCommit = "r1";
  GitReportApp refs;
  refs.rowsByEnvironment.set("dev", {first});
  refs.rowsByEnvironment.set("test", {skipped, release});
  refs.rowsByEnvironment.set("prod", {detailed});
  auto latest = refs.latestByRef();
  ASSERT_EQ(latest.size(), 2u);
  // The "main" entry is replaced by the "prod" row after "release" was added, and still keeps its
  // first place.
  EXPECT_EQ(latest.begin()->first, "main");
  EXPECT_EQ(latest.get("main")->deploymentId, detailed.deploymentId);
  EXPECT_EQ(latest.get("release")->deploymentId, release.deploymentId);
}

// One pair of rows is changed step by step, so each expectation depends on the state the earlier
// lines left.
TEST(GitReport, CommitsAheadOf) {
  auto staging = row("f", "staging", "behind");
  staging.ref = "main";
  staging.deployedCommit = "c3";
  auto production = row("f", "production", "behind");
  production.ref = "main";
  production.deployedCommit = "c1";
  production.deployedCommitInfo = commit("c1");
  production.commitsBehind = commits({"c5", "c4", "c3", "c2"});

  // Shows "cannot be told" as "null", apart from an empty list, which becomes an empty text.
  auto hashes = [](const std::optional<std::vector<GitCommit>>& cs) {
    if (!cs) return std::string("null");
    std::string out;
    for (auto& c : *cs) out += c.hash + " ";
    return out;
  };
  EXPECT_EQ(hashes(commitsAheadOf(staging, production)), "c3 c2 ");
  // The list is complete and lacks c3, so staging has nothing that production lacks.
  production.commitsBehind = commits({"c5", "c4"});
  EXPECT_EQ(hashes(commitsAheadOf(staging, production)), "");
  // Now c3 could be among the unlisted commits, so the answer is unknown.
  production.moreCommitsBehind = true;
  EXPECT_EQ(hashes(commitsAheadOf(staging, production)), "null");
  production.moreCommitsBehind = false;
  // Dropping the commit details makes production's deployed commit count as missing, which also
  // leaves the answer open.
  production.deployedCommitInfo.reset();
  EXPECT_EQ(hashes(commitsAheadOf(staging, production)), "null");
  // Equal commits are answered before the missing-commit check, so the absent details of staging
  // do no harm.
  EXPECT_EQ(hashes(commitsAheadOf(staging, staging)), "");
  auto release = staging;
  release.ref = "release";
  EXPECT_EQ(hashes(commitsAheadOf(release, production)), "null");
  auto undeployed = staging;
  undeployed.deployedCommit = "";
  EXPECT_EQ(hashes(commitsAheadOf(undeployed, production)), "null");
}

TEST(GitReport, EnvironmentColumnsAndLabels) {
  // "qa" occurs twice but gets one column. The empty environment stands right after the standard
  // four, ahead of "demo" and "qa".
  EXPECT_EQ(
      gitReportEnvironments({row("f", "production", "behind"), row("f", "qa", "behind"),
                             row("f", "", "behind"), row("f", "demo", "behind"),
                             row("f", "qa", "behind")}),
      (std::vector<std::string>{"development", "test", "staging", "production", "", "demo", "qa"}));
  // The standard columns are there even without rows.
  EXPECT_EQ(gitReportEnvironments({}).size(), 4u);
  EXPECT_EQ(environmentLabel("test"), "Test (QA)");
  EXPECT_EQ(environmentLabel("staging"), "Staging");
  EXPECT_EQ(environmentLabel("qa"), "Qa");
}

}  // namespace
}  // namespace vl::app
