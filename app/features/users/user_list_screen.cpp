/*
 * Lists the accounts and draws the page body from one state, users_, which is empty while loading
 * and then holds either an error or the rows. refresh() clears it, draws progress and starts a
 * load, whose result is stored and drawn again. A choice in a row's menu passes through choose()
 * to a role change, a password reset or a deletion. Adding, deleting and changing a role reload
 * the list on success instead of editing rows in place.
 */
#include "app/features/users/user_list_screen.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QScrollArea>
#include <QShortcut>
#include <QToolButton>

#include "app/features/users/user_dialogs.h"
#include "app/widgets/theme.h"

namespace vl::app {

UserListScreen::UserListScreen(ApiClient* api, std::string currentUserId, QWidget* parent)
    : Page("Users", parent), api_(api), currentUserId_(std::move(currentUserId)) {
  setPrimaryAction({"Add user", Icon::personAdd, [this] { openAddUser(); }});
  body()->addWidget(pageIntro("People who can sign in, and their roles. Admins can manage users.",
                              {}, nullptr, this));
  body()->addSpacing(8);
  addRefreshAction([this] { refresh(); });
  refresh();
}

void UserListScreen::refresh(std::function<void(std::optional<ApiError>)> done) {
  // Cleared before render(), so the old rows give way to the progress display at once and
  // loading() is true during the reload.
  users_.reset();
  render();
  loads_.start(
      this, api_->listUsers(),
      [this](ApiResult<std::vector<AppUser>> r) {
        users_ = std::move(r);
        render();
      },
      [done](const ApiResult<std::vector<AppUser>>& r) {
        // done is empty by default, and calling an empty std::function throws, hence the test. A
        // successful load reports nullopt.
        if (done) done(r ? std::nullopt : std::optional<ApiError>(r.error()));
      });
}

QString UserListScreen::subtitleFor(const AppUser& user, const std::string& currentUserId) {
  QStringList parts;
  parts << (user.role == "admin" ? "Admin" : "Viewer");
  if (user.id == currentUserId) parts << "you";
  // The day is taken in local time, so an account created late in the evening UTC can show the
  // next day further east.
  CivilTime c = user.createdAt.toLocal().civil();
  // Padding keeps the parts at a fixed width: month 3 is printed as 03.
  parts << QString("joined %1-%2-%3")
               .arg(c.year, 4, 10, QChar('0'))
               .arg(c.month, 2, 10, QChar('0'))
               .arg(c.day, 2, 10, QChar('0'));
  return parts.join(QString("  ") + QChar(0x00B7) + "  ");
}

// An admin's row offers "Make viewer", "Reset password" and "Delete". A role that is neither admin
// nor viewer gets both role entries. The signed-in user's own row keeps "Delete" but has it
// disabled.
std::vector<UserListScreen::MenuEntry> UserListScreen::menuFor(const AppUser& user,
                                                               const std::string& currentUserId) {
  std::vector<MenuEntry> out;
  if (user.role != "admin") out.push_back({"Make admin", "make-admin"});
  if (user.role != "viewer") out.push_back({"Make viewer", "make-viewer"});
  out.push_back({"Reset password", "reset-password"});
  out.push_back({"Delete", "delete", user.id != currentUserId});
  return out;
}

void UserListScreen::choose(const AppUser& user, const QString& value) {
  // The values are the ones menuFor() hands out; an unknown value matches no line and does
  // nothing.
  if (value == "make-admin") changeRole(user, "admin");
  if (value == "make-viewer") changeRole(user, "viewer");
  if (value == "reset-password") resetPassword(user);
  // Tested again because choose() is public and can be called without going through the disabled
  // menu entry.
  if (value == "delete" && user.id != currentUserId_) deleteUser(user);
}

// Relies on the object name and the "email" property that render() gives each row. Returns null
// while loading, after a failed load and for an unknown email.
QWidget* UserListScreen::rowFor(const std::string& email) const {
  if (!content_) return nullptr;
  for (QWidget* w : content_->findChildren<QWidget*>("userRow"))
    if (w->property("email").toString().toStdString() == email) return w;
  return nullptr;
}

void UserListScreen::render() {
  retireWidget(content_);
  // The message belongs to the content being replaced, so the pointer must not survive it; only
  // the error branch sets it again.
  errorState_ = nullptr;
  // Two levels are tested in turn: an empty optional means no answer yet, and a result without a
  // value means the load failed. Only after both tests may **users_ be read as the list.
  if (!users_) {
    content_ = progressPage(this);
  } else if (!*users_) {
    errorState_ = StateMessage::error(
        users_->error(), [this] { refresh(); }, "users", this);
    content_ = errorState_;
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Created without a parent, since setWidget() below makes the scroll area its owner.
    auto* list = new QWidget();
    auto* col = new QVBoxLayout(list);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    for (const AppUser& u : **users_) {
      auto* row = new QWidget(list);
      row->setObjectName("userRow");
      row->setProperty("email", QString::fromStdString(u.email));
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(16, 8, 16, 8);
      h->setSpacing(16);
      QString mail = QString::fromStdString(u.email);
      h->addWidget(new Avatar(mail.isEmpty() ? "?" : mail.left(1).toUpper(), 16, row));
      auto* texts = new QVBoxLayout();
      texts->setSpacing(2);
      auto* title = new QLabel(mail, row);
      title->setFont(AppText::titleSmall());
      auto* sub = new QLabel(subtitleFor(u, currentUserId_), row);
      sub->setObjectName("userSubtitle");
      sub->setProperty("role", "muted");
      texts->addWidget(title);
      texts->addWidget(sub);
      h->addLayout(texts, 1);
      auto* more = new QToolButton(row);
      more->setObjectName("userMenu");
      more->setIcon(makeIcon(Icon::moreVert, AppTheme::scheme().onSurfaceVariant, 20));
      more->setPopupMode(QToolButton::InstantPopup);
      // setMenu() does not take ownership, so the button is made the parent and the menu is
      // destroyed with its row.
      auto* menu = new QMenu(more);
      for (auto& e : menuFor(u, currentUserId_)) {
        QAction* a = menu->addAction(e.text);
        a->setEnabled(e.enabled);
        a->setData(e.value);
        // u is captured as a copy. The loop variable refers into users_, and refresh() destroys
        // that list.
        connect(a, &QAction::triggered, this, [this, u, v = e.value] { choose(u, v); });
      }
      more->setMenu(menu);
      h->addWidget(more);
      col->addWidget(row);
    }
    // Takes up the spare height, so a short list stays at the top.
    col->addStretch(1);
    scroll->setWidget(list);
    content_ = scroll;
  }
  addShown(body(), content_, 1);
}

void UserListScreen::changeRole(const AppUser& user, const std::string& role) {
  api_->updateUserRole(user.id, role).then(this, [this](ApiResult<Nothing> r) {
    auto fail = [this](const ApiError& e) {
      showSnackBar(this, "Failed to change role: " + QString::fromStdString(e.toString()));
    };
    if (!r) {
      fail(r.error());
      return;
    }
    // fail is copied into the callback because the reload may finish after this handler has
    // returned.
    refresh([this, fail](std::optional<ApiError> e) {
      if (e) fail(*e);
    });
  });
}

void UserListScreen::deleteUser(const AppUser& user) {
  auto* confirm = confirmDialog(
      window(), "Delete user",
      "Delete " + QString::fromStdString(user.email) + "? This cannot be undone.", "Delete", true);
  // The dialog is parented to the window, not to this page, so the page can be gone when the
  // answer comes; self is null then.
  QPointer<UserListScreen> self(this);
  // Copied because user is only a reference and need not last as long as the open dialog.
  std::string id = user.id;
  openDialog(confirm, [self, id](std::optional<bool> yes) {
    // A dismissal gives an empty optional, which also differs from true, so only the confirming
    // button gets past this line.
    if (!self || yes != true) return;
    self->api_->deleteUser(id).then(self, [s = self.data()](ApiResult<Nothing> r) {
      auto fail = [s](const ApiError& e) {
        showSnackBar(s, "Failed to delete user: " + QString::fromStdString(e.toString()));
      };
      if (!r) {
        fail(r.error());
        return;
      }
      s->refresh([fail](std::optional<ApiError> e) {
        if (e) fail(*e);
      });
    });
  });
}

void UserListScreen::resetPassword(const AppUser& user) {
  // No callback is passed, since a new password changes nothing that a row shows.
  openDialog(new ResetPasswordDialog(api_, user, window()), {});
}

void UserListScreen::openAddUser() {
  QPointer<UserListScreen> self(this);
  openDialog(new AddUserDialog(api_, window()), [self](std::optional<bool> created) {
    // "Cancel" gives false and a dismissal gives nothing; neither has changed the list, so neither
    // reloads it.
    if (self && created == true) self->refresh();
  });
}

}  // namespace vl::app
