#pragma once
// One Kubernetes cluster: a namespace filter and the cluster's actions over
// the server's overview (nodes, deployments, pods, events), a pod's recent
// log, and for administrators the workload and model-server forms, each
// change checked by a dry run and reviewed before it is applied.

#include <QComboBox>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/kubernetes_view.h"
#include "app/core/latest_load.h"
#include "app/features/app_env.h"
#include "app/features/kubernetes/kube_list.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

// A form of the workload or model-server flow: its fields and busy state.
class KubeFormDialog : public AppDialog {
 public:
  KubeFormDialog(QWidget* parent, const QString& title, const QString& submitLabel,
                 const QString& busyLabel);
  QVBoxLayout* fields() const { return fields_; }
  QPushButton* submitButton() const { return submit_; }
  QPushButton* cancelButton() const { return cancel_; }
  void setBusy(bool busy);
  bool busy() const { return busy_; }

 private:
  QVBoxLayout* fields_;
  QPushButton* cancel_;
  QPushButton* submit_;
  QString submitLabel_, busyLabel_;
  bool busy_ = false;
};

// The workload form's fields.
class WorkloadDialog : public KubeFormDialog {
 public:
  WorkloadDialog(QWidget* parent, const WorkloadForm& form, bool update);
  // The form as it is now.
  WorkloadForm form() const;
  QComboBox* ns = nullptr;
  QLineEdit *name = nullptr, *image = nullptr, *replicas = nullptr, *cpu = nullptr,
            *memory = nullptr, *gpuCount = nullptr;
  QComboBox* gpu = nullptr;

 private:
  WorkloadForm initial_;
};

class ModelServerDialog : public KubeFormDialog {
 public:
  ModelServerDialog(QWidget* parent, const std::vector<std::string>& namespaces,
                    const std::vector<std::string>& gpuResources, const std::string& ns);
  ModelServerForm form() const;
  QComboBox* ns = nullptr;
  QLineEdit *name = nullptr, *model = nullptr, *cpu = nullptr, *memory = nullptr,
            *storage = nullptr, *gpuCount = nullptr;
  QComboBox* gpu = nullptr;

 private:
  std::string chosenNs_;
};

// A list of revisions; a tap on a choosable row closes it with that revision.
class RevisionDialog : public AppDialog {
 public:
  RevisionDialog(QWidget* parent, const QString& title, int width);
  KubeListView* list() const { return list_; }
  void setRevisions(std::vector<KubeRow> rows, std::vector<std::optional<int64_t>> choices,
                    const QString& emptyText);
  std::optional<int64_t> chosen() const { return chosen_; }

 private:
  KubeListView* list_;
  std::vector<std::optional<int64_t>> choices_;
  std::optional<int64_t> chosen_;
};

// A dialog of one text and two buttons ("Back" and "Apply", or "Cancel" and
// the confirmation).
AppDialog* kubeChoiceDialog(QWidget* parent, const QString& title, const QString& text,
                            const QString& no, const QString& yes);

class KubernetesClusterScreen : public Page {
 public:
  KubernetesClusterScreen(ApiClient* api, Json cluster, bool isAdmin, AppEnv env = {},
                          QWidget* parent = nullptr);

  void refresh();
  void setNamespaceFilter(const std::optional<std::string>& ns);
  void showLogs(const std::string& ns, const std::string& pod);
  void deploy(const Json* existing);
  void history(const Json& deployment);
  void deleteWorkload(const Json& deployment);
  void deployOllama();
  void openHelm();
  // Draws an answer of the overview (what a load ends with).
  void present(ApiResult<Json> answer);

  // What the screen shows, for tests.
  bool loading() const { return !overview_.has_value(); }
  const Json* overview() const { return overview_ && *overview_ ? &**overview_ : nullptr; }
  const std::vector<std::string>& gpuResources() const { return gpuResources_; }
  QComboBox* filter() const { return filter_; }
  enum Section { Nodes, Deployments, Pods, Events };
  KubeListView* section(Section s) const { return lists_[s]; }
  QToolButton* sectionHeader(Section s) const { return headers_[s]; }
  QWidget* toolbar() const { return toolbar_; }

 private:
  void render();
  void buildSection(QVBoxLayout* col, Section s, const char* title, std::vector<KubeRow> rows);

  ApiClient* api_;
  Json cluster_;
  std::string id_;
  bool admin_;
  AppEnv env_;
  std::optional<std::string> filter_ns_;
  std::optional<ApiResult<Json>> overview_;
  LatestLoad<Json> loads_;
  std::vector<std::string> namespaces_, gpuResources_;
  std::vector<Json> deployments_, pods_;
  std::array<bool, 4> expanded_{false, true, true, false};
  QWidget* content_ = nullptr;
  QWidget* toolbar_ = nullptr;
  QComboBox* filter_ = nullptr;
  std::array<KubeListView*, 4> lists_{};
  std::array<QToolButton*, 4> headers_{};
};

}  // namespace vl::app
