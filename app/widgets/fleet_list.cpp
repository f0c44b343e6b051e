/*
 * Switches a fleet list screen between spinner, list, message and load error, with at most one
 * StateMessage tracked in state_.
 */
#include "app/widgets/fleet_list.h"

#include <QVBoxLayout>

namespace vl::app {

std::optional<std::string> FleetListFrame::serverFilterName() const {
  if (!serverFilter_) return std::nullopt;
  const std::string* name = serverNameOf(serverNames_, *serverFilter_);
  return name ? std::optional<std::string>(*name) : std::nullopt;
}

void FleetListFrame::clearState() {
  if (!state_) return;
  // Deletion is deferred because "Retry" inside this widget can lead here through refresh().
  state_->hide();
  state_->deleteLater();
  state_ = nullptr;
}

void FleetListFrame::showMessage(StateMessageSpec spec) {
  clearState();
  state_ = new StateMessage(std::move(spec), loaded_);
  static_cast<QVBoxLayout*>(loaded_->layout())->addWidget(state_, 1);
  state_->show();
}

void FleetListFrame::showLoading(bool waiting, bool loaded) {
  progress_->setVisible(waiting);
  loaded_->setVisible(loaded);
}

void FleetListFrame::showError(const ApiError& error, std::function<void()> retry) {
  // Relies on the caller having run clearState(), as render() does. The error goes into the page
  // body because loaded_ is hidden after a failed load.
  state_ = StateMessage::error(error, std::move(retry), what_, page_);
  page_->body()->addWidget(state_, 1);
  state_->show();
}

void FleetListFrame::showServerChips() {
  chips_->setOptions(serverChipOptions(serverNames_));
  chips_->setSelected(serverFilter_ ? QString::fromStdString(*serverFilter_) : QString());
}

}  // namespace vl::app
