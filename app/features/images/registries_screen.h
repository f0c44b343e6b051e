/*
 * Declares the tab's widget and the form dialog for a new entry. The widget keeps the latest load
 * result as one value with three states: not loaded, failed, loaded. The inline accessors read
 * that value directly, so callers and tests see the same state that the widget holds.
 */
#pragma once
// The administrators' "Registries" tab: private registries that pulls and
// searches use; add and remove.

#include <QPushButton>
#include <optional>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/latest_load.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class RegistriesScreen : public QWidget {
 public:
  explicit RegistriesScreen(ApiClient* api, QWidget* parent = nullptr);

  void reload();
  void openAdd();
  void add(const QString& name, const QString& url, const QString& username,
           const QString& password);
  void remove(const Registry& registry);

  bool loading() const { return !registries_.has_value(); }
  // Null before the first result and also after a failed load; loading() tells the two apart. The
  // pointer leads into registries_, so it must not be kept once a new result is stored.
  const std::vector<Registry>* registries() const {
    return registries_ && *registries_ ? &**registries_ : nullptr;
  }
  QPushButton* addButton() const { return fab_; }
  QWidget* rowFor(const std::string& id) const;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void render();
  ApiClient* api_;
  std::optional<ApiResult<std::vector<Registry>>> registries_;
  LatestLoad<std::vector<Registry>> loads_;
  QWidget* content_ = nullptr;
  QPushButton* fab_ = nullptr;
};

// The dialog of a new registry; the password lives only as long as the dialog.
class AddRegistryDialog : public AppDialog {
 public:
  explicit AddRegistryDialog(QWidget* parent);
  ~AddRegistryDialog() override;
  FormField* name() const { return name_; }
  FormField* url() const { return url_; }
  FormField* username() const { return username_; }
  FormField* password() const { return password_; }
  QPushButton* submitButton() const { return add_; }

 private:
  // None of these pointers has a default value, so the constructor must set all five before an
  // accessor is used.
  FormField *name_, *url_, *username_, *password_;
  QPushButton* add_;
};

}  // namespace vl::app
