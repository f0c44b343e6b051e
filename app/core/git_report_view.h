#pragma once
// What the Git report screen and its environment matrix show and export,
// without widgets: status words and tones, cell texts, filters, the sentences
// of a promotion between environments, and the two CSV texts.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/git_report.h"
#include "app/core/status_format.h"

namespace vl::app {

// The by-deployment status word and its tone ("behind" → "Behind", warning).
std::string gitStatusWord(std::string_view status);
StatusTone gitStatusTone(std::string_view status);
// The matrix's tone: only "up_to_date", "behind" and "error" carry one.
StatusTone gitCellTone(std::string_view status);
// The state of an environment cell ("Up to date", "3 commits behind · update waiting").
std::string cellStatusText(const GitReportRow& row);
// Whole days ("1 d"), else whole minutes below an hour ("59 min"), else hours ("1 h").
std::string gitReportDays(std::chrono::microseconds d);

struct GitReportFilters {
  std::optional<std::string> environment;  // by deployment only
  bool onlyNotUpToDate = true;
  std::string search;  // as typed
};
bool gitRowMatchesSearch(const GitReportRow& row, std::string_view search);
std::vector<GitReportRow> gitFilteredRows(const std::vector<GitReportRow>& rows,
                                          const GitReportFilters& f);
std::vector<GitReportApp> gitFilteredApps(const std::vector<GitReportRow>& rows,
                                          const GitReportFilters& f);

// The summary chips' counts over every row.
struct GitReportCounts {
  size_t total = 0, behind = 0, pending = 0, upToDate = 0, errors = 0;
};
GitReportCounts gitReportCounts(const std::vector<GitReportRow>& rows);

// A tile's lines.
std::string gitDeployedLine(const GitReportRow& row, Instant now);
std::string gitLatestLine(const GitReportRow& row, Instant now);
// "<gap> · oldest waiting 2 d"; empty when neither is known.
std::string gitTileGap(const GitReportRow& row, Instant now);
// "On srv · repo @ main · Running".
std::string gitTileSubtitle(const GitReportRow& row);
std::string gitPendingSentence(int64_t pendingRequests);
std::string gitMissingCommitSentence(std::string_view ref);
// "2026-03-01 10:00 (3h ago)".
std::string formatWhen(Instant t, Instant now);

// The environment before `environment` (in column order) where the app has rows.
std::optional<std::string> gitPreviousEnvironment(const GitReportApp& app,
                                                  const std::vector<std::string>& environments,
                                                  std::string_view environment);
// What promoting from the previous environment's row `from` to `to` would ship:
// the commits and a title, or a sentence when there is no list.
struct PromotionDiff {
  std::vector<GitCommit> commits;
  std::string title;     // with commits
  std::string sentence;  // without
};
PromotionDiff gitPromotionDiff(const GitReportRow& from, const std::string& fromLabel,
                               const GitReportRow& to, const std::string& toLabel);

// The export's stamp: the local check time's digits ("202603030905").
std::string gitReportStamp(Instant checkedAt);
std::string gitReportFileName(Instant checkedAt, bool byEnvironment);
std::string gitReportCsv(const std::vector<GitReportRow>& rows);
std::string gitMatrixCsv(const std::vector<GitReportApp>& apps,
                         const std::vector<std::string>& environments);

}  // namespace vl::app
