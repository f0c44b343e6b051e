/*
 * Turns server records into the texts, colours and rows of the server screens, and keeps the state
 * behind one server's page. The page state takes in detail loads, history answers and stream
 * messages in whatever order they arrive; loads and frames both replace the container rows, while
 * frames add samples and move the heartbeat. Status, staleness and removability are worked out
 * from that state at the time passed in, so they can change with the clock alone. streamOpened
 * must be called before the first message of each stream, or that message counts as a heartbeat.
 */
#include "app/core/server_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "app/core/text_format.h"

namespace vl::app {

// A server whose tone is neither healthy nor failed, such as one still waiting for its agent,
// counts in the total only, so the two other counts need not add up to it.
ServerSummary serverSummary(const std::vector<Server>& servers, Instant now) {
  ServerSummary s;
  for (const Server& sv : servers) {
    StatusTone tone = serverStatus(sv, now).tone;
    if (tone == StatusTone::healthy) ++s.online;
    if (tone == StatusTone::failed) ++s.disconnected;
    ++s.total;
  }
  return s;
}

int serverGridColumns(double usableWidth) {
  if (usableWidth >= 1080) return 3;
  if (usableWidth >= 680) return 2;
  return 1;
}

std::string serverSeenText(const Server& server, Instant now) {
  if (!server.lastHeartbeatAt) return "Never reported";
  return "Seen " + formatAgo(*server.lastHeartbeatAt, now);
}

UsageMeterLook usageMeterLook(double percent, bool dimmed) {
  UsageMeterLook look;
  look.tone = usageTone(percent);
  // A NaN or infinite value has no defined integer conversion, so it is shown as "0%".
  double rounded = std::isfinite(percent) ? std::round(percent) : 0;
  look.text = std::to_string(static_cast<long long>(rounded)) + "%";
  // Only the bar is limited, not the text: 120 fills the bar and reads "120%", and -3 leaves it
  // empty and reads "-3%".
  look.fill = std::isfinite(percent) ? std::clamp(percent / 100, 0.0, 1.0) : 0;
  // Dimming outranks the tone's colours but leaves the tone itself: 95 dimmed is still failed,
  // drawn in grey. The mask clears the alpha byte before 0x80 is put in its place.
  if (dimmed) {
    look.barColor = (kNeutralColor & 0x00FFFFFF) | 0x80000000;  // 50 % opacity
    look.valueColor = kMutedColor;
  } else if (look.tone == StatusTone::healthy) {
    look.barColor = kUsageBarColor;
  } else {
    look.barColor = toneColor(look.tone);
    look.valueColor = look.barColor;
  }
  return look;
}

std::string agentInstallCommand(std::string_view installBase, std::string_view platform,
                                std::string_view token, std::string_view runtime) {
  // Only the exact text "macOS" picks the macOS script and drops sudo; any other platform, Windows
  // included, gets the Linux form.
  bool mac = platform == "macOS";
  std::string cmd = "curl -fsSL ";
  cmd += installBase;
  cmd += "/";
  cmd += mac ? "install-agent-macos.sh" : "install-agent.sh";
  cmd += " | ";
  if (!mac) cmd += "sudo ";
  cmd += "sh -s -- --server=<control-plane-host>:8443 --token=";
  cmd += token;
  cmd += " --runtime=";
  cmd += runtime;
  return cmd;
}

// Podman is tested first, so any other runtime gets the Docker texts, and an unknown platform
// falls through to the Linux one.
std::string agentInstallHint(std::string_view platform, std::string_view runtime) {
  if (runtime == "podman") {
    if (platform == "macOS")
      return "Install Podman, then run podman machine init and podman machine start. Run the "
             "command below without sudo. Add --allow-builds to enable image builds.";
    return "Install Podman on Linux (inside WSL2 for Windows) with systemd enabled. This command "
           "enables the rootful Podman socket. Add --allow-builds to enable image builds.";
  }
  if (platform == "macOS")
    return "Install Docker CLI and Colima, then run colima start. Run the command below in "
           "Terminal without sudo. Builds are disabled until you add --allow-builds.";
  if (platform == "Windows")
    return "Run this command inside an Ubuntu WSL2 distribution with Docker Engine and systemd "
           "enabled. It does not install Docker Engine.";
  return "Run this on a Linux machine with Docker Engine installed and running. Builds are "
         "disabled until you add --allow-builds.";
}

std::string formatLocalDateTime(Instant t) {
  CivilTime c = t.toLocal().civil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", c.year, c.month, c.day,
                c.hour, c.minute, c.second, c.microsecond / 1000);
  std::string out = buf;
  // The last three digits follow directly on the milliseconds: 120000 microseconds give ".120",
  // and 450 give ".000" and then "450".
  if (c.microsecond % 1000 != 0) {
    std::snprintf(buf, sizeof buf, "%03d", c.microsecond % 1000);
    out += buf;
  }
  return out;
}

// Built once and returned by reference. The widest range equals kHistoryKeep; a wider one would
// need that raised too, because trim drops older samples.
const std::vector<std::chrono::seconds>& serverHistoryRanges() {
  static const std::vector<std::chrono::seconds> ranges = {
      std::chrono::seconds(900), std::chrono::seconds(3600), std::chrono::seconds(21600),
      std::chrono::seconds(86400)};
  return ranges;
}

std::string historyRangeLabel(std::chrono::seconds range) {
  // Whole-number division: 900 s is 0 hours and so reads "15 min", while 21600 s reads "6 h".
  auto hours = range.count() / 3600;
  if (hours < 1) return std::to_string(range.count() / 60) + " min";
  return std::to_string(hours) + " h";
}

std::string shortContainerId(std::string_view id) {
  return std::string(id.size() > 12 ? id.substr(0, 12) : id);
}

ContainerRowView containerRowView(const ContainerInfo& c, bool stale,
                                  std::optional<Instant> heartbeat, Instant now) {
  if (!stale) return {containerStatusDetailed(c.state, c.status), c.status};
  // When stale, the label comes from the state alone and the engine's status text is left out,
  // giving for example "Was running · 3 min ago".
  std::string sub = "Was " + toLowerText(containerStatus(c.state).label);
  if (heartbeat) sub += " · " + formatAgo(*heartbeat, now);
  return {{"Unknown", StatusTone::neutral}, sub};
}

namespace {

// The page's rows in one order whatever brought them: the REST answer and the
// live frames list the same containers in orders of their own.
std::vector<ContainerInfo> inRowOrder(std::vector<ContainerInfo> list) {
  std::stable_sort(list.begin(), list.end(), [](const ContainerInfo& a, const ContainerInfo& b) {
    // The id settles the order of containers that share a name, so rows do not jump between
    // frames.
    return std::tie(a.name, a.containerId) < std::tie(b.name, b.containerId);
  });
  return list;
}

}  // namespace

void ServerDetailState::applyDetail(const ServerDetail& detail) {
  containers_ = inRowOrder(detail.containers);
  server_ = detail.server;
  // A load fills the heartbeat only while none is held, so a late answer cannot pull back the one
  // set by a live frame.
  if (!lastUpdate_) lastUpdate_ = detail.server.lastHeartbeatAt;
}

void ServerDetailState::streamOpened() {
  firstPending_ = true;
}

void ServerDetailState::applyUpdate(const ServerUpdate& update, Instant now) {
  // Rows and the error are updated before the early return below, so a stream's first message also
  // refreshes the list and clears an old error.
  containers_ = inRowOrder(update.containers);
  streamError_.reset();
  if (firstPending_) {
    firstPending_ = false;
    return;
  }
  history_.push_back({update.updatedAt, update.resources.cpuPercent, update.resources.memPercent,
                      update.resources.diskPercent});
  lastUpdate_ = update.updatedAt;
  trim(now);
}

// The fetched samples must run from oldest to newest, because the last one is taken as the newest.
// If they end at 12:00:00, held samples of 11:59:40 and 12:00:20 leave only the second; one at
// exactly 12:00:00 is not added twice.
void ServerDetailState::mergeHistory(std::vector<MetricSample> fetched, Instant now) {
  if (!fetched.empty()) {
    Instant last = fetched.back().recordedAt;
    for (const MetricSample& s : history_)
      if (s.recordedAt > last) fetched.push_back(s);
    history_ = std::move(fetched);
  }
  trim(now);
}

void ServerDetailState::trim(Instant now) {
  Instant oldest = Instant::fromMicros(
      now.micros() - std::chrono::duration_cast<std::chrono::microseconds>(kHistoryKeep).count());
  // A sample exactly as old as the limit stays.
  std::erase_if(history_, [&](const MetricSample& s) { return s.recordedAt < oldest; });
}

void ServerDetailState::streamFailed(std::string error) {
  streamError_ = std::move(error);
}

void ServerDetailState::streamClosed() {
  // A close that follows a failure must not replace the more telling error.
  if (!streamError_) streamError_ = "connection closed";
}

std::optional<Instant> ServerDetailState::heartbeat() const {
  if (lastUpdate_) return lastUpdate_;
  return server_ ? server_->lastHeartbeatAt : std::nullopt;
}

StatusLabel ServerDetailState::status(Instant now) const {
  // Before a detail is loaded the status is taken as "online", so the heartbeat alone decides.
  return serverStatusFrom(heartbeat(), server_ ? std::string_view(server_->status) : "online", now);
}

bool ServerDetailState::disconnected(Instant now) const {
  return status(now).tone == StatusTone::failed;
}

bool ServerDetailState::stale(Instant now) const {
  // Either cause is enough: a silent agent, or a broken stream while the last heartbeat is still
  // recent.
  return disconnected(now) || streamError_.has_value();
}

bool ServerDetailState::canRemove(Instant now) const {
  // Live frames alone can make the state read disconnected, so a loaded record is required as
  // well.
  return server_.has_value() && disconnected(now);
}

}  // namespace vl::app
