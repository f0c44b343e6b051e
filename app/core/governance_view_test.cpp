// The governance screens' texts and the audit trail's paging.

#include "app/core/governance_view.h"

#include "app/core/test_util.h"

namespace vl::app {
namespace {

// Passes the text to testing::utc as it is. The expected texts below keep its date and minute, so
// 2026-03-01T10:00:00 has to come back as "2026-03-01 10:00".
Instant atLocal(const char* text) {
  return testing::utc(text);
}

// Fills only what the tests share. The id comes from the status, so two requests with one status
// get the same id unless the test sets its own, and with no requester set the tile names "system".
DeploymentRequest request(const char* status) {
  DeploymentRequest r;
  r.id = std::string("r-") + status;
  r.action = "redeploy";
  r.status = status;
  r.sourceName = "shop";
  r.requestedAt = atLocal("2026-03-01T10:00:00");
  return r;
}

// Both "executed" and "rejected" count as decided, while "pending_approval" and "scheduled" count
// as open.
TEST(GovernanceView, RequestQueueKeepsOrderAndFiftyDecided) {
  std::vector<DeploymentRequest> all;
  for (int i = 0; i < 60; ++i) {
    all.push_back(request(i % 2 ? "executed" : "rejected"));
    // Numbered ids let the end of the test tell which fifty decided requests were kept, namely 0
    // to 49.
    all.back().id = std::to_string(i);
  }
  // One open request stands among the first decided ones and the other behind all sixty. This
  // shows that an open request takes none of the fifty places (the last id would then be 48) and
  // that the search for open ones goes on after the fiftieth decided one.
  all.insert(all.begin() + 10, request("pending_approval"));
  all.push_back(request("scheduled"));
  auto q = splitRequests(all);
  ASSERT_EQ(q.open.size(), 2u);
  EXPECT_EQ(q.open[0].status, "pending_approval");
  EXPECT_EQ(q.open[1].status, "scheduled");
  ASSERT_EQ(q.decided.size(), 50u);
  EXPECT_EQ(q.decided.front().id, "0");
  EXPECT_EQ(q.decided.back().id, "49");
}

TEST(GovernanceView, RequestTileLines) {
  struct Case {
    const char* name;
    DeploymentRequest r;
    std::vector<std::string> lines;
  } cases[] = {
      {"system requester, pending keeps its schedule quiet",
       [] {
         // A time is set here but no "runs" part is expected, since a request still waiting for
         // approval has no run to announce. The missing environment, server and change request
         // leave no stray bullets in the first line.
         auto r = request("pending_approval");
         r.scheduledFor = atLocal("2026-03-07T02:00:00");
         return r;
       }(),
       {"Pending approval", "requested by system 2026-03-01 10:00"}},
      {"scheduled",
       [] {
         // Sets each optional part of the first two lines, which fixes their order: status,
         // environment, server, change request, then requester, run time and decider.
         auto r = request("scheduled");
         r.requestedByEmail = "ann@example.com";
         r.environment = "production";
         r.serverName = "edge";
         r.changeRequest = "CHG-7";
         r.scheduledFor = atLocal("2026-03-07T02:00:00");
         r.decidedByEmail = "bob@example.com";
         return r;
       }(),
       {"Scheduled \u2022 production \u2022 edge \u2022 CHG-7",
        "requested by ann@example.com 2026-03-01 10:00 \u2022 runs 2026-03-07 02:00 \u2022 "
        "decided by bob@example.com"}},
      {"rejected with reason and result",
       [] {
         // The longest tile, with four lines. The verb follows the status, "rejected by" instead
         // of "decided by", and the comment in curly quotes comes before the result message.
         auto r = request("rejected");
         r.requestedByEmail = "ann@example.com";
         r.decidedByEmail = "bob@example.com";
         r.decisionComment = "not now";
         r.resultMessage = "request rejected";
         return r;
       }(),
       {"Rejected",
        "requested by ann@example.com 2026-03-01 10:00 \u2022 rejected by bob@example.com",
        "\u201cnot now\u201d", "request rejected"}},
  };
  // Whole vectors are compared, so an extra empty line fails as surely as a wrong text.
  for (const auto& c : cases) EXPECT_EQ(requestTileLines(c.r), c.lines) << c.name;
  EXPECT_EQ(requestTileTitle(request("executed")), "Redeploy \u2014 shop");
}

TEST(GovernanceView, PolicyCards) {
  EnvironmentPolicy open{.environment = "development"};
  auto c = policyCard(open);
  EXPECT_EQ(c.title, "Development");
  EXPECT_EQ(c.chips, std::vector<std::string>{"No restrictions"});
  EXPECT_TRUE(c.windows.empty());
  EXPECT_EQ(c.windowState, "");

  // Day 0 is Sunday and day 6 Saturday. They are given as 6, 0 and expected as "Sun, Sat", so the
  // card sorts the days itself.
  EnvironmentPolicy prod{
      .environment = "production",
      .requireApproval = true,
      .allowSelfApproval = false,
      .enforceMaintenanceWindow = true,
      .maintenanceWindows = {{.days = {6, 0}, .start = "02:00", .end = "04:00"}}};
  c = policyCard(prod);
  EXPECT_EQ(c.chips, (std::vector<std::string>{"Approval by another admin", "Maintenance window"}));
  EXPECT_EQ(c.windows, std::vector<std::string>{"Window: Sun, Sat 02:00\u201304:00 UTC"});
  EXPECT_EQ(c.windowState, "No upcoming window");
  prod.nextWindow = atLocal("2026-03-07T02:00:00");
  EXPECT_EQ(policyCard(prod).windowState, "Next window: 2026-03-07 02:00");
  // nextWindow is still set here, so this shows that being inside a window wins over announcing
  // the next one.
  prod.inMaintenanceWindow = true;
  c = policyCard(prod);
  EXPECT_EQ(c.windowState, "Inside a maintenance window now");
  EXPECT_TRUE(c.insideWindow);
}

TEST(GovernanceView, WindowEditorRules) {
  struct Note {
    const char *start, *end, *note;
  } notes[] = {{"02:00", "04:00", "UTC"},
               {"22:00", "02:00", "UTC, ends the next day"},
               {"03:00", "03:00", "UTC, ends the next day"},
               {"09:00", "10:00", "UTC"}};
  // Equal times fall on the next-day side: 03:00 to 03:00 ends on the following day.
  for (auto& n : notes) EXPECT_EQ(windowNote(n.start, n.end), n.note) << n.start << n.end;

  // Hour and minute are read apart from each other, and a bad half becomes 0 without spoiling the
  // other: "12:xx" keeps 12 and "-1:30" keeps 30. Numbers beyond the clock, as in "99:99", count
  // as unreadable too.
  struct Time {
    const char* text;
    int hour, minute;
  } times[] = {{"07:05", 7, 5}, {"23:59", 23, 59}, {"", 0, 0},      {"soon", 0, 0},
               {"9", 9, 0},     {"12:xx", 12, 0},  {"99:99", 0, 0}, {"-1:30", 0, 30}};
  for (auto& t : times)
    EXPECT_EQ(windowTimeFromText(t.text), std::make_pair(t.hour, t.minute)) << t.text;
  // The leading zeros matter to windowNote, which goes by sort order: as text, "9:00" would sort
  // after "10:00".
  EXPECT_EQ(windowTimeText(7, 5), "07:05");

  auto w = windowFromDraft({6, 1}, " 02:00 ", "04:00\t");
  EXPECT_EQ(w.days, (std::vector<int64_t>{1, 6}));
  EXPECT_EQ(w.start, "02:00");
  EXPECT_EQ(w.end, "04:00");
}

TEST(GovernanceView, AuditRows) {
  AuditEvent e{.id = 1,
               .action = "deployment.redeploy",
               .entityType = "deployment",
               .createdAt = atLocal("2026-03-01T10:00:00")};
  // Without a summary the action serves as the title, and it still opens the subtitle.
  EXPECT_EQ(auditRowTitle(e), "deployment.redeploy");
  EXPECT_EQ(auditRowSubtitle(e), "deployment.redeploy \u2022 system \u2022 2026-03-01 10:00");
  e.summary = "Redeployed shop";
  e.actorEmail = "ann@example.com";
  e.localSession = true;
  EXPECT_EQ(auditRowTitle(e), "Redeployed shop");
  EXPECT_EQ(auditRowSubtitle(e),
            "deployment.redeploy \u2022 ann@example.com (local session) \u2022 2026-03-01 10:00");
  EXPECT_EQ(auditEntityTypes().size(), 7u);
  // Checks a position as well as a label, so an entry added before this one changes the expected
  // index along with the count above.
  EXPECT_EQ(auditEntityTypes()[3].label, "Environment policies");
}

// Builds n events with falling ids, as the trail lists them: page(500, 100) runs from 500 down to
// 401. The lowest id is the one the next request must continue from.
std::vector<AuditEvent> page(int64_t firstId, size_t n) {
  std::vector<AuditEvent> out;
  for (size_t i = 0; i < n; ++i) out.push_back(AuditEvent{.id = firstId - static_cast<int64_t>(i)});
  return out;
}

TEST(GovernanceView, AuditPaging) {
  AuditPager p;
  auto r = p.reload();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->before);
  // reload has already marked a request as running, so loadMore has to answer nothing until finish
  // is called.
  EXPECT_FALSE(p.loadMore()) << "one request at a time";
  EXPECT_FALSE(p.finish(page(500, 100)));
  EXPECT_FALSE(p.reachedEnd()) << "a full page leaves the end open";
  r = p.loadMore();
  ASSERT_TRUE(r);
  // The cursor is the id of the last event held: 500 - 99 = 401.
  EXPECT_EQ(r->before, 401);
  // A failed page keeps what was loaded; the same page is asked for again.
  EXPECT_FALSE(p.finish(std::unexpected(ApiError::transport("connection refused"))));
  EXPECT_EQ(p.events().size(), 100u);
  ASSERT_TRUE(p.error());
  EXPECT_NE(p.error()->find("connection refused"), std::string::npos);
  // A failure neither moves the cursor nor counts as the end. Starting the retry is what clears
  // the error, before its answer is known.
  r = p.loadMore();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->before, 401);
  EXPECT_FALSE(p.error());
  // After a full page only another request can show that nothing follows, so an empty page is a
  // normal way to reach the end.
  EXPECT_FALSE(p.finish(std::vector<AuditEvent>{}));
  EXPECT_TRUE(p.reachedEnd());
  EXPECT_FALSE(p.loadMore()) << "nothing more until a reload";

  // A reload during a running page: emptied now, the old page dropped, then the new first page.
  r = p.reload();
  // Having reached the end blocks loadMore but not a reload, which starts over without a cursor.
  ASSERT_TRUE(r);
  EXPECT_FALSE(p.finish(page(500, 100)));
  // Starts the request that the next reload overtakes.
  ASSERT_TRUE(p.loadMore());
  EXPECT_FALSE(p.reload()) << "no second request while one runs";
  EXPECT_TRUE(p.events().empty());
  EXPECT_TRUE(p.loading());
  // This is the answer to the overtaken request. finish drops its 100 events and returns the
  // postponed first-page request, which the caller must send.
  r = p.finish(page(400, 100));
  ASSERT_TRUE(r) << "the new first page follows";
  EXPECT_FALSE(r->before);
  EXPECT_TRUE(p.events().empty());
  // 30 events are fewer than kPageSize, so this page also marks the end.
  EXPECT_FALSE(p.finish(page(90, 30)));
  EXPECT_EQ(p.events().size(), 30u);
  EXPECT_EQ(p.events().front().id, 90);
  EXPECT_TRUE(p.reachedEnd());
}

TEST(GovernanceView, FailureText) {
  EXPECT_EQ(governanceFailure(ApiError::api(409, "requester cannot approve own request")),
            "requester cannot approve own request");
  // Comparing with toString keeps this test independent of how transport errors are worded.
  EXPECT_EQ(governanceFailure(ApiError::transport("connection refused")),
            ApiError::transport("connection refused").toString());
}

}  // namespace
}  // namespace vl::app
