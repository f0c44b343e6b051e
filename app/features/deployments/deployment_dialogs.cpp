/*
 * Builds the dialogs that scale a service, promote a revision, edit a deployment's settings and
 * show two Compose texts next to each other. The scale and promote dialogs send nothing
 * themselves: they close through answer() and leave the chosen values to replicas() and request().
 * The settings dialog sends its own update, stays open on failure, and on success fills saved()
 * before it closes. Each constructor fills its widgets from the values passed in, and the first
 * two end with sync(), which sets which buttons can be pressed.
 */
#include "app/features/deployments/deployment_dialogs.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/widgets/deployment_widgets.h"
#include "app/widgets/theme.h"

namespace vl::app {

// ---- Scale dialog

ScaleDialog::ScaleDialog(QWidget* parent, const QString& service, int64_t initial)
    : AppDialog(parent, "Scale " + service), replicas_(initial) {
  setObjectName("scaleDialog");
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  const auto& s = AppTheme::scheme();
  minus_ = new QToolButton(this);
  minus_->setObjectName("scaleMinus");
  minus_->setText("\u2212");
  minus_->setToolTip("Fewer replicas");
  minus_->setFixedSize(40, 40);
  plus_ = new QToolButton(this);
  plus_->setObjectName("scalePlus");
  plus_->setIcon(makeIcon(Icon::add, s.onSurface, 20));
  plus_->setToolTip("More replicas");
  plus_->setFixedSize(40, 40);
  count_ = new QLabel(this);
  count_->setObjectName("scaleCount");
  count_->setFont(AppText::headlineMedium());
  count_->setAlignment(Qt::AlignCenter);
  count_->setMinimumWidth(72);
  row->addWidget(minus_);
  row->addWidget(count_);
  row->addWidget(plus_);
  row->addStretch(1);
  content()->addLayout(row);
  content()->addSpacing(12);
  auto* note = deploymentText(
      "Existing containers keep running; only the difference is added or removed. A service "
      "that publishes a fixed host port can only run one replica.",
      this, AppText::bodySmall(), "muted");
  note->setMaximumWidth(420);
  content()->addWidget(note);
  auto* cancel = addButton("Cancel", "text");
  auto* ok = addButton("Scale", "filled");
  connect(cancel, &QPushButton::clicked, this, [this] { answer(false); });
  connect(ok, &QPushButton::clicked, this, [this] { answer(true); });
  // The limit is tested again at the click, so the count can't leave the range even if a click
  // arrives while the button's state is out of date. sync() follows in both cases and brings label
  // and buttons back in line with replicas_.
  connect(minus_, &QToolButton::clicked, this, [this] {
    if (scaleCanLower(replicas_)) --replicas_;
    sync();
  });
  connect(plus_, &QToolButton::clicked, this, [this] {
    if (scaleCanRaise(replicas_)) ++replicas_;
    sync();
  });
  // Shows the first count and sets both buttons' states. It has to come after count_, minus_ and
  // plus_ are created, since it uses all three.
  sync();
}

// Redraws everything that depends on replicas_. Call it after each change of the count, or the
// label and the enabled buttons no longer match it.
void ScaleDialog::sync() {
  count_->setText(QString::number(replicas_));
  minus_->setEnabled(scaleCanLower(replicas_));
  plus_->setEnabled(scaleCanRaise(replicas_));
}

// ---- Promote dialog

PromoteDialog::PromoteDialog(QWidget* parent, const std::vector<Server>& servers,
                             const std::string& currentServerId,
                             const std::optional<std::string>& environment, int64_t revision)
    : AppDialog(parent, QString("Promote revision %1").arg(revision)) {
  setObjectName("promoteDialog");
  setMinimumWidth(460);
  auto* col = content();
  col->setSpacing(8);
  auto* intro = deploymentText(
      QString("Creates a new deployment that runs exactly what revision %1 runs (same Compose "
              "content, commit, and replica counts), through the target environment's policy.")
          .arg(revision),
      this, AppText::bodySmall(), "muted");
  // A wrapped label in a dialog gets its height from its width: give it both.
  intro->setFixedWidth(412);
  intro->setMinimumHeight(intro->heightForWidth(412));
  col->addWidget(intro);
  // Adds a caption to the column, so it must be called just before the widget it names is added.
  // It captures the constructor's locals by reference and must not outlive it.
  auto field = [&](const QString& label) {
    auto* l = new QLabel(label, this);
    l->setProperty("role", "fieldLabel");
    col->addWidget(l);
  };
  field("Target environment");
  env_ = new QComboBox(this);
  env_->setObjectName("targetEnvironment");
  // Index 0 is the blank entry in this box and in the server box. sync() and request() count any
  // index above 0 as a choice, so the blank entry has to stay first.
  env_->addItem("");  // nothing chosen
  for (const auto& e : deploymentEnvironments()) env_->addItem(qs(e), qs(e));
  // Suggests the environment that follows the current one. With no next environment the box stays
  // on the blank entry, and a value missing from the list gives index -1, which also counts as not
  // chosen.
  if (auto next = nextEnvironment(environment)) env_->setCurrentIndex(env_->findData(qs(*next)));
  col->addWidget(env_);
  field("Target server");
  server_ = new QComboBox(this);
  server_->setObjectName("targetServer");
  server_->addItem("");
  for (const auto& sv : servers) server_->addItem(qs(sv.name + " (" + sv.status + ")"), qs(sv.id));
  // Preselects the server the deployment runs on now. The blank entry shifts the servers by one,
  // so the second server is found at 2. A server that isn't in the list gives -1, which becomes 0,
  // and the user has to choose.
  int at = server_->findData(qs(currentServerId));
  server_->setCurrentIndex(at > 0 ? at : 0);
  col->addWidget(server_);
  field("Change request reference");
  changeRequest_ = new QLineEdit(this);
  changeRequest_->setObjectName("changeRequest");
  changeRequest_->setPlaceholderText("e.g. CHG-2001");
  col->addWidget(changeRequest_);
  auto twoLines = [&](const QString& label, const char* name) {
    field(label);
    auto* e = new QPlainTextEdit(this);
    e->setObjectName(name);
    // Room for two lines of text plus 16 pixels for frame and margins: a line spacing of 17 gives
    // 17 * 2 + 16 = 50.
    e->setFixedHeight(e->fontMetrics().lineSpacing() * 2 + 16);
    col->addWidget(e);
    return e;
  };
  rollbackPlan_ = twoLines("Rollback plan", "rollbackPlan");
  notes_ = twoLines("Notes", "notes");
  autoRollback_ = new QCheckBox("Roll back automatically if unhealthy", this);
  autoRollback_->setChecked(true);
  col->addWidget(autoRollback_);
  auto* cancel = addButton("Cancel", "text");
  promote_ = addButton("Promote", "filled");
  connect(cancel, &QPushButton::clicked, this, [this] { answer(false); });
  // Closes only if a request can be built. The request made here is just a test and is dropped;
  // calling request() again reads the same widgets.
  connect(promote_, &QPushButton::clicked, this, [this] {
    if (request()) answer(true);
  });
  // Connected only now because sync() uses promote_, which didn't exist while the boxes were being
  // filled and preselected. The call at the end covers those first selections.
  connect(env_, &QComboBox::currentIndexChanged, this, [this] { sync(); });
  connect(server_, &QComboBox::currentIndexChanged, this, [this] { sync(); });
  sync();
}

void PromoteDialog::sync() {
  promote_->setEnabled(env_->currentIndex() > 0 && server_->currentIndex() > 0);
}

// Reads the widgets at the moment of the call and returns nothing unless both an environment and a
// server are chosen. The environment goes both into the request itself and into its metadata.
std::optional<PromoteRequest> PromoteDialog::request() const {
  if (env_->currentIndex() <= 0 || server_->currentIndex() <= 0) return std::nullopt;
  PromoteRequest r;
  r.environment = env_->currentData().toString().toStdString();
  r.serverId = server_->currentData().toString().toStdString();
  r.metadata = promotionMetadata(
      r.environment, changeRequest_->text().toStdString(), notes_->toPlainText().toStdString(),
      rollbackPlan_->toPlainText().toStdString(), autoRollback_->isChecked());
  return r;
}

// ---- Settings dialog

MetadataDialog::MetadataDialog(QWidget* parent, ApiClient* api, const Deployment& d,
                               bool hasComposeFile)
    : BusyDialog(parent, "Deployment settings"),
      api_(api),
      deployment_(d),
      environment_(d.deployEnvironment),
      strategyValue_(d.updateStrategy.empty() ? "recreate" : d.updateStrategy) {
  setObjectName("metadataDialog");
  setMinimumWidth(480);
  auto* col = content();
  col->setSpacing(8);
  auto field = [&](const QString& label) {
    auto* l = new QLabel(label, this);
    l->setProperty("role", "fieldLabel");
    col->addWidget(l);
  };
  field("Environment");
  env_ = new QComboBox(this);
  env_->setObjectName("environment");
  // The entry's data is a null string, which the handler for the user's choice turns into an
  // absent environment.
  env_->addItem("None", QString());
  for (const auto& e : deploymentEnvironments()) env_->addItem(qs(e), qs(e));
  if (environment_) {
    int i = env_->findData(qs(*environment_));
    // A stored value outside the list stays the value until the user picks one.
    if (i < 0) {
      env_->addItem(qs(*environment_), qs(*environment_));
      i = env_->count() - 1;
    }
    env_->setCurrentIndex(i);
  }
  col->addWidget(env_);
  field("Change request reference");
  changeRequest_ = new QLineEdit(qs(d.changeRequest), this);
  changeRequest_->setObjectName("changeRequest");
  changeRequest_->setPlaceholderText("e.g. JIRA-1234");
  col->addWidget(changeRequest_);
  auto twoLines = [&](const QString& label, const std::string& text, const char* name) {
    field(label);
    auto* e = new QPlainTextEdit(qs(text), this);
    e->setObjectName(name);
    e->setFixedHeight(e->fontMetrics().lineSpacing() * 2 + 16);
    col->addWidget(e);
    return e;
  };
  notes_ = twoLines("Deployment notes", d.notes, "notes");
  rollbackPlan_ = twoLines("Rollback plan", d.rollbackPlan, "rollbackPlan");
  field("Update strategy");
  strategy_ = new QComboBox(this);
  strategy_->setObjectName("strategy");
  strategy_->addItem("Recreate \u2014 replace everything at once", "recreate");
  strategy_->addItem("Rolling \u2014 one container at a time, auto-rollback", "rolling");
  // An empty stored strategy was already turned into "recreate" by the initializer list, so it is
  // found at index 0.
  int si = strategy_->findData(qs(strategyValue_));
  // An unknown strategy gets its own entry, so opening and saving the dialog doesn't change it.
  // With "recreate" at 0 and "rolling" at 1 it lands at 2, which is count() - 1.
  if (si < 0) {
    strategy_->addItem(qs(strategyValue_), qs(strategyValue_));
    si = strategy_->count() - 1;
  }
  strategy_->setCurrentIndex(si);
  col->addWidget(strategy_);
  autoRollback_ = new QCheckBox("Roll back automatically if unhealthy", this);
  autoRollback_->setChecked(d.autoRollback);
  col->addWidget(autoRollback_);
  col->addWidget(deploymentText(
      "Redeploys the last healthy revision when post-deployment health verification fails.", this,
      AppText::bodySmall(), "muted"));
  // Without a Compose file these two widgets are never created and their pointers stay null. Code
  // that uses gitRef_ or autoDeploy_ must check for that, as metadata() does.
  if (hasComposeFile) {
    field("Git branch or tag to track (optional)");
    gitRef_ = new QLineEdit(qs(d.gitRef), this);
    gitRef_->setObjectName("gitRef");
    gitRef_->setPlaceholderText("Empty = the Compose file's own branch");
    col->addWidget(gitRef_);
    autoDeploy_ = new QCheckBox("Redeploy automatically on Git push", this);
    autoDeploy_->setChecked(d.autoDeploy);
    col->addWidget(autoDeploy_);
  }
  error_ = errorLabel(this);
  col->addWidget(error_);
  auto* cancel = addButton("Cancel", "text");
  save_ = new BusyButton("Save", 16, this);
  addButton(save_);
  connect(cancel, &QPushButton::clicked, this, [this] {
    if (!busy()) answer(false);
  });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  // activated fires only when the user picks an entry, not on setCurrentIndex(). Moving the box
  // from code therefore leaves environment_, and so the saved value, as it was; the strategy box
  // works the same way.
  connect(env_, &QComboBox::activated, this, [this](int) {
    QString v = env_->currentData().toString();
    environment_ = v.isEmpty() ? std::nullopt : std::optional(v.toStdString());
  });
  connect(strategy_, &QComboBox::activated, this,
          [this](int) { strategyValue_ = strategy_->currentData().toString().toStdString(); });
}

// Collects the settings as they stand now. Environment and strategy come from the members kept by
// the handlers, not from the boxes. Tags have no widget here and are carried over from the
// deployment, as are the Git ref and auto-deploy when their widgets are absent.
DeploymentMetadata MetadataDialog::metadata() const {
  DeploymentMetadata m;
  m.environment = environment_;
  m.tags = deployment_.tags;
  m.changeRequest = trimmed(changeRequest_->text().toStdString());
  m.notes = trimmed(notes_->toPlainText().toStdString());
  m.rollbackPlan = trimmed(rollbackPlan_->toPlainText().toStdString());
  m.autoRollback = autoRollback_->isChecked();
  m.updateStrategy = strategyValue_;
  m.gitRef = gitRef_ ? trimmed(gitRef_->text().toStdString()) : deployment_.gitRef;
  m.autoDeploy = autoDeploy_ ? autoDeploy_->isChecked() : deployment_.autoDeploy;
  return m;
}

// Sends the settings and waits for the answer with the dialog held busy. A second call during that
// time returns at once, so one save can't overlap another, and an error from an earlier try is
// cleared first.
void MetadataDialog::save() {
  if (busy()) return;
  setBusy(true);
  save_->setBusy(true);
  setErrorText(error_, std::nullopt);
  // Taken once and used both for the request and for saved_, so the result matches what was sent
  // whatever the fields hold when the answer arrives.
  DeploymentMetadata m = metadata();
  api_->updateDeploymentMetadata(deployment_.id, m).then(this, [this, m](ApiResult<Nothing> r) {
    // Busy ends before the outcome is looked at, so after a failure the user can correct the
    // fields, save again or cancel.
    setBusy(false);
    save_->setBusy(false);
    if (!r) {
      setErrorText(error_, "Failed to save: " + deploymentFailureMessage(r.error()));
      return;
    }
    // Set before answer(), so that the result is already there for code that runs when the dialog
    // closes.
    saved_ = deployment_.copyWithMetadata(m);
    answer(true);
  });
}

// Opens the dialog and passes no handler for its answer, as there is nothing to decide. Both panes
// are built by the same helper with equal stretch, so neither text gets more width.
void showSideBySide(QWidget* parent, const QString& deployed, const QString& current) {
  auto* d = new AppDialog(parent, "Deployed vs current");
  d->setObjectName("sideBySideDialog");
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto pane = [&](const QString& title, const QString& text) {
    auto* col = new QVBoxLayout;
    col->addWidget(deploymentText(title, d, AppText::labelLarge()));
    auto* box = monoTextBox(text, d);
    col->addWidget(box, 1);
    row->addLayout(col, 1);
  };
  pane("Deployed (current revision)", deployed);
  pane("Current definition", current);
  auto* holder = new QWidget(d);
  holder->setLayout(row);
  // A fixed size keeps the length of the texts from deciding how large the dialog becomes.
  holder->setFixedSize(900, 520);
  d->content()->addWidget(holder);
  auto* close = d->addButton("Close", "filled");
  QObject::connect(close, &QPushButton::clicked, d, [d] { d->answer(true); });
  openDialog(d, {});
}

}  // namespace vl::app
