#pragma once
// The users module's dialogs and the change-password dialog. Each submits
// once at a time, keeps what was typed on failure, and answers true on
// success, false on "Cancel", nothing when dismissed.

#include <QComboBox>

#include "app/core/api_client.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

// The shared frame: form fields, error line, "Cancel" and a busy button.
class FormDialog : public AppDialog {
 public:
  FormDialog(QWidget* parent, const QString& title, const QString& submitLabel, int width);
  void submit();
  bool busy() const { return busy_; }
  QString errorText() const;
  BusyButton* submitButton() const { return submit_; }
  QPushButton* cancelButton() const { return cancel_; }

 protected:
  // Validates the fields (showing their messages); true when all passed.
  virtual bool validate() = 0;
  virtual Pending<Nothing> send() = 0;
  virtual QString failurePrefix() const = 0;
  void addError();

 private:
  BusyButton* submit_;
  QPushButton* cancel_;
  QLabel* error_ = nullptr;
  bool busy_ = false;
};

class AddUserDialog : public FormDialog {
 public:
  AddUserDialog(ApiClient* api, QWidget* parent);
  FormField* email() const { return email_; }
  FormField* password() const { return password_; }
  QComboBox* role() const { return role_; }

 protected:
  bool validate() override;
  Pending<Nothing> send() override;
  QString failurePrefix() const override { return "Failed to create user: "; }

 private:
  ApiClient* api_;
  FormField* email_;
  FormField* password_;
  QComboBox* role_;
};

class ResetPasswordDialog : public FormDialog {
 public:
  ResetPasswordDialog(ApiClient* api, AppUser user, QWidget* parent);
  FormField* password() const { return password_; }

 protected:
  bool validate() override;
  Pending<Nothing> send() override;
  QString failurePrefix() const override { return "Failed to reset password: "; }

 private:
  ApiClient* api_;
  AppUser user_;
  FormField* password_;
};

class ChangePasswordDialog : public FormDialog {
 public:
  ChangePasswordDialog(ApiClient* api, QWidget* parent);
  FormField* current() const { return current_; }
  FormField* next() const { return next_; }

 protected:
  bool validate() override;
  Pending<Nothing> send() override;
  QString failurePrefix() const override { return "Failed to change password: "; }

 private:
  ApiClient* api_;
  FormField* current_;
  FormField* next_;
};

}  // namespace vl::app
