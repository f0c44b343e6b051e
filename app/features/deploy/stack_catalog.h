#pragma once
// The control plane's ready-made stacks, deployed onto one server: the list
// with its category chips, the parameters sheet, and the start. Closes with
// the new deployment's id; the caller opens its status page.

#include <QPushButton>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/features/app_env.h"
#include "app/widgets/chips.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

// One field per parameter (pre-filled, obscured when secret); "Deploy"
// checks that none is empty and answers key -> text, untrimmed.
class DeployParamsSheet : public QWidget {
 public:
  DeployParamsSheet(const StackSummary& stack, std::function<void(TextMap)> submitted,
                    QWidget* parent = nullptr);
  void submit();
  FormField* field(const std::string& key) const;
  QPushButton* deployButton() const { return deploy_; }

 private:
  StackSummary stack_;
  std::function<void(TextMap)> submitted_;
  std::vector<std::pair<std::string, FormField*>> fields_;
  QPushButton* deploy_;
};

class CatalogScreen : public Page {
 public:
  CatalogScreen(ApiClient* api, std::string serverId, std::string serverName,
                QWidget* parent = nullptr);
  void deployStack(const StackSummary& stack);
  void setCategory(std::optional<std::string> category);

  bool loading() const { return !stacks_.has_value(); }
  ChipRow* chips() const { return chips_; }
  QWidget* cardFor(const QString& stackId) const;
  // The sheet open over this screen, if any.
  DeployParamsSheet* openSheet() const;

 private:
  void render();
  ApiClient* api_;
  std::string serverId_, serverName_;
  std::optional<ApiResult<std::vector<StackSummary>>> stacks_;
  std::optional<std::string> category_;
  bool starting_ = false;
  QWidget* content_ = nullptr;
  ChipRow* chips_ = nullptr;
};

// The catalog for one server, then the status page of the deployment it started.
void deployFromCatalog(Navigator* nav, ApiClient* api, const AppEnv& env,
                       const std::string& serverId, const std::string& serverName, bool isAdmin);

}  // namespace vl::app
