#pragma once
// The "Kubernetes" module: the clusters the server knows, connected from a
// kubeconfig or created locally with kind. Administrators connect, create,
// disconnect and delete; everyone opens a cluster. Loaded on demand only.

#include <QPointer>
#include <QToolButton>
#include <optional>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/latest_load.h"
#include "app/features/app_env.h"
#include "app/features/kubernetes/kube_list.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class KubernetesScreen : public Page {
 public:
  KubernetesScreen(ApiClient* api, bool isAdmin, AppEnv env = {}, QWidget* parent = nullptr);

  void refresh();
  void connectCluster();
  void createLocal();
  void remove(const Json& cluster);
  void open(const Json& cluster);

  // What the screen shows, for tests.
  bool creatingLocal() const { return creatingLocal_; }
  const std::vector<Json>* clusters() const {
    return clusters_ && *clusters_ ? &**clusters_ : nullptr;
  }
  QToolButton* addButton() const { return add_; }
  QWidget* progress() const { return spinner_; }
  KubeListView* list() const { return list_; }

 private:
  void render();
  void setCreating(bool on);

  ApiClient* api_;
  bool admin_;
  AppEnv env_;
  std::optional<ApiResult<std::vector<Json>>> clusters_;
  LatestLoad<std::vector<Json>> loads_;
  bool creatingLocal_ = false;
  QToolButton* add_ = nullptr;
  QWidget* spinner_ = nullptr;
  QWidget* content_ = nullptr;
  KubeListView* list_ = nullptr;
  std::vector<QPushButton*> emptyButtons_;
};

}  // namespace vl::app
