// The settings screen's states against a scripted server: loading, a failed
// load, a control plane on a network address, and a refused change.

#include <gtest/gtest.h>

#include "app/features/settings/settings_screen.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app {
namespace {

using namespace testing;

TEST(SettingsScreen, StatesByAnswer) {
  FakeServer server;
  RouteTable routes;
  serveRoutes(server, routes);
  ApiClient api(server.baseUrl());
  api.token = "t";
  std::vector<bool> changes;
  {
    routes["GET /api/settings/access"] = {500, R"({"error":"database down"})", "application/json",
                                          true};
    SettingsScreen s(&api, [&](bool r) { changes.push_back(r); });
    EXPECT_EQ(s.stateText(), "Loading settings…");
    spinUntil([&] { return server.heldCount() == 1; });
    server.releaseHeld();
    spinUntil([&] { return s.stateText() != "Loading settings…"; });
    EXPECT_EQ(s.stateText(), "Could not load settings: ApiException(500): database down");
  }
  routes["GET /api/settings/access"] = {200, R"({"requireLocalLogin":true,"localListener":false})"};
  SettingsScreen s(&api, [&](bool r) { changes.push_back(r); });
  s.show();
  spinUntil([&] { return s.requireSwitch() != nullptr; });
  EXPECT_FALSE(s.requireSwitch()->isEnabled());
  EXPECT_TRUE(s.requireSwitch()->isChecked());
  EXPECT_TRUE(s.subtitleText().startsWith("This server listens on a network address"));
  // Turning it off asks no password; a refusal keeps the position and tells why.
  routes["PUT /api/settings/access"] = {400, R"({"error":"local access cannot be configured"})"};
  s.setRequireLogin(false);
  EXPECT_TRUE(s.saving());
  spinUntil([&] { return !s.saving(); });
  EXPECT_EQ(snackBarHost(&s)->history().back(),
            "Could not change login setting: ApiException(400): local access cannot be "
            "configured");
  EXPECT_EQ(server.requests.back().body, R"({"requireLocalLogin":false})");
  EXPECT_TRUE(s.requireSwitch()->isChecked());
  // Accepted by a server that no longer listens locally: the new settings, no session change.
  routes["PUT /api/settings/access"] = {200,
                                        R"({"requireLocalLogin":false,"localListener":false})"};
  s.setRequireLogin(false);
  spinUntil([&] { return !s.saving(); });
  drain();
  EXPECT_FALSE(s.requireSwitch()->isChecked());
  EXPECT_TRUE(changes.empty());
}

}  // namespace
}  // namespace vl::app
