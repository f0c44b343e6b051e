#pragma once
// The fleet Git report: one row per Git-linked deployment, and the rules by
// which the report screen groups rows into apps, ranks them, labels the gap
// and tells what a promotion between environments would ship.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/record_types.h"
#include "app/core/source_records.h"

namespace vl::app {

struct GitReportRow {
  std::string deploymentId;
  std::string composeFileId;
  std::string sourceName;
  std::string serverName;
  std::string environment;  // empty: none
  std::string phase;
  std::string repository;
  std::string ref;
  std::string status = "error";  // up_to_date, behind, pending, not_deployed, error
  int64_t pendingRequests = 0;
  std::string deployedCommit;
  std::optional<Instant> deployedAt;
  std::string latestCommit;
  std::optional<GitCommit> deployedCommitInfo;
  std::optional<GitCommit> latestCommitInfo;
  std::vector<GitCommit> commitsBehind;  // newest first
  bool moreCommitsBehind = false;
  std::string detailError;
  std::string error;

  bool isBehind() const { return status == "behind" || status == "pending"; }
  // Behind, yet the server did not find the deployed commit in the ref's history.
  bool deployedCommitMissing() const {
    return isBehind() && detailError.empty() && !deployedCommitInfo;
  }
  // "3 commits", "1 commit", "20+ commits"; empty when not behind or unknown.
  std::string gapLabel() const;
  // How long the oldest listed waiting commit has waited; none unless behind.
  std::optional<std::chrono::microseconds> waitingFor(Instant now) const;
  static Result<GitReportRow> fromJson(const Json& j);
};

struct GitReport {
  Instant checkedAt;
  std::vector<GitReportRow> deployments;
  static Result<GitReport> fromJson(const Json& j);
};

// The rows of one Compose file.
struct GitReportApp {
  std::string name;
  // Environment to its rows, each list ordered by behindRank.
  OrderedMap<std::vector<GitReportRow>> rowsByEnvironment;

  std::vector<GitReportRow> rows() const;
  bool allUpToDate() const;
  // The row that stands for the environment; null without rows there.
  const GitReportRow* representative(std::string_view environment) const;
  // Ref to the row that shows its newest commit.
  OrderedMap<GitReportRow> latestByRef() const;
  // More than one distinct deployed commit among the environment's rows.
  bool serversDiffer(std::string_view environment) const;
};

// Ascending: failed refs, then the longest waits, then everything else.
int64_t behindRank(const GitReportRow& row);
std::vector<GitReportApp> groupGitReportByApp(const std::vector<GitReportRow>& rows);
// The commits `upper` runs and `lower` does not, newest first; none when
// that cannot be told.
std::optional<std::vector<GitCommit>> commitsAheadOf(const GitReportRow& upper,
                                                     const GitReportRow& lower);
// Column order: the four standard environments, the empty one when used, then
// the others in code-unit order.
std::vector<std::string> gitReportEnvironments(const std::vector<GitReportRow>& rows);
std::string environmentLabel(std::string_view environment);

}  // namespace vl::app
