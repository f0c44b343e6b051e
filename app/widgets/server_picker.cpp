/*
 * Lets a form name its target server, either fixed by the caller or picked from a list that
 * arrives later, and runs a create request for one named thing on it. The dialog checks the picker
 * and the name, passes both to the subclass's send, and stays busy until the callback reports.
 * Success closes it; a failure stays on screen for another try.
 */
#include "app/widgets/server_picker.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/core/status_format.h"

namespace vl::app {

ServerPicker::ServerPicker(ApiClient* api, std::optional<std::string> presetId,
                           std::optional<std::string> presetName, QWidget* parent)
    : QWidget(parent), preset_(std::move(presetId)) {
  // The id was moved into preset_ above, so the code below reads the member and not the parameter.
  // With no preset name, the id is shown in its place.
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  if (preset_) {
    col->addWidget(
        new QLabel("Server: " + QString::fromStdString(presetName.value_or(*preset_)), this));
    // box_ stays null on this path and no list is requested.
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
    // The id travels as item data, so two servers with the same name stay distinct.
    for (const Server& s : *r)
      box_->addItem(QString::fromStdString(s.name), QString::fromStdString(s.id));
    // A combo box selects its first row by itself when rows are added; without this reset, that
    // server would be the target unasked.
    box_->setCurrentIndex(-1);
  });
}

std::optional<std::string> ServerPicker::serverId() const {
  // Must come first: with a preset there is no box to ask.
  if (preset_) return preset_;
  if (box_->currentIndex() < 0) return std::nullopt;
  return box_->currentData().toString().toStdString();
}

CreateOnServerDialog::CreateOnServerDialog(ApiClient* api, const QString& title,
                                           std::optional<std::string> serverId,
                                           std::optional<std::string> serverName, QWidget* parent)
    : AppDialog(parent, title), api_(api) {
  setFixedWidth(360 + 48);
  server_ = new ServerPicker(api_, std::move(serverId), std::move(serverName), this);
  content()->addWidget(server_);
  content()->addSpacing(12);
  name_ = new FormField("Name", false, this);
  name_->edit()->setObjectName("nameField");
  content()->addWidget(name_);
  cancel_ = addButton("Cancel", "text");
  create_ = new BusyButton("Create", 16, this);
  addButton(create_);
  connect(cancel_, &QPushButton::clicked, this, [this] { answer(false); });
  connect(create_, &QPushButton::clicked, this, [this] { submit(); });
  connect(name_->edit(), &QLineEdit::returnPressed, this, [this] { submit(); });
}

void CreateOnServerDialog::addErrorLine() {
  content()->addSpacing(12);
  error_ = toneLabel(kFailedColor, this);
  error_->setObjectName("dialogError");
  content()->addWidget(error_);
}

QString CreateOnServerDialog::errorText() const {
  return error_ && !error_->isHidden() ? error_->text() : QString();
}

void CreateOnServerDialog::setBusy(bool busy) {
  busy_ = busy;
  create_->setBusy(busy);
  cancel_->setEnabled(!busy);
}

void CreateOnServerDialog::submit() {
  // Return in the name field gets here without passing through the button, so the flag has to stop
  // a second request.
  if (busy_) return;
  std::optional<std::string> server = server_->serverId();
  // "  web " is sent as "web"; a name of spaces alone becomes empty and is refused below.
  std::string name = name_->text().trimmed().toStdString();
  if (!server || name.empty()) {
    setErrorText(error_, QString("Server and name are required"));
    return;
  }
  setBusy(true);
  setErrorText(error_, std::nullopt);
  // Two kinds of failure come back: the call itself failed, or it was answered without success,
  // perhaps with no text.
  send(*server, name, [this](ApiResult<Outcome> r) {
    setBusy(false);
    if (!r) {
      setErrorText(error_, QString::fromStdString(r.error().toString()));
    } else if (!r->success) {
      setErrorText(error_, r->error ? QString::fromStdString(*r->error) : QString("Create failed"));
    } else {
      answer(true);
    }
  });
}

}  // namespace vl::app
