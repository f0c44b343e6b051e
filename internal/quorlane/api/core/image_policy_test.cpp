/*
 * Tests the approved-image policy from both sides: the engine's check, called directly on the
 * store, and the HTTP routes that manage patterns and the switch. The fixture creates an admin and
 * a viewer and keeps a login for each. The tests change the policy through the routes and then
 * look at what the engine or a later request makes of it, so both sides have to agree on the
 * stored state.
 */
#include "internal/quorlane/engine/image_policy.h"

#include <gtest/gtest.h>

#include "internal/quorlane/api/api_testing.h"

namespace vl::api::testing {
namespace {

class ImagePolicyTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // The base set-up may skip or fail, and a return from it does not stop this one. Without the
    // check the users would be created on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    NewUser("admin@example.com", "admin");
    NewUser("viewer@example.com", "viewer");
    admin_ = Login("admin@example.com");
    viewer_ = Login("viewer@example.com");
  }
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on without the
  // pattern.
  void Approve(const std::string& pattern) {
    auto r = Do("POST", "/api/image-policies", admin_, nlohmann::json{{"pattern", pattern}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  void Enable(bool on) {
    auto r =
        Do("PATCH", "/api/image-policies/settings", admin_, nlohmann::json{{"enabled", on}}.dump());
    ASSERT_EQ(r.status, 204) << r.body;
  }
  std::string admin_, viewer_;
};

TEST_F(ImagePolicyTest, OffPassesEverythingOnRefusesWhatNoPatternApproves) {
  // While the policy is off, not even the malformed "Not/Valid" is refused.
  EXPECT_TRUE(engine::EnforceImagePolicy(ctx_, *st_, {"nginx", "Not/Valid"}));
  Enable(true);
  // With the policy on and no pattern stored, everything is refused: an empty list approves
  // nothing.
  auto refused = engine::EnforceImagePolicy(ctx_, *st_, {"nginx:1.25"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(engine::ErrImageNotApproved));
  EXPECT_EQ(refused.error().Message(), "image not approved: nginx:1.25");

  // The blanks check that the route trims: stored as sent, the pattern could not match "nginx"
  // below.
  Approve("  nginx  ");
  Approve("registry.example.com/");
  // Order of checks: the first refused image is the one named.
  auto second = engine::EnforceImagePolicy(
      ctx_, *st_, {"docker.io/library/nginx@sha256:" + std::string(64, 'a'), "redis", "busybox"});
  // The long Docker Hub name with a digest is covered by the pattern "nginx", so the check gets
  // past it and stops at "redis". "busybox" is never named.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "image not approved: redis");
  // The pattern ending in "/" approves whatever lies below that registry, here team/app:2.
  EXPECT_TRUE(engine::EnforceImagePolicy(ctx_, *st_, {"nginx", "registry.example.com/team/app:2"}));
  // Exempt images (built by the rollout itself) pass on equal text only.
  EXPECT_TRUE(
      engine::EnforceImagePolicy(ctx_, *st_, {"redis", "app:build-1"}, {"app:build-1", "redis"}));
  // The exemption for app:build-1 does not stretch to another tag of the same name.
  EXPECT_FALSE(engine::EnforceImagePolicy(ctx_, *st_, {"app:build-2"}, {"app:build-1"}));
}

TEST_F(ImagePolicyTest, Routes) {
  // Viewers may read the switch only.
  EXPECT_EQ(Do("GET", "/api/image-policies/settings", viewer_).body, "{\"enabled\":false}\n");
  EXPECT_EQ(Do("GET", "/api/image-policies", viewer_).status, 403);
  EXPECT_EQ(Do("PATCH", "/api/image-policies/settings", viewer_, "{}").status, 403);
  EXPECT_EQ(Do("GET", "/api/image-policies", admin_).body, "[]\n");

  struct Case {
    std::string body;
    int status;
    std::string text;  // prefix of the answer
  } cases[] = {
      {R"({"pattern":"   "})", 400, "pattern is required\n"},
      {R"({"pattern":7})", 400, "pattern is required\n"},
      {"not json", 400, "pattern is required\n"},
      {R"({"pattern":"Bad*Name"})", 400, "\"Bad*Name\" is not a valid image pattern: "},
      {R"({"pattern":"UPPER"})", 400, "\"UPPER\" is not a valid image reference: "},
      {R"({"pattern":" nginx:1.25 ","note":"web"})", 201, "{\"id\":"},
  };
  // Only the last case is accepted; the single row expected below shows that the refused ones
  // stored nothing.
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/image-policies", admin_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.body;
  }
  auto list = JSON(Do("GET", "/api/image-policies", admin_));
  ASSERT_EQ(list.size(), 1u);
  // Sent as " nginx:1.25 ", so this also proves the trimming.
  EXPECT_EQ(list[0]["pattern"], "nginx:1.25");
  EXPECT_EQ(list[0]["note"], "web");
  EXPECT_TRUE(list[0].contains("createdBy"));

  Enable(true);
  EXPECT_EQ(JSON(Do("GET", "/api/image-policies/settings", viewer_))["enabled"], true);
  // An empty object turns the policy off; a wrong type is a bad body.
  EXPECT_EQ(Do("PATCH", "/api/image-policies/settings", admin_, R"({"enabled":"yes"})").status,
            400);
  // The switch is on at this point, so the false read next comes from this request and not from
  // the default.
  EXPECT_EQ(Do("PATCH", "/api/image-policies/settings", admin_, "{}").status, 204);
  EXPECT_EQ(JSON(Do("GET", "/api/image-policies/settings", admin_))["enabled"], false);

  std::string id = list[0]["id"];
  EXPECT_EQ(Do("DELETE", "/api/image-policies/" + id, admin_).status, 204);
  // Deleting the same ID again gives the same 204: a pattern that is already gone is no error.
  EXPECT_EQ(Do("DELETE", "/api/image-policies/" + id, admin_).status, 204);
  EXPECT_EQ(Do("GET", "/api/image-policies", admin_).body, "[]\n");
}

}  // namespace
}  // namespace vl::api::testing
