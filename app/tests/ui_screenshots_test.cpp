// Screenshots of the login screen, the shell at 1280 and 500 pixels for an
// admin and a viewer, settings and users, rendered offscreen against the real
// vl-quorlane into the build folder, with pixel probes of the theme colours.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QImage>

#include "app/features/auth/login_screen.h"
#include "app/features/settings/settings_screen.h"
#include "app/features/shell/app_shell.h"
#include "app/features/shell/runtime_status_bar.h"
#include "app/features/shell/session_gate.h"
#include "app/features/users/user_list_screen.h"
#include "app/tests/quorlane_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {
namespace {

using testing::drain;
using testing::Quorlane;
using testing::spinUntil;

// Keeps only the latest rendering, so a colour probe refers to the last take(); after a resize or
// a change of screen, take again before probing.
struct Shots {
  explicit Shots(SessionGate& g) : gate(g) { QDir().mkpath(VL_SCREENSHOT_DIR); }
  // Renders the window and keeps it as <name>.png.
  QImage take(const char* name) {
    image = testing::shot(&gate, name);
    return image;
  }
  // The colour at `p` of widget `w` in the last screenshot.
  QColor at(QWidget* w, QPoint p) const {
    // `p` is in the widget's own logical pixels while the image is in device pixels, hence the
    // scaling: at a ratio of 2, a widget at (10, 20) probed at (4, 4) is read at (28, 48). mapTo
    // needs `w` to sit inside the gate.
    QPoint g = w->mapTo(&gate, p) * image.devicePixelRatio();
    return image.pixelColor(g);
  }
  // Held by reference, so the gate must outlive this object.
  SessionGate& gate;
  QImage image;
};

// fromRgba keeps the alpha byte, which the QColor(QRgb) constructor would drop; 0xFF1A1D21 is
// opaque, with red 0x1A, green 0x1D and blue 0x21.
QColor argb(uint32_t v) {
  return QColor::fromRgba(v);
}

void signIn(SessionGate& g, const std::string& email, const std::string& password) {
  LoginScreen* login = g.loginScreen();
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(login);
  login->emailField()->edit()->setText(QString::fromStdString(email));
  login->passwordField()->edit()->setText(QString::fromStdString(password));
  login->submit();
  // The shell is null until the sign-in succeeds, so it is tested before ready().
  spinUntil([&] { return g.shell() != nullptr && g.shell()->ready(); });
  // Waits out the status bar's loading text too, so that the next screenshot does not catch it.
  spinUntil([&] { return !g.shell()->statusBar()->statusText().startsWith("Loading"); });
}

TEST(Screenshots, LoginShellSettingsAndUsers) {
  VL_REQUIRE_TEST_DATABASE(admin);
  Quorlane q;
  auto started = q.Start(admin, "127.0.0.2");
  ASSERT_TRUE(started) << started.error().Message();
  q.SignInAsAdmin();
  q.Call("POST", "/api/users", 201,
         R"({"email":"viewer@example.com","password":"viewer-password-1","role":"viewer"})");
  auto storage = std::make_shared<MemoryAuthStorage>();
  testing::ManualTickers tickers;
  testing::TestClock clock;
  SessionGate gate(q.BaseURL(), storage, testing::manualEnv(tickers, clock));
  gate.resize(1280, 800);
  gate.show();
  spinUntil([&] { return gate.loginScreen() != nullptr; });
  Shots shots(gate);

  shots.take("login");
  EXPECT_EQ(shots.at(gate.loginScreen(), {4, 4}), argb(0xFF1A1D21));  // surface
  QLineEdit* email = gate.loginScreen()->emailField()->edit();
  // Probed before signIn fills the field, so no typed text lies under its centre.
  EXPECT_EQ(shots.at(email, {email->width() / 2, email->height() / 2}), argb(0xFF1F2327));

  signIn(gate, q.Email(), q.Password());
  AppShell* shell = gate.shell();
  shots.take("shell-admin-1280");
  EXPECT_EQ(shots.at(shell->rail_widget(), {4, shell->rail_widget()->height() / 2}),
            argb(0xFF1F2327));  // rail: surface container low
  auto* page = dynamic_cast<Page*>(shell->moduleRoot(0));
  ASSERT_TRUE(page);
  EXPECT_EQ(shots.at(page, {page->width() - 8, 20}), argb(0xFF20252B));  // app bar
  // Rows count from zero, so 55 is the 56th row of the page.
  EXPECT_EQ(shots.at(page, {page->width() - 8, 55}), argb(0xFF343B43));  // its bottom rule
  EXPECT_EQ(shell->rail_widget()->width(), 336);
  QWidget* bar = shell->statusBar();
  EXPECT_EQ(shots.at(bar, {bar->width() / 2, 0}), argb(0xFF343B43));  // the bar's top rule

  gate.resize(500, 800);
  shots.take("shell-admin-500");
  EXPECT_FALSE(shell->rail_widget()->isVisible());
  EXPECT_EQ(shell->bottomBarLabels().back(), "More");
  // The sheet is closed at the end of each pass, so the second height opens a new one.
  for (int height : {800, 700}) {
    gate.resize(500, height);
    shell->openMoreSheet();
    shots.take(height == 800 ? "more-sheet-500" : "more-sheet-500x700");
    BottomSheet* sheet = BottomSheet::openOver(shell);
    ASSERT_TRUE(sheet);
    sheet->finish(std::nullopt);
    drain();
  }

  gate.resize(1280, 800);
  // Indexes count from zero: 10 is the last of the admin's eleven modules. The viewer has nine, 0
  // to 8, so this part must run before the logout.
  shell->selectModule(10);
  spinUntil([&] {
    // Looked up and cast on every poll, as the root may not be the loaded settings screen yet.
    auto* s = dynamic_cast<SettingsScreen*>(shell->moduleRoot(10));
    return s && s->requireSwitch();
  });
  shots.take("settings");
  shell->selectModule(9);
  spinUntil([&] {
    auto* u = dynamic_cast<UserListScreen*>(shell->moduleRoot(9));
    return u && u->users();
  });
  shots.take("users");

  // From here the shell is fetched from the gate again, because the next sign-in brings its own
  // and `shell` belongs to the ended session.
  gate.onLogout();
  spinUntil([&] { return gate.loginScreen() != nullptr; });
  signIn(gate, "viewer@example.com", "viewer-password-1");
  shots.take("shell-viewer-1280");
  EXPECT_EQ(gate.shell()->moduleTitles().size(), 9u);
  gate.resize(500, 800);
  shots.take("shell-viewer-500");
  QWidget* bottom = gate.shell()->findChild<QWidget*>("bottomBar");
  ASSERT_TRUE(bottom);
  EXPECT_EQ(shots.at(bottom, {2, bottom->height() - 4}), argb(0xFF1F2327));
}

}  // namespace
}  // namespace vl::app
