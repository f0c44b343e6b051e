// The users screen, its dialogs and the change-password dialog against the
// real vl-quorlane, including the server's last-admin refusal.

#include <gtest/gtest.h>

#include "app/features/auth/login_screen.h"
#include "app/features/shell/app_shell.h"
#include "app/features/shell/session_gate.h"
#include "app/features/users/user_dialogs.h"
#include "app/features/users/user_list_screen.h"
#include "app/tests/quorlane_fixture.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app {
namespace {

using testing::await;
using testing::drain;
using testing::Quorlane;
using testing::spinUntil;

// The open dialog of type D under `parent`'s window, if any.
template <class D>
D* openDialogOf(QWidget* parent) {
  // Both lists are searched because a dialog may be a window of its own or a child laid inside the
  // parent's window. Hidden dialogs do not count, so a null result is what the tests below wait
  // for as "closed".
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<D*>(w); d && d->isVisible()) return d;
  for (QWidget* w : parent->window()->findChildren<QWidget*>())
    if (auto* d = dynamic_cast<D*>(w); d && d->isVisible()) return d;
  return nullptr;
}

// Builds the local date in the form the list shows after "joined", zero-padded: year 2024, month
// 3, day 5 gives "2024-03-05". That is ten characters and a terminator, which fit in the 16 bytes.
std::string today() {
  CivilTime c = Instant::now().toLocal().civil();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

// Drives the user list on its own, without the session gate, so the test signs in itself and hands
// the screen a client and its own user id. The steps build on each other: the user added in the
// middle is the one later promoted, given a new password and deleted.
TEST(UsersAgainstQuorlane, ListAddRoleResetDelete) {
  VL_REQUIRE_TEST_DATABASE(admin);
  Quorlane q;
  auto started = q.Start(admin);
  ASSERT_TRUE(started) << started.error().Message();
  ApiClient api(q.BaseURL());
  auto token = await(api.login(q.Email(), q.Password()));
  ASSERT_TRUE(token) << token.error().toString();
  // login() hands the token back, and the test puts it on the client before getMe() and the screen
  // use that client.
  api.token = *token;
  auto me = await(api.getMe());
  ASSERT_TRUE(me);

  UserListScreen screen(&api, me->id);
  screen.resize(1000, 700);
  screen.show();
  spinUntil([&] { return !screen.loading(); });
  ASSERT_TRUE(screen.users());
  ASSERT_EQ(screen.users()->size(), 1u);
  // A copy, so that it stays valid when the screen replaces its list.
  const AppUser self = screen.users()->front();
  EXPECT_EQ(UserListScreen::subtitleFor(self, me->id).toStdString(),
            "Admin  ·  you  ·  joined " + today());
  // One's own row still has three entries, but Delete, the last, is disabled there.
  auto menu = UserListScreen::menuFor(self, me->id);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].text, "Make viewer");
  EXPECT_EQ(menu[2].text, "Delete");
  EXPECT_FALSE(menu[2].enabled);

  // The last admin cannot be demoted: the server's text in a snack bar, the list unchanged.
  screen.changeRole(self, "viewer");
  SnackBarHost* snacks = snackBarHost(&screen);
  // The refusal comes back asynchronously; history().back() may only be read once there is an
  // entry.
  spinUntil([&] { return !snacks->history().empty(); });
  EXPECT_EQ(snacks->history().back(),
            "Failed to change role: ApiException(400): cannot demote the last remaining admin\n");
  EXPECT_EQ(screen.users()->front().role, "admin");

  // Adding a user: the form's rules first, then the server.
  screen.openAddUser();
  auto* add = openDialogOf<AddUserDialog>(&screen);
  ASSERT_TRUE(add);
  // The spaces around the address are deliberate: the created user is compared below with the
  // trimmed form. The password has seven characters, one short of the minimum.
  add->email()->edit()->setText("  new@example.com ");
  add->password()->edit()->setText("1234567");
  add->submit();
  // Read straight after submit() with no event loop run between, so the form's own rule must have
  // answered and no request may be under way.
  EXPECT_EQ(add->password()->errorText(), "At least 8 characters");
  EXPECT_FALSE(add->busy());
  add->password()->edit()->setText("12345678");
  add->submit();
  EXPECT_TRUE(add->busy());
  add->submit();  // a second press while busy sends nothing
  spinUntil([&] { return openDialogOf<AddUserDialog>(&screen) == nullptr; });
  // The dialog closing and the list growing are waited for separately. users() is tested first
  // because it can be empty, and the size is only read when it is not.
  spinUntil([&] { return screen.users() && screen.users()->size() == 2; });
  const AppUser added = screen.users()->back();
  EXPECT_EQ(added.email, "new@example.com");
  EXPECT_EQ(added.role, "viewer");
  EXPECT_EQ(UserListScreen::subtitleFor(added, me->id).toStdString(),
            "Viewer  ·  joined " + today());

  // The same e-mail again: the dialog stays open with the server's answer.
  screen.openAddUser();
  add = openDialogOf<AddUserDialog>(&screen);
  ASSERT_TRUE(add);
  add->email()->edit()->setText("new@example.com");
  add->password()->edit()->setText("12345678");
  add->submit();
  spinUntil([&] { return !add->busy(); });
  // Only the start is compared: the status 409 matters here, not the server's wording after it.
  EXPECT_TRUE(add->errorText().startsWith("Failed to create user: ApiException(409): "))
      << add->errorText().toStdString();
  add->cancelButton()->click();
  drain();

  // Promote, then reset the password (the new one signs in), then delete.
  screen.choose(added, "make-admin");
  spinUntil([&] { return screen.users() && screen.users()->back().role == "admin"; });
  // The row is taken from the list again, since `added` is a copy from before the promotion and
  // still says "viewer".
  screen.choose(screen.users()->back(), "reset-password");
  auto* reset = openDialogOf<ResetPasswordDialog>(&screen);
  ASSERT_TRUE(reset);
  reset->password()->edit()->setText("fresh-password-9");
  // Enter twice with no event loop run between, so the second press comes before any answer to the
  // first can be handled. The dialog must still close normally.
  Q_EMIT reset->password()->edit()->returnPressed();
  Q_EMIT reset->password()->edit()->returnPressed();
  spinUntil([&] { return openDialogOf<ResetPasswordDialog>(&screen) == nullptr; });
  // A second client tries the new password, so the admin's client, which the delete below depends
  // on, is left alone.
  ApiClient other(q.BaseURL());
  EXPECT_TRUE(await(other.login("new@example.com", "fresh-password-9")));

  screen.deleteUser(screen.users()->back());
  AppDialog* confirm = nullptr;
  // Any visible AppDialog under the window is accepted here, so no other may be open at this
  // point. The lookup is repeated until the confirmation shows up.
  spinUntil([&] {
    for (QWidget* w : screen.window()->findChildren<QWidget*>())
      if (auto* d = dynamic_cast<AppDialog*>(w); d && d->isVisible()) confirm = d;
    return confirm != nullptr;
  });
  EXPECT_TRUE(testing::showsText(confirm, "Delete new@example.com? This cannot be undone."));
  // The button is found by its label, so a change of that label leaves the last wait without its
  // delete.
  for (auto* b : confirm->findChildren<QPushButton*>())
    if (b->text() == "Delete") b->click();
  spinUntil([&] { return screen.users() && screen.users()->size() == 1; });
}

TEST(UsersAgainstQuorlane, ChangePasswordKeepsTheSessionOnATypo) {
  VL_REQUIRE_TEST_DATABASE(admin);
  Quorlane q;
  // With this address the gate is expected to come up on the login screen, not in a local shell,
  // which the test needs in order to get a password session.
  auto started = q.Start(admin, "127.0.0.2");
  ASSERT_TRUE(started) << started.error().Message();
  auto storage = std::make_shared<MemoryAuthStorage>();
  testing::ManualTickers tickers;
  testing::TestClock clock;
  SessionGate gate(q.BaseURL(), storage, testing::manualEnv(tickers, clock));
  gate.resize(1280, 800);
  gate.show();
  spinUntil([&] { return gate.loginScreen() != nullptr; });
  LoginScreen* login = gate.loginScreen();
  login->emailField()->edit()->setText(QString::fromStdString(q.Email()));
  login->passwordField()->edit()->setText(QString::fromStdString(q.Password()));
  login->submit();
  spinUntil([&] { return gate.shell() != nullptr && gate.shell()->ready(); });
  AppShell* shell = gate.shell();
  // A copy of the stored token, to show later that the change replaced it.
  std::string before = *storage->value;

  shell->openChangePassword();
  auto* dialog = openDialogOf<ChangePasswordDialog>(shell);
  ASSERT_TRUE(dialog);
  dialog->next()->edit()->setText("short");
  // Both fields are judged in one submit: the current password is still empty and the new one has
  // five characters, so each shows its own error.
  dialog->submit();
  EXPECT_EQ(dialog->current()->errorText(), "Required");
  EXPECT_EQ(dialog->next()->errorText(), "At least 8 characters");
  // A wrong current password: the error, and the session goes on.
  dialog->current()->edit()->setText("wrong-password");
  dialog->next()->edit()->setText("changed-password-1");
  dialog->submit();
  spinUntil([&] { return !dialog->busy(); });
  EXPECT_EQ(dialog->errorText(),
            "Failed to change password: ApiException(401): current password is incorrect\n");
  // Lets queued events run first, so that a recovery or a shell rebuilt because of the 401 would
  // show up in the checks below. The same shell pointer means the session was not restarted.
  drain();
  EXPECT_EQ(gate.shell(), shell);
  EXPECT_EQ(gate.recoveriesStarted(), 0);
  // The right one: the dialog closes and the renewed token is stored and used.
  dialog->current()->edit()->setText(QString::fromStdString(q.Password()));
  // Only the current password is typed again; the new one is still in its field from the failed
  // attempt.
  Q_EMIT dialog->next()->edit()->returnPressed();
  spinUntil([&] { return openDialogOf<ChangePasswordDialog>(shell) == nullptr; });
  ASSERT_TRUE(storage->value);
  EXPECT_NE(*storage->value, before);
  // The stored token and the one the client sends must be the same renewed value. The getMe() call
  // then shows that the server accepts it.
  EXPECT_EQ(gate.api()->token, storage->value);
  auto me = await(gate.api()->getMe());
  ASSERT_TRUE(me) << me.error().toString();
  EXPECT_EQ(gate.shell(), shell);
}

}  // namespace
}  // namespace vl::app
