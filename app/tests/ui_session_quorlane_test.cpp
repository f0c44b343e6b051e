// The app's session gate and login screen against the real vl-quorlane: a
// local session on 127.0.0.1; on 127.0.0.2 (loopback for the server, remote
// for the app) the login screen, a restart on the stored token, and the end
// of that session after an admin resets the user's password; the same with
// the desktop keyring under a private session bus.

#include <gtest/gtest.h>

#include <QPointer>

#include <algorithm>
#include <cstdlib>

#include "app/features/auth/login_screen.h"
#include "app/features/containers/stream_test_util.h"
#include "app/features/shell/app_shell.h"
#include "app/features/shell/runtime_status_bar.h"
#include "app/features/shell/session_gate.h"
#include "app/tests/quorlane_fixture.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ManualTickers;
using testing::Quorlane;
using testing::spinUntil;
using testing::TestClock;

const char* kViewerEmail = "viewer@example.com";
const char* kViewerPassword = "viewer-password-1";

std::string createViewer(Quorlane& q) {
  q.SignInAsAdmin();
  q.Call("POST", "/api/users", 201,
         std::string(R"({"email":")") + kViewerEmail + R"(","password":")" + kViewerPassword +
             R"(","role":"viewer"})");
  auto users = nlohmann::json::parse(q.Call("GET", "/api/users"));
  for (auto& u : users)
    if (u["email"] == kViewerEmail) return u["id"].get<std::string>();
  ADD_FAILURE() << "viewer not listed";
  return "";
}

struct Gate {
  Gate(const std::string& base, std::shared_ptr<AuthStorage> storage)
      : gate(base, std::move(storage), testing::manualEnv(tickers, clock)) {
    gate.resize(1280, 800);
    gate.show();
    spinUntil([&] { return !gate.starting(); });
  }
  ManualTickers tickers;
  TestClock clock;
  SessionGate gate;
};

// Signs in on the login screen: `password` wrong first, then right.
void signIn(SessionGate& g, const std::string& email, const std::string& password) {
  LoginScreen* login = g.loginScreen();
  ASSERT_TRUE(login);
  login->emailField()->edit()->setText(QString::fromStdString(email));
  login->passwordField()->edit()->setText(QString::fromStdString(password));
  login->submit();
  spinUntil([&] { return g.shell() != nullptr; });
}

TEST(AppAgainstQuorlane, LocalSessionOnLoopbackNeedsNoLogin) {
  VL_REQUIRE_TEST_DATABASE(admin);
  Quorlane q;
  auto started = q.Start(admin);
  ASSERT_TRUE(started) << started.error().Message();
  auto storage = std::make_shared<MemoryAuthStorage>();
  Gate g(q.BaseURL(), storage);
  ASSERT_TRUE(g.gate.shell()) << q.Logs();
  AppShell* shell = g.gate.shell();
  EXPECT_TRUE(shell->localAccess());
  spinUntil([&] { return shell->ready(); });
  EXPECT_EQ(shell->moduleTitles().size(), 11u);  // the local session acts as the first admin
  EXPECT_FALSE(shell->accountMenuButton());
  EXPECT_FALSE(storage->value);
}

TEST(AppAgainstQuorlane, PasswordSessionOnARemoteAddress) {
  VL_REQUIRE_TEST_DATABASE(admin);
  Quorlane q;
  auto started = q.Start(admin, "127.0.0.2");
  ASSERT_TRUE(started) << started.error().Message();
  std::string viewerId = createViewer(q);
  auto storage = std::make_shared<MemoryAuthStorage>();
  {
    Gate g(q.BaseURL(), storage);
    LoginScreen* login = g.gate.loginScreen();
    ASSERT_TRUE(login);
    EXPECT_FALSE(login->localAccessButton());
    login->emailField()->edit()->setText(QString(" ") + kViewerEmail);
    login->passwordField()->edit()->setText("not-the-password");
    login->submit();
    spinUntil([&] { return !login->busy(); });
    EXPECT_EQ(login->errorText(), "Login failed: ApiException(401): invalid email or password\n");
    signIn(g.gate, kViewerEmail, kViewerPassword);
    ASSERT_TRUE(g.gate.shell());
    EXPECT_FALSE(g.gate.shell()->localAccess());
    ASSERT_TRUE(storage->value);
  }
  // A restart reuses the stored token: the shell, no login screen.
  Gate g(q.BaseURL(), storage);
  AppShell* shell = g.gate.shell();
  ASSERT_TRUE(shell);
  spinUntil([&] { return shell->ready(); });
  EXPECT_EQ(shell->moduleTitles().size(), 9u);
  EXPECT_EQ(shell->email(), kViewerEmail);
  // An admin resets the viewer's password: the next request ends the session.
  q.Call("POST", "/api/users/" + viewerId + "/reset-password", 204,
         R"({"password":"another-password-1"})");
  // A poll already under way may meet the reset itself and end the session
  // (the shell may then be gone); otherwise the next poll does.
  QPointer<AppShell> live(shell);
  spinUntil(
      [&] { return g.gate.loginScreen() != nullptr || !live || !live->statusBar()->refreshing(); });
  if (!g.gate.loginScreen()) g.tickers.fire(RuntimeStatusBar::kPollPeriod);
  spinUntil([&] { return g.gate.loginScreen() != nullptr; });
  ASSERT_TRUE(g.gate.loginScreen()->noticeLabel());
  EXPECT_EQ(g.gate.loginScreen()->noticeLabel()->text(),
            "Your session ended. Sign in to continue.");
  EXPECT_FALSE(storage->value);
  EXPECT_FALSE(g.gate.api()->token);
}

// No session bus, so no keyring (a root shell, a bare server): the sign-in
// works, and the app says once that it cannot be remembered, and why.
TEST(AppAgainstQuorlane, SignInTheKeyringCannotKeepIsSaidOnce) {
  VL_REQUIRE_TEST_DATABASE(admin);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vl-no-bus", 1);
  Quorlane q;
  auto started = q.Start(admin, "127.0.0.2");
  ASSERT_TRUE(started) << started.error().Message();
  createViewer(q);
  auto storage = keychainAuthStorage("Vantorelwick-test");
  Gate g(q.BaseURL(), storage);
  signIn(g.gate, kViewerEmail, kViewerPassword);
  ASSERT_TRUE(g.gate.shell());
  ASSERT_TRUE(spinUntil([&] { return g.gate.storageNotice().has_value(); }, 30000));
  const QString said = *g.gate.storageNotice();
  EXPECT_TRUE(
      said.startsWith("Your sign-in can't be remembered on this computer: the secure "
                      "store (the desktop keyring) is not available ("))
      << said.toStdString();
  EXPECT_TRUE(said.endsWith("). You will be asked to sign in again next time."));
  testing::shoot(&g.gate, "session-sign-in-not-remembered");
  // A second sign-in meets the same store: nothing more is said.
  g.gate.onLogout();
  signIn(g.gate, kViewerEmail, kViewerPassword);
  ASSERT_TRUE(g.gate.shell());
  spinUntil([&] { return !storage->busy(); }, 30000);
  const auto& h = snackBarHost(&g.gate)->history();
  EXPECT_EQ(std::count(h.begin(), h.end(), said), 1);
}

// Runs in a child under its own session bus with an unlocked gnome-keyring.
void keyringFlow(const std::string& admin) {
  Quorlane q;
  auto started = q.Start(admin, "127.0.0.2");
  ASSERT_TRUE(started) << started.error().Message();
  createViewer(q);
  {
    auto storage = keychainAuthStorage("Vantorelwick-test");
    Gate g(q.BaseURL(), storage);
    signIn(g.gate, kViewerEmail, kViewerPassword);
    ASSERT_TRUE(g.gate.shell());
    spinUntil([&] { return !storage->busy(); });
  }
  // A new store object reads what the keyring keeps.
  {
    auto storage = keychainAuthStorage("Vantorelwick-test");
    QObject ctx;
    std::optional<std::optional<std::string>> read;
    storage->read(&ctx, [&](std::optional<std::string> t) { read = t; });
    spinUntil([&] { return read.has_value(); });
    ASSERT_TRUE(*read) << "the keyring gave no token";
  }
  auto kept = keychainAuthStorage("Vantorelwick-test");
  Gate g(q.BaseURL(), kept);
  ASSERT_TRUE(g.gate.shell());
  spinUntil([&] { return g.gate.shell()->ready(); });
  EXPECT_EQ(g.gate.shell()->email(), kViewerEmail);
  // Signing out deletes the entry.
  g.gate.onLogout();
  spinUntil([&] { return !kept->busy(); });
  auto storage = keychainAuthStorage("Vantorelwick-test");
  QObject ctx;
  std::optional<std::optional<std::string>> read;
  storage->read(&ctx, [&](std::optional<std::string> t) { read = t; });
  spinUntil([&] { return read.has_value(); });
  EXPECT_FALSE(*read);
}

TEST(AppAgainstQuorlane, StoredTokenInTheDesktopKeyring) {
  VL_REQUIRE_TEST_DATABASE(admin);
  if (std::getenv("VL_APP_KEYRING_CHILD")) {
    keyringFlow(admin);
    return;
  }
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"}) {
    VL_SKIP_UNLESS(::access(tool, X_OK) == 0, tool << " is missing");
  }
  auto home = fs::temp_directory_path() / ("vl-app-keyring-" + RandomHex(6));
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  ProcessOptions o;
  std::string self = fs::read_symlink("/proc/self/exe");
  o.argv = {"/usr/bin/dbus-run-session",
            "--",
            "/bin/sh",
            "-c",
            "printf test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
            " && exec \"$0\" --gtest_filter=AppAgainstQuorlane.StoredTokenInTheDesktopKeyring",
            self};
  o.extra_env = {{"VL_APP_KEYRING_CHILD", "1"},
                 {"HOME", home.string()},
                 {"XDG_RUNTIME_DIR", (home / "run").string()},
                 {"QT_QPA_PLATFORM", std::string("offscreen")}};
  o.merge_stderr = true;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 150s);
  auto r = RunProcess(ctx, o);
  fs::remove_all(home);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0) << r->stdout_data;
  EXPECT_NE(r->stdout_data.find("[  PASSED  ] 1 test"), std::string::npos) << r->stdout_data;
}

}  // namespace
}  // namespace vl::app
