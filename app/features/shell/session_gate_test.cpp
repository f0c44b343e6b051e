// The session gate against a scripted control plane: which page each start
// shows, one recovery for many 401s, stale recoveries, local-token renewal,
// access-mode changes and an unreadable store.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/features/alerts/alerts_screen.h"
#include "app/features/auth/login_screen.h"
#include "app/features/images/image_list_screen.h"
#include "app/features/servers/server_list_screen.h"
#include "app/features/shell/app_shell.h"
#include "app/features/shell/session_gate.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app {
namespace {

using namespace testing;

struct GateFixture {
  explicit GateFixture(const char* address = "127.0.0.1") : server(address) {
    serveRoutes(server, routes);
    routes["GET /api/servers"] = {200, "[]"};
    routes["GET /api/auth/me"] = {200, userJson("u1", "admin@example.com", "admin")};
    routes["GET /api/users"] = {200, "[]"};
    routes["GET /api/settings/access"] = {200,
                                          R"({"requireLocalLogin":false,"localListener":true})"};
  }
  SessionGate& start(std::string baseUrl = {}) {
    gate = std::make_unique<SessionGate>(baseUrl.empty() ? server.baseUrl() : baseUrl, storage,
                                         manualEnv(tickers, clock));
    gate->resize(1280, 800);
    gate->show();
    EXPECT_TRUE(gate->starting());
    spinUntil([&] { return !gate->starting(); });
    return *gate;
  }
  FakeServer server;
  RouteTable routes;
  std::shared_ptr<MemoryAuthStorage> storage = std::make_shared<MemoryAuthStorage>();
  ManualTickers tickers;
  TestClock clock;
  std::unique_ptr<SessionGate> gate;
};

const Response kRefused{403, R"({"error":"local access requires login"})"};

TEST(SessionGate, StartsOnTheRightPage) {
  {
    // Remote address, no stored token: login without notice or local-access button; nothing sent.
    GateFixture f;
    auto& g = f.start("http://127.0.0.2:9");
    ASSERT_TRUE(g.loginScreen());
    EXPECT_FALSE(g.loginScreen()->localAccessButton());
    EXPECT_FALSE(g.loginScreen()->noticeLabel());
    EXPECT_TRUE(f.server.requests.empty());
  }
  {
    // Loopback and granted: a local shell although a password token is stored (and stays).
    GateFixture f;
    f.storage->value = "stored-password-token";
    f.routes["POST /api/auth/local-session"] = {200, R"({"token":"local-1"})"};
    auto& g = f.start();
    ASSERT_TRUE(g.shell());
    EXPECT_TRUE(g.shell()->localAccess());
    EXPECT_EQ(g.api()->token, "local-1");
    EXPECT_EQ(f.storage->value, "stored-password-token");
    EXPECT_EQ(f.server.requests[0].header("Authorization"), std::nullopt);
  }
  {
    // Loopback but refused: the stored token's password shell.
    GateFixture f;
    f.storage->value = "stored";
    f.routes["POST /api/auth/local-session"] = kRefused;
    auto& g = f.start();
    ASSERT_TRUE(g.shell());
    EXPECT_FALSE(g.shell()->localAccess());
    EXPECT_EQ(g.api()->token, "stored");
  }
  {
    // A store that cannot be read counts as no token.
    GateFixture f;
    f.storage->value = "stored";
    f.storage->failReads = true;
    f.routes["POST /api/auth/local-session"] = kRefused;
    auto& g = f.start();
    ASSERT_TRUE(g.loginScreen());
    EXPECT_TRUE(g.loginScreen()->localAccessButton());
  }
}

TEST(SessionGate, ThreeSimultaneous401sRunOneRecovery) {
  GateFixture f;
  f.routes["POST /api/auth/local-session"] = {200, R"({"token":"local-1"})"};
  auto& g = f.start();
  ASSERT_TRUE(g.shell());
  AppShell* shell = g.shell();
  spinUntil([&] { return shell->ready(); });
  // The Servers module's first load is answered first, so it is not one of the held.
  auto* servers = dynamic_cast<ServerListScreen*>(shell->moduleRoot(0));
  ASSERT_TRUE(servers);
  spinUntil([&] { return !servers->loading(); });
  // The module screens' first loads are answered before anything is held.
  spinUntil([&] {
    for (QWidget* w : shell->findChildren<QWidget*>()) {
      if (auto* i = dynamic_cast<ImageListScreen*>(w); i && i->loading()) return false;
      if (auto* a = dynamic_cast<AlertsScreen*>(w); a && a->loadsRunning() > 0) return false;
    }
    return true;
  });
  // Three requests held, then refused at the same moment.
  Response expired{401, R"({"error":"unauthorized"})", "application/json", true};
  f.routes["GET /api/users"] = expired;
  f.routes["GET /api/servers"] = expired;
  f.routes["GET /api/settings/access"] = expired;
  f.routes["POST /api/auth/local-session"] = {200, R"({"token":"local-2"})"};
  QObject ctx;
  int answered = 0;
  const size_t before = f.server.requests.size();
  g.api()->listUsers().then(&ctx, [&](auto) { ++answered; });
  g.api()->listServers().then(&ctx, [&](auto) { ++answered; });
  g.api()->getAccessSettings().then(&ctx, [&](auto) { ++answered; });
  // All three held (the modules' own polls may be held beside them, and go too).
  auto arrived = [&](std::string_view line) {
    for (size_t i = before; i < f.server.requests.size(); ++i)
      if (f.server.requests[i].requestLine.starts_with(line)) return true;
    return false;
  };
  ASSERT_TRUE(spinUntil([&] {
    return arrived("GET /api/users ") && arrived("GET /api/servers ") &&
           arrived("GET /api/settings/access ");
  }));
  // The held ones keep their 401; what is sent again with the new token is answered.
  f.routes["GET /api/users"] = {200, "[]"};
  f.routes["GET /api/servers"] = {200, "[]"};
  f.routes["GET /api/settings/access"] = {200,
                                          R"({"requireLocalLogin":false,"localListener":true})"};
  f.server.releaseHeld();
  spinUntil([&] { return answered == 3 && !g.recovering(); });
  spinUntil([&] { return g.api()->token == "local-2"; });
  EXPECT_EQ(g.recoveriesStarted(), 1);
  EXPECT_EQ(f.server.count("POST /api/auth/local-session"), 2u);
  // The same kind of session: the shell and its screens stay.
  EXPECT_EQ(g.shell(), shell);
}

TEST(SessionGate, ExpiredStoredTokenOnARemoteAddressEndsAtLogin) {
  GateFixture f("127.0.0.2");
  f.storage->value = "expired";
  f.routes["GET /api/auth/me"] = {401, R"({"error":"unauthorized"})"};
  auto& g = f.start();
  spinUntil([&] { return g.loginScreen() != nullptr; });
  ASSERT_TRUE(g.loginScreen()->noticeLabel());
  EXPECT_EQ(g.loginScreen()->noticeLabel()->text(), "Your session ended. Sign in to continue.");
  EXPECT_FALSE(f.storage->value);
  EXPECT_FALSE(g.api()->token);
  EXPECT_EQ(f.server.count("POST /api/auth/local-session"), 0u);
}

TEST(SessionGate, ARecoveryOvertakenBySignOutChangesNothing) {
  GateFixture f;
  f.storage->value = "stored";
  f.routes["POST /api/auth/local-session"] = kRefused;
  auto& g = f.start();
  ASSERT_TRUE(g.shell());
  spinUntil([&] { return g.shell()->ready(); });
  f.routes["POST /api/auth/local-session"] = {200, R"({"token":"late"})", "application/json", true};
  f.routes["GET /api/users"] = {401, "{}"};
  QObject ctx;
  g.api()->listUsers().then(&ctx, [](auto) {});
  spinUntil([&] { return f.server.heldCount() == 1; });
  EXPECT_TRUE(g.recovering());
  g.onLogout();
  f.server.releaseHeld();
  spinUntil([&] { return !g.recovering(); });
  drain();
  ASSERT_TRUE(g.loginScreen());
  EXPECT_FALSE(g.loginScreen()->noticeLabel());
  EXPECT_FALSE(g.api()->token);
  EXPECT_FALSE(f.storage->value);
}

TEST(SessionGate, RenewalTickReplacesTheLocalToken) {
  GateFixture f;
  f.routes["POST /api/auth/local-session"] = {200, R"({"token":"local-1"})"};
  auto& g = f.start();
  AppShell* shell = g.shell();
  ASSERT_TRUE(shell);
  constexpr std::chrono::milliseconds period = SessionGate::kRenewalPeriod;
  EXPECT_EQ(f.tickers.running(period), 1);
  f.routes["POST /api/auth/local-session"] = {200, R"({"token":"local-2"})"};
  f.tickers.fire(period);
  spinUntil([&] { return g.api()->token == "local-2"; });
  // A refused tick keeps the token; the gate's own token and the store are untouched.
  f.routes["POST /api/auth/local-session"] = kRefused;
  size_t before = f.server.count("POST /api/auth/local-session");
  f.tickers.fire(period);
  spinUntil([&] { return f.server.count("POST /api/auth/local-session") == before + 1; });
  drain();
  EXPECT_EQ(g.api()->token, "local-2");
  EXPECT_EQ(g.sessionToken(), "local-1");
  EXPECT_FALSE(f.storage->value);
  EXPECT_EQ(g.shell(), shell);
  // Signing in with a password stops the renewal.
  g.onAccessModeChanged(true);
  EXPECT_EQ(f.tickers.running(period), 0);
}

TEST(SessionGate, AccessModeChanges) {
  GateFixture f;
  f.storage->value = "stored";
  f.routes["POST /api/auth/local-session"] = kRefused;
  auto& g = f.start();
  ASSERT_TRUE(g.shell());
  AppShell* passwordShell = g.shell();
  // No login required any more: progress page, then a new shell in local mode.
  f.routes["POST /api/auth/local-session"] = {200, R"({"token":"local-1"})"};
  g.onAccessModeChanged(false);
  EXPECT_TRUE(g.starting());
  EXPECT_FALSE(g.api()->token);
  spinUntil([&] { return !g.starting(); });
  ASSERT_TRUE(g.shell());
  EXPECT_NE(g.shell(), passwordShell);
  EXPECT_TRUE(g.shell()->localAccess());
  EXPECT_FALSE(f.storage->value);
  // Login required: the login screen with its notice, local access still offered.
  f.storage->value = "again";
  g.onAccessModeChanged(true);
  ASSERT_TRUE(g.loginScreen());
  EXPECT_EQ(g.loginScreen()->noticeLabel()->text(), "Login is now required on this computer.");
  EXPECT_TRUE(g.loginScreen()->localAccessButton());
  EXPECT_FALSE(f.storage->value);
}

TEST(SessionGate, LoginScreenSubmitsAndReportsFailures) {
  GateFixture f;
  f.routes["POST /api/auth/local-session"] = kRefused;
  auto& g = f.start();
  LoginScreen* login = g.loginScreen();
  ASSERT_TRUE(login);
  // Empty fields: "Required", nothing sent.
  size_t sent = f.server.requests.size();
  login->submit();
  EXPECT_EQ(login->emailField()->errorText(), "Required");
  EXPECT_EQ(login->passwordField()->errorText(), "Required");
  EXPECT_EQ(f.server.requests.size(), sent);
  // A refusal: the raw body; a local-access refusal: the server's text alone.
  f.routes["POST /api/auth/login"] = {401, "invalid email or password\n", "text/plain"};
  login->emailField()->edit()->setText("  admin@example.com ");
  login->passwordField()->edit()->setText(" pass word ");
  emit login->passwordField()->edit()->returnPressed();
  EXPECT_TRUE(login->busy());
  EXPECT_FALSE(login->localAccessButton()->isEnabled());
  emit login->passwordField()->edit()->returnPressed();  // ignored while busy
  spinUntil([&] { return !login->busy(); });
  EXPECT_EQ(f.server.count("POST /api/auth/login"), 1u);
  EXPECT_EQ(f.server.requests.back().body,
            R"({"email":"admin@example.com","password":" pass word "})");
  EXPECT_EQ(login->errorText(), "Login failed: ApiException(401): invalid email or password\n");
  login->useLocalAccess();
  spinUntil([&] { return !login->busy(); });
  EXPECT_EQ(login->errorText(), "local access requires login");
  // Success: the token is stored and the password shell shown.
  f.routes["POST /api/auth/login"] = {200, R"({"token":"password-1"})"};
  login->submit();
  spinUntil([&] { return g.shell() != nullptr; });
  EXPECT_FALSE(g.shell()->localAccess());
  EXPECT_EQ(f.storage->value, "password-1");
  EXPECT_EQ(g.api()->token, "password-1");
}

TEST(SessionGate, LoginWithoutAServer) {
  GateFixture f;
  f.routes["POST /api/auth/local-session"] = kRefused;
  auto& g = f.start();
  // The server goes away: both ways in report the connection failure.
  std::string dead = "http://127.0.0.1:1";
  SessionGate gone(dead, f.storage, manualEnv(f.tickers, f.clock));
  spinUntil([&] { return !gone.starting(); });
  ASSERT_TRUE(gone.loginScreen());
  LoginScreen* login = gone.loginScreen();
  login->useLocalAccess();
  spinUntil([&] { return !login->busy(); });
  EXPECT_TRUE(login->errorText().startsWith("Could not reach the control plane: "))
      << login->errorText().toStdString();
  login->emailField()->edit()->setText("a@example.com");
  login->passwordField()->edit()->setText("x");
  login->submit();
  spinUntil([&] { return !login->busy(); });
  EXPECT_TRUE(login->errorText().startsWith("Login failed: Connection refused"))
      << login->errorText().toStdString();
  (void)g;
}

}  // namespace
}  // namespace vl::app
