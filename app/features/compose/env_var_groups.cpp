/*
 * Lists the environment variable groups and lets the user filter, create, edit and delete them.
 * The screen keeps the last server answer in groups_ and the chosen environment in filter_, and
 * render() rebuilds the whole content from these two. The dialog sends the change itself and
 * answers true only once the server has accepted it; the screen then loads the list again instead
 * of patching it. The configuration tab puts a fixed note above that screen.
 */
#include "app/features/compose/env_var_groups.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>

#include "app/core/compose_logic.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

// ---- EnvVarGroupDialog

EnvVarGroupDialog::EnvVarGroupDialog(ApiClient* api, std::optional<EnvVarGroup> group,
                                     QWidget* parent)
    : BusyDialog(parent, group ? "Edit variable group" : "New variable group"),
      api_(api),
      group_(std::move(group)) {
  // `group` has been moved into group_, so the body must read group_. The title could still test
  // `group` because the base class is initialised before the members.
  setPreferredWidth(460);
  auto* inner = new QWidget();
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  auto* nameLabel = new QLabel("Name", inner);
  nameLabel->setProperty("role", "fieldLabel");
  name_ = new QLineEdit(group_ ? qs(group_->name) : QString(), inner);
  name_->setPlaceholderText("e.g. Production database");
  col->addWidget(nameLabel);
  col->addWidget(name_);
  auto* envLabel = new QLabel("Environment", inner);
  envLabel->setProperty("role", "fieldLabel");
  environment_ = new QComboBox(inner);
  for (const auto& [k, label] : environments()) environment_->addItem(label, qs(k));
  // A new group starts on development. An environment that isn't in the list gives -1 and falls
  // back to the first entry.
  int at = environment_->findData(qs(group_ ? group_->environment : "development"));
  environment_->setCurrentIndex(at < 0 ? 0 : at);
  col->addWidget(envLabel);
  col->addWidget(environment_);
  editor_ = new EnvVariableEditor(group_ ? group_->variables : std::vector<EnvVariable>{}, inner);
  col->addWidget(editor_);
  error_ = new QLabel(inner);
  error_->setStyleSheet(QString("color: %1;").arg(cssColor(QColor::fromRgba(0xFFF0625A))));
  error_->setWordWrap(true);
  error_->hide();
  col->addWidget(error_);
  col->addStretch(1);
  content()->addWidget(inner);
  auto* cancel = addButton("Cancel", "text");
  connect(cancel, &QPushButton::clicked, this, [this] {
    // Ignored during a save, so the dialog stays open to show the outcome.
    if (!busy()) answer(false);
  });
  save_ = new BusyButton("Save", 16, this);
  addButton(save_);
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
}

// Updates when the dialog was opened with a group, creates otherwise. A failure leaves the dialog
// open with its input, so the user can correct it and save again.
void EnvVarGroupDialog::save() {
  if (busy()) return;
  std::string name = trimText(name_->text().toStdString());
  if (name.empty()) {
    error_->setText("Name is required.");
    error_->show();
    return;
  }
  auto vars = editor_->currentVariables();
  std::string env = environment_->currentData().toString().toStdString();
  // The dialog's own flag is what blocks a second save() and Cancel; the button has a separate
  // one. Both have to be cleared when the answer arrives, or the dialog could not be used after a
  // failure.
  setBusy(true);
  save_->setBusy(true);
  error_->hide();
  auto pending = group_ ? api_->updateEnvVarGroup(group_->id, env, name, vars)
                        : api_->createEnvVarGroup(env, name, vars);
  pending.then(this, [this](ApiResult<EnvVarGroup> r) {
    setBusy(false);
    save_->setBusy(false);
    if (r) {
      answer(true);
      return;
    }
    error_->setText("Failed to save: " + qs(r.error().toString()));
    error_->show();
  });
}

// ---- EnvVarGroupsScreen

EnvVarGroupsScreen::EnvVarGroupsScreen(ApiClient* api, QWidget* parent)
    : QWidget(parent), api_(api) {
  col_ = new QVBoxLayout(this);
  col_->setContentsMargins(0, 0, 0, 0);
  col_->setSpacing(0);
  fab_ = floatingButton(Icon::add, "New variable group", this);
  connect(fab_, &QToolButton::clicked, this, [this] { openCreate(); });
  // Comes last because it calls render(), which needs col_ and fab_ to exist.
  refresh();
}

void EnvVarGroupsScreen::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The button isn't in the layout, so it has to be placed again after each resize.
  placeExtendedFab(this, fab_);
}

// Clearing groups_ first makes render() show the progress page until the answer comes. filter_ is
// kept, so the same chip is selected afterwards.
void EnvVarGroupsScreen::refresh() {
  groups_.reset();
  render();
  loads_.start(this, api_->listEnvVarGroups(), [this](ApiResult<std::vector<EnvVarGroup>> r) {
    groups_ = std::move(r);
    render();
  });
}

// Sends no request: render() filters the groups already loaded. nullopt shows them all.
void EnvVarGroupsScreen::setFilter(std::optional<QString> environment) {
  filter_ = std::move(environment);
  render();
}

QColor EnvVarGroupsScreen::environmentColor(const std::string& environment) {
  if (environment == "production") return AppTheme::scheme().error;
  if (environment == "staging") return QColor::fromRgba(0xFFE0A93B);
  if (environment == "test") return QColor(0x42, 0xA5, 0xF5);
  // Development ends up here, as does an environment not named above.
  return AppTheme::scheme().outline;
}

// For a production group with two variables this gives "Production • 2 variable(s)".
QString EnvVarGroupsScreen::subtitleFor(const EnvVarGroup& g) {
  return environmentLabel(g.environment) + " " + QChar(0x2022) + " " +
         QString::number(g.variables.size()) + " variable(s)";
}

// Looks up the property that render() sets on each row. Null also when the list isn't showing or
// the filter hides the group; with equal names the first row found wins.
QWidget* EnvVarGroupsScreen::rowFor(const QString& name) const {
  if (!content_) return nullptr;
  for (QWidget* w : content_->findChildren<QWidget*>("groupRow"))
    if (w->property("name").toString() == name) return w;
  return nullptr;
}

namespace {

// A row that runs `onTap` when clicked outside its buttons.
class TapRow : public QWidget {
 public:
  TapRow(std::function<void()> onTap, QWidget* parent) : QWidget(parent), onTap_(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // A click on a button in the row is accepted by that button and doesn't get here. The base class
  // isn't called, since it would ignore the event and pass it on to the parent.
  void mouseReleaseEvent(QMouseEvent*) override {
    if (onTap_) onTap_();
  }

 private:
  std::function<void()> onTap_;
};

}  // namespace

void EnvVarGroupsScreen::render() {
  // A chip click reaches this through setFilter(), so the content being replaced can hold the
  // widget whose handler is still running. Deleting it on the spot would pull the chip away in the
  // middle of its own click.
  retireWidget(content_);
  // The chip row belonged to the old content, and only the list branch makes a new one, so it is
  // null while loading or after an error.
  chips_ = nullptr;
  // Two layers: no value means still loading, a value holding an error means the load failed, and
  // otherwise there is a list.
  if (!groups_) {
    content_ = progressPage(this);
  } else if (!*groups_) {
    auto* l = new QLabel("Failed to load: " + qs(groups_->error().toString()), this);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    content_ = l;
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget();
    auto* col = new QVBoxLayout(list);
    // The wide bottom margin lets the last row scroll clear of the floating button.
    col->setContentsMargins(0, 8, 0, 88);
    col->setSpacing(0);
    chips_ = new ChipRow(list);
    std::vector<ChipOption> opts{{"", "All", std::nullopt}};
    for (const auto& [k, label] : environments()) opts.push_back({qs(k), label, std::nullopt});
    chips_->setOptions(opts);
    // No filter selects the "All" chip; onSelected does the reverse and turns that chip's key back
    // into nullopt.
    chips_->setSelected(filter_.value_or(""));
    chips_->onSelected = [this](const QString& key) {
      setFilter(key.isEmpty() ? std::nullopt : std::optional<QString>(key));
    };
    auto* chipBox = new QWidget(list);
    auto* cb = new QVBoxLayout(chipBox);
    cb->setContentsMargins(16, 4, 16, 8);
    cb->addWidget(chips_);
    col->addWidget(chipBox);
    // Counts the rows that pass the filter, so the message below also appears when groups exist
    // but none is in the chosen environment.
    int shown = 0;
    for (const EnvVarGroup& g : **groups_) {
      if (filter_ && qs(g.environment) != *filter_) continue;
      ++shown;
      // The handlers hold their own copy of `g`, because refresh() resets groups_ and a reference
      // into it would dangle.
      auto* row = new TapRow([this, g] { openEdit(g); }, list);
      row->setObjectName("groupRow");
      row->setProperty("name", qs(g.name));
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(16, 6, 8, 6);
      h->setSpacing(16);
      h->addWidget(new StatusDot(environmentColor(g.environment), 10, row));
      auto* texts = new QVBoxLayout();
      texts->setSpacing(2);
      auto* title = new QLabel(qs(g.name), row);
      title->setFont(AppText::titleSmall());
      auto* sub = new QLabel(subtitleFor(g), row);
      sub->setProperty("role", "muted");
      texts->addWidget(title);
      texts->addWidget(sub);
      h->addLayout(texts, 1);
      auto* del = iconButton(Icon::deleteOutline, "Delete", row);
      del->setObjectName("groupDelete");
      connect(del, &QToolButton::clicked, this, [this, g] { remove(g); });
      h->addWidget(del);
      col->addWidget(row);
    }
    if (shown == 0) {
      auto* none = new QLabel("No environment variable groups yet.", list);
      none->setAlignment(Qt::AlignCenter);
      none->setProperty("role", "muted");
      col->addSpacing(32);
      col->addWidget(none);
    }
    col->addStretch(1);
    scroll->setWidget(list);
    content_ = scroll;
  }
  addShown(col_, content_, 1);
  // The new content was created after the button and would be stacked above it.
  fab_->raise();
}

// The QPointer covers the screen being destroyed while the dialog is open. `saved == true` rejects
// both false and nullopt, so the list is loaded again only after a real save.
void EnvVarGroupsScreen::openCreate() {
  QPointer<EnvVarGroupsScreen> self(this);
  openDialog(new EnvVarGroupDialog(api_, std::nullopt, window()),
             [self](std::optional<bool> saved) {
               if (self && saved == true) self->refresh();
             });
}

void EnvVarGroupsScreen::openEdit(const EnvVarGroup& group) {
  QPointer<EnvVarGroupsScreen> self(this);
  openDialog(new EnvVarGroupDialog(api_, group, window()), [self](std::optional<bool> saved) {
    if (self && saved == true) self->refresh();
  });
}

void EnvVarGroupsScreen::remove(const EnvVarGroup& group) {
  QPointer<EnvVarGroupsScreen> self(this);
  // Copied before the dialog opens: `group` may refer to an entry of groups_, which can be gone by
  // the time the user answers.
  std::string id = group.id;
  openDialog(confirmDialog(window(), "Delete \"" + qs(group.name) + "\"?", "This cannot be undone.",
                           "Delete", true),
             [self, id](std::optional<bool> yes) {
               if (!self || yes != true) return;
               self->api_->deleteEnvVarGroup(id).then(
                   self, [s = self.data()](ApiResult<Nothing> r) {
                     // On failure the list stays as it is and only a message appears; the row goes
                     // away through the reload after a successful delete.
                     if (!r) {
                       showSnackBar(s, "Failed to delete: " + qs(r.error().toString()));
                       return;
                     }
                     s->refresh();
                   });
             });
}

// ---- ConfigurationTab

ConfigurationTab::ConfigurationTab(ApiClient* api, QWidget* parent) : QWidget(parent) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* note = new QWidget(this);
  auto* h = new QHBoxLayout(note);
  h->setContentsMargins(16, 12, 16, 12);
  h->setSpacing(10);
  auto* icon = new QLabel(note);
  // Drawn at the widget's pixel ratio to stay sharp on high-density screens.
  icon->setPixmap(
      iconPixmap(Icon::info, AppTheme::scheme().outline, 18, false, note->devicePixelRatioF()));
  icon->setAlignment(Qt::AlignTop);
  h->addWidget(icon);
  auto* text = new QLabel(
      "Volume mapping, port mapping, restart policy, CPU/memory resource limits, and health "
      "checks are edited per-service on a Compose file's visual editor. Groups here are "
      "selectable when deploying. Custom networks (top-level networks + per-service networks) "
      "are declared in the Compose YAML and created per deployment.",
      note);
  // The compose test finds the label by this name.
  text->setObjectName("configNote");
  text->setWordWrap(true);
  text->setFont(AppText::bodySmall());
  text->setStyleSheet(QString("color: %1;").arg(cssColor(AppTheme::scheme().outline)));
  h->addWidget(text, 1);
  col->addWidget(note);
  col->addWidget(makeDivider(this));
  // The note is outside this screen, so it stays visible while the groups load or if loading
  // fails.
  groups_ = new EnvVarGroupsScreen(api, this);
  col->addWidget(groups_, 1);
}

}  // namespace vl::app
