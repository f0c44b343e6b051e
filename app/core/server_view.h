#pragma once
// The logic of the server screens without widgets: the server list's summary,
// grid and usage meters, the add-server dialog's install command, and the
// state of one server's detail page (its loads and live stream merged).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/instant.h"
#include "app/core/server_records.h"
#include "app/core/status_format.h"

namespace vl::app {

// Server list.

struct ServerSummary {
  int online = 0;
  int disconnected = 0;
  int total = 0;
};
ServerSummary serverSummary(const std::vector<Server>& servers, Instant now);

// Columns of the card grid for the usable width (the available width less 32).
int serverGridColumns(double usableWidth);
inline constexpr double kServerGridGap = 12;
inline constexpr double kServerGridMargin = 16;

// "Never reported" or "Seen " + the heartbeat's age.
std::string serverSeenText(const Server& server, Instant now);

// How one usage meter is drawn.
struct UsageMeterLook {
  StatusTone tone = StatusTone::healthy;
  uint32_t barColor = 0;               // ARGB
  std::optional<uint32_t> valueColor;  // none: the theme's on-surface colour
  double fill = 0;                     // 0…1
  std::string text;                    // "80%"
};
inline constexpr uint32_t kUsageBarColor = 0xFF9FB3C8;
UsageMeterLook usageMeterLook(double percent, bool dimmed);

// Add-server dialog.

// Where the agent install scripts are served from.
inline constexpr std::string_view kAgentInstallBase = "https://get.vantorelwick.com";
// platform: "Linux", "macOS" or "Windows"; runtime: "docker" or "podman".
std::string agentInstallCommand(std::string_view installBase, std::string_view platform,
                                std::string_view token, std::string_view runtime);
std::string agentInstallHint(std::string_view platform, std::string_view runtime);
// Local time as "2026-03-05 09:07:42.120", with the microseconds when not zero.
std::string formatLocalDateTime(Instant t);

// Server detail.

// The history ranges offered, in order, and their labels ("15 min", "1 h").
const std::vector<std::chrono::seconds>& serverHistoryRanges();
std::string historyRangeLabel(std::chrono::seconds range);
// Samples older than this (the widest range) are dropped while the page is open.
inline constexpr std::chrono::seconds kHistoryKeep{86400};

// Whether the three metric cards stand in one row at this width.
inline bool metricCardsInRow(double width) {
  return width >= 720;
}

// The first 12 characters of a longer container id.
std::string shortContainerId(std::string_view id);

// What a container row shows: its pill and the line under it.
struct ContainerRowView {
  StatusLabel status;
  std::optional<std::string> subtitle;
};
ContainerRowView containerRowView(const ContainerInfo& c, bool stale,
                                  std::optional<Instant> heartbeat, Instant now);

// One server's page: the detail, the history and the live stream in one state.
class ServerDetailState {
 public:
  // A detail load arrived.
  void applyDetail(const ServerDetail& detail);
  // A new stream was opened: its first message is the stored state.
  void streamOpened();
  // A live message. The first one of a stream brings the containers only: it
  // is sent at connect time, not by a heartbeat, so it neither moves the live
  // heartbeat nor adds a sample.
  void applyUpdate(const ServerUpdate& update, Instant now);
  // A history answer: the fetched samples, then the held ones newer than its last.
  void mergeHistory(std::vector<MetricSample> fetched, Instant now);
  void streamFailed(std::string error);
  void streamClosed();
  void clearStreamError() { streamError_.reset(); }

  const std::vector<MetricSample>& history() const { return history_; }
  const std::vector<ContainerInfo>& containers() const { return containers_; }
  const std::optional<Server>& server() const { return server_; }
  const std::optional<Instant>& lastUpdate() const { return lastUpdate_; }
  const std::optional<std::string>& streamError() const { return streamError_; }

  // The live heartbeat, else the record's.
  std::optional<Instant> heartbeat() const;
  StatusLabel status(Instant now) const;
  bool disconnected(Instant now) const;
  bool stale(Instant now) const;
  // Only a loaded server that reads disconnected may be removed.
  bool canRemove(Instant now) const;

 private:
  void trim(Instant now);
  std::vector<MetricSample> history_;
  std::vector<ContainerInfo> containers_;
  std::optional<Server> server_;
  std::optional<Instant> lastUpdate_;
  std::optional<std::string> streamError_;
  bool firstPending_ = false;
};

}  // namespace vl::app
