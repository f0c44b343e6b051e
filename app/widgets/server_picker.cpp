#include "app/widgets/server_picker.h"

#include <QLabel>
#include <QVBoxLayout>

namespace vl::app {

ServerPicker::ServerPicker(ApiClient* api, std::optional<std::string> presetId,
                           std::optional<std::string> presetName, QWidget* parent)
    : QWidget(parent), preset_(std::move(presetId)) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  if (preset_) {
    col->addWidget(
        new QLabel("Server: " + QString::fromStdString(presetName.value_or(*preset_)), this));
    return;
  }
  auto* label = new QLabel("Server", this);
  label->setProperty("role", "fieldLabel");
  col->addWidget(label);
  box_ = new QComboBox(this);
  box_->setObjectName("serverBox");
  box_->setPlaceholderText("Server");
  col->addWidget(box_);
  api->listServers().then(this, [this](ApiResult<std::vector<Server>> r) {
    if (!r) return;
    for (const Server& s : *r)
      box_->addItem(QString::fromStdString(s.name), QString::fromStdString(s.id));
    box_->setCurrentIndex(-1);
  });
}

std::optional<std::string> ServerPicker::serverId() const {
  if (preset_) return preset_;
  if (box_->currentIndex() < 0) return std::nullopt;
  return box_->currentData().toString().toStdString();
}

}  // namespace vl::app
