// Status labels and tones, usage tones, the age and window formatters, load
// error sentences, the status bar's figures and the rail's geometry.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/core/status_format.h"

namespace vl::app {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using H = StatusTone;

TEST(StatusFormat, ContainerStates) {
  // The state alone picks the label, except that a running container is refined by its status
  // text: the exited row keeps "Stopped" although its text says unhealthy. A state that is not
  // recognised keeps its own text with the first letter raised and a neutral tone, and an empty
  // one becomes "Unknown".
  struct Case {
    const char* state;
    std::optional<std::string> status;
    StatusLabel want;
  } cases[] = {
      {"running", std::nullopt, {"Running", H::healthy}},
      {"paused", std::nullopt, {"Paused", H::warning}},
      {"restarting", std::nullopt, {"Restarting", H::warning}},
      {"exited", std::nullopt, {"Stopped", H::neutral}},
      {"created", std::nullopt, {"Created", H::neutral}},
      {"removing", std::nullopt, {"Removing", H::neutral}},
      {"dead", std::nullopt, {"Failed", H::failed}},
      {"", std::nullopt, {"Unknown", H::neutral}},
      {"Running", std::nullopt, {"Running", H::neutral}},  // case-sensitive: the fallback
      {"exited_x", std::nullopt, {"Exited_x", H::neutral}},
      {"running", "Up 3 minutes (unhealthy)", {"Unhealthy", H::warning}},
      {"running", "Up 3 minutes (UNHEALTHY)", {"Unhealthy", H::warning}},
      {"running", "Up 1 second (health: starting)", {"Starting", H::warning}},
      {"running", "Up 1 minute (healthy)", {"Running", H::healthy}},
      {"exited", "Exited (1) (unhealthy)", {"Stopped", H::neutral}},
  };
  for (auto& c : cases) EXPECT_EQ(containerStatusDetailed(c.state, c.status), c.want) << c.state;
  EXPECT_EQ(toneName(H::healthy), "StatusTone.healthy");
  EXPECT_EQ(toneColor(H::failed), 0xFFF0625Au);
}

TEST(StatusFormat, ServerStatusAtTheHeartbeatBoundary) {
  Instant now = Instant::fromMicros(1'000'000'000'000);
  // Takes the heartbeat's age, so a negative age puts the heartbeat in the future, as when the
  // sender's clock runs ahead.
  auto at = [&](int64_t agoMicros) { return Instant::fromMicros(now.micros() - agoMicros); };
  // 180,000,000 µs is exactly kHeartbeatFresh, which still counts as live; the next case is one
  // microsecond older and does not.
  EXPECT_EQ(serverStatusFrom(at(180'000'000), "online", now), (StatusLabel{"Online", H::healthy}));
  EXPECT_EQ(serverStatusFrom(at(180'000'001), "online", now),
            (StatusLabel{"Disconnected", H::failed}));
  EXPECT_EQ(serverStatusFrom(at(-60'000'000), "online", now), (StatusLabel{"Online", H::healthy}));
  // Without a heartbeat the reported "online" is not believed, and the tone stays neutral, not
  // failed.
  EXPECT_EQ(serverStatusFrom(std::nullopt, "online", now),
            (StatusLabel{"Waiting for agent", H::neutral}));
  // A fresh heartbeat is not enough for a healthy tone: a status other than "online" shows as
  // failed under its own name.
  EXPECT_EQ(serverStatusFrom(at(0), "pending", now), (StatusLabel{"Pending", H::failed}));
  EXPECT_EQ(serverStatusFrom(at(0), "", now), (StatusLabel{"Unknown", H::failed}));
}

TEST(StatusFormat, UsageToneRoundsHalvesUp) {
  // The tone is chosen after rounding: 74.5 becomes 75 and warns, 89.5 becomes 90 and fails.
  // Comparing the raw values would put both one tone lower. Both halves are exact in binary, so
  // they test the tie itself.
  struct Case {
    double pct;
    StatusTone want;
  } cases[] = {{74.4, H::healthy}, {74.5, H::warning}, {89.4, H::warning},        {89.5, H::failed},
               {100, H::failed},   {0, H::healthy},    {std::nan(""), H::neutral}};
  for (auto& c : cases) EXPECT_EQ(usageTone(c.pct), c.want) << c.pct;
}

TEST(StatusFormat, AgesAndWindows) {
  Instant now = Instant::fromMicros(10'000'000'000'000);
  auto ago = [&](int64_t us) { return formatAgo(Instant::fromMicros(now.micros() - us), now); };
  // One millisecond short of 10 s; seconds are counted from 10 on.
  EXPECT_EQ(ago(9'999'000), "just now");
  EXPECT_EQ(ago(10'000'000), "10 s ago");
  EXPECT_EQ(ago(60'000'000), "1 min ago");
  // Units are cut, not rounded: 119 s is 1 min, and 86,399 s below is still 23 h.
  EXPECT_EQ(ago(119'000'000), "1 min ago");
  EXPECT_EQ(ago(3'599'000'000), "59 min ago");
  EXPECT_EQ(ago(86'399'000'000), "23 h ago");
  EXPECT_EQ(ago(86'400'000'000), "1 d ago");
  // Days are the largest unit, so long ages do not turn into months or years.
  EXPECT_EQ(ago(400 * 86'400'000'000LL), "400 d ago");
  // A time 5 minutes ahead reads as present, so clock skew shows no negative age.
  EXPECT_EQ(ago(-300'000'000), "just now");
  EXPECT_EQ(formatRange(seconds(30)), "0 min");
  EXPECT_EQ(formatRange(seconds(15 * 60)), "15 min");
  // From an hour up only whole hours are shown, so 90 min loses its half hour here and in
  // goDuration.
  EXPECT_EQ(formatRange(seconds(90 * 60)), "1 h");
  EXPECT_EQ(goDuration(seconds(15 * 60)), "15m");
  EXPECT_EQ(goDuration(seconds(90 * 60)), "1h");
  EXPECT_EQ(goDuration(seconds(24 * 3600)), "24h");
}

TEST(StatusFormat, LoadErrorSentences) {
  // 401 and 403 share a sentence that replaces the server's own message, even when there is one.
  EXPECT_EQ(describeLoadError(ApiError::api(403, "forbidden")),
            "You don't have access to this. Try signing in again.");
  EXPECT_EQ(describeLoadError(ApiError::api(401, "")),
            "You don't have access to this. Try signing in again.");
  // The status code is shown only because the message is empty; the 409 below has a message and
  // shows that alone.
  EXPECT_EQ(describeLoadError(ApiError::api(500, "")), "The server returned an error (500).");
  EXPECT_EQ(describeLoadError(ApiError::api(409, "taken")), "taken");
  // The low-level reason is replaced by advice, while a decode error is passed through as it
  // stands.
  EXPECT_EQ(describeLoadError(ApiError::transport("Connection refused")),
            "Couldn't reach the control plane. Check your connection and try again.");
  EXPECT_EQ(describeLoadError(ApiError::decode("id: expected a string")), "id: expected a string");
}

TEST(StatusFormat, StatusBarFigures) {
  EXPECT_EQ(percentText(std::numeric_limits<double>::infinity()), "—");
  EXPECT_EQ(percentText(std::nan("")), "—");
  EXPECT_EQ(percentText(123.4), "100.0");
  EXPECT_EQ(percentText(-3), "0.0");
  EXPECT_EQ(percentText(12.34), "12.3");
  // With no used bytes the percentage stands in for them. 41.25 is an exact tie, so "41.3" also
  // pins rounding away from zero, where half-to-even would give 41.2.
  EXPECT_EQ(usageText(std::nullopt, 8LL << 30, 41.25), "41.3% / 8 GB");
  // Known used bytes win over the percentage, and a total of 0 counts as unknown.
  EXPECT_EQ(usageText(1LL << 30, 0, 10), "1 GB / —");
  EXPECT_EQ(usageText(std::nullopt, std::nullopt, std::nullopt), "— / —");
}

TEST(StatusFormat, RailGeometryAtItsThresholds) {
  // The expected maxima follow the window width less 300, held within 256 and 560: 801 gives 501,
  // 1280 stops at 560 and 400 is raised to 256. Without a user choice the rail extends above 800.
  // An extended rail keeps its stored width within 256 and that maximum; a collapsed one is 72
  // wide.
  struct Case {
    double w;
    std::optional<bool> expansion;
    double stored;
    RailGeometry want;
  } cases[] = {
      {1280, std::nullopt, 336, {true, 560, 336}}, {801, std::nullopt, 336, {true, 501, 336}},
      {800, std::nullopt, 336, {false, 500, 72}},  {700, std::nullopt, 336, {false, 400, 72}},
      {620, true, 336, {true, 320, 320}},          {1280, false, 336, {false, 560, 72}},
      {400, true, 100, {true, 256, 256}},
  };
  for (auto& c : cases) {
    RailGeometry g = railGeometry(c.w, c.expansion, c.stored);
    EXPECT_EQ(g.extended, c.want.extended) << c.w;
    EXPECT_EQ(g.maxWidth, c.want.maxWidth) << c.w;
    EXPECT_EQ(g.width, c.want.width) << c.w;
  }
  EXPECT_FALSE(isCompactWidth(600));
  EXPECT_TRUE(isCompactWidth(599.9));
  // A leftward drag on a collapsed rail does nothing; a rightward one opens it at 256 or more.
  EXPECT_FALSE(railDrag(700, std::nullopt, 336, -5));
  EXPECT_FALSE(railDrag(700, std::nullopt, 336, 0));
  // The collapsed rail is 72 wide, so the drag reaches only 82 and is raised to the smallest
  // extended width.
  EXPECT_EQ(railDrag(700, std::nullopt, 336, 10), (std::pair{true, 256.0}));
  // 336 + 500 = 836 is cut to this window's maximum of 560.
  EXPECT_EQ(railDrag(1280, std::nullopt, 336, 500), (std::pair{true, 560.0}));
  EXPECT_EQ(railDrag(1280, std::nullopt, 336, -40), (std::pair{true, 296.0}));
}

}  // namespace
}  // namespace vl::app
