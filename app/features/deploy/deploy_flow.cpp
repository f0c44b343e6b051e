/*
 * Takes a Compose file from the Deploy button to a started deployment: list the servers, choose
 * one, collect the setup, preview, confirm, create, then open the deployment's page. Each step is
 * a callback that starts the next, and all share one Flow, kept alive by the callbacks that hold
 * it. After each wait the flow checks that the tab is still visible and otherwise stops quietly.
 * Stopping or finishing goes through Flow::end, which reports back to the caller. The two dialogs
 * only collect answers and show data; the create request is sent by the flow after the preview was
 * confirmed.
 */
#include "app/features/deploy/deploy_flow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>

#include "app/core/compose_logic.h"
#include "app/core/status_format.h"
#include "app/widgets/deployment_widgets.h"
#include "app/widgets/navigation.h"
#include "app/widgets/painted.h"
#include "app/widgets/screen_parts.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

QLabel* fieldLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setProperty("role", "fieldLabel");
  return l;
}

// Height is two text lines plus 18 pixels for frame and margins, so a line spacing of 16 gives 50.
// Tab moves to the next field instead of typing a tab character, which keeps the form usable by
// keyboard.
QPlainTextEdit* twoLines(QWidget* parent) {
  auto* e = new QPlainTextEdit(parent);
  e->setFixedHeight(e->fontMetrics().lineSpacing() * 2 + 18);
  e->setTabChangesFocus(true);
  return e;
}

std::string trimmedText(const QString& s) {
  return trimText(s.toStdString());
}

// Pass and warn use fixed colours, fail and the rest come from the current theme. The small and
// plain tones break out to the normal text colour; listing them by name lets the compiler point
// out a tone added later.
QColor toneColor(LineTone t) {
  const ColorScheme& s = AppTheme::scheme();
  switch (t) {
    case LineTone::pass:
      return QColor::fromRgba(kHealthyColor);
    case LineTone::warn:
      return QColor::fromRgba(kWarningColor);
    case LineTone::fail:
      return s.error;
    case LineTone::small:
    case LineTone::plain:
      break;
  }
  return s.onSurface;
}

// Without a color the label gets no style sheet of its own and keeps the inherited text colour.
QLabel* line(const QString& text, QWidget* parent, std::optional<QColor> color = std::nullopt,
             bool small = false) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  if (small) l->setFont(AppText::bodySmall());
  if (color) l->setStyleSheet("color: " + cssColor(*color) + ";");
  return l;
}

// Only pass, warn and fail are coloured. A small or plain line passes no color, and small changes
// the font instead.
QLabel* toneLine(const ToneLine& t, QWidget* parent) {
  bool colored = t.tone == LineTone::pass || t.tone == LineTone::warn || t.tone == LineTone::fail;
  return line(qs(t.text), parent, colored ? std::optional<QColor>(toneColor(t.tone)) : std::nullopt,
              t.tone == LineTone::small);
}

// An icon and a title in one colour: the summaries' headers.
QWidget* summaryHeader(Icon icon, const QString& title, const QColor& color, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 4, 0, 0);
  h->setSpacing(6);
  auto* i = new QLabel(w);
  // Drawn for the screen's pixel ratio, so the 18 pixel icon stays sharp on scaled displays.
  i->setPixmap(iconPixmap(icon, color, 18, false, w->devicePixelRatioF()));
  h->addWidget(i);
  auto* t = line(title, w, color);
  t->setFont(AppText::titleSmall());
  h->addWidget(t, 1);
  return w;
}

// One preflight result as icon, label and muted detail. The icon and colour start out as those of
// a pass, so that case only breaks; a new outcome without its own case would look like a pass.
QWidget* checkRow(const PreflightCheck& c, QWidget* parent) {
  const ColorScheme& s = AppTheme::scheme();
  Icon icon = Icon::checkCircle;
  QColor color = QColor::fromRgba(kHealthyColor);
  switch (c.outcome) {
    case CheckOutcome::pass:
      break;
    case CheckOutcome::warn:
      icon = Icon::warning;
      color = QColor::fromRgba(kWarningColor);
      break;
    case CheckOutcome::fail:
      icon = Icon::cancelCircle;
      color = s.error;
      break;
    case CheckOutcome::skipped:
      icon = Icon::minusCircle;
      color = s.outline;
      break;
  }
  auto* w = new QWidget(parent);
  w->setObjectName("checkRow");
  // Exposes the outcome as a number on the widget, so it can be read without comparing icons.
  w->setProperty("outcome", static_cast<int>(c.outcome));
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 2, 0, 2);
  h->setSpacing(8);
  auto* i = new QLabel(w);
  i->setPixmap(iconPixmap(icon, color, 18, false, w->devicePixelRatioF()));
  h->addWidget(i);
  h->addWidget(new QLabel(qs(c.label), w), 1);
  auto* d = new QLabel(qs(c.detail), w);
  d->setProperty("role", "muted");
  d->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  h->addWidget(d);
  return w;
}

// A small dot of the risk's colour before its word.
class Dot : public QWidget {
 public:
  Dot(QColor color, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(8, 8); }

 protected:
  // With no pen the circle has no outline, and antialiasing keeps its edge round at only 8 by 8
  // pixels.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(rect());
  }

 private:
  QColor color_;
};

}  // namespace

// ---- Setup

EnvVarSetupDialog::EnvVarSetupDialog(ApiClient* api, const ComposeFile& file, QWidget* parent)
    : AppDialog(parent, "Deployment setup"), api_(api), git_(file.gitRepositoryId.has_value()) {
  setObjectName("deploySetupDialog");
  setPreferredWidth(460);
  auto* inner = new QWidget();
  // Kept as a member because rows are added later: the group choice when its answer arrives, and a
  // new editor each time a group is loaded.
  col_ = new QVBoxLayout(inner);
  col_->setContentsMargins(0, 0, 8, 0);
  col_->setSpacing(6);

  col_->addWidget(fieldLabel("Environment (optional)", inner));
  environment_ = new QComboBox(inner);
  environment_->setObjectName("setupEnvironment");
  environment_->setPlaceholderText("Environment (optional)");
  for (const auto& [key, label] : environments()) environment_->addItem(label, qs(key));
  // Nothing is chosen at first, so the placeholder shows and currentSetup() leaves the environment
  // unset.
  environment_->setCurrentIndex(-1);
  col_->addWidget(environment_);

  col_->addWidget(fieldLabel("Change request reference (optional)", inner));
  changeRequest_ = new QLineEdit(inner);
  changeRequest_->setPlaceholderText("e.g. JIRA-1234");
  col_->addWidget(changeRequest_);

  col_->addWidget(fieldLabel("Deployment notes (optional)", inner));
  notes_ = twoLines(inner);
  col_->addWidget(notes_);

  col_->addWidget(fieldLabel("Rollback plan (optional)", inner));
  rollbackPlan_ = twoLines(inner);
  rollbackPlan_->setPlaceholderText("Required by some environments");
  col_->addWidget(rollbackPlan_);

  col_->addWidget(fieldLabel("Update strategy for redeploys", inner));
  strategy_ = new QComboBox(inner);
  // The second argument is the value that currentSetup() sends; the first is only the text on
  // screen.
  strategy_->addItem("Recreate \u2014 replace everything at once", "recreate");
  strategy_->addItem("Rolling \u2014 one container at a time, auto-rollback", "rolling");
  col_->addWidget(strategy_);

  autoRollback_ = new QCheckBox("Roll back automatically if unhealthy", inner);
  col_->addWidget(autoRollback_);

  // These two widgets exist only for a file linked to a Git repository. Code that reads them has
  // to check git_ first, as currentSetup() does.
  if (git_) {
    col_->addWidget(fieldLabel("Git branch or tag to deploy (optional)", inner));
    gitRef_ = new QLineEdit(inner);
    gitRef_->setObjectName("setupGitRef");
    gitRef_->setPlaceholderText("Empty = " + qs(file.gitRef));
    col_->addWidget(gitRef_);
    autoDeploy_ = new QCheckBox("Redeploy automatically on Git push", inner);
    col_->addWidget(autoDeploy_);
  }

  col_->addSpacing(6);
  editor_ = new EnvVariableEditor({}, inner);
  col_->addWidget(editor_);
  col_->addStretch(1);
  content()->addWidget(inner);

  skip_ = addButton("Skip", "text");
  // Drops whatever was typed: no variables, and the metadata meant for a skipped setup. setup_ has
  // to be set before answer(), because the flow looks at setup() and not at the answer to tell a
  // choice from a dismissal.
  connect(skip_, &QPushButton::clicked, this, [this] {
    setup_ = DeploySetup{{}, skippedDeployMetadata()};
    answer(true);
  });
  continue_ = addButton("Continue", "filled");
  connect(continue_, &QPushButton::clicked, this, [this] {
    setup_ = currentSetup();
    answer(true);
  });

  // The group choice appears only once there are groups; a failure is silent.
  api_->listEnvVarGroups().then(this, [this, inner](ApiResult<std::vector<EnvVarGroup>> r) {
    if (!r || r->empty()) return;
    groups_ = std::move(*r);
    // Both widgets go in at the editor's index, the box first and the label second, so the label
    // pushes the box down. With the editor at 12 the result is label 12, box 13, editor 14.
    int at = col_->indexOf(editor_);
    auto* label = fieldLabel("Load env vars from a saved group (optional)", inner);
    groupBox_ = new QComboBox(inner);
    groupBox_->setObjectName("setupGroup");
    groupBox_->setPlaceholderText("Load env vars from a saved group (optional)");
    for (const auto& g : groups_) groupBox_->addItem(qs(g.name) + " (" + qs(g.environment) + ")");
    groupBox_->setCurrentIndex(-1);
    // The activated signal comes from the user's choice only, so setting the index in code loads
    // nothing. Choosing the same group again loads it again and resets edited rows.
    connect(groupBox_, &QComboBox::activated, this, [this](int index) {
      if (index >= 0 && index < static_cast<int>(groups_.size()))
        loadGroup(groups_[static_cast<size_t>(index)]);
    });
    insertShown(col_, at, groupBox_);
    insertShown(col_, at, label);
  });
}

void EnvVarSetupDialog::loadGroup(const EnvVarGroup& group) {
  // A new editor from the group's rows: what was typed before is dropped.
  auto* fresh = new EnvVariableEditor(group.variables, editor_->parentWidget());
  // The position is read while the old editor is still in the layout; afterwards there would be no
  // index to put the new one at.
  int at = col_->indexOf(editor_);
  retireWidget(editor_);
  // currentSetup() and a later group load go through editor_, so it must point to the new editor
  // from here on.
  editor_ = fresh;
  insertShown(col_, at, fresh);
}

// Reads the form at the moment Continue is pressed. Free texts are trimmed, so a field holding
// only spaces counts as empty.
DeploySetup EnvVarSetupDialog::currentSetup() const {
  DeploySetup s;
  s.env = deploySetupEnvironment(editor_->currentVariables());
  // With no selection the metadata keeps its default instead of receiving an empty key.
  if (environment_->currentIndex() >= 0)
    s.metadata.environment = environment_->currentData().toString().toStdString();
  s.metadata.changeRequest = trimmedText(changeRequest_->text());
  s.metadata.notes = trimmedText(notes_->toPlainText());
  s.metadata.rollbackPlan = trimmedText(rollbackPlan_->toPlainText());
  s.metadata.updateStrategy = strategy_->currentData().toString().toStdString();
  s.metadata.autoRollback = autoRollback_->isChecked();
  // gitRef_ and autoDeploy_ are null for a file without a repository, so this test protects the
  // two reads.
  if (git_) {
    s.metadata.gitRef = trimmedText(gitRef_->text());
    s.metadata.autoDeploy = autoDeploy_->isChecked();
  }
  return s;
}

// ---- Preview

DeployPreviewDialog::DeployPreviewDialog(const DeploymentPreview& p, const QString& serverName,
                                         QWidget* parent)
    : AppDialog(parent, "Deploy " + qs(p.name) + " to " + serverName) {
  setObjectName("deployPreviewDialog");
  const ColorScheme& s = AppTheme::scheme();
  // Without services there is nothing to check or list, so one sentence replaces the whole body.
  // The fixed width keeps that sentence from shrinking the dialog. The buttons below are added
  // either way.
  if (p.services.empty()) {
    auto* none = line("No services found in this compose file.", this);
    none->setFixedWidth(420);
    content()->addWidget(none);
  } else {
    auto* inner = new QWidget();
    auto* col = new QVBoxLayout(inner);
    col->setContentsMargins(0, 0, 10, 0);
    col->setSpacing(4);

    // Computed once and used for both the verdict in the header and the rows, so the two can't
    // disagree.
    auto checks = preflightChecks(p);
    auto* head = line("Pre-deployment checks \u00b7 " + qs(preflightVerdict(checks)), inner);
    head->setObjectName("checksHeader");
    head->setFont(AppText::titleSmall());
    col->addWidget(head);
    for (const auto& c : checks) col->addWidget(checkRow(c, inner));
    auto* note = line(
        "Service dependencies and conflicting settings were checked when the Compose file was "
        "saved.",
        inner, s.onSurfaceVariant, true);
    col->addWidget(note);

    if (p.resourceCheck) {
      col->addSpacing(6);
      // The first line is the risk itself and gets the dot in front; the loop then starts at 1 to
      // add the others below it. The code counts on at least one line being returned for a
      // resource check.
      auto lines = resourceSummaryLines(*p.resourceCheck);
      auto* risk = new QWidget(inner);
      auto* rh = new QHBoxLayout(risk);
      rh->setContentsMargins(0, 0, 0, 0);
      rh->setSpacing(6);
      rh->addWidget(new Dot(toneColor(lines[0].tone), risk), 0, Qt::AlignVCenter);
      rh->addWidget(toneLine(lines[0], risk), 1);
      col->addWidget(risk);
      for (size_t i = 1; i < lines.size(); ++i) col->addWidget(toneLine(lines[i], inner));
    }
    if (!p.portConflicts.empty()) {
      col->addSpacing(6);
      col->addWidget(summaryHeader(Icon::warning, "Port conflicts", s.error, inner));
      for (const auto& l : portConflictLines(p)) col->addWidget(line(qs(l), inner, s.error));
    }
    if (previewHasValidationIssues(p)) {
      col->addSpacing(6);
      col->addWidget(summaryHeader(Icon::rule, "Validation findings", s.error, inner));
      for (const auto& f : validationFindings(p)) col->addWidget(toneLine(f, inner));
    }
    col->addSpacing(6);
    col->addWidget(makeDivider(inner));
    for (const auto& svc : p.services) {
      col->addSpacing(6);
      auto* name = line(qs(svc.name), inner);
      name->setObjectName("previewService");
      name->setFont(AppText::titleSmall());
      col->addWidget(name);
      col->addWidget(line(qs(svc.image), inner, s.onSurfaceVariant, true));
      for (const auto& l : previewServiceLines(svc)) col->addWidget(line(qs(l), inner));
    }
    col->addStretch(1);
    content()->addWidget(inner);
  }
  cancel_ = addButton("Cancel", "text");
  // False here and a dismissal without an answer mean the same to the flow, which goes on only
  // after an explicit true.
  connect(cancel_, &QPushButton::clicked, this, [this] { answer(false); });
  confirm_ = addButton(qs(previewConfirmLabel(p)), "filled");
  confirm_->setObjectName("previewConfirm");
  connect(confirm_, &QPushButton::clicked, this, [this] { answer(true); });
}

// ---- The flow

namespace {

// State handed from step to step: server is filled by the choice, setup by its dialog and
// serviceNames by the preview, each before a later step reads it. The tab pointer turns null when
// the widget is destroyed, while api is a plain pointer that has to outlive the flow.
struct Flow {
  QPointer<QWidget> tab;
  ApiClient* api = nullptr;
  ComposeFile file;
  bool isAdmin = false;
  AppEnv env;
  std::function<void()> finished;
  Server server;
  DeploySetup setup;
  std::vector<std::string> serviceNames;

  // Checked after each wait. A tab that is gone or hidden, for example behind another page, must
  // not open a dialog or a page over what the user is now looking at.
  bool shown() const { return tab && tab->isVisible(); }
  // Tells the caller that the flow is over, whether it succeeded or not. Each path has to call it
  // once and then return, or the caller would go on treating the flow as running. A destroyed tab
  // gets no call.
  void end() {
    if (tab && finished) finished();
  }
  void snack(const QString& text) const {
    if (tab) showSnackBar(tab, text);
  }
};
using FlowPtr = std::shared_ptr<Flow>;

void startDeployment(FlowPtr f) {
  // The gate options come from runGatedAction and the rest from the Flow, so whatever the gate
  // adds, the request keeps the file, server and setup the user confirmed.
  GatedAction action = [f](const GateOptions& gate) {
    return f->api->createComposeDeployment(f->file.id, f->setup.env, f->setup.metadata,
                                           f->server.id, gate);
  };
  runGatedAction(
      f->tab, std::move(action), "Failed to start deployment",
      [f](std::optional<DeploymentActionOutcome> o) {
        // No outcome means that nothing was started, so there is no page to open. The flow shows
        // no message of its own here, since runGatedAction was given the error prefix.
        if (!o || !f->shown()) return f->end();
        // A queued deployment gets an extra message, but its page is opened like that of one
        // started at once.
        if (o->isQueued()) f->snack(qs(o->describe()));
        // Opening the page needs both a navigator around the tab and a registered openDeployment
        // hook. If either is missing the step is skipped, and the flow still ends normally.
        if (auto* nav = Navigator::of(f->tab))
          if (const auto& opener = navigation().openDeployment)
            opener(nav, f->api, {o->deploymentId, f->serviceNames, f->file.id}, f->isAdmin, f->env,
                   {});
        f->end();
      },
      false);
}

void preview(FlowPtr f) {
  f->api->previewDeployment(f->file.id, f->setup.env, f->server.id)
      .then(f->tab, [f](ApiResult<DeploymentPreview> r) {
        if (!f->shown()) return f->end();
        if (!r) {
          f->snack("Failed to preview deployment: " + qs(r.error().toString()));
          return f->end();
        }
        // The names are kept for the deployment page opened at the end. They are appended, which
        // is right because a Flow asks for its preview only once.
        for (const auto& s : r->services) f->serviceNames.push_back(s.name);
        auto* d = new DeployPreviewDialog(*r, qs(f->server.name), f->tab->window());
        openDialog(d, [f](std::optional<bool> yes) {
          // An empty optional also compares unequal to true, so this one test covers both Cancel
          // and a dismissal.
          if (yes != true || !f->shown()) return f->end();
          startDeployment(f);
        });
      });
}

void chooseSetup(FlowPtr f) {
  auto* d = new EnvVarSetupDialog(f->api, f->file, f->tab->window());
  // The answer is ignored on purpose: setup() is filled by Skip and Continue alone, so an empty
  // one means the dialog was dismissed.
  openDialog(d, [f, d](std::optional<bool>) {
    if (!d->setup() || !f->shown()) return f->end();
    // Copied into the Flow, because the preview and create requests need it after the dialog has
    // closed.
    f->setup = *d->setup();
    preview(f);
  });
}

}  // namespace

// Entry point of the flow. It returns at once and the rest happens in callbacks; finished is
// called when the flow ends while the tab still exists. The file is copied into the Flow, so the
// caller's reference needn't outlive this call.
void deployComposeFile(QWidget* tab, ApiClient* api, const ComposeFile& file, bool isAdmin,
                       AppEnv env, std::function<void()> finished) {
  auto f = std::make_shared<Flow>();
  f->tab = tab;
  f->api = api;
  f->file = file;
  f->isAdmin = isAdmin;
  f->env = std::move(env);
  f->finished = std::move(finished);
  api->listServers().then(tab, [f](ApiResult<std::vector<Server>> r) {
    // Comes before the error check, so a failed list stays silent if the user has already left the
    // tab.
    if (!f->shown()) return f->end();
    if (!r) {
      f->snack("Failed to load servers: " + qs(r.error().toString()));
      return f->end();
    }
    if (r->empty()) {
      f->snack("No servers are enrolled yet.");
      return f->end();
    }
    // Shared with the choice callback, so the index it answers refers to this same list.
    auto servers = std::make_shared<std::vector<Server>>(std::move(*r));
    std::vector<ChoiceDialog::Option> options;
    for (const auto& s : *servers) {
      // Status only changes the icon. Offline servers stay in the list and can be chosen.
      bool online = s.status == "online";
      QIcon icon = online ? makeIcon(Icon::serverRack, QColor::fromRgba(kHealthyColor), 18, true)
                          : makeIcon(Icon::serverRack, AppTheme::scheme().onSurface, 18, false);
      options.push_back({qs(s.name), {}, false, icon});
    }
    openChoice(f->tab->window(), "Deploy " + qs(f->file.name) + " to...", options,
               [f, servers](std::optional<int> i) {
                 if (!i || !f->shown()) return f->end();
                 // Options were built one for one from the list in the same order, so option 1 is
                 // server 1. Skipping a server in the loop above would break this lookup.
                 f->server = (*servers)[static_cast<size_t>(*i)];
                 chooseSetup(f);
               });
  });
}

}  // namespace vl::app
