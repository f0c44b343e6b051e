/*
 * Exercises the environment variable group routes through requests made as one admin, whose
 * session the fixture opens before each test. One test posts a table of bodies and compares the
 * exact status and text of the answers. The other follows one group from creation through
 * filtering, replacement and deletion, and reads the audit table with SQL to check what the update
 * recorded.
 */
#include <gtest/gtest.h>

#include "internal/quorlane/api/api_testing.h"

namespace vl::api::testing {
namespace {

class EnvVarGroupsTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be checked here before users are created.
    if (IsSkipped() || HasFatalFailure()) return;
    NewUser("admin@example.com", "admin");
    admin_ = Login("admin@example.com");
  }
  std::string admin_;
};

// The key goes in untouched, so a case can pass blanks or bad characters and see how the server
// treats them.
nlohmann::json Var(const std::string& key) {
  return {{"key", key}, {"label", "L"}, {"default", "v"}, {"secret", false}};
}

TEST_F(EnvVarGroupsTest, Validation) {
  struct Case {
    nlohmann::json body;
    std::string answer;  // empty: created
  } cases[] = {
      {{{"name", " "}}, "name is required"},
      {{{"name", "g"}, {"environment", "Production"}},
       "environment must be one of development, test, staging, production"},
      {{{"name", "g"}, {"environment", " staging"}},
       "environment must be one of development, test, staging, production"},
      {{{"name", "g"}, {"variables", {Var("  ")}}}, "every variable needs a key"},
      {{{"name", "g"}, {"variables", {Var("1x")}}},
       "\"1x\" isn't a valid variable name: use letters, digits and underscores, not starting "
       "with a digit"},
      {{{"name", "g"}, {"variables", {Var("a-b")}}},
       "\"a-b\" isn't a valid variable name: use letters, digits and underscores, not starting "
       "with a digit"},
      {{{"name", "g"}, {"variables", {Var("a b")}}},
       "\"a b\" isn't a valid variable name: use letters, digits and underscores, not starting "
       "with a digit"},
      {{{"name", "g"}, {"variables", {Var("A"), Var(" A")}}}, "variable \"A\" is defined twice"},
      {{{"name", "g"}, {"variables", "x"}}, "invalid request body"},
      {{{"name", "g"}, {"variables", {{{"key", "A"}, {"secret", "yes"}}}}}, "invalid request body"},
      {{{"name", "g"}, {"variables", {Var("_x"), Var("x1"), Var(" X_Y ")}}}, ""},
  };
  // An empty answer marks a body that must be accepted. Otherwise the text must match in full,
  // including the newline that ends a plain error.
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/env-var-groups", admin_, c.body.dump());
    if (c.answer.empty()) {
      ASSERT_EQ(r.status, 201) << c.body << " -> " << r.body;
      auto g = JSON(r);
      EXPECT_EQ(g["environment"], "development");
      // The third key was sent as " X_Y ", so this shows that keys are stored trimmed and in the
      // order sent. The same trimming makes "A" and " A" collide in the table above.
      EXPECT_EQ(g["variables"][2]["key"], "X_Y");
    } else {
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.body, c.answer + "\n") << c.body;
    }
  }
}

TEST_F(EnvVarGroupsTest, LifecycleAndWholeRecordPatch) {
  auto created =
      Do("POST", "/api/env-var-groups", admin_,
         nlohmann::json{
             {"name", "web"}, {"environment", "production"}, {"variables", {Var("API_URL")}}}
             .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = JSON(created)["id"];
  // Same name and environment twice is allowed.
  ASSERT_EQ(Do("POST", "/api/env-var-groups", admin_,
               nlohmann::json{{"name", "web"}, {"environment", "production"}}.dump())
                .status,
            201);
  // Both groups named web count here, which shows that the second creation didn't replace the
  // first.
  EXPECT_EQ(JSON(Do("GET", "/api/env-var-groups?environment=production", admin_)).size(), 2u);
  // The filter compares case exactly, and a value that matches nothing gives an empty list, not a
  // 400 as the same spelling does in a body.
  EXPECT_EQ(Do("GET", "/api/env-var-groups?environment=Production", admin_).body, "[]\n");

  // PATCH replaces the whole record: no environment moves it to development,
  // no variables empties it.
  auto patched =
      Do("PATCH", "/api/env-var-groups/" + id, admin_, nlohmann::json{{"name", "web2"}}.dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(JSON(patched)["environment"], "development");
  EXPECT_EQ(JSON(patched)["variables"], nlohmann::json::array());
  EXPECT_EQ(JSON(Do("GET", "/api/env-var-groups/" + id, admin_))["name"], "web2");
  // The summary is built from the values after the change: the new name web2 and the environment
  // the patch fell back to.
  EXPECT_EQ(
      Sql("SELECT summary FROM audit_events WHERE action = 'env_var_group.update'")[0].Text(0),
      "variable group web2 updated (development)");

  EXPECT_EQ(Do("DELETE", "/api/env-var-groups/" + id, admin_).status, 204);
  // One element has to spell out the pair type, since the bare braces after it give nothing to
  // deduce from. PATCH carries a valid body so that its 404 comes from the missing group and not
  // from validation.
  for (const auto& [method, body] : {std::pair<std::string, std::string>{"GET", ""},
                                     {"DELETE", ""},
                                     {"PATCH", R"({"name":"x"})"}}) {
    auto r = Do(method, "/api/env-var-groups/" + id, admin_, body);
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, "env var group not found\n") << method;
  }
}

}  // namespace
}  // namespace vl::api::testing
