/*
 * Loads the access settings, draws one of three states from them (loading, failed, loaded) and
 * sends a change of the login rule to the server. load() and the answer handled in save() update
 * settings_ or saving_ first and call render() afterwards, because render() rebuilds the whole
 * content from those fields. A change runs from the switch through setRequireLogin() to save();
 * when login is being turned on, RequireLoginDialog stands in between and supplies the password.
 */
#include "app/features/settings/settings_screen.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/widgets/theme.h"

namespace vl::app {

namespace {
// A missing key, a null, a number or the string "true" all give false, so only a real JSON true
// counts. The type check comes before get<bool>(), which throws on other types.
bool exactlyTrue(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

SettingsScreen::SettingsScreen(ApiClient* api, std::function<void(bool)> accessModeChanged,
                               QWidget* parent)
    : Page("Settings", parent), api_(api), accessModeChanged_(std::move(accessModeChanged)) {
  load();
}

void SettingsScreen::load() {
  // Emptying settings_ makes the render() below show the loading text until the answer arrives.
  settings_.reset();
  render();
  api_->getAccessSettings().then(this, [this](ApiResult<Json> r) {
    settings_ = std::move(r);
    render();
  });
}

QString SettingsScreen::stateText() const {
  return state_ ? state_->text() : QString();
}

QString SettingsScreen::subtitleText() const {
  return subtitle_ ? subtitle_->text() : QString();
}

void SettingsScreen::render() {
  retireWidget(content_);
  // These point into the content just retired. The loading and error states build no switch, so
  // switch_ stays null there, and save() and the text getters test for null.
  switch_ = nullptr;
  subtitle_ = nullptr;
  state_ = nullptr;
  content_ = new QWidget(this);
  body()->addWidget(content_, 1);
  auto* col = new QVBoxLayout(content_);
  // An empty optional means no answer yet; a filled one that tests false holds an error. Past this
  // block both dereferences of settings_ are valid.
  if (!settings_ || !*settings_) {
    state_ = new QLabel(!settings_ ? QString("Loading settings…")
                                   : "Could not load settings: " +
                                         QString::fromStdString(settings_->error().toString()),
                        content_);
    state_->setAlignment(Qt::AlignCenter);
    state_->setWordWrap(true);
    col->addWidget(state_, 1);
    return;
  }
  const Json& s = **settings_;
  bool local = exactlyTrue(s, "localListener");
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(0);
  auto* heading = new QLabel("Access", content_);
  heading->setFont(AppText::titleLarge());
  col->addWidget(heading);
  col->addSpacing(8);
  auto* row = new QHBoxLayout();
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  auto* title = new QLabel("Require login on this computer", content_);
  title->setFont(AppText::base(16));
  subtitle_ = new QLabel(
      local ? "Off: anyone using this computer can manage every connected server without signing "
              "in, like Docker Desktop. Turn this on if other people use this computer. On: "
              "everyone must sign in."
            : "This server listens on a network address, so login is always required. Local "
              "access can only be configured when the server listens on localhost.",
      content_);
  subtitle_->setWordWrap(true);
  subtitle_->setProperty("role", "muted");
  texts->addWidget(title);
  texts->addWidget(subtitle_);
  row->addLayout(texts, 1);
  row->addSpacing(16);
  switch_ = new Switch(content_);
  switch_->setObjectName("requireLoginSwitch");
  switch_->setAccessibleName("Require login on this computer");
  switch_->setChecked(exactlyTrue(s, "requireLocalLogin"));
  // render() reads saving_, so a redraw during a request keeps the switch disabled.
  switch_->setEnabled(local && !saving_);
  // The switch moves only when new settings arrive: a click asks, it does not toggle.
  connect(switch_, &QAbstractButton::clicked, this, [this](bool checked) {
    // The button has already flipped when clicked() fires, so this puts it back. With login off, a
    // click delivers true, the switch returns to false and true goes on as the request.
    // setChecked() does not emit clicked(), so this does not loop.
    switch_->setChecked(!checked);
    setRequireLogin(checked);
  });
  row->addWidget(switch_, 0, Qt::AlignVCenter);
  col->addLayout(row);
  col->addStretch(1);
}

void SettingsScreen::setRequireLogin(bool require) {
  if (saving_) return;
  if (!require) {
    // Turning the requirement off goes straight to the server without a password.
    save(false, std::nullopt);
    return;
  }
  auto* dialog = new RequireLoginDialog(window());
  // The answer comes later, when the screen or the dialog may be gone; the password is read from
  // the dialog, so both must still exist.
  QPointer<SettingsScreen> self(this);
  QPointer<RequireLoginDialog> d(dialog);
  openDialog(dialog, [self, d](std::optional<bool> answer) {
    if (!self || !d || answer != true) return;
    self->save(true, d->password().toStdString());
  });
}

void SettingsScreen::save(bool require, std::optional<std::string> password) {
  saving_ = true;
  if (switch_) switch_->setEnabled(false);
  api_->updateAccessSettings(password, require).then(this, [this, require](ApiResult<Json> r) {
    // Cleared before every render() below, or the new switch would come up disabled.
    saving_ = false;
    if (!r) {
      showSnackBar(
          this, "Could not change login setting: " + QString::fromStdString(r.error().toString()));
      // settings_ still holds the last loaded values, so the switch keeps its old position.
      render();
      return;
    }
    if (exactlyTrue(*r, "localListener")) {
      render();
      // The callback receives the requested value and comes last, so no member is used after it.
      if (accessModeChanged_) accessModeChanged_(require);  // may discard this screen
      return;
    }
    // Without a local listener the session stays as it is, and the answer itself becomes the shown
    // settings.
    settings_ = std::move(r);
    render();
  });
}

RequireLoginDialog::RequireLoginDialog(QWidget* parent)
    : AppDialog(parent, "Require login on this computer?") {
  auto* text = new QLabel(
      "Enter your admin password to confirm you can sign in. If you do not know it, reset your "
      "password in Users first.",
      this);
  text->setWordWrap(true);
  text->setProperty("role", "muted");
  content()->addWidget(text);
  content()->addSpacing(12);
  field_ = new FormField("Admin password", true, this);
  content()->addWidget(field_);
  auto* cancel = addButton("Cancel", "text");
  confirm_ = addButton("Require login", "filled");
  connect(cancel, &QPushButton::clicked, this, [this] { answer(false); });
  connect(confirm_, &QPushButton::clicked, this, [this] { answer(true); });
  // Enter in the password field gives the same answer as the confirm button.
  connect(field_->edit(), &QLineEdit::returnPressed, this, [this] { answer(true); });
  setMinimumWidth(420);
  field_->edit()->setFocus();
}

QString RequireLoginDialog::password() const {
  return field_->text();
}

}  // namespace vl::app
