#pragma once
// What the deployment screens decide and show, without widgets: the phase
// vocabulary, the health badge, the status screen's event log (deduplicated by
// id), its detail loads (the newest started wins), stack action outcomes, the
// rollback menu, the services rows, the Git drift headline, the build log's
// sequence rules, the history filters and the texts of rows, chips and banners.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/deployment_records.h"
#include "app/core/governance_records.h"
#include "app/core/preview_records.h"
#include "app/core/source_records.h"
#include "app/core/status_format.h"

namespace vl::app {

// ---- Phase vocabulary: deployment phases, health, builds, revisions, requests.
StatusTone phaseTone(std::string_view word);
uint32_t phaseColor(std::string_view word);
// "awaiting_approval" → "Awaiting approval"; the empty word stays empty.
std::string humanizePhase(std::string_view word);

enum class HealthIcon { verified, warning, hourglass, question };
struct HealthBadgeSpec {
  HealthIcon icon = HealthIcon::question;
  std::string label;
  uint32_t color = kNeutralColor;
  std::string tooltip;
  friend bool operator==(const HealthBadgeSpec&, const HealthBadgeSpec&) = default;
};
HealthBadgeSpec healthBadge(std::string_view health, std::string_view message);

// Local time as "HH:MM:SS" (24-hour clock).
std::string clockText(Instant t);

// ---- The status screen's events.
class DeploymentEventLog {
 public:
  enum class Added { invalid, duplicate, service, stack };
  // One stream frame: a JSON object read as an event. A repeated id or a frame
  // that is no event changes nothing.
  Added addFrame(std::string_view frame);
  Added add(DeploymentEvent event);
  const std::vector<DeploymentEvent>& events() const { return events_; }
  // The newest event of the whole stack, if any.
  const DeploymentEvent* latestStackEvent() const;

 private:
  std::vector<DeploymentEvent> events_;
  std::vector<int64_t> seenSorted_;
};

// Whether a rollout runs: while the stream is live, by the newest stack event;
// once it failed or ended, by the loaded detail's phase (events stopped coming,
// so the last one may be long stale).
bool rolloutInProgress(const DeploymentEventLog& log, bool streamLive,
                       const std::optional<std::string>& detailPhase);

// ---- Stack actions (start, stop, restart, remove): the snack text of an answer.
std::string stackActionOutcomeText(std::string_view action, const Json& answer);

// ---- Header, banners, timeline rows.
// The header's plain chips after the health badge, in order.
std::vector<std::string> deploymentHeaderChips(const DeploymentDetail& detail);
struct InfoLineText {
  std::string label, value;
  friend bool operator==(const InfoLineText&, const InfoLineText&) = default;
};
std::vector<InfoLineText> deploymentInfoLines(const DeploymentDetail& detail);
std::string requestBannerTitle(const DeploymentRequest& request);
std::string requestBannerDetail(const DeploymentRequest& request);
std::string timelineTitle(const DeploymentEvent& event);
std::string timelineSubtitle(const DeploymentEvent& event);

// ---- Services tab.
struct ServiceRow {
  std::string name;
  std::string dotPhase;  // "unknown" without progress
  std::vector<std::string> lines;
  bool hasProgress = false;
};
std::vector<ServiceRow> serviceRows(const std::vector<std::string>& names,
                                    const std::vector<ServiceProgress>& progress,
                                    const IntegerMap& scales);
// The scale dialog's buttons keep the count between 1 and 50.
inline bool scaleCanLower(int64_t replicas) {
  return replicas >= 2;
}
inline bool scaleCanRaise(int64_t replicas) {
  return replicas <= 49;
}

// ---- Rollback.
struct RollbackOption {
  std::string title, subtitle, answer;  // answer: target, revision, version, commit
  friend bool operator==(const RollbackOption&, const RollbackOption&) = default;
};
std::vector<RollbackOption> rollbackMenuOptions(const std::optional<DeploymentRevision>& target,
                                                bool hasComposeFile);
// Rollback candidates other than the current revision (none excluded without one).
std::vector<DeploymentRevision> rollbackCandidates(const std::vector<DeploymentRevision>& revisions,
                                                   std::optional<int64_t> currentRevision);
std::string revisionPickerLabel(const DeploymentRevision& revision);
std::string versionPickerLabel(const ComposeFileVersionSummary& version);
std::string revisionRowTitle(const DeploymentRevision& revision, int64_t currentRevision);
std::string revisionRowSubtitle(const DeploymentRevision& revision);
// The first 7 characters of a hash (all of a shorter one).
std::string first7(std::string_view hash);

// ---- Promotion and settings.
// The environment after `current` in development, test, staging, production.
std::optional<std::string> nextEnvironment(const std::optional<std::string>& current);
DeploymentMetadata promotionMetadata(const std::string& environment,
                                     const std::string& changeRequest, const std::string& notes,
                                     const std::string& rollbackPlan, bool autoRollback);
std::string trimmed(std::string_view s);

// ---- Drift.
std::string gitDriftHeadline(const GitDrift& git);
std::vector<std::string> runtimeDriftLines(const RuntimeDrift& runtime);

// ---- Builds.
// A build's log as its stream tells it: "build" snapshots replace it, "log"
// chunks append only with a higher sequence number. The newest kMaxBytes are
// kept; what was cut is counted.
class BuildLog {
 public:
  enum class Applied { replaced, appended, dropped, status, ignored };
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;
  Applied apply(const Json& message);
  // Applies one frame (a JSON object); a frame that is no object is ignored.
  Applied applyFrame(std::string_view frame);
  const std::string& text() const { return text_; }
  int64_t lastSeq() const { return lastSeq_; }
  uint64_t cutBytes() const { return cutBytes_; }
  // The snapshot of the last "build" message, when it held a readable build.
  const std::optional<ImageBuild>& snapshot() const { return snapshot_; }
  // What the last append added, for views that append instead of re-setting.
  std::string_view lastAppended() const { return lastAppended_; }
  // Whether the last apply cut the front of the text (views then re-set).
  bool lastCut() const { return lastCut_; }

 private:
  void keepNewest();
  std::string text_;
  std::string lastAppended_;
  int64_t lastSeq_ = 0;
  uint64_t cutBytes_ = 0;
  bool lastCut_ = false;
  std::optional<ImageBuild> snapshot_;
};
// The push dialog's default path: "vtlw/", 8 characters of the deployment id
// without dashes, "-", the service in lower case.
std::string defaultPushRepository(const ImageBuild& build);
std::string buildRowTitle(const ImageBuild& build);
std::string buildRowSubtitle(const ImageBuild& build);

// ---- History.
struct HistoryFilters {
  std::optional<std::string> environment;
  std::optional<std::string> status;
  bool includeRemoved = false;
  std::string search;  // as typed; trimmed when sent
};
// The server lists at most this many deployments.
inline constexpr size_t kHistoryLimit = 200;
// The line under a full list; empty otherwise.
std::string historyLimitNote(size_t rows);
std::string historyRowTitle(const DeploymentSummary& s);
std::string historyRowServer(const DeploymentSummary& s);
std::string historyRowDetail(const DeploymentSummary& s);
// The phases the history's status filter offers.
const std::vector<std::string>& historyStatuses();
const std::vector<std::string>& deploymentEnvironments();

}  // namespace vl::app
