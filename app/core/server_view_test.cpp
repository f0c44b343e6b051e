// The server screens' logic: summary, grid columns, usage meters, the install
// command, container rows, and the detail page's merge of loads and live frames.

#include <gtest/gtest.h>

#include "app/core/server_view.h"
#include "app/core/test_util.h"

namespace vl::app {
namespace {

using testing::utc;
using H = StatusTone;

Instant at(const char* hms) {
  return utc(std::string("2026-03-05T") + hms + "Z");
}

Server server(const std::string& status, std::optional<Instant> hb) {
  Server s;
  s.id = "s1";
  s.name = "alpha";
  s.status = status;
  s.lastHeartbeatAt = hb;
  return s;
}

ServerUpdate update(Instant t, double cpu, std::vector<std::string> names = {}) {
  ServerUpdate u;
  u.updatedAt = t;
  u.resources.cpuPercent = cpu;
  for (auto& n : names) u.containers.push_back(ContainerInfo{.containerId = n, .name = n});
  return u;
}

TEST(ServerView, SummaryCountsOnlineDisconnectedTotal) {
  Instant now = at("12:00:00");
  std::vector<Server> fleet = {
      server("online", at("11:59:30")),  // online
      server("online", at("11:57:00")),  // exactly 180 s: still online
      server("online", at("11:56:59")),  // 181 s: disconnected
      server("online", std::nullopt),    // waiting: total only
      server("removed", std::nullopt),   // not online: disconnected
  };
  ServerSummary s = serverSummary(fleet, now);
  EXPECT_EQ(s.online, 2);
  EXPECT_EQ(s.disconnected, 2);
  EXPECT_EQ(s.total, 5);
  EXPECT_EQ(serverSeenText(fleet[3], now), "Never reported");
  EXPECT_EQ(serverSeenText(server("online", at("11:56:00")), now), "Seen 4 min ago");
}

TEST(ServerView, GridColumnsByUsableWidth) {
  struct Case {
    double width;
    int columns;
  } cases[] = {{0, 1}, {679, 1}, {680, 2}, {1079, 2}, {1080, 3}, {4000, 3}};
  for (auto& c : cases) EXPECT_EQ(serverGridColumns(c.width), c.columns) << c.width;
  EXPECT_FALSE(metricCardsInRow(719));
  EXPECT_TRUE(metricCardsInRow(720));
}

TEST(ServerView, UsageMeters) {
  struct Case {
    double value;
    bool dimmed;
    H tone;
    uint32_t bar;
    std::optional<uint32_t> text;
    double fill;
    const char* label;
  } cases[] = {
      {74.4, false, H::healthy, kUsageBarColor, std::nullopt, 0.744, "74%"},
      {80, false, H::warning, kWarningColor, kWarningColor, 0.8, "80%"},
      {89.4, false, H::warning, kWarningColor, kWarningColor, 0.894, "89%"},
      {89.5, false, H::failed, kFailedColor, kFailedColor, 0.895, "90%"},
      {120, false, H::failed, kFailedColor, kFailedColor, 1.0, "120%"},
      {-3, false, H::healthy, kUsageBarColor, std::nullopt, 0.0, "-3%"},
      {95, true, H::failed, 0x808D98A5, kMutedColor, 0.95, "95%"},
  };
  for (auto& c : cases) {
    UsageMeterLook l = usageMeterLook(c.value, c.dimmed);
    EXPECT_EQ(l.tone, c.tone) << c.value;
    EXPECT_EQ(l.barColor, c.bar) << c.value;
    EXPECT_EQ(l.valueColor, c.text) << c.value;
    EXPECT_DOUBLE_EQ(l.fill, c.fill) << c.value;
    EXPECT_EQ(l.text, c.label) << c.value;
  }
}

TEST(ServerView, InstallCommandAndHints) {
  const std::string base(kAgentInstallBase);
  struct Case {
    const char* platform;
    const char* runtime;
    std::string command;
    const char* hintStart;
  } cases[] = {
      {"Linux", "docker",
       "curl -fsSL " + base +
           "/install-agent.sh | sudo sh -s -- --server=<control-plane-host>:8443 --token=tok "
           "--runtime=docker",
       "Run this on a Linux machine"},
      {"macOS", "podman",
       "curl -fsSL " + base +
           "/install-agent-macos.sh | sh -s -- --server=<control-plane-host>:8443 --token=tok "
           "--runtime=podman",
       "Install Podman, then run podman machine init"},
      {"Windows", "docker",
       "curl -fsSL " + base +
           "/install-agent.sh | sudo sh -s -- --server=<control-plane-host>:8443 --token=tok "
           "--runtime=docker",
       "Run this command inside an Ubuntu WSL2"},
      {"macOS", "docker",
       "curl -fsSL " + base +
           "/install-agent-macos.sh | sh -s -- --server=<control-plane-host>:8443 --token=tok "
           "--runtime=docker",
       "Install Docker CLI and Colima"},
      {"Windows", "podman",
       "curl -fsSL " + base +
           "/install-agent.sh | sudo sh -s -- --server=<control-plane-host>:8443 --token=tok "
           "--runtime=podman",
       "Install Podman on Linux (inside WSL2"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(agentInstallCommand(kAgentInstallBase, c.platform, "tok", c.runtime), c.command);
    EXPECT_TRUE(agentInstallHint(c.platform, c.runtime).starts_with(c.hintStart))
        << c.platform << " " << c.runtime;
  }
  // UTC in these runs' first zone; the fraction shows microseconds only when set.
  if (std::string_view(std::getenv("TZ") ? std::getenv("TZ") : "") == "UTC0") {
    EXPECT_EQ(formatLocalDateTime(utc("2026-03-05T09:07:42.12Z")), "2026-03-05 09:07:42.120");
    EXPECT_EQ(formatLocalDateTime(utc("2026-03-05T09:07:42.000450Z")),
              "2026-03-05 09:07:42.000450");
  }
}

TEST(ServerView, RangesIdsAndContainerRows) {
  std::vector<std::string> labels;
  for (auto r : serverHistoryRanges()) labels.push_back(historyRangeLabel(r));
  EXPECT_EQ(labels, (std::vector<std::string>{"15 min", "1 h", "6 h", "24 h"}));
  EXPECT_EQ(shortContainerId("abcdefabcdef"), "abcdefabcdef");
  EXPECT_EQ(shortContainerId(std::string(64, 'a') + "b"), std::string(12, 'a'));

  Instant now = at("12:00:00");
  ContainerInfo running{.containerId = "c", .name = "web", .state = "running"};
  running.status = "Up 3 minutes (unhealthy)";
  ContainerRowView live = containerRowView(running, false, now, now);
  EXPECT_EQ(live.status, (StatusLabel{"Unhealthy", H::warning}));
  EXPECT_EQ(live.subtitle, "Up 3 minutes (unhealthy)");
  ContainerRowView was = containerRowView(running, true, at("11:57:00"), now);
  EXPECT_EQ(was.status, (StatusLabel{"Unknown", H::neutral}));
  EXPECT_EQ(was.subtitle, "Was running · 3 min ago");
  EXPECT_EQ(containerRowView(running, true, std::nullopt, now).subtitle, "Was running");
}

// The REST answer and the live frames list containers in orders of their own;
// the page's rows keep one order whichever came last.
TEST(ServerView, ContainerRowsKeepOneOrderAcrossLoadsAndFrames) {
  auto names = [](const ServerDetailState& st) {
    std::vector<std::string> out;
    for (const auto& c : st.containers()) out.push_back(c.name + "/" + c.containerId);
    return out;
  };
  ServerDetailState st;
  ServerDetail d;
  d.server = server("online", at("12:00:00"));
  d.containers = {ContainerInfo{.containerId = "2", .name = "web"},
                  ContainerInfo{.containerId = "1", .name = "db"},
                  ContainerInfo{.containerId = "3", .name = "api"}};
  st.applyDetail(d);
  const std::vector<std::string> want{"api/3", "db/1", "web/2"};
  EXPECT_EQ(names(st), want);
  st.streamOpened();
  ServerUpdate u = update(at("12:00:05"), 1);
  u.containers = {d.containers[1], d.containers[2], d.containers[0]};
  st.applyUpdate(u, at("12:00:06"));
  EXPECT_EQ(names(st), want);
  // Two containers of one name keep the order of their ids.
  u.containers.push_back(ContainerInfo{.containerId = "0", .name = "web"});
  st.applyUpdate(u, at("12:00:07"));
  EXPECT_EQ(names(st), (std::vector<std::string>{"api/3", "db/1", "web/0", "web/2"}));
}

TEST(ServerView, DetailMergesLoadsAndStream) {
  ServerDetailState st;
  Instant now = at("12:00:30");
  EXPECT_FALSE(st.canRemove(now));  // nothing loaded yet

  // The first message of a stream is the stored state: containers only.
  st.streamOpened();
  st.applyUpdate(update(at("12:00:29"), 10, {"a"}), now);
  EXPECT_TRUE(st.history().empty());
  EXPECT_FALSE(st.lastUpdate());
  ASSERT_EQ(st.containers().size(), 1u);

  // The detail gives the heartbeat while no live one is known.
  ServerDetail d;
  d.server = server("online", at("11:55:00"));
  d.containers = {ContainerInfo{.containerId = "b", .name = "b"}};
  st.applyDetail(d);
  EXPECT_EQ(st.lastUpdate(), at("11:55:00"));
  EXPECT_EQ(st.status(now).label, "Disconnected");  // 5.5 min: the first message did not count
  EXPECT_TRUE(st.canRemove(now));

  // Heartbeats add a sample each and move the live heartbeat; a later detail keeps it.
  st.applyUpdate(update(at("11:59:40"), 20, {"a", "c"}), now);
  st.applyUpdate(update(at("12:00:20"), 30), now);
  EXPECT_EQ(st.history().size(), 2u);
  EXPECT_TRUE(st.containers().empty());
  EXPECT_EQ(st.status(now).label, "Online");
  EXPECT_FALSE(st.canRemove(now));
  st.applyDetail(d);
  EXPECT_EQ(st.lastUpdate(), at("12:00:20"));
  // 181 s after the last frame the same state reads disconnected again.
  EXPECT_TRUE(st.canRemove(at("12:03:21")));
  EXPECT_FALSE(st.canRemove(at("12:03:20")));

  // History: the fetched list, then only the held samples newer than its last.
  st.mergeHistory({{at("11:30:00"), 1, 0, 0}, {at("12:00:00"), 2, 0, 0}}, now);
  ASSERT_EQ(st.history().size(), 3u);
  EXPECT_EQ(st.history()[1].recordedAt, at("12:00:00"));
  EXPECT_EQ(st.history()[2].recordedAt, at("12:00:20"));
  // An empty answer keeps everything.
  st.mergeHistory({}, now);
  EXPECT_EQ(st.history().size(), 3u);
  // Samples beyond the widest range are dropped as time moves on.
  st.mergeHistory({}, utc("2026-03-06T11:45:00Z"));
  ASSERT_EQ(st.history().size(), 2u);
  EXPECT_EQ(st.history()[0].recordedAt, at("12:00:00"));

  // Stream end: "connection closed" unless an error came first; a message clears it.
  EXPECT_FALSE(st.stale(now));
  st.streamFailed("boom");
  st.streamClosed();
  EXPECT_EQ(st.streamError(), "boom");
  EXPECT_TRUE(st.stale(now));
  st.clearStreamError();
  st.streamClosed();
  EXPECT_EQ(st.streamError(), "connection closed");
  st.streamOpened();  // a reconnect: its first message is again the stored state
  st.applyUpdate(update(at("12:00:25"), 50), now);
  EXPECT_FALSE(st.streamError());
  EXPECT_EQ(st.lastUpdate(), at("12:00:20"));

  // A server that is not online reads disconnected with its status capitalised.
  ServerDetailState removed;
  ServerDetail rd;
  rd.server = server("removed", std::nullopt);
  removed.applyDetail(rd);
  EXPECT_EQ(removed.status(now), (StatusLabel{"Removed", H::failed}));
  EXPECT_TRUE(removed.canRemove(now));
  // Online but never reported: waiting, and not removable.
  ServerDetailState waiting;
  ServerDetail wd;
  wd.server = server("online", std::nullopt);
  waiting.applyDetail(wd);
  EXPECT_EQ(waiting.status(now), (StatusLabel{"Waiting for agent", H::neutral}));
  EXPECT_FALSE(waiting.canRemove(now));
}

}  // namespace
}  // namespace vl::app
