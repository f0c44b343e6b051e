/*
 * Builds the sign-in form and runs its two ways in, by password or by local session. Both follow
 * one path: return if a request is running, set the busy state, clear the old error, send the
 * request, then show an error or pass the token to the matching callback. The screen does not keep
 * the token itself.
 */
#include "app/features/auth/login_screen.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/widgets/theme.h"

namespace vl::app {

namespace {
std::string trimmedText(const QString& s) {
  return s.trimmed().toStdString();
}
}  // namespace

LoginScreen::LoginScreen(ApiClient* api, TokenCallback onLoggedIn, TokenCallback onLocalAccess,
                         std::optional<QString> notice, QWidget* parent)
    : QWidget(parent),
      api_(api),
      onLoggedIn_(std::move(onLoggedIn)),
      onLocalAccess_(std::move(onLocalAccess)) {
  setObjectName("page");
  // A widget class derived from QWidget needs this to paint a background set by a style sheet.
  setAttribute(Qt::WA_StyledBackground);
  auto* outer = new QVBoxLayout(this);
  outer->addStretch(1);
  auto* column = new QWidget(this);
  // 360 for the content plus the 24 margin on either side, 408 in all.
  column->setMaximumWidth(360 + 48);
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(16);
  col->addWidget(new AppLogo(112, column), 0, Qt::AlignHCenter);
  auto* name = new QLabel("Vantorelwick", column);
  name->setFont(AppText::headlineSmall());
  name->setAlignment(Qt::AlignCenter);
  col->addWidget(name);
  if (notice) {
    notice_ = new QLabel(*notice, column);
    notice_->setObjectName("loginNotice");
    notice_->setAlignment(Qt::AlignCenter);
    notice_->setWordWrap(true);
    col->addWidget(notice_);
  }
  email_ = new FormField("Email", false, column);
  email_->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  password_ = new FormField("Password", true, column);
  col->addWidget(email_);
  col->addWidget(password_);
  error_ = errorLabel(column);
  error_->setObjectName("loginError");
  col->addWidget(error_);
  login_ = new BusyButton("Log in", 20, column);
  col->addWidget(login_);
  connect(login_, &QPushButton::clicked, this, [this] { submit(); });
  connect(password_->edit(), &QLineEdit::returnPressed, this, [this] {
    if (!busy_) submit();
  });
  // Without a callback there is no button and local_ stays null, which setBusy() has to check.
  if (onLocalAccess_) {
    local_ = new QPushButton("Use this computer without signing in", column);
    local_->setProperty("variant", "text");
    col->addWidget(local_);
    connect(local_, &QPushButton::clicked, this, [this] { useLocalAccess(); });
  }
  // At most 360 wide plus its margins, narrower on a narrow window.
  auto* centre = new QHBoxLayout();
  // The column's stretch of 1000 against 1 and 1 gives it nearly the whole width of a narrow
  // window. Once it reaches its 408 maximum, the two sides share the rest and centre it.
  centre->addStretch(1);
  centre->addWidget(column, 1000);
  centre->addStretch(1);
  outer->addLayout(centre);
  outer->addStretch(1);
}

void LoginScreen::setBusy(bool busy) {
  busy_ = busy;
  login_->setBusy(busy);
  if (local_) local_->setEnabled(!busy);
}

void LoginScreen::submit() {
  if (busy_) return;
  bool ok =
      email_->check(email_->text().isEmpty() ? std::optional<QString>("Required") : std::nullopt);
  // check() stands to the left of && so that it runs even when the e-mail has failed; with both
  // fields empty, both show "Required".
  ok = password_->check(password_->text().isEmpty() ? std::optional<QString>("Required")
                                                    : std::nullopt) &&
       ok;
  if (!ok) return;
  setBusy(true);
  setErrorText(error_, std::nullopt);
  // The e-mail loses surrounding spaces, while the password is sent exactly as typed, since spaces
  // can belong to it.
  api_->login(trimmedText(email_->text()), password_->text().toStdString())
      .then(this, [this](ApiResult<std::string> r) {
        setBusy(false);
        if (!r) {
          setErrorText(error_, "Login failed: " + QString::fromStdString(r.error().toString()));
          return;
        }
        if (onLoggedIn_) onLoggedIn_(*r);  // may replace (and delete) this screen
      });
}

void LoginScreen::useLocalAccess() {
  if (busy_) return;
  setBusy(true);
  setErrorText(error_, std::nullopt);
  api_->localSession().then(this, [this](ApiResult<std::string> r) {
    // Comes before the callback, as after a sign-in the owner may delete this screen and its
    // members could no longer be touched.
    setBusy(false);
    if (!r) {
      const ApiError& e = r.error();
      // An error answered by the API shows its own text; other failures are introduced as the
      // control plane being out of reach.
      setErrorText(error_, e.isApi() ? QString::fromStdString(e.error)
                                     : "Could not reach the control plane: " +
                                           QString::fromStdString(e.toString()));
      return;
    }
    if (onLocalAccess_) onLocalAccess_(*r);
  });
}

}  // namespace vl::app
