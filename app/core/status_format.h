#pragma once
// The fleet's shared visual language as plain functions: status tones and
// labels of containers and servers, usage tones, and the small formatters of
// ages, time windows and load errors. No widgets here, so tests need no display.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/api_pending.h"
#include "app/core/instant.h"
#include "app/core/server_records.h"

namespace vl::app {

enum class StatusTone { healthy, warning, failed, neutral };

// ARGB, the same in every theme.
inline constexpr uint32_t kHealthyColor = 0xFF4CC26A;
inline constexpr uint32_t kWarningColor = 0xFFE0A93B;
inline constexpr uint32_t kFailedColor = 0xFFF0625A;
inline constexpr uint32_t kNeutralColor = 0xFF8D98A5;
inline constexpr uint32_t kMutedColor = 0xFF737D88;

uint32_t toneColor(StatusTone tone);
// "StatusTone.healthy" and so on.
std::string toneName(StatusTone tone);

struct StatusLabel {
  std::string label;
  StatusTone tone = StatusTone::neutral;
  friend bool operator==(const StatusLabel&, const StatusLabel&) = default;
};

StatusLabel containerStatus(std::string_view state);
// Refined by the engine's status line while running (health checks).
StatusLabel containerStatusDetailed(std::string_view state,
                                    const std::optional<std::string>& statusText);

// A heartbeat at most this old counts as live.
inline constexpr std::chrono::microseconds kHeartbeatFresh = std::chrono::seconds(180);
StatusLabel serverStatusFrom(std::optional<Instant> lastHeartbeat, std::string_view status,
                             Instant now);
StatusLabel serverStatus(const Server& server, Instant now);
bool isServerOnline(const Server& server, Instant now);

// The percentage rounded half away from zero: below 75 healthy, 90 and up
// failed, warning between. Not a finite number: neutral.
StatusTone usageTone(double percent);

std::string formatAgo(Instant t, Instant now);
std::string formatRange(std::chrono::microseconds window);
std::string goDuration(std::chrono::microseconds window);

// One sentence for a failed load.
std::string describeLoadError(const ApiError& error);

// The status bar's figures: "—" when not a finite number, else kept within 0
// and 100 with one decimal; and "used / total".
std::string percentText(double x);
std::string usageText(std::optional<int64_t> usedBytes, std::optional<int64_t> totalBytes,
                      std::optional<double> percent);

// Whether the window's logical width asks for the compact (phone) layout.
inline bool isCompactWidth(double width) {
  return width < 600;
}

// The navigation rail's geometry in the wide layout for a window `width`
// wide, the user's expansion choice (none: by width) and stored width.
struct RailGeometry {
  bool extended = false;
  double maxWidth = 0;
  double width = 0;
};
inline constexpr double kRailCollapsedWidth = 72;
inline constexpr double kRailMinExtended = 256;
RailGeometry railGeometry(double windowWidth, std::optional<bool> expansion, double storedWidth);
// A drag of `dx` on the resize handle: the new (expansion, stored width), or
// nothing when it changes nothing.
std::optional<std::pair<bool, double>> railDrag(double windowWidth, std::optional<bool> expansion,
                                                double storedWidth, double dx);

}  // namespace vl::app
