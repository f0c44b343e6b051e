#pragma once
// The deployment status screen's Revisions, Builds and Drift tabs.

#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/deployment_view.h"
#include "app/core/latest_load.h"
#include "app/features/app_env.h"

namespace vl::app {

// The revisions tab: one fetch per instance (the screen makes a new one after
// every detail load).
class RevisionsTab : public QWidget {
 public:
  RevisionsTab(ApiClient* api, std::string deploymentId, int64_t currentRevision, bool isAdmin,
               bool canRollBack, std::function<void(int64_t)> rollback, QWidget* parent = nullptr);
  const std::optional<std::vector<DeploymentRevision>>& revisions() const { return revisions_; }
  // Follows the screen: its actions run, or a rollout started since.
  void setCanRollBack(bool can);

 private:
  void present(ApiResult<std::vector<DeploymentRevision>> r);
  void view(int64_t revision);
  ApiClient* api_;
  std::string deploymentId_;
  int64_t current_;
  bool isAdmin_, canRollBack_;
  std::function<void(int64_t)> rollback_;
  std::optional<std::vector<DeploymentRevision>> revisions_;
  std::vector<std::pair<QPushButton*, bool>> rollbackButtons_;  // with whether it's eligible
  QVBoxLayout* col_;
};

// The builds tab: the deployment's image builds; a row opens its log screen.
class BuildsTab : public QWidget {
 public:
  BuildsTab(ApiClient* api, std::string deploymentId, bool isAdmin, AppEnv env,
            QWidget* parent = nullptr);
  void refresh();
  const std::optional<std::vector<ImageBuild>>& builds() const { return builds_; }
  void open(const ImageBuild& build);

 private:
  void present(ApiResult<std::vector<ImageBuild>> r);
  ApiClient* api_;
  std::string deploymentId_;
  bool isAdmin_;
  AppEnv env_;
  LatestLoad<std::vector<ImageBuild>> loads_;
  std::optional<std::vector<ImageBuild>> builds_;
  QVBoxLayout* col_;
};

// The drift tab: checks on request and keeps its last report.
class DriftTab : public QWidget {
 public:
  DriftTab(ApiClient* api, std::string deploymentId, AppEnv env, QWidget* parent = nullptr);
  void check();
  QPushButton* checkButton() const { return button_; }
  const std::optional<DriftReport>& report() const { return report_; }
  bool checking() const { return checking_; }

 private:
  void showReport();
  ApiClient* api_;
  std::string deploymentId_;
  AppEnv env_;
  LatestLoad<DriftReport> checks_;
  bool checking_ = false;
  std::optional<DriftReport> report_;
  QPushButton* button_;
  QVBoxLayout* result_;
  QWidget* resultWidget_ = nullptr;
};

}  // namespace vl::app
