// The container list's logic: filter choices, requests, display status,
// grouping, summary, columns, ticks, row actions and bulk outcomes.

#include "app/core/container_list_logic.h"

#include "app/core/container_config_logic.h"
#include "app/core/json_read.h"

#include <gtest/gtest.h>

namespace vl::app {
namespace {

// Builds a minimal container for the tests: the server name and container name are derived from
// the ids, so fc("s1", "3", "exited") reads "name-s1" and "c-3". Fields not set here keep their
// defaults, and tests fill in the ones they need.
FleetContainer fc(std::string server, std::string id, std::string state,
                  std::vector<std::string> tags = {}) {
  FleetContainer c;
  c.serverId = server;
  c.serverName = "name-" + server;
  c.info.containerId = id;
  c.info.name = "c-" + id;
  c.info.state = state;
  c.tags = std::move(tags);
  return c;
}

// A fixed instant in microseconds, so ages such as "10 min ago" come out the same on every run.
const Instant kNow = Instant::fromMicros(1'790'000'000'000'000);

TEST(ContainerListLogic, FilterOptionsFromFleet) {
  // The empty tag must not become a choice, and "web", which container b carries too, must be
  // offered once.
  auto a = fc("s1", "1", "running", {"web", "Api", ""});
  a.info.image = "nginx";
  a.ownerId = "u1";
  a.ownerEmail = "a@x";
  auto b = fc("s2", "2", "removing", {"web"});
  // An image that is present but empty is left out of the choices as well.
  b.info.image = "";
  b.environment = "prod";
  auto c = fc("s1", "3", "exited");
  // Containers a and c share server s1 under different names; the later one wins, so s1 is offered
  // as "renamed".
  c.serverName = "renamed";
  c.ownerId = "u2";  // no e-mail: not offered
  auto o = ContainerFilterOptions::from({a, b, c});
  EXPECT_EQ(o.servers, (OptionList{{"s1", "renamed"}, {"s2", "name-s2"}}));
  // The fleet reports just running, removing and exited; the other four statuses are offered
  // anyway, and the list comes back sorted.
  EXPECT_EQ(o.statuses, (std::vector<std::string>{"created", "dead", "exited", "paused", "removing",
                                                  "restarting", "running"}));
  EXPECT_EQ(o.images, (std::vector<std::string>{"nginx"}));
  EXPECT_EQ(o.owners, (OptionList{{"u1", "a@x"}}));
  EXPECT_EQ(o.environments, (std::vector<std::string>{"prod"}));
  EXPECT_EQ(o.tags, (std::vector<std::string>{"Api", "web"}));
  EXPECT_EQ(ContainerFilterOptions::defaults().statuses.front(), "created");
}

TEST(ContainerListLogic, RequestAndActiveFilters) {
  ContainerListFilters f;
  // Search text of nothing but spaces trims to an empty name and must not count as an active
  // search.
  EXPECT_EQ(f.request("   ").name, "");
  EXPECT_FALSE(f.hasActive("   "));
  EXPECT_TRUE(f.hasActive(" web "));
  EXPECT_EQ(f.request(" web ").name, "web");
  f.tag = "blue";
  f.status = "exited";
  EXPECT_EQ(f.activeCount(), 2);
  auto r = f.request("");
  // The single tag choice travels as a one-element list, while the status stays a plain string.
  EXPECT_EQ(r.tags, (std::vector<std::string>{"blue"}));
  EXPECT_EQ(r.status, "exited");
  // A filter left at "All" goes into the request as an empty string.
  EXPECT_EQ(r.serverId, "");
}

TEST(ContainerListLogic, DisplayViewByServerHealth) {
  auto c = fc("s1", "1", "running");
  c.info.status = "Up 5 minutes";
  Server fresh, stale, gone;
  fresh.id = "s1";
  fresh.status = "online";
  // Thirty seconds old, recent enough for the server to count as connected.
  fresh.lastHeartbeatAt = Instant::fromMicros(kNow.micros() - 30'000'000);
  // Copies the "online" status, so the 600-second-old heartbeat alone makes this server read as
  // disconnected.
  stale = fresh;
  stale.lastHeartbeatAt = Instant::fromMicros(kNow.micros() - 600'000'000);
  gone = fresh;
  gone.status = "offline";
  // With no heartbeat there is no age to show, so the detail has to be the "hasn't reported yet"
  // text instead.
  gone.lastHeartbeatAt.reset();
  struct Case {
    const char* name;
    ServersById servers;
    std::string label;
    std::optional<std::string> detail;
    bool live;
  } cases[] = {
      {"unknown server", {}, "Running", "Up 5 minutes", true},
      {"fresh", {{"s1", fresh}}, "Running", "Up 5 minutes", true},
      {"stale", {{"s1", stale}}, "Unknown", "Was running \u00B7 10 min ago", false},
      {"never reported", {{"s1", gone}}, "Unknown", "Server hasn't reported yet", false},
  };
  // A server missing from the map leaves the container's own state and status text in place; a
  // server judged down replaces both and turns live off.
  for (const Case& k : cases) {
    auto v = containerDisplayView(c, k.servers, kNow);
    EXPECT_EQ(v.status.label, k.label) << k.name;
    EXPECT_EQ(v.detail, k.detail) << k.name;
    EXPECT_EQ(v.live, k.live) << k.name;
  }
}

TEST(ContainerListLogic, GroupingAndSummary) {
  // The first container has two tags and so lands in two groups: three containers give the four
  // groups "B", "Untagged", "a" and "b".
  std::vector<FleetContainer> list = {fc("s1", "1", "running", {"b", "a"}), fc("s2", "2", "exited"),
                                      fc("s1", "3", "paused", {"B"})};
  list[0].stackName = "shop";
  auto tags = groupContainers(list, ContainerGroupBy::tag);
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].name, "B");  // upper case first
  EXPECT_EQ(tags[1].name, "Untagged");
  EXPECT_EQ(tags[2].name, "a");
  // The group "b" holds index 0, the same container that is also listed under "a".
  EXPECT_EQ(tags[3].members, (std::vector<size_t>{0}));
  auto apps = groupContainers(list, ContainerGroupBy::application);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].name, "Unmanaged");
  // Containers without a stack name share one group, and its members keep the list order.
  EXPECT_EQ(apps[0].members, (std::vector<size_t>{1, 2}));
  auto none = groupContainers(list, ContainerGroupBy::none);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].name, "");

  std::vector<ContainerDisplayView> views;
  // An empty server map makes each view follow the container's own state: running, exited, paused.
  for (auto& c : list) views.push_back(containerDisplayView(c, {}, kNow));
  // The fc containers give no unknown or failed view without server data, so both are built by
  // hand to reach each counter once.
  views.push_back({{"Unknown", StatusTone::neutral}, std::nullopt, false});
  views.push_back({{"Failed", StatusTone::failed}, std::nullopt, true});
  auto s = containerSummary(views);
  EXPECT_EQ(s.running, 1);
  // The paused container is the one that needs attention; each of the five views falls into
  // exactly one counter, which gives the total of 5.
  EXPECT_EQ(s.attention, 1);
  EXPECT_EQ(s.stopped, 1);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.unknown, 1);
  EXPECT_EQ(s.total, 5);

  std::vector<const ContainerDisplayView*> all = {&views[0], &views[1], &views[2]};
  EXPECT_EQ(containerGroupStatus(all).label, "1/3 running");
  EXPECT_EQ(containerGroupStatus({&views[0]}).label, "Running");
  EXPECT_EQ(containerGroupStatus({&views[1]}).label, "Not running");
  // A group without members has nothing running, so it reads like a stopped one and not like
  // "Running".
  EXPECT_EQ(containerGroupStatus({}).label, "Not running");
}

TEST(ContainerListLogic, PortsIdsColumnsTicks) {
  // The private port comes before the public one. A public port of 0 means not published, and an
  // empty protocol is shown as tcp.
  std::vector<ContainerPort> ports = {{"", 80, 8080, "tcp"}, {"", 53, 0, "udp"}, {"", 5432, 0, ""}};
  EXPECT_EQ(containerPortsLine(ports), "8080:80/tcp, 53/udp, 5432/tcp");
  EXPECT_EQ(containerPortsLine({}), "\u2014");
  EXPECT_EQ(containerPortCellText(ports[0]), "8080:80");
  EXPECT_EQ(containerPortCellText(ports[2]), "5432/tcp");
  EXPECT_EQ(containerTableId(std::string(64, 'a')), std::string(12, 'a'));
  // Thirteen characters is the shortest id that gets cut; "short" passes through unchanged.
  EXPECT_EQ(containerTableId("abcdefabcdef1"), "abcdefabcdef");
  EXPECT_EQ(containerTableId("short"), "short");
  struct {
    double w;
    ContainerColumns c;
  } widths[] = {{859, {false, false, false}},
                {860, {true, false, false}},
                {980, {true, true, false}},
                {1139, {true, true, false}},
                {1140, {true, true, true}}};
  // The widths sit around the steps: ports appear from 860, the server from 980 and the id from
  // 1140, each added to the columns before it. At 1139 the id is still off.
  for (auto& k : widths) EXPECT_EQ(ContainerColumns::forWidth(k.w), k.c) << k.w;

  // A key can repeat, as when a container sits under two tags. Selecting "a" and "b" must still
  // read as on, although the list has three entries and the selection two.
  std::vector<std::string> keys = {"a", "b", "a"};
  EXPECT_EQ(tickState(keys, {}), TickState::off);
  EXPECT_EQ(tickState(keys, {"a"}), TickState::mixed);
  EXPECT_EQ(tickState(keys, {"a", "b"}), TickState::on);
  // An empty list is off whatever is selected; "all of none" must not show a ticked box.
  EXPECT_EQ(tickState({}, {"a"}), TickState::off);
  EXPECT_TRUE(tickRequest(TickState::mixed));
  EXPECT_FALSE(tickRequest(TickState::on));
}

// The engine lists a port published on every address twice, for 0.0.0.0 and
// for [::]: the container holds it once, with both addresses for its tooltip
// and detail row; mappings that differ in a port or the protocol stay apart.
TEST(ContainerListLogic, APortOnBothAddressFamiliesIsOneMapping) {
  // Five entries come in and four mappings go out: the two for port 80 differ only in address and
  // merge, the two for port 53 differ in protocol and stay apart, and 9000 has no public port.
  auto c = ContainerInfo::fromJson(Json::parse(R"({
    "containerId": "c1", "name": "web", "state": "running",
    "ports": [{"ip": "0.0.0.0", "privatePort": 80, "publicPort": 30080, "type": "tcp"},
              {"ip": "::", "privatePort": 80, "publicPort": 30080, "type": "tcp"},
              {"ip": "0.0.0.0", "privatePort": 53, "publicPort": 30053, "type": "udp"},
              {"ip": "0.0.0.0", "privatePort": 53, "publicPort": 30053, "type": "tcp"},
              {"privatePort": 9000, "type": "tcp"}]})"));
  // Stops the test here with the parser's message, since the lines below dereference the result.
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->ports.size(), 4u);
  EXPECT_EQ(c->ports[0].hostIps, (std::vector<std::string>{"0.0.0.0", "::"}));
  EXPECT_EQ(containerPortCellText(c->ports[0]), "30080:80");
  EXPECT_EQ(containerPortsLine(c->ports), "30080:80/tcp, 30053:53/udp, 30053:53/tcp, 9000/tcp");
  // The IPv6 address gets brackets so its colons can't be confused with the port separator. The
  // unpublished port has no address and keeps its short form on a line of its own.
  EXPECT_EQ(containerPortsTooltip(c->ports),
            "0.0.0.0:30080, [::]:30080 \u2192 80/tcp\n0.0.0.0:30053 \u2192 53/udp\n"
            "0.0.0.0:30053 \u2192 53/tcp\n9000/tcp");
  // The second text names just the first address, to stay short; the third holds both, one per
  // line.
  EXPECT_EQ(containerPortRow(c->ports[0]),
            (ContainerDetailRow{"80/tcp", "0.0.0.0:30080", "0.0.0.0:30080\n[::]:30080"}));
  // One mapping on one address: the cell says it all.
  c->ports.resize(1);
  // With one mapping left on one address, the tooltip would add nothing to "30080:80" and must be
  // empty.
  c->ports[0].hostIps = {"0.0.0.0"};
  EXPECT_EQ(containerPortsTooltip(c->ports), "");
}

TEST(ContainerListLogic, RowButtonsFollowState) {
  using A = ContainerRowAction;
  struct Case {
    const char* state;
    bool live;
    std::vector<std::pair<A, bool>> buttons;
    bool primaryFilled;
  } cases[] = {
      {"running",
       true,
       {{A::stop, true}, {A::pause, true}, {A::restart, true}, {A::remove, true}},
       true},
      {"paused",
       true,
       {{A::stop, true}, {A::resume, true}, {A::restart, false}, {A::remove, true}},
       true},
      {"exited",
       true,
       {{A::start, true}, {A::pause, false}, {A::restart, false}, {A::remove, true}},
       false},
      {"running",
       false,
       {{A::stop, false}, {A::pause, false}, {A::restart, false}, {A::remove, false}},
       true},
  };
  // The four buttons keep their places in every state and are disabled instead of removed: an
  // exited container still has Pause and Restart, both off. A container that isn't live keeps the
  // buttons of its state with all of them off.
  for (const Case& k : cases) {
    auto b = rowButtons(k.state, k.live, false);
    // The sizes must match before the loop, which uses one index for both lists.
    ASSERT_EQ(b.size(), k.buttons.size()) << k.state;
    for (size_t i = 0; i < b.size(); ++i) {
      EXPECT_EQ(b[i].action, k.buttons[i].first) << k.state << i;
      EXPECT_EQ(b[i].enabled, k.buttons[i].second) << k.state << i;
    }
    // The first button is the primary one: Stop is filled, even when disabled, and Start is not.
    EXPECT_EQ(b[0].filled, k.primaryFilled) << k.state;
  }
  // Read-only drops the four state actions, Remove included, even though this container is live
  // and running.
  auto ro = rowButtons("running", true, true);
  ASSERT_EQ(ro.size(), 2u);
  EXPECT_EQ(ro[0].tooltip, "Details");
  EXPECT_EQ(ro[1].tooltip, "Logs");
  EXPECT_EQ(rowActionText(A::terminal), "ContainerRowAction.terminal");
  EXPECT_EQ(cardQuickAction("paused").first, "resume");
  EXPECT_EQ(cardQuickAction("exited").first, "start");
  EXPECT_EQ(cardMenuActions("running").size(), 3u);
  EXPECT_EQ(cardMenuActions("paused").size(), 1u);
}

TEST(ContainerListLogic, BulkOutcomeCountsAgainstTargets) {
  std::vector<BulkActionTarget> t = {{"s", "1"}, {"s", "2"}, {"s", "3"}};
  // Builds a result for server "s", the server of all three targets; despite its name it also
  // makes failures, through the success flag and the error text.
  auto ok = [](std::string id, bool success, std::optional<std::string> error = {}) {
    BulkActionResult r;
    r.serverId = "s";
    r.containerId = std::move(id);
    r.success = success;
    r.error = std::move(error);
    return r;
  };
  // Reordered answer, one failure.
  auto o = bulkOutcome(t, {ok("3", true), ok("2", false, "no such container"), ok("1", true)});
  EXPECT_EQ(bulkSummary("stop", o), "stop: 2 succeeded, 1 failed");
  // A failed key is the server id and container id joined by a colon. Results are matched by that
  // identity, so the reversed answer still blames container 2.
  EXPECT_EQ(o.failedKeys, (std::vector<std::string>{"s:2"}));
  EXPECT_EQ(o.errors, (std::vector<std::string>{"no such container"}));
  // A short answer: the missing target failed.
  o = bulkOutcome(t, {ok("1", true), ok("2", true)});
  EXPECT_EQ(bulkSummary("start", o), "start: 2 succeeded, 1 failed");
  EXPECT_EQ(o.failedKeys, (std::vector<std::string>{"s:3"}));
  // A duplicated success does not cover another target.
  o = bulkOutcome(t, {ok("1", true), ok("1", true), ok("1", true)});
  // Three successes for container 1 count once, since the count runs over the targets and not over
  // the results; 2 and 3 had no answer.
  EXPECT_EQ(o.succeeded, 1);
  o = bulkOutcome(t, {ok("1", true), ok("2", true), ok("3", true)});
  EXPECT_EQ(bulkSummary("stop", o), "stop: 3 succeeded");
}

}  // namespace
}  // namespace vl::app
