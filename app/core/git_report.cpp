/*
 * Decodes the Git report from JSON and derives from its rows what the screens show. Rows are
 * grouped by Compose file and then by environment, and each environment's list is sorted by
 * behindRank, so the row that most needs attention comes first. The lookups on GitReportApp depend
 * on that order: the first row of a list stands for its environment. Comparing two environments
 * needs no further data, because one row's list of waiting commits is searched for the commit the
 * other row runs.
 */
#include "app/core/git_report.h"

#include <algorithm>

#include "app/core/json_read.h"
#include "app/core/text_format.h"

namespace vl::app {

// An unknown gap gives an empty text, while a known gap with nothing listed gives "0 commits".
std::string GitReportRow::gapLabel() const {
  if (!isBehind() || deployedCommitMissing() || !detailError.empty()) return "";
  size_t n = commitsBehind.size();
  std::string out = std::to_string(n);
  if (moreCommitsBehind) out += "+";
  out += " commit";
  // "1+" means more than one, so it takes the plural as well: "1+ commits".
  if (n != 1 || moreCommitsBehind) out += "s";
  return out;
}

// The list is newest first, so back() is the oldest listed commit. The result is negative when
// that commit is dated after `now`.
std::optional<std::chrono::microseconds> GitReportRow::waitingFor(Instant now) const {
  if (!isBehind() || commitsBehind.empty()) return std::nullopt;
  return now - commitsBehind.back().date;
}

Result<GitReportRow> GitReportRow::fromJson(const Json& j) {
  Reader r(j);
  GitReportRow w;
  // The only field here read without a fallback that a row must have; an absent commit list
  // decodes as an empty one.
  w.deploymentId = r.text("deploymentId");
  w.composeFileId = r.text("composeFileId", "");
  w.sourceName = r.text("sourceName", "");
  w.serverName = r.text("serverName", "");
  w.environment = r.text("environment", "");
  w.phase = r.text("phase", "");
  w.repository = r.text("repository", "");
  w.ref = r.text("ref", "");
  // A row without a status counts as an error, never as up to date.
  w.status = r.text("status", "error");
  w.pendingRequests = r.integer("pendingRequests", 0);
  w.deployedCommit = r.text("deployedCommit", "");
  w.deployedAt = r.optTime("deployedAt");
  w.latestCommit = r.text("latestCommit", "");
  w.deployedCommitInfo = r.optRecord<GitCommit>("deployedCommitInfo");
  w.latestCommitInfo = r.optRecord<GitCommit>("latestCommitInfo");
  w.commitsBehind = r.list<GitCommit>("commitsBehind");
  w.moreCommitsBehind = r.flag("moreCommitsBehind", false);
  w.detailError = r.text("detailError", "");
  w.error = r.text("error", "");
  // Read failures are not checked field by field; they surface here as a failed Result.
  return r.finish(std::move(w));
}

Result<GitReport> GitReport::fromJson(const Json& j) {
  Reader r(j);
  GitReport g;
  g.checkedAt = r.time("checkedAt");
  g.deployments = r.list<GitReportRow>("deployments");
  return r.finish(std::move(g));
}

std::vector<GitReportRow> GitReportApp::rows() const {
  std::vector<GitReportRow> out;
  for (auto& [env, list] : rowsByEnvironment) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// True for an app without rows. The status alone decides, so "error" and "not_deployed" count as
// not up to date.
bool GitReportApp::allUpToDate() const {
  for (auto& [env, list] : rowsByEnvironment)
    for (auto& row : list)
      if (row.status != "up_to_date") return false;
  return true;
}

// The pointer refers into this app's list, so it must not outlive the app or a change to that
// list.
const GitReportRow* GitReportApp::representative(std::string_view environment) const {
  auto* list = rowsByEnvironment.get(environment);
  return list && !list->empty() ? &list->front() : nullptr;
}

OrderedMap<GitReportRow> GitReportApp::latestByRef() const {
  OrderedMap<GitReportRow> out;
  for (auto& row : rows()) {
    if (row.latestCommit.empty()) continue;
    const GitReportRow* entry = out.get(row.ref);
    // The first row with a latest commit holds the ref until a row with commit details comes
    // along; after that nothing replaces it.
    if (!entry || (!entry->latestCommitInfo && row.latestCommitInfo)) out.set(row.ref, row);
  }
  return out;
}

bool GitReportApp::serversDiffer(std::string_view environment) const {
  auto* list = rowsByEnvironment.get(environment);
  if (!list) return false;
  // Comparing with the first row is enough, since two differing rows can't both equal it. An empty
  // commit counts as a value of its own.
  for (auto& row : *list)
    if (row.deployedCommit != list->front().deployedCommit) return true;
  return false;
}

// Ranks by the number of listed commits, not by their dates: 20 with more to come gives 1000 - 20
// - 1 = 979, ahead of three at 997. Rank 0 needs an error text; status "error" alone ranks last.
int64_t behindRank(const GitReportRow& row) {
  if (!row.error.empty()) return 0;
  if (row.isBehind())
    return 1000 - static_cast<int64_t>(row.commitsBehind.size()) - (row.moreCommitsBehind ? 1 : 0);
  return 1000000;
}

std::vector<GitReportApp> groupGitReportByApp(const std::vector<GitReportRow>& rows) {
  // These pointers refer into `rows` and serve only within this call; the apps receive copies.
  OrderedMap<std::vector<const GitReportRow*>> groups;
  for (auto& row : rows) {
    auto* g = groups.get(row.composeFileId);
    std::vector<const GitReportRow*> list = g ? *g : std::vector<const GitReportRow*>{};
    list.push_back(&row);
    groups.set(row.composeFileId, std::move(list));
  }
  std::vector<GitReportApp> apps;
  for (auto& [fileId, group] : groups) {
    GitReportApp app;
    app.name = group.front()->sourceName;
    std::vector<std::string> environments;
    // Environments are kept in order of first appearance, which rows() and latestByRef() later
    // follow.
    for (auto* row : group)
      if (std::find(environments.begin(), environments.end(), row->environment) ==
          environments.end())
        environments.push_back(row->environment);
    for (auto& env : environments) {
      std::vector<GitReportRow> list;
      for (auto* row : group)
        if (row->environment == env) list.push_back(*row);
      std::stable_sort(list.begin(), list.end(), [](const GitReportRow& a, const GitReportRow& b) {
        return behindRank(a) < behindRank(b);
      });
      app.rowsByEnvironment.set(env, std::move(list));
    }
    apps.push_back(std::move(app));
  }
  std::vector<std::pair<std::string, size_t>> keys;  // lower-cased names, computed once
  for (size_t i = 0; i < apps.size(); ++i) keys.emplace_back(toLowerText(apps[i].name), i);
  // Worked out before sorting, so the comparator doesn't walk each app's rows again.
  std::vector<bool> upToDate;
  for (auto& a : apps) upToDate.push_back(a.allUpToDate());
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (upToDate[a.second] != upToDate[b.second]) return !upToDate[a.second];
    return compareUtf16(a.first, b.first) < 0;
  });
  std::vector<GitReportApp> sorted;
  sorted.reserve(apps.size());
  // Each index occurs once in the keys, so no app is moved from twice.
  for (auto& k : keys) sorted.push_back(std::move(apps[k.second]));
  return sorted;
}

std::optional<std::vector<GitCommit>> commitsAheadOf(const GitReportRow& upper,
                                                     const GitReportRow& lower) {
  // Only the lower row's detailError matters, because the upper row's commit list is never read.
  if (upper.ref != lower.ref || upper.deployedCommit.empty() || lower.deployedCommit.empty() ||
      !upper.error.empty() || !lower.error.empty() || !lower.detailError.empty())
    return std::nullopt;
  if (upper.deployedCommit == lower.deployedCommit) return std::vector<GitCommit>{};
  auto it = std::find_if(lower.commitsBehind.begin(), lower.commitsBehind.end(),
                         [&](const GitCommit& c) { return c.hash == upper.deployedCommit; });
  // With c5 c4 c3 c2 waiting below and c3 running above, the result is c3 c2; the upper row lacks
  // c5 and c4 too.
  if (it != lower.commitsBehind.end()) return std::vector<GitCommit>(it, lower.commitsBehind.end());
  // Not finding the commit proves something only if the list is complete.
  if (lower.moreCommitsBehind || lower.deployedCommitMissing()) return std::nullopt;
  return std::vector<GitCommit>{};
}

std::vector<std::string> gitReportEnvironments(const std::vector<GitReportRow>& rows) {
  std::vector<std::string> out = {"development", "test", "staging", "production"};
  bool anyEmpty = false;
  std::vector<std::string> others;
  for (auto& row : rows) {
    if (row.environment.empty()) {
      // `out` must keep just its four standard names during this loop, as the searches above end
      // at begin() + 4; the rest is appended afterwards.
      anyEmpty = true;
    } else if (std::find(out.begin(), out.begin() + 4, row.environment) == out.begin() + 4 &&
               std::find(others.begin(), others.end(), row.environment) == others.end()) {
      others.push_back(row.environment);
    }
  }
  std::sort(others.begin(), others.end(),
            [](const std::string& a, const std::string& b) { return compareUtf16(a, b) < 0; });
  if (anyEmpty) out.emplace_back();
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

std::string environmentLabel(std::string_view environment) {
  if (environment.empty()) return "No environment";
  if (environment == "test") return "Test (QA)";
  return upperFirst(environment);
}

}  // namespace vl::app
