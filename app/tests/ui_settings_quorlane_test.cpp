// The access setting against the real vl-quorlane on 127.0.0.1: cancel and a
// typo change nothing (and end no session), turning login on lands on the
// login screen, turning it off again on a new local shell.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/features/auth/login_screen.h"
#include "app/features/settings/settings_screen.h"
#include "app/features/shell/app_shell.h"
#include "app/features/shell/session_gate.h"
#include "app/tests/quorlane_fixture.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app {
namespace {

using testing::drain;
using testing::Quorlane;
using testing::spinUntil;

RequireLoginDialog* openConfirm() {
  for (QWidget* w : QApplication::allWidgets())
    if (auto* d = dynamic_cast<RequireLoginDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

SettingsScreen* settingsOf(SessionGate& gate) {
  AppShell* shell = gate.shell();
  if (!shell || !shell->ready() || shell->moduleTitles().size() != 11) return nullptr;
  shell->selectModule(10);
  auto* s = dynamic_cast<SettingsScreen*>(shell->moduleRoot(10));
  return s && s->requireSwitch() ? s : nullptr;
}

TEST(SettingsAgainstQuorlane, RequireLoginOnAndOff) {
  VL_REQUIRE_TEST_DATABASE(admin);
  Quorlane q;
  auto started = q.Start(admin);
  ASSERT_TRUE(started) << started.error().Message();
  auto storage = std::make_shared<MemoryAuthStorage>();
  testing::ManualTickers tickers;
  testing::TestClock clock;
  SessionGate gate(q.BaseURL(), storage, testing::manualEnv(tickers, clock));
  gate.resize(1280, 800);
  gate.show();
  SettingsScreen* settings = nullptr;
  spinUntil([&] { return (settings = settingsOf(gate)) != nullptr; });
  ASSERT_TRUE(gate.localAccess());
  EXPECT_TRUE(settings->requireSwitch()->isEnabled());
  EXPECT_FALSE(settings->requireSwitch()->isChecked());
  EXPECT_TRUE(settings->subtitleText().startsWith("Off: anyone using this computer"));

  // "Cancel": nothing changes.
  settings->requireSwitch()->click();
  EXPECT_FALSE(settings->requireSwitch()->isChecked());  // it moves only with new settings
  RequireLoginDialog* confirm = openConfirm();
  ASSERT_TRUE(confirm);
  for (auto* b : confirm->findChildren<QPushButton*>())
    if (b->text() == "Cancel") b->click();
  drain();
  EXPECT_FALSE(settings->saving());

  // A typo: the server's refusal in a snack bar; the session goes on.
  settings->setRequireLogin(true);
  confirm = openConfirm();
  ASSERT_TRUE(confirm);
  confirm->field()->edit()->setText("not-the-password");
  confirm->confirmButton()->click();
  SnackBarHost* snacks = snackBarHost(settings);
  spinUntil([&] { return !snacks->history().empty(); });
  EXPECT_EQ(snacks->history().back(),
            "Could not change login setting: ApiException(401): admin password is incorrect");
  drain();
  EXPECT_EQ(gate.recoveriesStarted(), 0);
  ASSERT_TRUE(gate.shell());
  EXPECT_FALSE(settings->requireSwitch()->isChecked());
  EXPECT_TRUE(settings->requireSwitch()->isEnabled());

  // The right password: login is required now.
  settings->setRequireLogin(true);
  confirm = openConfirm();
  ASSERT_TRUE(confirm);
  confirm->field()->edit()->setText(QString::fromStdString(q.Password()));
  Q_EMIT confirm->field()->edit()->returnPressed();
  spinUntil([&] { return gate.loginScreen() != nullptr; });
  LoginScreen* login = gate.loginScreen();
  ASSERT_TRUE(login->noticeLabel());
  EXPECT_EQ(login->noticeLabel()->text(), "Login is now required on this computer.");
  ASSERT_TRUE(login->localAccessButton());
  login->useLocalAccess();
  spinUntil([&] { return !login->busy(); });
  EXPECT_FALSE(login->errorText().isEmpty());
  EXPECT_FALSE(login->errorText().startsWith("Could not reach"));
  EXPECT_FALSE(gate.shell());

  // Signed in with the password, turning it off again: a new shell in local-access mode.
  login->emailField()->edit()->setText(QString::fromStdString(q.Email()));
  login->passwordField()->edit()->setText(QString::fromStdString(q.Password()));
  login->submit();
  spinUntil([&] { return (settings = settingsOf(gate)) != nullptr; });
  EXPECT_FALSE(gate.localAccess());
  EXPECT_TRUE(settings->requireSwitch()->isChecked());
  AppShell* passwordShell = gate.shell();
  settings->requireSwitch()->click();
  EXPECT_FALSE(openConfirm());  // no dialog to turn it off
  spinUntil([&] { return gate.shell() != nullptr && gate.shell() != passwordShell; });
  EXPECT_TRUE(gate.localAccess());
  EXPECT_FALSE(storage->value);
}

}  // namespace
}  // namespace vl::app
