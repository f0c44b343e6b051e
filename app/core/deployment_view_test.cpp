// The deployment screens' decisions without widgets: phase words, badges, the
// event log and rollout flag, detail load order, stack outcomes, the rollback
// menu, services rows, the Git headline, the build log's sequence rules, the
// push path, history texts and the governed-action gate.

#include <QCoreApplication>
#include <deque>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/deployment_gate.h"
#include "app/core/deployment_timeline_model.h"
#include "app/core/deployment_view.h"
#include "app/core/latest_load.h"
#include "app/core/test_util.h"

namespace vl::app {
namespace {

using testing::J;
using testing::utc;

// Each row checks three results for one word: tone, colour and label. The colour is compared with
// toneColor of the expected tone, so changing a tone's colour does not break the table, while
// moving a word to another tone does.
TEST(DeploymentView, PhaseToneAndLabel) {
  struct Case {
    const char* word;
    StatusTone tone;
    const char* label;
  };
  const Case cases[] = {
      {"running", StatusTone::healthy, "Running"},
      {"healthy", StatusTone::healthy, "Healthy"},
      {"executed", StatusTone::healthy, "Executed"},
      {"completed", StatusTone::healthy, "Completed"},
      {"failed", StatusTone::failed, "Failed"},
      {"unhealthy", StatusTone::failed, "Unhealthy"},
      {"rejected", StatusTone::failed, "Rejected"},
      {"stopped", StatusTone::neutral, "Stopped"},
      {"scheduled", StatusTone::neutral, "Scheduled"},
      {"pending", StatusTone::neutral, "Pending"},
      {"removed", StatusTone::neutral, "Removed"},
      {"cancelled", StatusTone::neutral, "Cancelled"},
      {"unknown", StatusTone::neutral, "Unknown"},
      {"awaiting_approval", StatusTone::warning, "Awaiting approval"},
      {"pending_approval", StatusTone::warning, "Pending approval"},
      {"succeeded", StatusTone::warning, "Succeeded"},
      {"verifying", StatusTone::warning, "Verifying"},
      {"rolled_back", StatusTone::warning, "Rolled back"},
      {"Running", StatusTone::warning, "Running"},  // exact words only
      {"", StatusTone::warning, ""},
      {"a__b", StatusTone::warning, "A  b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phaseTone(c.word), c.tone) << c.word;
    EXPECT_EQ(phaseColor(c.word), toneColor(c.tone)) << c.word;
    EXPECT_EQ(humanizePhase(c.word), c.label) << c.word;
  }
}

// Whole badges are compared through the defaulted equality, so a row fails on a wrong icon, label,
// colour or tooltip alike. A blank message must repeat the label as the tooltip, while "web
// exited" must replace it.
TEST(DeploymentView, HealthBadge) {
  struct Case {
    const char* health;
    const char* message;
    HealthBadgeSpec want;
  };
  const Case cases[] = {
      {"healthy",
       "",
       {HealthIcon::verified, "Verified healthy", kHealthyColor, "Verified healthy"}},
      {"unhealthy", "web exited", {HealthIcon::warning, "Unhealthy", kFailedColor, "web exited"}},
      {"verifying",
       "",
       {HealthIcon::hourglass, "Verifying health", kWarningColor, "Verifying health"}},
      {"unknown",
       "",
       {HealthIcon::question, "Health not verified", kNeutralColor, "Health not verified"}},
      // Another word keeps its phase colour (the warning tone), not the grey.
      {"", "n/a", {HealthIcon::question, "Health not verified", kWarningColor, "n/a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(healthBadge(c.health, c.message), c.want) << c.health;
}

// Builds the JSON text of one event. An empty service, the default, makes it a stack event; the
// other fields stay the same, so tests vary just the id, phase and service.
std::string eventJson(int64_t id, const std::string& phase, const std::string& service = "") {
  return nlohmann::json{{"id", id},           {"deploymentId", "d1"},
                        {"phase", phase},     {"message", ""},
                        {"service", service}, {"createdAt", "2026-03-01T10:00:00Z"}}
      .dump();
}

// Feeds one log with fresh, repeated and broken frames, then uses small logs of their own for the
// rollout decision. Ids come as 5, 6, 5, 3 so that arrival order and id order differ.
TEST(DeploymentView, EventLogDeduplicatesAndTellsTheRollout) {
  DeploymentEventLog log;
  using A = DeploymentEventLog::Added;
  EXPECT_EQ(log.addFrame(eventJson(5, "pending")), A::stack);
  EXPECT_EQ(log.addFrame(eventJson(6, "pulling", "web")), A::service);
  // The phase differs from the first event 5, yet the id alone decides; the stored "pending"
  // stays.
  EXPECT_EQ(log.addFrame(eventJson(5, "running")), A::duplicate);  // replayed id
  EXPECT_EQ(log.addFrame("not json"), A::invalid);
  EXPECT_EQ(log.addFrame("[1,2]"), A::invalid);
  EXPECT_EQ(log.addFrame(R"({"phase":"x"})"), A::invalid);      // no id
  EXPECT_EQ(log.addFrame(eventJson(3, "creating")), A::stack);  // an older id, still new
  ASSERT_EQ(log.events().size(), 3u);
  EXPECT_EQ(log.events()[2].id, 3);  // arrival order, never sorted
  // Id 3 is the lowest but came last, and the web event before it is no stack event, so "creating"
  // wins over "pending".
  EXPECT_EQ(log.latestStackEvent()->phase, "creating");

  struct Case {
    const char* newestStack;  // nullptr: none yet
    bool live;
    std::optional<std::string> detailPhase;
    bool want;
  };
  // Rows read as newest stack phase, live flag, detail phase and expected answer. Where the two
  // phases disagree, the row shows which source was used: "healthy" with "verifying" gives false
  // while live and true once the stream is down.
  const Case cases[] = {
      {nullptr, true, "verifying", false},  // live: only events count
      {"verifying", true, "running", true},
      {"healthy", true, "verifying", false},
      {"pending", true, std::nullopt, true},
      // The stream is down: the detail decides, so a finished rollout frees the actions.
      {"verifying", false, "running", false},
      {"healthy", false, "verifying", true},
      {"verifying", false, std::nullopt, true},  // no detail yet: the last event
  };
  for (const auto& c : cases) {
    DeploymentEventLog l;
    l.addFrame(eventJson(1, "pending"));
    l.addFrame(eventJson(2, "running", "web"));
    // A null phase swaps in an empty log, since the events added above include a stack event in
    // "pending", which on its own counts as in progress.
    if (c.newestStack)
      l.addFrame(eventJson(3, c.newestStack));
    else
      l = DeploymentEventLog();
    EXPECT_EQ(rolloutInProgress(l, c.live, c.detailPhase), c.want)
        << (c.newestStack ? c.newestStack : "none") << " live=" << c.live;
  }
}

// The timeline puts each new event on top and grows by one row per event,
// whatever order the ids came in.
TEST(DeploymentView, TimelineShowsTheNewestEventFirst) {
  // The model takes the log by pointer and starts with zero rows, so it is built over an empty
  // log, and the log must outlive it.
  DeploymentEventLog log;
  TimelineModel model(&log);
  std::vector<int> insertedAt;
  // Recording the signal checks what a view would be told, not merely the final contents; a range
  // wider than one row would fail at once.
  QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                   [&](const QModelIndex&, int first, int last) {
                     EXPECT_EQ(first, last);
                     insertedAt.push_back(first);
                   });
  // Log first, then appended(): announcing the row makes it visible, and its lookup needs the
  // event in place. ASSERT_NE fits here because the lambda returns void.
  auto add = [&](int64_t id, const std::string& phase, const std::string& service) {
    ASSERT_NE(log.addFrame(eventJson(id, phase, service)), DeploymentEventLog::Added::invalid);
    model.appended();
  };
  EXPECT_EQ(model.rowCount(), 0);
  add(5, "pending", "");
  add(6, "pulling", "web");
  add(3, "creating", "");
  // Three inserts at row 0, even for the low id 3, since position follows arrival.
  EXPECT_EQ(insertedAt, (std::vector<int>{0, 0, 0}));
  // Ids 5, 6, 3 now read 3, 6, 5 from the top: with three rows, row 0 maps to log index 2 and row
  // 2 to index 0.
  ASSERT_EQ(model.rowCount(), 3);
  EXPECT_EQ(model.event(0).id, 3);
  EXPECT_EQ(model.event(2).id, 5);
  auto at = [&](int row, int role) { return model.data(model.index(row), role); };
  EXPECT_EQ(at(0, Qt::DisplayRole).toString().toStdString(), timelineTitle(model.event(0)));
  EXPECT_EQ(at(1, Qt::UserRole + 2).toString(), "pulling");
  EXPECT_TRUE(at(1, Qt::UserRole + 3).toBool());  // a service's event is indented
  EXPECT_FALSE(at(0, Qt::UserRole + 3).toBool());
  // Row 3 does not exist, so index() already gives an invalid index, and data() answers that with
  // an empty QVariant.
  EXPECT_FALSE(at(3, Qt::DisplayRole).isValid());  // past the end
  EXPECT_EQ(model.rowCount(model.index(0)), 0);    // a list: rows have no children
}

// Removal and the other actions read different shapes: one "success" member against a list of
// results. The rows show the opposite default for {}: failure for remove, success for start.
TEST(DeploymentView, StackActionOutcomes) {
  struct Case {
    const char* action;
    const char* answer;
    bool ok;
  };
  const Case cases[] = {
      {"remove", R"({"success":true})", true},
      {"remove", R"({"success":false,"error":"x"})", false},
      {"remove", R"({})", false},  // no success member
      {"remove", R"({"success":"true"})", false},
      {"start", R"({"results":[{"success":true},{"success":true}]})", true},
      {"stop", R"({"results":[{"success":true},{"success":false}]})", false},
      {"restart", R"({"results":[{"error":"x"}]})", false},
      {"start", R"({"results":[]})", true},
      {"start", R"({})", true},  // missing results count as empty
  };
  for (const auto& c : cases) {
    std::string want = c.ok ? fmt::format("Stack {} succeeded.", c.action)
                            : fmt::format("Stack {} failed for one or more containers.", c.action);
    EXPECT_EQ(stackActionOutcomeText(c.action, J(c.answer)), want) << c.action << " " << c.answer;
  }
}

// Makes a revision with a fixed action and creation time. Tests lean on the shared time: they
// format one revision's createdAt to predict the text of another.
DeploymentRevision rev(int64_t n, const std::string& status, const std::string& commit = "") {
  DeploymentRevision r;
  r.revision = n;
  r.status = status;
  r.action = "deploy";
  r.gitCommit = commit;
  r.createdAt = utc("2026-03-01T10:00:00Z");
  return r;
}

// Covers the four combinations of target and Compose file through the answer codes, then checks
// the titles once on the fullest menu.
TEST(DeploymentView, RollbackMenuMatrix) {
  auto answers = [](const std::vector<RollbackOption>& opts) {
    std::vector<std::string> out;
    for (const auto& o : opts) out.push_back(o.answer);
    return out;
  };
  using V = std::vector<std::string>;
  auto target = rev(3, "healthy", "0123456789abcdef");
  EXPECT_EQ(answers(rollbackMenuOptions(target, true)),
            (V{"target", "revision", "version", "commit"}));
  EXPECT_EQ(answers(rollbackMenuOptions(target, false)), (V{"target", "revision"}));
  EXPECT_EQ(answers(rollbackMenuOptions(std::nullopt, true)), (V{"revision", "version", "commit"}));
  EXPECT_EQ(answers(rollbackMenuOptions(std::nullopt, false)), (V{"revision"}));
  auto opts = rollbackMenuOptions(target, true);
  EXPECT_EQ(opts[0].title, "Last good revision (3)");
  EXPECT_EQ(opts[0].subtitle,
            "Healthy \u2022 commit 0123456 \u2022 " + formatTimestamp(target.createdAt));
  EXPECT_EQ(opts[3].subtitle, "For Compose files imported from Git");
  // Without a commit the middle part drops out. The date comes from target, which has the same
  // creation time as this revision.
  EXPECT_EQ(rollbackMenuOptions(rev(2, "unhealthy"), false)[0].subtitle,
            "Unhealthy \u2022 " + formatTimestamp(target.createdAt));

  // Of these statuses, "healthy" and "running" qualify and "failed" and "rolled_back" do not. With
  // revision 4 current just 1 remains; without a current one both 4 and 1 do, in list order.
  std::vector<DeploymentRevision> revs = {rev(4, "healthy"), rev(3, "failed"),
                                          rev(2, "rolled_back"), rev(1, "running")};
  auto numbers = [](const std::vector<DeploymentRevision>& rs) {
    std::vector<int64_t> out;
    for (const auto& r : rs) out.push_back(r.revision);
    return out;
  };
  EXPECT_EQ(numbers(rollbackCandidates(revs, 4)), (std::vector<int64_t>{1}));
  EXPECT_EQ(numbers(rollbackCandidates(revs, std::nullopt)), (std::vector<int64_t>{4, 1}));
  EXPECT_EQ(revisionPickerLabel(rev(7, "healthy", "abc")),
            "Revision 7 \u2014 Healthy \u2022 abc \u2022 " + formatTimestamp(target.createdAt));
}

TEST(DeploymentView, RevisionRows) {
  // One revision is first given the optional parts, then stripped of most, so both ends of the
  // subtitle are covered. The hash is longer than seven characters to make its shortening visible.
  auto r = rev(2, "healthy", "0123456789");
  r.gitRef = "main";
  r.composeVersion = 4;
  r.strategy = "rolling";
  EXPECT_EQ(revisionRowTitle(r, 2), "Deploy \u2014 Healthy (current)");
  EXPECT_EQ(revisionRowTitle(r, 3), "Deploy \u2014 Healthy");
  // With no creator set the text says "system"; the ref joins the commit as one part.
  EXPECT_EQ(revisionRowSubtitle(r), formatTimestamp(r.createdAt) +
                                        " \u2022 system \u2022 Compose v4 \u2022 main @ 0123456 "
                                        "\u2022 rolling");
  r.createdByEmail = "a@x";
  r.gitRef.clear();
  r.composeVersion.reset();
  r.strategy = "recreate";
  EXPECT_EQ(revisionRowSubtitle(r), formatTimestamp(r.createdAt) + " \u2022 a@x \u2022 0123456");
}

TEST(DeploymentView, ServiceRows) {
  // "extra" reports twice and is not among the declared names: it must keep the first place it
  // took but show the second phase, "creating".
  std::vector<ServiceProgress> progress = {
      {"extra", "pulling", "pulling image"}, {"web", "running", ""}, {"extra", "creating", ""}};
  IntegerMap scales;
  scales.set("web", 2);
  auto rows = serviceRows({"web", "worker"}, progress, scales);
  ASSERT_EQ(rows.size(), 3u);
  // Services with progress first (even when not declared), then the others.
  EXPECT_EQ(rows[0].name, "extra");
  EXPECT_EQ(rows[0].lines, (std::vector<std::string>{"Creating", "Replicas: as declared"}));
  EXPECT_EQ(rows[1].name, "web");
  EXPECT_EQ(rows[1].lines, (std::vector<std::string>{"Running", "Replicas: 2"}));
  EXPECT_EQ(rows[2].name, "worker");
  EXPECT_EQ(rows[2].dotPhase, "unknown");
  EXPECT_FALSE(rows[2].hasProgress);
  EXPECT_EQ(rows[2].lines, (std::vector<std::string>{"Replicas: as declared"}));
  progress = {{"web", "pulling", "pulling image"}};
  EXPECT_EQ(serviceRows({}, progress, {})[0].lines[0], "Pulling \u2014 pulling image");
  EXPECT_TRUE(serviceRows({}, {}, {}).empty());

  struct Bound {
    int64_t n;
    bool lower, raise;
  };
  // Values outside 1 to 50 can still move back towards the range: 60 may go down but not up, 0 up
  // but not down. At 1 and 50 one button is off.
  for (auto b : {Bound{1, false, true}, Bound{2, true, true}, Bound{49, true, true},
                 Bound{50, true, false}, Bound{60, true, false}, Bound{0, false, true}}) {
    EXPECT_EQ(scaleCanLower(b.n), b.lower) << b.n;
    EXPECT_EQ(scaleCanRaise(b.n), b.raise) << b.n;
  }
}

TEST(DeploymentView, GitHeadline) {
  GitCommit info;
  info.hash = "aaaaaaaaaa";
  auto commits = [](size_t n) { return std::vector<GitCommit>(n); };
  struct Case {
    bool drifted;
    bool info;
    std::string detailError;
    size_t behind;
    bool more;
    const char* want;
  };
  // The first row wins over all else because nothing drifted. Row two has three commits behind yet
  // reports the lost history; in row three the error text blocks that conclusion.
  const Case cases[] = {
      {false, true, "", 0, false, "Deployed commit aaaaaaa is the latest on main."},
      {true, false, "", 3, false,
       "Deployed aaaaaaa, which is no longer in main's history (the branch may have been "
       "force-pushed). main is now at bbbbbbb."},
      {true, false, "rate limited", 0, false, "Deployed aaaaaaa, but main is now at bbbbbbb."},
      {true, true, "", 0, false, "Deployed aaaaaaa, but main is now at bbbbbbb."},
      {true, true, "", 1, false, "1 new commit on main isn't deployed yet."},
      {true, true, "", 1, true, "More than 1 new commits on main aren't deployed yet."},
      {true, true, "", 4, false, "4 new commits on main aren't deployed yet."},
      {true, true, "", 20, true, "More than 20 new commits on main aren't deployed yet."},
  };
  for (const auto& c : cases) {
    GitDrift g;
    g.drifted = c.drifted;
    g.ref = "main";
    g.deployedCommit = "aaaaaaaaaa";
    g.latestCommit = "bbbbbbbbbb";
    if (c.info) g.deployedCommitInfo = info;
    g.detailError = c.detailError;
    g.commitsBehind = commits(c.behind);
    g.moreCommitsBehind = c.more;
    EXPECT_EQ(gitDriftHeadline(g), c.want);
  }
  RuntimeDrift rt;
  rt.missing = {"web"};
  rt.notRunning = {"vl-x-worker-1"};
  rt.imageMismatch = {"db"};
  rt.unexpected = {"stray"};
  EXPECT_EQ(
      runtimeDriftLines(rt),
      (std::vector<std::string>{"\u2022 Missing: web", "\u2022 Not running: vl-x-worker-1",
                                "\u2022 Image drift: db", "\u2022 Unexpected container: stray"}));
}

// The steps share one log, so each depends on the sequence number left by those before it: 0, then
// 1, 5 and 6, then 2 from the snapshot, 3, and 0 again.
TEST(DeploymentView, BuildLogSequenceRules) {
  BuildLog log;
  using A = BuildLog::Applied;
  auto msg = [](const std::string& s) { return J(s); };
  EXPECT_EQ(log.apply(msg(R"({"type":"log","text":"x"})")), A::dropped);  // no seq counts as 0
  EXPECT_EQ(log.apply(msg(R"({"type":"log","seq":1,"text":"a"})")), A::appended);
  EXPECT_EQ(log.apply(msg(R"({"type":"log","seq":1,"text":"a"})")), A::dropped);
  EXPECT_EQ(log.apply(msg(R"({"type":"log","seq":5,"text":"b"})")), A::appended);  // gap is fine
  EXPECT_EQ(log.apply(msg(R"({"type":"log","seq":4,"text":"c"})")), A::dropped);
  EXPECT_EQ(log.text(), "ab");
  // The dropped chunk just before has cleared this, though "b" was appended earlier.
  EXPECT_EQ(log.lastAppended(), "");
  EXPECT_EQ(log.apply(msg(R"({"type":"log","seq":6})")), A::appended);  // no text appends nothing
  EXPECT_EQ(log.text(), "ab");
  // A snapshot replaces everything, also with a lower sequence number.
  EXPECT_EQ(log.apply(msg(R"({"type":"build","build":{"id":"b1","status":"building",
                                "log":"fresh\n","logSeq":2,"createdAt":"2026-03-01T10:00:00Z"}})")),
            A::replaced);
  EXPECT_EQ(log.text(), "fresh\n");
  EXPECT_EQ(log.lastSeq(), 2);
  EXPECT_EQ(log.snapshot()->status, "building");
  EXPECT_EQ(log.apply(msg(R"({"type":"log","seq":3,"text":"more"})")), A::appended);
  EXPECT_EQ(log.lastAppended(), "more");
  EXPECT_EQ(log.apply(msg(R"({"type":"build","build":{"id":"b1",
                                "createdAt":"2026-03-01T10:00:00Z"}})")),
            A::replaced);
  EXPECT_EQ(log.lastSeq(), 0);  // no logSeq
  EXPECT_EQ(log.apply(msg(R"({"type":"status"})")), A::status);
  EXPECT_EQ(log.apply(msg(R"({"type":"other"})")), A::ignored);
  EXPECT_EQ(log.applyFrame("garbage"), A::ignored);
  EXPECT_EQ(log.apply(msg(R"({"type":"build","build":{"status":"x"}})")), A::ignored);  // no id

  // Endless output keeps the newest part, cut at a line start, and counts the cut.
  BuildLog big;
  // 1023 letters plus the newline make 1024 bytes a line, so 5 * 1024 lines give 5 MiB against a
  // limit of 4 MiB.
  std::string line(1023, 'x');
  line += '\n';
  int64_t seq = 0;
  bool cut = false;
  for (int i = 0; i < 5 * 1024; ++i) {
    big.apply(Json{{"type", "log"}, {"seq", ++seq}, {"text", line}});
    cut = cut || big.lastCut();
  }
  EXPECT_TRUE(cut);
  EXPECT_LE(big.text().size(), BuildLog::kMaxBytes);
  // A remainder of 0 shows that the cut fell on a line start, as each line is 1024 bytes long.
  EXPECT_EQ(big.text().size() % 1024, 0u);
  // Kept and cut bytes must add up to the input: 4192256 + 1050624 = 5242880.
  EXPECT_EQ(big.cutBytes() + big.text().size(), 5u * 1024 * 1024);
}

TEST(DeploymentView, PushPathAndBuildRows) {
  ImageBuild b;
  // This id has a dash within its first eight characters, so a cut made before the dashes were
  // removed would give a different path.
  b.deploymentId = "1a2b-3c4d-5e6f-7a8b";
  b.service = "Web_API";
  EXPECT_EQ(defaultPushRepository(b), "vtlw/1a2b3c4d-web_api");
  b.deploymentId = "6f1c2a9e-0b1d-4e2f-9a3b-1c2d3e4f5a6b";
  EXPECT_EQ(defaultPushRepository(b), "vtlw/6f1c2a9e-web_api");
  b.deploymentId = "ab";
  EXPECT_EQ(defaultPushRepository(b), "vtlw/ab-web_api");
  b.service = "web";
  b.status = "succeeded";
  b.revision = 3;
  b.imageTag = "vl-build/web:3";
  EXPECT_EQ(buildRowTitle(b), "web \u00b7 Succeeded");
  EXPECT_EQ(buildRowSubtitle(b), "Revision 3 \u00b7 vl-build/web:3");
  b.reused = true;
  EXPECT_EQ(buildRowSubtitle(b), "Revision 3 \u00b7 vl-build/web:3 \u00b7 reused");
}

TEST(DeploymentView, HeaderBannersAndTimeline) {
  // Automatic deploys and the policy are left unset, so the expected chips also show that absent
  // parts leave no gap.
  DeploymentDetail d;
  d.deployment.currentRevision = 2;
  d.deployment.deployEnvironment = "staging";
  d.deployment.updateStrategy = "rolling";
  d.deployment.autoRollback = true;
  d.deployment.changeRequest = "CHG-1";
  d.deployment.tags = {"blue"};
  d.currentRevisionDetail = rev(2, "healthy", "0123456789");
  d.currentRevisionDetail->gitRef = "main";
  EXPECT_EQ(deploymentHeaderChips(d),
            (std::vector<std::string>{"Revision 2", "main @ 0123456", "staging", "Rolling updates",
                                      "Auto-rollback", "CHG-1", "blue"}));
  DeploymentDetail bare;
  EXPECT_EQ(deploymentHeaderChips(bare), (std::vector<std::string>{"Recreate"}));
  d.deployment.rollbackPlan = "revert";
  d.rollbackTarget = rev(1, "healthy");
  auto lines = deploymentInfoLines(d);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].value,
            "revision 1 (Healthy, " + formatTimestamp(d.rollbackTarget->createdAt) + ")");

  DeploymentEvent e;
  e.phase = "pulling";
  EXPECT_EQ(timelineTitle(e), "Pulling");
  EXPECT_EQ(timelineSubtitle(e), "");
  e.service = "web";
  e.message = "image pulled";
  e.triggeredByEmail = "a@x";
  EXPECT_EQ(timelineTitle(e), "web: Pulling");
  EXPECT_EQ(timelineSubtitle(e), "image pulled \u2014 by a@x");
}

TEST(DeploymentView, HistoryTextsAndPromotion) {
  // Starts with a summary that has just the ids and a date, to bring out the fallbacks: id for the
  // name, server id for the server, "unknown" for the creator.
  DeploymentSummary s;
  s.deployment.id = "d-1";
  s.deployment.serverId = "srv-1";
  s.deployment.createdAt = utc("2026-03-01T10:00:00Z");
  EXPECT_EQ(historyRowTitle(s), "d-1");
  EXPECT_EQ(historyRowServer(s), "On srv-1");
  EXPECT_EQ(historyRowDetail(s), "by unknown \u2022 " + formatTimestamp(s.deployment.createdAt));
  s.sourceName = "shop";
  s.serverName = "edge";
  s.deployment.currentRevision = 3;
  s.latestGitCommit = "fedcba9876";
  s.deployment.changeRequest = "CHG-9";
  s.createdByEmail = "a@x";
  EXPECT_EQ(historyRowTitle(s), "shop");
  EXPECT_EQ(historyRowServer(s), "On edge");
  EXPECT_EQ(historyRowDetail(s),
            "Revision 3 \u2022 commit fedcba9 \u2022 CHG-9 \u2022 by a@x \u2022 " +
                formatTimestamp(s.deployment.createdAt));
  EXPECT_EQ(historyLimitNote(199), "");
  EXPECT_EQ(historyLimitNote(200),
            "Showing the newest 200 deployments \u2014 narrow with the filters or search.");

  struct Env {
    std::optional<std::string> from, to;
  };
  // Promotion goes one step at a time. The last stage, no stage and a name outside the list give
  // no target.
  for (const auto& c :
       {Env{"development", "test"}, Env{"test", "staging"}, Env{"staging", "production"},
        Env{"production", std::nullopt}, Env{std::nullopt, std::nullopt}, Env{"qa", std::nullopt}})
    EXPECT_EQ(nextEnvironment(c.from), c.to) << c.from.value_or("none");
  auto m = promotionMetadata("production", "  CHG-2 ", " n ", "\tplan\n", false);
  // Comparing the dumped text pins member order as well as values, including the blank gitRef and
  // the fixed recreate strategy. Spaces, the tab and the newline around the inputs are gone.
  EXPECT_EQ(m.toJson().dump(),
            R"({"environment":"production","tags":[],"changeRequest":"CHG-2","notes":"n",)"
            R"("rollbackPlan":"plan","autoRollback":false,"updateStrategy":"recreate",)"
            R"("gitRef":"","autoDeploy":false})");
}

// ---- The gate, with a scripted action and answers.

QCoreApplication& app() {
  // Static, since QCoreApplication keeps using argc and argv for as long as it lives. The
  // application itself is built on the first call and shared by later ones, as Qt allows one at a
  // time.
  static int argc = 1;
  static char name[] = "gate";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

// Answers that come back out of order: only the newest load's is shown, and
// every load is settled, the overtaken ones too.
TEST(LatestLoadTest, OnlyTheNewestStartedLoadIsShown) {
  app();
  QObject context;
  LatestLoad<int> loads;
  std::vector<int> shown, settled;
  // Gives each load two recorders: one for the result to show, one for the settling. An error
  // would turn up as -1.
  auto start = [&](Pending<int> p) {
    loads.start(
        &context, p, [&](ApiResult<int> r) { shown.push_back(r.value_or(-1)); },
        [&](const ApiResult<int>& r) { settled.push_back(r.value_or(-1)); });
  };
  Pending<int> first, second, third;
  start(first);
  start(second);
  second.resolve(2);
  first.resolve(1);  // older, and later: dropped
  // Callbacks arrive through the event loop; a fixed number of rounds lets them run without
  // waiting forever should one be missing.
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(shown, std::vector<int>{2});
  EXPECT_EQ(settled, (std::vector<int>{2, 1}));
  start(third);
  // drop() hides the answer of the running load but does not cancel its settling: 3 appears in
  // settled alone.
  loads.drop();  // the screen went away from what it asked for
  third.resolve(3);
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(shown, std::vector<int>{2});
  EXPECT_EQ(settled, (std::vector<int>{2, 1, 3}));
}

// A refusal by the maintenance window: status 409 with the kind set by hand. The two arguments
// steer what the question may offer, and the message has no full stop because the question adds
// it.
ApiError windowRefusal(bool canOverride, std::optional<Instant> next) {
  ApiError e = ApiError::api(409,
                             "the production environment only allows changes during its "
                             "maintenance window");
  e.kind = ApiError::Kind::MaintenanceWindow;
  e.canOverride = canOverride;
  e.nextWindow = next;
  return e;
}

// Plays the server, the screen and the user for one gate run. Fill answers and choices first: each
// action call takes one answer and each question one choice, and a missing entry would read the
// front of an empty deque.
struct GateScript {
  std::deque<ApiResult<DeploymentActionOutcome>> answers;
  std::deque<std::optional<GateChoice>> choices;
  bool shown = true;
  std::vector<GateOptions> sent;
  std::vector<WindowQuestion> asked;
  std::vector<std::string> snacks;
  // The outer optional says whether done was called, the inner one whether it brought an outcome.
  // Tests check result first and *result second.
  std::optional<std::optional<DeploymentActionOutcome>> result;

  void run(bool showOutcome = true) {
    app();
    QObject context;
    GateHooks h;
    h.action = [this](const GateOptions& o) {
      sent.push_back(o);
      // Resolved before it is returned, so the gate must cope with an answer that is already
      // there.
      Pending<DeploymentActionOutcome> p;
      p.resolve(answers.front());
      answers.pop_front();
      return p;
    };
    h.screenShown = [this] { return shown; };
    h.ask = [this](const WindowQuestion& q, auto answer) {
      asked.push_back(q);
      auto c = choices.front();
      choices.pop_front();
      answer(c);
    };
    h.snack = [this](const std::string& s) { snacks.push_back(s); };
    h.done = [this](std::optional<DeploymentActionOutcome> o) { result = std::move(o); };
    runGate(&context, std::move(h), "Failed to redeploy", showOutcome);
    // Ends when done is called or after 50 rounds, so a gate that does not finish fails the result
    // check and does not hang.
    for (int i = 0; i < 50 && !result; ++i) QCoreApplication::processEvents();
  }
};

DeploymentActionOutcome outcome(const std::string& status, const std::string& message = "") {
  DeploymentActionOutcome o;
  o.status = status;
  o.message = message;
  o.revision = 2;
  return o;
}

// Writes each attempt as two characters and a space, O for override and S for schedule: plain,
// then override, then schedule reads "-- O- -S ".
std::string flags(const std::vector<GateOptions>& sent) {
  std::string out;
  for (const auto& o : sent)
    out += std::string(o.overrideMaintenanceWindow ? "O" : "-") +
           (o.scheduleForMaintenanceWindow ? "S" : "-") + " ";
  return out;
}

TEST(DeploymentGate, WindowQuestionVariants) {
  // The two offers are independent: override follows canOverride, scheduling needs a known next
  // window, which also adds the paragraph to the body.
  Instant next = utc("2026-03-07T22:00:00Z");
  auto q = windowQuestion(windowRefusal(false, std::nullopt));
  EXPECT_EQ(q.body,
            "the production environment only allows changes during its maintenance window.");
  EXPECT_FALSE(q.offerOverride);
  EXPECT_FALSE(q.offerSchedule);
  q = windowQuestion(windowRefusal(true, next));
  EXPECT_EQ(q.body,
            "the production environment only allows changes during its maintenance "
            "window.\n\nNext window: " +
                formatTimestamp(next));
  EXPECT_TRUE(q.offerOverride);
  EXPECT_TRUE(q.offerSchedule);
  q = windowQuestion(windowRefusal(true, std::nullopt));
  EXPECT_TRUE(q.offerOverride);
  EXPECT_FALSE(q.offerSchedule);
}

TEST(DeploymentGate, RunsRetriesAndReports) {
  Instant next = utc("2026-03-07T22:00:00Z");
  {  // Success: the outcome's sentence, once, with no flag.
    GateScript s;
    s.answers = {outcome("dispatched")};
    s.run();
    EXPECT_EQ(flags(s.sent), "-- ");
    EXPECT_EQ(s.snacks, (std::vector<std::string>{"Rollout started (revision 2)."}));
    ASSERT_TRUE(s.result && *s.result);
  }
  {  // Queued outcomes are successes; without showOutcome nothing is shown.
    GateScript s;
    s.answers = {outcome("pending_approval", "needs approval")};
    s.run(false);
    EXPECT_TRUE(s.snacks.empty());
    ASSERT_TRUE(s.result && *s.result);
    EXPECT_EQ((*s.result)->describe(), "Waiting for approval \u2014 needs approval");
  }
  {  // Override sends only that flag; a repeated refusal asks again; schedule then.
    GateScript s;
    s.answers = {std::unexpected(windowRefusal(true, next)),
                 std::unexpected(windowRefusal(true, next)), outcome("scheduled")};
    // Two refusals need two choices. The third attempt carries S without O, so the earlier
    // override is not carried along.
    s.choices = {GateChoice::overrideNow, GateChoice::scheduleNext};
    s.run();
    EXPECT_EQ(flags(s.sent), "-- O- -S ");
    EXPECT_EQ(s.asked.size(), 2u);
    EXPECT_EQ(s.snacks, (std::vector<std::string>{"Scheduled for the next maintenance window."}));
    ASSERT_TRUE(s.result && *s.result);
  }
  {  // Cancel: nothing sent again, nothing shown.
    GateScript s;
    s.answers = {std::unexpected(windowRefusal(false, std::nullopt))};
    s.choices = {std::nullopt};
    s.run();
    EXPECT_EQ(flags(s.sent), "-- ");
    EXPECT_TRUE(s.snacks.empty());
    ASSERT_TRUE(s.result);
    EXPECT_FALSE(*s.result);
  }
  {  // A refusal after the screen closed ends silently, without a question.
    GateScript s;
    s.shown = false;
    s.answers = {std::unexpected(windowRefusal(true, next))};
    s.run();
    EXPECT_TRUE(s.asked.empty());
    EXPECT_TRUE(s.snacks.empty());
    ASSERT_TRUE(s.result);
    EXPECT_FALSE(*s.result);
  }
  // Other failures: the server's text for refusals (the unsaved credential
  // included), the text form for anything else.
  ApiError unsaved = ApiError::api(500, "secret rotated but not saved");
  unsaved.kind = ApiError::Kind::UnsavedCredential;
  unsaved.newPassword = "pw";
  ApiError transport = ApiError::transport("connection refused");
  struct Failure {
    ApiError error;
    std::string want;
  };
  for (const auto& f : {Failure{ApiError::api(400, "needs a change request"),
                                "Failed to redeploy: needs a change request"},
                        Failure{unsaved, "Failed to redeploy: secret rotated but not saved"},
                        Failure{transport, "Failed to redeploy: " + transport.toString()}}) {
    GateScript s;
    s.answers = {std::unexpected(f.error)};
    s.run();
    EXPECT_EQ(s.snacks, (std::vector<std::string>{f.want}));
    ASSERT_TRUE(s.result);
    EXPECT_FALSE(*s.result);
  }
}

}  // namespace
}  // namespace vl::app
