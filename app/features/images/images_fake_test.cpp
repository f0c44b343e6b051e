// What the real server cannot be steered into: a failed policy switch, a
// failed image load, and the registry password exactly as the server gets it.

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "app/features/images/image_list_screen.h"
#include "app/features/images/image_policy_screen.h"
#include "app/features/images/registries_screen.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app {
namespace {

using testing::drain;
using testing::FakeServer;
using testing::RouteTable;
using testing::spinUntil;

// The settings load gives true and the change is refused with a 500, so the switch must end where
// it began.
TEST(ImagesFake, FailedSwitchKeepsItsValue) {
  testing::ensureApp();
  FakeServer server;
  RouteTable routes = {
      {"GET /api/image-policies/settings", {200, R"({"enabled":true})"}},
      {"GET /api/image-policies", {200, "[]"}},
      {"PATCH /api/image-policies/settings", {500, "database down"}},
  };
  testing::serveRoutes(server, routes);
  ApiClient api(server.baseUrl());
  ImagePolicyScreen policy(&api);
  policy.resize(800, 600);
  policy.show();
  ASSERT_TRUE(spinUntil([&] { return policy.enabledValue().has_value(); }));
  EXPECT_TRUE(policy.policySwitch()->isChecked());
  QTest::mouseClick(policy.policySwitch(), Qt::LeftButton);
  // The click handler runs inside mouseClick, so these two checks see the state before the answer
  // has been handled.
  EXPECT_TRUE(policy.policySwitch()->isChecked());  // the stored value until it lands
  EXPECT_FALSE(policy.policySwitch()->isEnabled());
  ASSERT_TRUE(spinUntil([&] { return !policy.busy(); }));
  EXPECT_TRUE(policy.policySwitch()->isChecked());
  // The message joins the screen's prefix with the error text, which carries the status and the
  // response body.
  EXPECT_EQ(snackBarHost(&policy)->history().back(),
            "Failed to update policy: ApiException(500): database down");
}

TEST(ImagesFake, SettingsFailureLeavesSwitchOffAndDisabled) {
  testing::ensureApp();
  FakeServer server;
  // The table has no settings route, so that request fails while the patterns load normally: one
  // failure must not hide the other answer.
  RouteTable routes = {{"GET /api/image-policies", {200, R"([{"id":"p1","pattern":"nginx"}])"}}};
  testing::serveRoutes(server, routes);
  ApiClient api(server.baseUrl());
  ImagePolicyScreen policy(&api);
  policy.show();
  ASSERT_TRUE(spinUntil([&] { return policy.patterns() != nullptr; }));
  // The wait above covers only the patterns; this lets the outstanding settings answer be handled
  // too.
  drain();
  EXPECT_FALSE(policy.policySwitch()->isChecked());
  EXPECT_FALSE(policy.policySwitch()->isEnabled());
  // A failed load of the switch is silent; only a failed change raises a snack bar.
  EXPECT_TRUE(snackBarHost(&policy)->history().empty());
}

TEST(ImagesFake, RegistryPasswordGoesAsTypedAndBlankNamesSendNothing) {
  testing::ensureApp();
  FakeServer server;
  RouteTable routes = {{"GET /api/registries", {200, "[]"}},
                       {"POST /api/registries", {201, R"({"id":"r1"})"}}};
  testing::serveRoutes(server, routes);
  ApiClient api(server.baseUrl());
  RegistriesScreen screen(&api);
  screen.show();
  ASSERT_TRUE(spinUntil([&] { return !screen.loading(); }));
  // The blank name goes first: had it been sent, its body would fail the comparison below and the
  // count would not be 1.
  screen.add("  ", "http://r", "", "x");
  screen.add(" n ", " http://r ", " u ", "  two words  ");
  ASSERT_TRUE(spinUntil([&] {
    for (auto& r : server.requests)
      if (r.requestLine.starts_with("POST")) return true;
    return false;
  }));
  int posts = 0;
  for (auto& r : server.requests)
    if (r.requestLine.starts_with("POST")) {
      ++posts;
      // Name, address and user name arrive trimmed, while the password keeps its outer and inner
      // blanks.
      EXPECT_EQ(r.body,
                R"({"name":"n","url":"http://r","username":"u","password":"  two words  "})");
    }
  EXPECT_EQ(posts, 1);
}

TEST(ImagesFake, FailedLoadShowsRetry) {
  testing::ensureApp();
  FakeServer server;
  // The server names fail as well; loading() also waits for them, so it must end after a failed
  // names request too.
  RouteTable routes = {{"GET /api/images", {502, ""}}, {"GET /api/servers", {500, "x"}}};
  testing::serveRoutes(server, routes);
  ApiClient api(server.baseUrl());
  ImageListScreen screen(&api, false);
  screen.resize(900, 600);
  screen.show();
  ASSERT_TRUE(spinUntil([&] { return !screen.loading(); }));
  ASSERT_TRUE(screen.stateMessage());
  EXPECT_EQ(screen.stateMessage()->spec().title, "Couldn't load images");
  EXPECT_TRUE(screen.searchField()->isVisible());
  // Changes the table that is already being served, so the retry button's request gets an empty
  // list instead of the 502.
  routes["GET /api/images"] = {200, "[]"};
  QTest::mouseClick(screen.stateMessage()->actionButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return screen.images() != nullptr; }));
  drain();
  EXPECT_TRUE(testing::showsText(&screen, "No images yet"));
}

}  // namespace
}  // namespace vl::app
