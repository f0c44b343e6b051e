// Container alert rules and alerts over the real router and PostgreSQL.
#include <gtest/gtest.h>

#include "internal/quorlane/api/api_testing.h"

namespace vl::api::testing {
namespace {

using nlohmann::json;

// Rules are written as the administrator and mostly read as the viewer, so the ordinary calls also
// exercise the split between the roles. Alerts have no creating route here; OpenAlert puts them
// straight into the store.
class AlertRoutesTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Only the administrator's id is kept, to compare with createdBy and acknowledgedBy.
    admin_id_ = NewUser("admin@example.com", "admin");
    NewUser("viewer@example.com", "viewer");
    admin_ = Login("admin@example.com");
    viewer_ = Login("viewer@example.com");
    server_ = NewServer("node-1");
  }
  // Checks the 201 itself and prints the body on failure; the id is empty if the answer has none.
  std::string CreateRule(const json& body) {
    auto r = Do("POST", "/api/container-alert-rules", admin_, body.dump());
    EXPECT_EQ(r.status, 201) << body.dump() << " -> " << r.body;
    return JSON(r).value("id", "");
  }
  json Rules() { return JSON(Do("GET", "/api/container-alert-rules", viewer_)); }
  // An alert as the evaluator opens it.
  void OpenAlert(const std::string& container, const std::string& rule = "") {
    // Without a rule this is an "anomaly" of kind "spike"; with one it is a "threshold" alert
    // carrying the rule's id. Just one of RuleID and AnomalyKind is set. The container id is
    // derived from the name, so "web" becomes "web-id", which the filter tests rely on.
    ASSERT_TRUE(st_->OpenContainerAlert(
        ctx_, {.Kind = rule.empty() ? "anomaly" : "threshold",
               .RuleID = rule.empty() ? std::nullopt : std::optional<std::string>(rule),
               .AnomalyKind = rule.empty() ? std::optional<std::string>("spike") : std::nullopt,
               .ServerID = server_,
               .ContainerID = container + "-id",
               .ContainerName = container,
               .Metric = "cpu",
               .Severity = "warning",
               .Value = 90,
               .Message = "m"}));
  }
  std::string admin_id_, admin_, viewer_, server_;
};

TEST_F(AlertRoutesTest, RuleValidation) {
  const json ok{{"name", "r"}, {"metric", "cpu"}, {"threshold", 80}};
  // Changes one key of a valid body, so that only that field can be the cause of a refusal.
  // Passing nullptr leaves the key present with a JSON null.
  auto with = [&](const char* key, json v) {
    json b = ok;
    b[key] = std::move(v);
    return b.dump();
  };
  // An empty message means that only the status is checked. The rows sit on both sides of the
  // limits: 10800 seconds passes and 10801 fails, a memory threshold of 100 passes and 100.5
  // fails, while CPU may go to 250. A whole number too large for 64 bits must get the range
  // message, whereas 1.5 is a malformed body.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"not json", 400, "invalid request body"},
      {"[1]", 400, "invalid request body"},
      {with("name", 5), 400, "invalid request body"},
      {with("threshold", "80"), 400, "invalid request body"},
      {with("durationSeconds", 1.5), 400, "invalid request body"},
      {with("enabled", "yes"), 400, "invalid request body"},
      {with("name", "  "), 400, "name is required"},
      {with("metric", " cpu"), 400, "metric must be \"cpu\", \"memory\", or \"pids\""},
      {with("metric", "disk"), 400, "metric must be \"cpu\", \"memory\", or \"pids\""},
      {with("threshold", nullptr), 400, "threshold is required and must be non-negative"},
      {with("threshold", -1), 400, "threshold is required and must be non-negative"},
      {json{{"name", "m"}, {"metric", "memory"}, {"threshold", 100.5}}.dump(), 400,
       "a memory threshold is a percentage of the limit, so at most 100"},
      {with("durationSeconds", 10801), 400, "durationSeconds must be between 0 and 10800"},
      {with("durationSeconds", -1), 400, "durationSeconds must be between 0 and 10800"},
      {R"({"name":"r","metric":"cpu","threshold":80,"durationSeconds":99999999999999999999999})",
       400, "durationSeconds must be between 0 and 10800"},
      {with("severity", "info"), 400, "severity must be \"warning\" or \"critical\""},
      // The first failing check answers.
      {json{{"name", ""}, {"metric", "x"}}.dump(), 400, "name is required"},
      {with("durationSeconds", 10800), 201, ""},
      {with("threshold", 250), 201, ""},
      {json{{"name", "m"}, {"metric", "memory"}, {"threshold", 100}}.dump(), 201, ""},
      {with("serverId", "not-a-server"), 500, "internal server error"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/container-alert-rules", admin_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.message.empty()) {
      // The error bodies end in a newline, which the table leaves out.
      EXPECT_EQ(r.body, c.message + "\n") << c.body;
    }
  }
  // The row with the unusable serverId answers 500 with a general text only; the cause has to show
  // up in the log.
  EXPECT_NE(Logs().find("failed to create container alert rule"), std::string::npos);
  // The body is the valid one, so the role alone explains the refusal.
  EXPECT_EQ(Do("POST", "/api/container-alert-rules", viewer_, ok.dump()).status, 403);
}

TEST_F(AlertRoutesTest, CreateUpdateListDelete) {
  // Exercises the clean-up of input: the name is trimmed, a blank containerName counts as none,
  // and the unknown key "extra" is ignored. Duration, severity and enabled are left out to show
  // their defaults.
  std::string a = CreateRule({{"name", " High CPU "},
                              {"metric", "cpu"},
                              {"threshold", 80},
                              {"containerName", "   "},
                              {"serverId", server_},
                              {"extra", true}});
  // The explicit 0 and false must survive; treating them as left out would turn them into 300 and
  // true.
  std::string b = CreateRule({{"name", "mem"},
                              {"metric", "memory"},
                              {"threshold", 90},
                              {"durationSeconds", 0},
                              {"severity", "critical"},
                              {"enabled", false},
                              {"containerName", " web "}});
  auto rules = Rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["id"], b) << "newest first, disabled ones too";
  EXPECT_EQ(rules[0]["containerName"], "web");
  EXPECT_EQ(rules[0]["durationSeconds"], 0);
  EXPECT_EQ(rules[0]["enabled"], false);
  EXPECT_EQ(rules[0]["severity"], "critical");
  // A reference into rules, so it must not be used once rules is assigned again below.
  const json& ra = rules[1];
  EXPECT_EQ(ra["name"], "High CPU");
  EXPECT_FALSE(ra.contains("containerName"));
  EXPECT_EQ(ra["serverId"], server_);
  EXPECT_EQ(ra["durationSeconds"], 300);
  EXPECT_EQ(ra["severity"], "warning");
  EXPECT_EQ(ra["enabled"], true);
  EXPECT_EQ(ra["createdBy"], admin_id_);

  // An update replaces every editable field; left-out ones return to defaults.
  auto r = Do("PUT", "/api/container-alert-rules/" + b, admin_,
              json{{"name", "mem2"}, {"metric", "pids"}, {"threshold", 500}}.dump());
  EXPECT_EQ(r.status, 204) << r.body;
  rules = Rules();
  EXPECT_EQ(rules[0]["name"], "mem2");
  EXPECT_EQ(rules[0]["metric"], "pids");
  // These fields were 0, false and "critical" before the update, so the defaults seen here prove
  // that the left-out fields were reset and not kept.
  EXPECT_EQ(rules[0]["durationSeconds"], 300);
  EXPECT_EQ(rules[0]["enabled"], true);
  EXPECT_EQ(rules[0]["severity"], "warning");
  EXPECT_FALSE(rules[0].contains("containerName"));
  EXPECT_EQ(rules[0]["createdBy"], admin_id_);
  EXPECT_EQ(rules[0]["createdAt"],
            JSON(Do("GET", "/api/container-alert-rules", admin_))[0]["createdAt"]);
  // A well-formed id that belongs to no rule, so the request gets as far as the lookup and ends in
  // 404.
  std::string missing = "00000000-0000-4000-8000-000000000000";
  r = Do("PUT", "/api/container-alert-rules/" + missing, admin_,
         json{{"name", "x"}, {"metric", "cpu"}, {"threshold", 1}}.dump());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "alert rule not found\n");
  EXPECT_EQ(Do("PUT", "/api/container-alert-rules/" + b, admin_, "{}").body, "name is required\n");
  // The same empty body that gave the administrator a validation message gives the viewer 403: the
  // role is checked before the body.
  EXPECT_EQ(Do("PUT", "/api/container-alert-rules/" + b, viewer_, "{}").status, 403);

  // Deleting resolves the rule's open alerts at once; the alert keeps its history.
  OpenAlert("web", a);
  EXPECT_EQ(Do("DELETE", "/api/container-alert-rules/" + a, viewer_).status, 403);
  EXPECT_EQ(Do("DELETE", "/api/container-alert-rules/" + a, admin_).status, 204);
  // Deleting is not silently repeatable: the second try finds no rule and answers 404.
  auto del = Do("DELETE", "/api/container-alert-rules/" + a, admin_);
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(del.body, "alert rule not found\n");
  EXPECT_EQ(Rules().size(), 1u);
  // The default list holds open alerts only, so the alert opened for this rule must be gone from
  // it although nobody resolved it by hand.
  EXPECT_EQ(Do("GET", "/api/container-alerts", viewer_).body, "[]\n");
  auto all = JSON(Do("GET", "/api/container-alerts?status=all", viewer_));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].contains("resolvedAt"));
  // The alert outlives its rule, so it can no longer point to it.
  EXPECT_FALSE(all[0].contains("ruleId"));
}

// The counts are chosen to pass the cap of 200 in both views. Of 205 alerts on node-1 one is
// resolved and node-2 adds one, which makes 205 open and 206 in all; each list must stop at 200.
TEST_F(AlertRoutesTest, ListFiltersStatusAndLimit) {
  std::string other = NewServer("node-2");
  for (int i = 0; i < 205; ++i) OpenAlert("c" + std::to_string(i));
  // Resolved directly in the database, giving the one alert that the open list must leave out.
  Sql("UPDATE container_alerts SET resolved_at = now() WHERE container_name = 'c0'");
  ASSERT_TRUE(st_->OpenContainerAlert(ctx_, {.Kind = "anomaly",
                                             .AnomalyKind = "leak",
                                             .ServerID = other,
                                             .ContainerID = "x-id",
                                             .ContainerName = "x",
                                             .Metric = "memory",
                                             .Severity = "critical",
                                             .Value = 1,
                                             .Message = "m"}));
  auto open = JSON(Do("GET", "/api/container-alerts", viewer_));
  EXPECT_EQ(open.size(), 200u);
  for (const auto& a : open) EXPECT_FALSE(a.contains("resolvedAt"));
  // The filter singles out the only alert of node-2 among the 205 open ones.
  EXPECT_EQ(JSON(Do("GET", "/api/container-alerts?status=open&serverId=" + other, viewer_)).size(),
            1u);
  // Needs status=all, since c0 is the resolved alert.
  auto one = JSON(Do("GET", "/api/container-alerts?status=all&containerId=c0-id", viewer_));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].contains("resolvedAt"));
  EXPECT_EQ(one[0]["serverName"], "node-1");
  EXPECT_EQ(JSON(Do("GET", "/api/container-alerts?status=all", viewer_)).size(), 200u);
  // "resolved" is not an accepted value, and it must be refused rather than treated as the
  // default.
  auto bad = Do("GET", "/api/container-alerts?status=resolved", viewer_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "status must be \"open\" or \"all\"\n");
  EXPECT_EQ(Do("GET", "/api/container-alerts?serverId=nope", viewer_).status, 400);
}

TEST_F(AlertRoutesTest, AcknowledgeKeepsTheFirst) {
  OpenAlert("web");
  std::string id = JSON(Do("GET", "/api/container-alerts", admin_))[0]["id"];
  // A second administrator, so that acknowledgedBy can tell the first acknowledgement from the
  // later one.
  NewUser("second@example.com", "admin");
  std::string second = Login("second@example.com");
  EXPECT_EQ(Do("POST", "/api/container-alerts/" + id + "/acknowledge", admin_).status, 204);
  auto first = JSON(Do("GET", "/api/container-alerts", admin_))[0];
  EXPECT_EQ(first["acknowledgedBy"], admin_id_);
  // Repeating is not an error: it also answers 204, but the first person and time stay.
  EXPECT_EQ(Do("POST", "/api/container-alerts/" + id + "/acknowledge", second).status, 204);
  auto again = JSON(Do("GET", "/api/container-alerts", admin_))[0];
  EXPECT_EQ(again["acknowledgedBy"], admin_id_);
  // Comparing the time as well catches a repeat that keeps the name but moves the moment.
  EXPECT_EQ(again["acknowledgedAt"], first["acknowledgedAt"]);
  EXPECT_FALSE(again.contains("resolvedAt")) << "acknowledging does not resolve";

  auto missing =
      Do("POST", "/api/container-alerts/00000000-0000-4000-8000-000000000000/acknowledge", admin_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "alert not found\n");
  // The alert exists, so the 403 comes from the viewer's role and not from a failed lookup.
  EXPECT_EQ(Do("POST", "/api/container-alerts/" + id + "/acknowledge", viewer_).status, 403);
}

}  // namespace
}  // namespace vl::api::testing
