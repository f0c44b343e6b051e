/*
 * Turns raw states, times, byte counts and load errors into the text and tones shown to the user,
 * and works out the width of the side rail. The functions keep no state, and those that depend on
 * the current time take it as an argument, so the same input gives the same answer. The more
 * specific functions build on the simpler ones: containerStatusDetailed falls back to
 * containerStatus, isServerOnline goes through serverStatus to serverStatusFrom, and railDrag
 * starts from railGeometry.
 */
#include "app/core/status_format.h"

#include <algorithm>
#include <cmath>

#include "app/core/image_records.h"
#include "app/core/text_format.h"

namespace vl::app {

// Neutral leaves the switch and shares the final return with any value outside the enum. Without a
// default label, a compiler can warn when a new tone isn't handled.
uint32_t toneColor(StatusTone tone) {
  switch (tone) {
    case StatusTone::healthy:
      return kHealthyColor;
    case StatusTone::warning:
      return kWarningColor;
    case StatusTone::failed:
      return kFailedColor;
    case StatusTone::neutral:
      break;
  }
  return kNeutralColor;
}

std::string toneName(StatusTone tone) {
  switch (tone) {
    case StatusTone::healthy:
      return "StatusTone.healthy";
    case StatusTone::warning:
      return "StatusTone.warning";
    case StatusTone::failed:
      return "StatusTone.failed";
    case StatusTone::neutral:
      break;
  }
  return "StatusTone.neutral";
}

namespace {
std::string capitalised(std::string_view s) {
  if (s.empty()) return "Unknown";
  return upperFirst(s);
}
}  // namespace

// The comparison is exact and expects lower case. An unlisted state keeps its own text with a
// neutral tone, and an empty one reads "Unknown".
StatusLabel containerStatus(std::string_view state) {
  if (state == "running") return {"Running", StatusTone::healthy};
  if (state == "paused") return {"Paused", StatusTone::warning};
  if (state == "restarting") return {"Restarting", StatusTone::warning};
  if (state == "exited") return {"Stopped", StatusTone::neutral};
  if (state == "created") return {"Created", StatusTone::neutral};
  if (state == "removing") return {"Removing", StatusTone::neutral};
  if (state == "dead") return {"Failed", StatusTone::failed};
  return {capitalised(state), StatusTone::neutral};
}

// The status text matters only while the container runs. "Up 5 minutes (unhealthy)" gives
// Unhealthy; a missing text, or one with neither marker, ends up as plain Running.
StatusLabel containerStatusDetailed(std::string_view state,
                                    const std::optional<std::string>& statusText) {
  if (state == "running") {
    std::string s = toLowerText(statusText.value_or(""));
    if (s.find("(unhealthy)") != std::string::npos) return {"Unhealthy", StatusTone::warning};
    if (s.find("health: starting") != std::string::npos) return {"Starting", StatusTone::warning};
  }
  return containerStatus(state);
}

StatusLabel serverStatusFrom(std::optional<Instant> lastHeartbeat, std::string_view status,
                             Instant now) {
  // The reported status is tested before the heartbeat, so a server not marked online shows as
  // failed however recent its heartbeat is.
  if (status != "online") return {capitalised(status), StatusTone::failed};
  if (!lastHeartbeat) return {"Waiting for agent", StatusTone::neutral};
  // A heartbeat exactly kHeartbeatFresh old still counts. One slightly ahead of now gives a
  // negative age and counts too.
  if (now - *lastHeartbeat <= kHeartbeatFresh) return {"Online", StatusTone::healthy};
  return {"Disconnected", StatusTone::failed};
}

StatusLabel serverStatus(const Server& server, Instant now) {
  return serverStatusFrom(server.lastHeartbeatAt, server.status, now);
}

bool isServerOnline(const Server& server, Instant now) {
  // This works because Online is the only result of serverStatusFrom with a healthy tone. Giving
  // another label that tone would change the answer here.
  return serverStatus(server, now).tone == StatusTone::healthy;
}

StatusTone usageTone(double percent) {
  // Without this check NaN would fail both comparisons below and come out as a warning.
  if (!std::isfinite(percent)) return StatusTone::neutral;
  // The limits apply to the rounded value: 74.4 is healthy, 74.5 becomes 75 and warns, and 89.5
  // becomes 90 and fails.
  double r = std::round(percent);  // halves away from zero
  if (r >= 90) return StatusTone::failed;
  if (r < 75) return StatusTone::healthy;
  return StatusTone::warning;
}

// Each unit is cut off, not rounded: 119 seconds is "1 min ago" and 47 hours is "1 d ago". A time
// in the future gives negative seconds and so reads "just now".
std::string formatAgo(Instant t, Instant now) {
  int64_t us = (now - t).count();
  int64_t seconds = us / 1'000'000;
  if (seconds < 10) return "just now";
  int64_t minutes = us / 60'000'000;
  if (minutes < 1) return std::to_string(seconds) + " s ago";
  int64_t hours = us / 3'600'000'000LL;
  if (hours < 1) return std::to_string(minutes) + " min ago";
  int64_t days = us / 86'400'000'000LL;
  if (days < 1) return std::to_string(hours) + " h ago";
  return std::to_string(days) + " d ago";
}

// Shows whole hours from one hour up, so 90 minutes becomes "1 h", and whole minutes below that.
std::string formatRange(std::chrono::microseconds window) {
  int64_t us = window.count();
  int64_t hours = us / 3'600'000'000LL;
  if (hours < 1) return std::to_string(us / 60'000'000) + " min";
  return std::to_string(hours) + " h";
}

// Cuts off like formatRange but in Go's duration syntax, which has no unit for days, so a week is
// "168h".
std::string goDuration(std::chrono::microseconds window) {
  int64_t us = window.count();
  int64_t hours = us / 3'600'000'000LL;
  if (hours < 1) return std::to_string(us / 60'000'000) + "m";
  return std::to_string(hours) + "h";
}

std::string describeLoadError(const ApiError& error) {
  if (error.isApi()) {
    // Comes before the server's own message, which is therefore not shown for these two codes.
    if (error.statusCode == 401 || error.statusCode == 403)
      return "You don't have access to this. Try signing in again.";
    if (error.error.empty())
      return "The server returned an error (" + std::to_string(error.statusCode) + ").";
    return error.error;
  }
  if (error.kind == ApiError::Kind::Transport)
    return "Couldn't reach the control plane. Check your connection and try again.";
  return error.toString();
}

std::string percentText(double x) {
  // Must precede the clamp, which would turn infinity into 100 and wouldn't catch NaN.
  if (!std::isfinite(x)) return "—";
  return formatFixed(std::clamp(x, 0.0, 100.0), 1);
}

std::string usageText(std::optional<int64_t> usedBytes, std::optional<int64_t> totalBytes,
                      std::optional<double> percent) {
  std::string used = usedBytes ? formatBytes(*usedBytes)
                     : percent ? percentText(*percent) + "%"
                               : "—";
  // A total of zero or less is treated as unknown and shown as a dash.
  std::string total = totalBytes && *totalBytes > 0 ? formatBytes(*totalBytes) : "—";
  return used + " / " + total;
}

RailGeometry railGeometry(double windowWidth, std::optional<bool> expansion, double storedWidth) {
  RailGeometry g;
  g.extended = expansion ? *expansion : windowWidth > 800;
  // A 1000 wide window allows 700, cut to 560; an 800 wide one allows 500. std::clamp needs its
  // lower bound to be no greater than its upper, so kRailMinExtended must not exceed 560.
  g.maxWidth = std::clamp(windowWidth - 300, kRailMinExtended, 560.0);
  g.width =
      g.extended ? std::clamp(storedWidth, kRailMinExtended, g.maxWidth) : kRailCollapsedWidth;
  return g;
}

// Returns the new expansion state and width, or nothing when a collapsed rail isn't pulled
// outwards. Any outward pull on a collapsed rail opens it to at least kRailMinExtended, while
// pulling an open rail inwards stops at that width and never collapses it.
std::optional<std::pair<bool, double>> railDrag(double windowWidth, std::optional<bool> expansion,
                                                double storedWidth, double dx) {
  RailGeometry g = railGeometry(windowWidth, expansion, storedWidth);
  if (!g.extended && dx <= 0) return std::nullopt;
  // Adds to the width in effect and not to storedWidth, which may lie beyond what the window
  // allows.
  return std::pair{true, std::clamp(g.width + dx, kRailMinExtended, g.maxWidth)};
}

}  // namespace vl::app
