#pragma once
// The database page's dialogs around credentials and destructive actions:
// confirmation, the last copy of a password the vault failed to store, the
// once-only credentials file, a temporary login's lifetime, sharing a
// credential and the backup policy.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <chrono>
#include <functional>
#include <optional>

#include "app/core/api_client.h"
#include "app/widgets/chips.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

// Overwrites a plain credential value before it is dropped.
void wipeSecret(QString& value);

// Any dismissal answers false.
void databaseConfirm(QWidget* parent, const QString& title, const QString& message,
                     const QString& confirmLabel, bool destructive, std::function<void(bool)> done);

// Closed only by its own button (Escape does nothing); the shown text is
// wiped when it closes.
class SecretShownDialog : public AppDialog {
 public:
  SecretShownDialog(QWidget* parent, const QString& title);
  ~SecretShownDialog() override;
  void reject() override {}
  QLabel* secretLabel() const { return secret_; }
  QPushButton* copyButton() const { return copy_; }
  QPushButton* doneButton() const { return done_; }

 protected:
  void setSecret(QString text, QLabel* label);
  void addButtons(const QString& doneLabel);

 private:
  QString text_;
  QLabel* secret_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* done_ = nullptr;
};

class UnsavedPasswordDialog : public SecretShownDialog {
 public:
  UnsavedPasswordDialog(QWidget* parent, QString password);
};

class CredentialsFileDialog : public SecretShownDialog {
 public:
  CredentialsFileDialog(QWidget* parent, QString text);
};

// Opens one of the two above; `done` when it closed.
void showUnsavedPasswordDialog(QWidget* parent, QString password, std::function<void()> done);
void showCredentialsFileDialog(QWidget* parent, QString text, std::function<void()> done);

class TemporaryCredentialDialog : public AppDialog {
 public:
  explicit TemporaryCredentialDialog(QWidget* parent);
  ChipRow* chips() const { return chips_; }
  std::chrono::minutes lifetime() const;

 private:
  ChipRow* chips_;
};
// The chosen lifetime after "Issue"; nothing after "Cancel" or a dismissal.
void showTemporaryCredentialDialog(QWidget* parent,
                                   std::function<void(std::optional<std::chrono::minutes>)> done);

class ShareDialog : public AppDialog {
 public:
  ShareDialog(ApiClient* api, DatabaseCredential credential, std::function<Instant()> now,
              QWidget* parent);
  QComboBox* userPicker() const { return users_; }
  ChipRow* expiryChips() const { return expiry_; }
  QPushButton* shareButton() const { return share_; }
  QString errorText() const { return error_->isHidden() ? QString() : error_->text(); }
  void share();
  void unshare(const std::string& userId);
  QWidget* grantRow(const std::string& email) const;
  bool grantsShown() const { return grants_.has_value(); }

 private:
  void renderGrants();
  void renderUsers();
  void sync();
  ApiClient* api_;
  DatabaseCredential credential_;
  std::function<Instant()> now_;
  std::optional<std::vector<SecretGrant>> grants_;
  std::vector<DirectoryUser> directory_;
  int grantGeneration_ = 0;
  bool busy_ = false;
  QVBoxLayout* grantBox_;
  QWidget* grantList_ = nullptr;
  QComboBox* users_;
  ChipRow* expiry_;
  QLabel* error_;
  QPushButton* share_;
};

class BackupPolicyDialog : public AppDialog {
 public:
  BackupPolicyDialog(ApiClient* api, const DatabaseInstance& instance, QWidget* parent);
  QComboBox* schedule() const { return schedule_; }
  Switch* consistent() const { return consistent_; }
  QLineEdit* days() const { return days_; }
  QLineEdit* count() const { return count_; }
  QPushButton* saveButton() const { return save_; }
  QString errorText() const { return error_->isHidden() ? QString() : error_->text(); }
  void save();

 private:
  void fillSchedule();
  ApiClient* api_;
  std::string id_;
  std::string cron_;
  bool busy_ = false;
  QComboBox* schedule_;
  Switch* consistent_;
  QLineEdit* days_;
  QLineEdit* count_;
  QLabel* error_;
  QPushButton* save_;
};

// Digits only, also for pasted text.
void digitsOnly(QLineEdit* edit);

}  // namespace vl::app
