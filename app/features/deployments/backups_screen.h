#pragma once
// The per-deployment backups page. Backups of deployments are not in the app
// yet (the server answers their routes with 501): the page says so and
// closes without an answer.

#include <string>

#include "app/core/api_client.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class BackupsScreen : public Page {
 public:
  BackupsScreen(ApiClient* api, std::string deploymentId, QWidget* parent = nullptr);
  const std::string& deploymentId() const { return deploymentId_; }

 private:
  ApiClient* api_;
  std::string deploymentId_;
};

}  // namespace vl::app
