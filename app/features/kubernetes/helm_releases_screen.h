#pragma once
// The Helm releases of one cluster, one namespace at a time. Administrators
// install or upgrade a chart from a local archive (checked by a dry run and
// reviewed first), roll a release back to an earlier revision and uninstall
// it.

#include <QComboBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/latest_load.h"
#include "app/features/app_env.h"
#include "app/features/kubernetes/kube_list.h"
#include "app/widgets/file_dialogs.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class HelmInstallDialog : public AppDialog {
 public:
  explicit HelmInstallDialog(QWidget* parent);
  QLineEdit* name = nullptr;
  QPlainTextEdit* values = nullptr;
  QPushButton* chartButton = nullptr;
  QPushButton* review = nullptr;
  QPushButton* cancel = nullptr;
  std::optional<PickedFile> chart;
  void setChart(PickedFile file);
  void setBusy(bool busy);
  bool busy() const { return busy_; }

 private:
  bool busy_ = false;
};

class HelmReleasesScreen : public Page {
 public:
  HelmReleasesScreen(ApiClient* api, std::string clusterId, const std::string& clusterName,
                     std::vector<std::string> namespaces, std::string initialNamespace,
                     bool isAdmin, AppEnv env = {}, QWidget* parent = nullptr);

  void refresh();
  void setNamespace(const std::string& ns);
  void uninstall(const Json& release);
  void history(const Json& release);
  void apply();

  // What the screen shows, for tests.
  bool loading() const { return !releases_.has_value(); }
  const std::vector<Json>* releases() const {
    return releases_ && *releases_ ? &**releases_ : nullptr;
  }
  const std::string& currentNamespace() const { return ns_; }
  QComboBox* namespaceSelector() const { return selector_; }
  KubeListView* list() const { return list_; }

 private:
  void render();
  void showError(const QString& text);

  ApiClient* api_;
  std::string id_;
  std::vector<std::string> namespaces_;
  std::string ns_;
  bool admin_;
  AppEnv env_;
  std::optional<ApiResult<std::vector<Json>>> releases_;
  LatestLoad<std::vector<Json>> loads_;
  QComboBox* selector_;
  QWidget* content_ = nullptr;
  KubeListView* list_ = nullptr;
};

}  // namespace vl::app
