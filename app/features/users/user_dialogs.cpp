/*
 * Forms for adding a user, resetting a user's password and changing a password. The base class
 * runs one submit cycle for them: validate the fields, send the request, then close or show the
 * error. Each subclass supplies the checks, the request and the wording of a failure. Its
 * constructor adds the fields to content() and then calls addError(), which places the error line
 * below them.
 */
#include "app/features/users/user_dialogs.h"

#include <QPointer>

namespace vl::app {

namespace {
// nullopt means the value passed; otherwise the text is the message given to the field's check().
std::optional<QString> required(const QString& s) {
  return s.isEmpty() ? std::optional<QString>("Required") : std::nullopt;
}
// Eight emoji take 16 UTF-16 units but count as 8 and pass; four of them take 8 units, count as 4
// and fail.
std::optional<QString> atLeast8(const QString& s) {
  // Characters as the user sees them (code points), not UTF-16 units.
  return s.toUcs4().size() < 8 ? std::optional<QString>("At least 8 characters") : std::nullopt;
}
}  // namespace

FormDialog::FormDialog(QWidget* parent, const QString& title, const QString& submitLabel, int width)
    : AppDialog(parent, title) {
  setPreferredWidth(width + 48);
  cancel_ = addButton("Cancel", "text");
  submit_ = new BusyButton(submitLabel, 16, this);
  addButton(submit_);
  connect(cancel_, &QPushButton::clicked, this, [this] { answer(false); });
  connect(submit_, &QPushButton::clicked, this, [this] { submit(); });
}

// error_ is null until a subclass constructor calls this. errorText() allows for that, but
// submit() hands the pointer on unchecked, so call it before the form can be submitted.
void FormDialog::addError() {
  content()->addSpacing(12);
  error_ = errorLabel(this);
  error_->setObjectName("dialogError");
  error_->setStyleSheet("color: #F0625A;");
  content()->addWidget(error_);
}

QString FormDialog::errorText() const {
  // isHidden() reads the label's own state; isVisible() would also be false whenever the dialog is
  // not on screen.
  return error_ && !error_->isHidden() ? error_->text() : QString();
}

void FormDialog::submit() {
  // The Return key in a field also lands here, past the disabled button, so this flag is what
  // stops a second request.
  if (busy_) return;
  if (!validate()) return;
  busy_ = true;
  setErrorText(error_, std::nullopt);
  submit_->setBusy(true);
  cancel_->setEnabled(false);
  // Dismissed meanwhile: the dialog is gone and the outcome is dropped.
  send().then(this, [this](ApiResult<Nothing> r) {
    // Released before the outcome is looked at, so that a failed form can be corrected and sent
    // again.
    busy_ = false;
    submit_->setBusy(false);
    cancel_->setEnabled(true);
    if (r) {
      answer(true);
      return;
    }
    setErrorText(error_, failurePrefix() + QString::fromStdString(r.error().toString()));
  });
}

AddUserDialog::AddUserDialog(ApiClient* api, QWidget* parent)
    : FormDialog(parent, "Add user", "Create", 400), api_(api) {
  email_ = new FormField("Email", false, this);
  email_->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  password_ = new FormField("Password", true, this);
  auto* roleLabel = new QLabel("Role", this);
  roleLabel->setProperty("role", "fieldLabel");
  role_ = new QComboBox(this);
  role_->addItem("Admin", "admin");
  role_->addItem("Viewer", "viewer");
  // Index 1 is "Viewer": a new account becomes an admin only by an explicit choice.
  role_->setCurrentIndex(1);
  content()->addWidget(email_);
  content()->addSpacing(12);
  content()->addWidget(password_);
  content()->addSpacing(12);
  content()->addWidget(roleLabel);
  content()->addSpacing(4);
  content()->addWidget(role_);
  addError();
}

bool AddUserDialog::validate() {
  bool ok = email_->check(required(email_->text()));
  // The password is checked first and ok joined last, so both fields show their messages; "ok &&"
  // in front would skip this check when the email is empty.
  return password_->check(atLeast8(password_->text())) && ok;
}

Pending<Nothing> AddUserDialog::send() {
  // The password goes out exactly as typed. currentData() yields the stored value, such as
  // "viewer", not the label "Viewer".
  return api_->createUser(email_->text().trimmed().toStdString(), password_->text().toStdString(),
                          role_->currentData().toString().toStdString());
}

ResetPasswordDialog::ResetPasswordDialog(ApiClient* api, AppUser user, QWidget* parent)
    : FormDialog(parent, "Reset password for " + QString::fromStdString(user.email), "Reset", 360),
      api_(api),
      user_(std::move(user)) {
  // The title could still read user.email because the base class is initialised before user_ takes
  // the object over.
  password_ = new FormField("New password", true, this);
  content()->addWidget(password_);
  addError();
  connect(password_->edit(), &QLineEdit::returnPressed, this, [this] { submit(); });
  password_->edit()->setFocus();
}

bool ResetPasswordDialog::validate() {
  return password_->check(atLeast8(password_->text()));
}

Pending<Nothing> ResetPasswordDialog::send() {
  return api_->resetUserPassword(user_.id, password_->text().toStdString());
}

ChangePasswordDialog::ChangePasswordDialog(ApiClient* api, QWidget* parent)
    : FormDialog(parent, "Change password", "Change", 360), api_(api) {
  current_ = new FormField("Current password", true, this);
  next_ = new FormField("New password", true, this);
  content()->addWidget(current_);
  content()->addSpacing(12);
  content()->addWidget(next_);
  addError();
  connect(next_->edit(), &QLineEdit::returnPressed, this, [this] { submit(); });
  current_->edit()->setFocus();
}

bool ChangePasswordDialog::validate() {
  bool ok = current_->check(required(current_->text()));
  return next_->check(atLeast8(next_->text())) && ok;
}

Pending<Nothing> ChangePasswordDialog::send() {
  // Both arguments are plain strings, so the compiler would not notice if the current and the new
  // password were swapped.
  return api_->changePassword(current_->text().toStdString(), next_->text().toStdString());
}

}  // namespace vl::app
