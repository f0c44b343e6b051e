/*
 * Shows a fixed message that deployment backups are not available yet; it sends no request, and
 * its back button pops the page without a value.
 */
#include "app/features/deployments/backups_screen.h"

#include "app/widgets/navigator.h"

namespace vl::app {

BackupsScreen::BackupsScreen(ApiClient* api, std::string deploymentId, QWidget* parent)
    : Page("Backups", parent), api_(api), deploymentId_(std::move(deploymentId)) {
  setObjectName("backupsScreen");
  (void)api_;
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->pop();
  });
  StateMessageSpec spec;
  spec.icon = Icon::info;
  spec.title = "Not available yet";
  spec.message = "Backups of deployments come in a later version of the app.";
  // The stretch factor gives the message the page's free height.
  body()->addWidget(new StateMessage(std::move(spec), this), 1);
}

}  // namespace vl::app
