/*
 * Turns report rows into the words, tones, lines and CSV texts that the report screen and its
 * matrix present. The two filters share one text search but differ in scope: one judges each row
 * alone, the other groups the matching rows and then judges whole apps. For a promotion, the
 * nearest earlier environment with rows is found first, and the two rows are then compared commit
 * by commit. The functions share no changing state, and those that show an age take `now` from the
 * caller, so a single value can serve a whole screen.
 */
#include "app/core/git_report_view.h"

#include <algorithm>
#include <regex>

#include "app/core/csv_export.h"
#include "app/core/deployment_records.h"
#include "app/core/deployment_view.h"
#include "app/core/governance_view.h"
#include "app/core/text_format.h"

namespace vl::app {

namespace {

const char* kDot = " \u00b7 ";

}  // namespace

std::string formatWhen(Instant t, Instant now) {
  return formatTimestamp(t) + " (" + formatAgo(t, now) + ")";
}

std::string gitStatusWord(std::string_view status) {
  if (status == "behind") return "Behind";
  if (status == "pending") return "Update waiting";
  if (status == "error") return "Can't check";
  if (status == "not_deployed") return "Not deployed";
  if (status == "up_to_date") return "Up to date";
  // An unknown status is shown as it came instead of being hidden behind a general word.
  return std::string(status);
}

StatusTone gitStatusTone(std::string_view status) {
  if (status == "behind") return StatusTone::warning;
  if (status == "error") return StatusTone::failed;
  if (status == "up_to_date") return StatusTone::healthy;
  // "pending" and "not_deployed" end up here, along with any unknown status.
  return StatusTone::neutral;
}

StatusTone gitCellTone(std::string_view status) {
  return gitStatusTone(status);
}

std::string cellStatusText(const GitReportRow& row) {
  if (row.status == "up_to_date") return "Up to date";
  if (row.status == "error") return "Can't check";
  if (row.status == "not_deployed") return "No commit deployed yet";
  const std::string gap = row.gapLabel();
  // The gap is empty when the commits in between are unknown, which leaves plain "Behind". With
  // three commits and a pending request the text is "3 commits behind · update waiting".
  std::string out = gap.empty() ? "Behind" : gap + " behind";
  if (row.status == "pending") out += " \u00b7 update waiting";
  return out;
}

// Values are cut, not rounded: 47 hours give "1 d", and 59 minutes 59 seconds give "59 min". A
// negative wait falls under the one-hour case and is shown in minutes.
std::string gitReportDays(std::chrono::microseconds d) {
  using namespace std::chrono;
  if (d >= hours(24)) return std::to_string(duration_cast<hours>(d).count() / 24) + " d";
  if (d < hours(1)) return std::to_string(duration_cast<minutes>(d).count()) + " min";
  return std::to_string(duration_cast<hours>(d).count()) + " h";
}

// A blank search matches every row. Otherwise the trimmed text must occur literally, in any letter
// case, in at least one of the four fields; the environment is not among them.
bool gitRowMatchesSearch(const GitReportRow& row, std::string_view search) {
  const std::string q = toLowerText(trimmed(search));
  if (q.empty()) return true;
  for (const std::string* f : {&row.sourceName, &row.serverName, &row.repository, &row.ref})
    if (toLowerText(*f).find(q) != std::string::npos) return true;
  return false;
}

std::vector<GitReportRow> gitFilteredRows(const std::vector<GitReportRow>& rows,
                                          const GitReportFilters& f) {
  std::vector<GitReportRow> out;
  for (const auto& row : rows) {
    if (f.onlyNotUpToDate && row.status == "up_to_date") continue;
    // An unset filter lets every environment through, while one set to an empty string keeps only
    // rows without an environment.
    if (f.environment && row.environment != *f.environment) continue;
    if (!gitRowMatchesSearch(row, f.search)) continue;
    out.push_back(row);
  }
  return out;
}

// Ignores f.environment, since the matrix shows environments side by side.
std::vector<GitReportApp> gitFilteredApps(const std::vector<GitReportRow>& rows,
                                          const GitReportFilters& f) {
  std::vector<GitReportRow> matching;
  for (const auto& row : rows)
    if (gitRowMatchesSearch(row, f.search)) matching.push_back(row);
  std::vector<GitReportApp> apps = groupGitReportByApp(matching);
  // Applied after grouping, so an app with one row behind keeps its up-to-date rows and their
  // cells stay filled. Apps are judged by the rows that matched the search alone.
  if (f.onlyNotUpToDate) std::erase_if(apps, [](const GitReportApp& a) { return a.allUpToDate(); });
  return apps;
}

// The total can exceed the sum of the other counts, because "not_deployed" has no counter of its
// own.
GitReportCounts gitReportCounts(const std::vector<GitReportRow>& rows) {
  GitReportCounts c;
  c.total = rows.size();
  for (const auto& row : rows) {
    if (row.status == "behind") ++c.behind;
    if (row.status == "pending") ++c.pending;
    if (row.status == "up_to_date") ++c.upToDate;
    if (row.status == "error") ++c.errors;
  }
  return c;
}

std::string gitDeployedLine(const GitReportRow& row, Instant now) {
  if (row.deployedCommit.empty()) return "Deployed: nothing yet";
  std::vector<std::string> parts = {shortCommit(row.deployedCommit)};
  if (row.deployedAt) parts.push_back("deployed " + formatWhen(*row.deployedAt, now));
  return "Deployed: " + joinNonEmpty(parts, kDot);
}

std::string gitLatestLine(const GitReportRow& row, Instant now) {
  std::vector<std::string> parts = {shortCommit(row.latestCommit)};
  // The commit's details may be absent although its hash is known; the line then ends after the
  // hash.
  if (row.latestCommitInfo)
    parts.push_back("committed " + formatWhen(row.latestCommitInfo->date, now));
  return "Latest: " + joinNonEmpty(parts, kDot);
}

// The two parts are independent: when the deployed commit is missing from the history there is no
// gap, but the listed commits still give a waiting time.
std::string gitTileGap(const GitReportRow& row, Instant now) {
  std::vector<std::string> parts = {row.gapLabel()};
  if (auto w = row.waitingFor(now)) parts.push_back("oldest waiting " + gitReportDays(*w));
  return joinNonEmpty(parts, kDot);
}

std::string gitTileSubtitle(const GitReportRow& row) {
  std::vector<std::string> parts;
  if (!row.serverName.empty()) parts.push_back("On " + row.serverName);
  parts.push_back(row.repository + " @ " + row.ref);
  if (!row.phase.empty()) parts.push_back(humanizePhase(row.phase));
  return joinNonEmpty(parts, kDot);
}

std::string gitPendingSentence(int64_t n) {
  // One gives "1 change is", while zero and the rest give "changes are".
  return std::to_string(n) + " change" + (n == 1 ? " is" : "s are") +
         " already waiting for approval or a maintenance window.";
}

std::string gitMissingCommitSentence(std::string_view ref) {
  return "The deployed commit is no longer in " + std::string(ref) +
         "'s history (the branch may have been force-pushed), so the commits in between can't "
         "be listed.";
}

std::optional<std::string> gitPreviousEnvironment(const GitReportApp& app,
                                                  const std::vector<std::string>& environments,
                                                  std::string_view environment) {
  auto it = std::find(environments.begin(), environments.end(), environment);
  // An environment that is not among the columns has no defined predecessor.
  if (it == environments.end()) return std::nullopt;
  // Walks left and skips columns where the app has no rows: for "production" with nothing in
  // "staging", it can return "test". Stepping back before reading keeps the iterator off the
  // starting column, and the first column yields none.
  while (it != environments.begin()) {
    --it;
    if (app.representative(*it)) return *it;
  }
  return std::nullopt;
}

PromotionDiff gitPromotionDiff(const GitReportRow& from, const std::string& fromLabel,
                               const GitReportRow& to, const std::string& toLabel) {
  PromotionDiff d;
  auto ahead = commitsAheadOf(from, to);
  // No answer can have several causes; differing branches are the one that can be named here, and
  // the rest share the general sentence.
  if (!ahead) {
    d.sentence = from.ref == to.ref
                     ? "Compared with " + fromLabel + ": can't tell which commits differ."
                     : "Compared with " + fromLabel + ": they track different branches (" +
                           from.ref + " vs " + to.ref +
                           "), so they can't be compared commit by commit.";
  } else if (!ahead->empty()) {
    // Moved before the title is built, because the title counts d.commits.
    d.commits = std::move(*ahead);
    d.title = "In " + fromLabel + ", not yet in " + toLabel + " \u2014 promoting would ship " +
              std::to_string(d.commits.size()) + " commit" + (d.commits.size() == 1 ? "" : "s");
  } else if (from.deployedCommit == to.deployedCommit) {
    d.sentence = toLabel + " runs the same commit as " + fromLabel + ".";
  } else {
    d.sentence = fromLabel + " has nothing that " + toLabel + " doesn't.";
  }
  return d;
}

// Keeps the digits and drops the separators, so "2026-03-03 09:05" becomes "202603030905", which
// fits in a file name.
std::string gitReportStamp(Instant checkedAt) {
  std::string out;
  for (char c : formatTimestamp(checkedAt))
    if (c >= '0' && c <= '9') out += c;
  return out;
}

std::string gitReportFileName(Instant checkedAt, bool byEnvironment) {
  return std::string(byEnvironment ? "git-report-by-environment-" : "git-report-") +
         gitReportStamp(checkedAt) + ".csv";
}

std::string gitReportCsv(const std::vector<GitReportRow>& rows) {
  // The columns are matched by position alone, so a change here needs the same change in the
  // csvLine call below.
  std::string out =
      "Deployment,Environment,Server,Repository,Branch,Status,Deployed commit,Deployed at,"
      "Deployed commit date,Latest commit,Latest commit date,Latest commit message,Commits "
      "behind,Error\n";
  // Strips the word from the gap label to leave a bare count: "20+ commits" becomes "20+", "1
  // commit" becomes "1". Being static, the pattern is compiled just once.
  static const std::regex commitsWord(" commits?");
  for (const auto& r : rows) {
    // Absent dates and details become empty fields, so every row keeps the same number of columns.
    // The last column prefers the row's error and falls back to detailError.
    out += csvLine({
        r.sourceName,
        r.environment,
        r.serverName,
        r.repository,
        r.ref,
        gitStatusWord(r.status),
        first7(r.deployedCommit),
        r.deployedAt ? formatTimestamp(*r.deployedAt) : "",
        r.deployedCommitInfo ? formatTimestamp(r.deployedCommitInfo->date) : "",
        first7(r.latestCommit),
        r.latestCommitInfo ? formatTimestamp(r.latestCommitInfo->date) : "",
        r.latestCommitInfo ? r.latestCommitInfo->message : "",
        r.isBehind() ? std::regex_replace(r.gapLabel(), commitsWord, "") : "",
        r.error.empty() ? r.detailError : r.error,
    });
  }
  return out;
}

std::string gitMatrixCsv(const std::vector<GitReportApp>& apps,
                         const std::vector<std::string>& environments) {
  std::vector<std::string> header = {"API", "Latest in Git"};
  for (const auto& e : environments) header.push_back(environmentLabel(e));
  std::string out = csvLine(header);
  for (const auto& app : apps) {
    std::vector<std::string> cells = {app.name};
    std::vector<std::string> latest;
    // An app whose rows track several refs gets one entry for each, all in a single cell.
    for (const auto& [ref, row] : app.latestByRef()) {
      std::string entry = ref + " " + first7(row.latestCommit);
      if (row.latestCommitInfo) entry += " (" + formatTimestamp(row.latestCommitInfo->date) + ")";
      latest.push_back(entry);
    }
    cells.push_back(joinNonEmpty(latest, "; "));
    for (const auto& env : environments) {
      const GitReportRow* rep = app.representative(env);
      if (!rep) {
        // The empty cell keeps later environments under their own headings.
        cells.emplace_back();
        continue;
      }
      std::vector<std::string> parts;
      if (!rep->deployedCommit.empty()) parts.push_back(shortCommit(rep->deployedCommit));
      if (rep->deployedAt) parts.push_back("deployed " + formatTimestamp(*rep->deployedAt));
      parts.push_back(cellStatusText(*rep));
      // Can't be null here, since a representative exists only where the list has rows.
      const size_t n = app.rowsByEnvironment.get(env)->size();
      // The cell describes the representative alone; the count tells the reader that other servers
      // stand behind it.
      if (n >= 2) parts.push_back(std::to_string(n) + " servers");
      cells.push_back(joinNonEmpty(parts, " | "));
    }
    out += csvLine(cells);
  }
  return out;
}

}  // namespace vl::app
