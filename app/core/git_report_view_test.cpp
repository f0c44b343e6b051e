// The Git report's texts, filters, promotions and both CSV exports.

#include "app/core/git_report_view.h"

#include "app/core/test_util.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;

// Times without an offset are local, so their shown form is the same in every zone.
Instant local(const char* text) {
  return testing::utc(text);
}

// The default date matters to the CSV tests: a commit made without one prints as 2026-03-01 08:00
// in the expected text, so changing it breaks those strings.
GitCommit commit(const char* hash, const char* message = "", const char* author = "",
                 const char* date = "2026-03-01T08:00:00") {
  return GitCommit{.hash = hash, .message = message, .author = author, .date = local(date)};
}

// The deployment id joins file and environment, so each pair used in a test gets its own id: "api"
// and "staging" give "d-apistaging". No commit is filled in, neither deployed nor latest.
GitReportRow row(const char* file, const char* env, const char* status) {
  return GitReportRow{.deploymentId = std::string("d-") + file + env,
                      .composeFileId = file,
                      .sourceName = file,
                      .serverName = "edge",
                      .environment = env,
                      .repository = "https://git.example/app.git",
                      .ref = "main",
                      .status = status};
}

// The commits are listed newest first: the front one becomes the latest commit in Git and the last
// one has waited longest. An empty list makes the latest commit equal the deployed one, though the
// status still says "behind" until the caller changes it.
GitReportRow behind(const char* file, const char* env, std::vector<GitCommit> commits,
                    bool more = false) {
  GitReportRow r = row(file, env, "behind");
  r.deployedCommit = "aaaaaaa1111111111111111111111111111111111";
  r.deployedCommitInfo = commit(r.deployedCommit.c_str(), "old");
  // Both latest fields read the list, so they have to be set before it is moved into the row.
  r.latestCommit = commits.empty() ? r.deployedCommit : commits.front().hash;
  r.latestCommitInfo = commits.empty() ? r.deployedCommitInfo : commits.front();
  r.commitsBehind = std::move(commits);
  r.moreCommitsBehind = more;
  return r;
}

// The word and the tone depend on the status alone, while the cell text looks at the whole row. An
// unknown status such as "weird" is shown as it came, gets the neutral tone, and its cell falls
// back to "Behind".
TEST(GitReportView, StatusWordsTonesAndCellText) {
  struct Case {
    GitReportRow r;
    std::string word, cell;
    StatusTone tone;
  } cases[] = {
      {row("a", "", "up_to_date"), "Up to date", "Up to date", StatusTone::healthy},
      {row("a", "", "error"), "Can't check", "Can't check", StatusTone::failed},
      {row("a", "", "not_deployed"), "Not deployed", "No commit deployed yet", StatusTone::neutral},
      {behind("a", "", {commit("c3"), commit("c2"), commit("c1")}), "Behind", "3 commits behind",
       StatusTone::warning},
      {behind("a", "", {commit("c1")}, true), "Behind", "1+ commits behind", StatusTone::warning},
      // Behind without a gap (details failed): the bare word.
      {[] {
         auto r = behind("a", "", {commit("c1")});
         r.detailError = "timeout";
         return r;
       }(),
       "Behind", "Behind", StatusTone::warning},
      {[] {
         // A pending row that still lists its gap shows both facts in the cell, and a single
         // commit is written in the singular.
         auto r = behind("a", "", {commit("c1")});
         r.status = "pending";
         return r;
       }(),
       "Update waiting", "1 commit behind \u00b7 update waiting", StatusTone::neutral},
      {row("a", "", "weird"), "weird", "Behind", StatusTone::neutral},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gitStatusWord(c.r.status), c.word) << c.r.status;
    EXPECT_EQ(cellStatusText(c.r), c.cell) << c.r.status;
    EXPECT_EQ(gitStatusTone(c.r.status), c.tone) << c.r.status;
  }
}

TEST(GitReportView, WaitingDaysAndWhen) {
  // Ages are cut down to whole units, never rounded up: 59 min 59 s stays "59 min", 23 h 59 min
  // stays "23 h", and 49 h is "2 d". The boundary values 1 h and 24 h already belong to the larger
  // unit.
  struct Case {
    std::chrono::microseconds d;
    std::string out;
  } cases[] = {{0min, "0 min"}, {59min, "59 min"},   {59min + 59s, "59 min"},
               {1h, "1 h"},     {1h + 59min, "1 h"}, {23h + 59min, "23 h"},
               {24h, "1 d"},    {25h, "1 d"},        {49h, "2 d"}};
  for (const auto& c : cases) EXPECT_EQ(gitReportDays(c.d), c.out) << c.d.count();
  const Instant t = local("2026-03-01T10:00:00");
  // Instants count microseconds, so 3 * 3'600'000'000 is three hours later.
  EXPECT_EQ(formatWhen(t, Instant::fromMicros(t.micros() + 3 * 3'600'000'000LL)),
            "2026-03-01 10:00 (3 h ago)");
  // A zero age reads "just now" here, although gitReportDays turns the same length into "0 min".
  EXPECT_EQ(formatWhen(t, t), "2026-03-01 10:00 (just now)");
}

TEST(GitReportView, TileTexts) {
  // The ages below are measured from this instant: the deployment on 28 February at 12:00 is 68
  // hours back, shown as 2 d, and the newest commit is exactly 24 hours back, shown as 1 d.
  const Instant now = local("2026-03-03T08:00:00");
  GitReportRow r = behind("api", "staging",
                          {commit("bbbbbbb2222", "fix", "", "2026-03-02T08:00:00"),
                           commit("ccccccc3333", "", "", "2026-03-01T07:00:00")});
  r.deployedAt = local("2026-02-28T12:00:00");
  r.phase = "running";
  EXPECT_EQ(gitDeployedLine(r, now),
            "Deployed: aaaaaaa \u00b7 deployed 2026-02-28 12:00 (2 d ago)");
  EXPECT_EQ(gitLatestLine(r, now), "Latest: bbbbbbb \u00b7 committed 2026-03-02 08:00 (1 d ago)");
  // The oldest listed commit is the last one: 2 days and 1 hour ago.
  EXPECT_EQ(gitTileGap(r, now), "2 commits \u00b7 oldest waiting 2 d");
  EXPECT_EQ(gitTileSubtitle(r), "On edge \u00b7 https://git.example/app.git @ main \u00b7 Running");
  // With server and phase empty, their parts vanish together with the dots around them, leaving
  // only repository and branch.
  r.serverName.clear();
  r.phase.clear();
  EXPECT_EQ(gitTileSubtitle(r), "https://git.example/app.git @ main");
  GitReportRow empty = row("api", "", "not_deployed");
  EXPECT_EQ(gitDeployedLine(empty, now), "Deployed: nothing yet");
  // A row with no commits waiting gives an empty gap text, not "0 commits".
  EXPECT_EQ(gitTileGap(empty, now), "");
  EXPECT_EQ(gitPendingSentence(1),
            "1 change is already waiting for approval or a maintenance window.");
  EXPECT_EQ(gitPendingSentence(3),
            "3 changes are already waiting for approval or a maintenance window.");
}

TEST(GitReportView, FiltersAndCounts) {
  // The mix matters: "api" has one row behind, one in error without an environment and one up to
  // date, while "web" and "Docs" are wholly up to date.
  std::vector<GitReportRow> rows = {row("web", "production", "up_to_date"),
                                    behind("api", "staging", {commit("c1")}),
                                    row("api", "", "error"), row("api", "qa-eu", "up_to_date"),
                                    row("Docs", "development", "up_to_date")};
  // Only this row gets another branch, so a search for it can match through the ref and nothing
  // else.
  rows[1].ref = "release/2";
  auto ids = [](const std::vector<GitReportRow>& rs) {
    std::string out;
    for (auto& r : rs) out += r.deploymentId + " ";
    return out;
  };
  // A default filter hides up-to-date rows. The row in error stays, because it is not known to be
  // up to date.
  EXPECT_EQ(ids(gitFilteredRows(rows, {})), "d-apistaging d-api ");
  EXPECT_EQ(ids(gitFilteredRows(rows, {.onlyNotUpToDate = false})),
            "d-webproduction d-apistaging d-api d-apiqa-eu d-Docsdevelopment ");
  EXPECT_EQ(ids(gitFilteredRows(rows, {.environment = "staging", .onlyNotUpToDate = false})),
            "d-apistaging ");
  // The search text is trimmed and compared without regard to case: "  RELEASE/ " finds
  // "release/2".
  EXPECT_EQ(ids(gitFilteredRows(rows, {.onlyNotUpToDate = false, .search = "  RELEASE/ "})),
            "d-apistaging ");
  EXPECT_EQ(ids(gitFilteredRows(rows, {.onlyNotUpToDate = false, .search = "docs"})),
            "d-Docsdevelopment ");
  EXPECT_EQ(ids(gitFilteredRows(rows, {.onlyNotUpToDate = false, .search = "nowhere"})), "");

  // By app: up-to-date apps dropped whole, an app with one stale row kept whole.
  auto apps = gitFilteredApps(rows, {.environment = "production"});
  // The filter names production, yet "api" is returned with its staging, "qa-eu" and unassigned
  // rows. Grouping by app therefore ignores the environment choice and tests staleness over the
  // app as a whole.
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].name, "api");
  EXPECT_EQ(apps[0].rows().size(), 3u);
  EXPECT_EQ(gitFilteredApps(rows, {.onlyNotUpToDate = false}).size(), 3u);

  // Counts go by row, not by app: 1 behind, 3 up to date and 1 error add up to the 5 rows.
  auto c = gitReportCounts(rows);
  EXPECT_EQ(c.total, 5u);
  EXPECT_EQ(c.behind, 1u);
  EXPECT_EQ(c.upToDate, 3u);
  EXPECT_EQ(c.errors, 1u);
  EXPECT_EQ(c.pending, 0u);
}

TEST(GitReportView, PreviousEnvironmentAndPromotion) {
  const std::vector<std::string> envs = {"development", "test", "staging", "production"};
  GitReportRow dev = behind("api", "development", {});
  dev.status = "up_to_date";
  dev.deployedCommit = "c3";
  // Staging runs the helper's old commit and waits for c2 and then c3. Development at c3 would
  // thus ship both, and at c2 only the older one.
  GitReportRow stg = behind("api", "staging", {commit("c3", "third"), commit("c2", "second")});
  // Production has the same deployed commit as staging, which is what the "same commit" case
  // relies on.
  GitReportRow prod = behind("api", "production", {commit("c3"), commit("c2")});
  auto app = groupGitReportByApp({dev, stg, prod})[0];
  EXPECT_EQ(gitPreviousEnvironment(app, envs, "development"), std::nullopt);
  // The nearest earlier environment in which the app has rows is taken, so "test" is skipped even
  // though the list puts it between the two.
  EXPECT_EQ(gitPreviousEnvironment(app, envs, "staging"), "development");  // no test rows
  EXPECT_EQ(gitPreviousEnvironment(app, envs, "production"), "staging");
  EXPECT_EQ(gitPreviousEnvironment(app, envs, "elsewhere"), std::nullopt);

  // These variants each change one fact of a comparable pair: the upstream commit, the tracked
  // branch, or whether the commit details could be read.
  GitReportRow devOlder = dev;
  devOlder.deployedCommit = "c2";
  GitReportRow otherBranch = stg;
  otherBranch.ref = "release";
  GitReportRow unknown = stg;
  unknown.detailError = "timeout";
  struct Case {
    const char* name;
    // The cases hold references, so the rows they name must be declared before the table and
    // outlive it.
    const GitReportRow &from, &to;
    std::string title, sentence;
    size_t commits;
  } cases[] = {
      {"ships two", dev, stg,
       "In Development, not yet in Staging \u2014 promoting would ship 2 commits", "", 2},
      {"ships one", devOlder, stg,
       "In Development, not yet in Staging \u2014 promoting would ship 1 commit", "", 1},
      {"same commit", stg, prod, "", "Production runs the same commit as Staging.", 0},
      {"older upstream", stg, dev, "", "Staging has nothing that Development doesn't.", 0},
      {"other branch", dev, otherBranch, "",
       "Compared with Development: they track different branches (main vs release), so they "
       "can't be compared commit by commit.",
       0},
      {"unknown", dev, unknown, "", "Compared with Development: can't tell which commits differ.",
       0},
  };
  // In each case exactly one of title and sentence is filled: a title when promotion would ship
  // commits, otherwise a sentence giving the reason there is nothing to list. A branch mismatch
  // wins even when the upstream commit appears among the waiting ones.
  for (auto& c : cases) {
    auto d = gitPromotionDiff(c.from, environmentLabel(c.from.environment), c.to,
                              environmentLabel(c.to.environment));
    EXPECT_EQ(d.title, c.title) << c.name;
    EXPECT_EQ(d.sentence, c.sentence) << c.name;
    EXPECT_EQ(d.commits.size(), c.commits) << c.name;
  }
}

TEST(GitReportView, StampAndFileNames) {
  // The 59 seconds are dropped rather than rounded, so the stamp ends in 0905.
  const Instant t = local("2026-03-03T09:05:59");
  EXPECT_EQ(gitReportStamp(t), "202603030905");
  EXPECT_EQ(gitReportFileName(t, false), "git-report-202603030905.csv");
  EXPECT_EQ(gitReportFileName(t, true), "git-report-by-environment-202603030905.csv");
}

TEST(GitReportView, DeploymentCsv) {
  // The comma in the name and the quotes and line break in the message force quoting. Inner quotes
  // are doubled and the line break stays inside the cell.
  GitReportRow a =
      behind("api, v2", "staging",
             {commit("bbbbbbbbbb22", "fix \"quotes\"\nand lines", "ann", "2026-03-02T08:00:00"),
              commit("cc3")});
  a.deployedAt = local("2026-02-28T12:00:00");
  // The deployed commit gets a date of its own, so that mixing up its column with the deployment
  // time would show.
  a.deployedCommitInfo = commit(a.deployedCommit.c_str(), "old", "", "2026-02-27T10:00:00");
  // Spreadsheets can read a cell starting with "=" or "-" as a formula, so the export puts an
  // apostrophe in front and quotes the cell. The branch "-rf" below checks the second sign.
  GitReportRow b = behind("=cmd", "", {commit("x1")}, true);
  b.ref = "-rf";
  b.deployedCommit = "abc1234";  // exactly 7: whole
  // Without commit info the hash is still printed and only its date cell stays empty.
  b.deployedCommitInfo.reset();
  // Failed details leave the "Commits behind" cell blank, although one commit is listed and more
  // are flagged, and their text goes to the Error column.
  b.detailError = "details timed out";
  b.moreCommitsBehind = true;
  GitReportRow c = row("web", "production", "up_to_date");
  // Hashes shorter than seven characters are printed whole. No latest info is set, so the date and
  // message cells are blank.
  c.deployedCommit = c.latestCommit = "1234";
  GitReportRow d = row("db", "test", "error");
  // With both errors set, the row's own error is the one exported.
  d.error = "repository unreachable";
  d.detailError = "ignored";
  // One listed commit with more beyond it is exported as "1+".
  GitReportRow e = behind("many", "development", {commit("m1")}, true);
  EXPECT_EQ(gitReportCsv({a, b, c, d, e}),
            "Deployment,Environment,Server,Repository,Branch,Status,Deployed commit,Deployed "
            "at,Deployed commit date,Latest commit,Latest commit date,Latest commit message,"
            "Commits behind,Error\n"
            "\"api, v2\",staging,edge,https://git.example/app.git,main,Behind,aaaaaaa,"
            "2026-02-28 12:00,2026-02-27 10:00,bbbbbbb,2026-03-02 08:00,"
            "\"fix \"\"quotes\"\"\nand lines\",2,\n"
            "\"'=cmd\",,edge,https://git.example/app.git,\"'-rf\",Behind,abc1234,,,x1,"
            "2026-03-01 08:00,,,details timed out\n"
            "web,production,edge,https://git.example/app.git,main,Up to date,1234,,,1234,,,,\n"
            "db,test,edge,https://git.example/app.git,main,Can't check,,,,,,,,"
            "repository unreachable\n"
            "many,development,edge,https://git.example/app.git,main,Behind,aaaaaaa,,"
            "2026-03-01 08:00,m1,2026-03-01 08:00,,1+,\n");
  // An export without rows still ends in a line break, so it is not an empty text.
  EXPECT_EQ(gitReportCsv({}).back(), '\n');
}

TEST(GitReportView, MatrixCsv) {
  GitReportRow s1 =
      behind("f1", "staging", {commit("bbbbbbbbbb22", "fix", "", "2026-03-02T08:00:00")});
  s1.sourceName = "shop \"v2\", eu";
  s1.deployedAt = local("2026-02-28T12:00:00");
  // The copy differs only in id and server, so both rows land in one staging cell, which then ends
  // in "2 servers".
  GitReportRow s2 = s1;
  s2.deploymentId = "second";
  s2.serverName = "edge-2";
  GitReportRow p = row("f1", "production", "not_deployed");
  p.sourceName = s1.sourceName;
  // This row has no latest commit, so its "Latest in Git" cell is blank even though a branch is
  // set. Its status lands in the "No environment" column.
  GitReportRow none = row("f2", "", "up_to_date");
  none.sourceName = "lonely";
  none.deployedCommit = "9999999999";
  // Development and Test (QA) get columns although no row uses them, which explains the runs of
  // empty cells.
  auto envs = gitReportEnvironments({s1, s2, p, none});
  auto apps = groupGitReportByApp({s1, s2, p, none});
  EXPECT_EQ(gitMatrixCsv(apps, envs),
            "API,Latest in Git,Development,Test (QA),Staging,Production,No environment\n"
            "\"shop \"\"v2\"\", eu\",main bbbbbbb (2026-03-02 08:00),,,"
            "aaaaaaa | deployed 2026-02-28 12:00 | 1 commit behind | 2 servers,"
            "No commit deployed yet,\n"
            "lonely,,,,,,9999999 | Up to date\n");
}

}  // namespace
}  // namespace vl::app
