#include "app/features/deployments/deployment_status_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/features/backups/backups_screen.h"
#include "app/features/deployments/build_logs_screen.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/layout_helpers.h"
#include "app/widgets/theme.h"

namespace vl::app {

using namespace std::chrono_literals;

namespace {

// The message of a failed action: the server's text, else the text form.
QString messageOf(const ApiError& e) {
  return qs(e.isApi() ? e.error : e.toString());
}
QString textForm(const ApiError& e) {
  return qs(e.toString());
}

// A state text in the middle of the tab.
QWidget* centredText(const QString& text, QWidget* parent) {
  auto* l = deploymentText(text, nullptr, AppText::base(14));
  l->setAlignment(Qt::AlignCenter);
  return centred(l, parent);
}

QWidget* centredSpinner(QWidget* parent) {
  return centred(new Spinner(28, 3), parent, Qt::AlignCenter);
}

Chip* plainChip(const QString& text, QWidget* parent) {
  auto* c = new Chip(text, false, parent);
  c->setCompact(true);
  c->setCursor(Qt::ArrowCursor);
  return c;
}

}  // namespace

// ---- Timeline

int TimelineModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_;
}

const DeploymentEvent& TimelineModel::event(int row) const {
  const auto& evs = log_->events();
  return evs[static_cast<size_t>(rows_ - 1 - row)];
}

QVariant TimelineModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_) return {};
  const DeploymentEvent& e = event(index.row());
  switch (role) {
    case Qt::DisplayRole:
      return qs(timelineTitle(e));
    case Qt::UserRole:
      return qs(timelineSubtitle(e));
    case Qt::UserRole + 1:
      return qs(clockText(e.createdAt));
    case Qt::UserRole + 2:
      return qs(e.phase);
    case Qt::UserRole + 3:
      return !e.service.empty();
    default:
      return {};
  }
}

void TimelineModel::appended() {
  // The newest event is the first row.
  beginInsertRows({}, 0, 0);
  ++rows_;
  endInsertRows();
}

void TimelineDelegate::paint(QPainter* p, const QStyleOptionViewItem& o,
                             const QModelIndex& i) const {
  const auto& s = AppTheme::scheme();
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (o.state & QStyle::State_MouseOver) p->fillRect(o.rect, withAlpha(s.onSurface, 0.04));
  const int inset = i.data(Qt::UserRole + 3).toBool() ? 40 : 16;
  const QString sub = i.data(Qt::UserRole).toString();
  QRect r = o.rect.adjusted(inset, 0, -16, 0);
  p->setPen(Qt::NoPen);
  p->setBrush(QColor::fromRgba(phaseColor(i.data(Qt::UserRole + 2).toString().toStdString())));
  p->drawEllipse(QPointF(r.left() + 5, r.center().y() + 0.5), 5, 5);
  const QString time = i.data(Qt::UserRole + 1).toString();
  QFont small = AppText::bodySmall();
  p->setFont(small);
  const int timeW = QFontMetrics(small).horizontalAdvance(time) + 4;
  p->setPen(s.onSurfaceVariant);
  p->drawText(QRect(r.right() - timeW, r.top(), timeW, r.height()),
              Qt::AlignRight | Qt::AlignVCenter, time);
  QRect text(r.left() + 20, r.top(), r.width() - 20 - timeW - 12, r.height());
  QFont title = AppText::base(14, 500);
  if (sub.isEmpty()) {
    p->setFont(title);
    p->setPen(s.onSurface);
    p->drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                QFontMetrics(title).elidedText(i.data().toString(), Qt::ElideRight, text.width()));
  } else {
    QRect top(text.left(), text.top() + 6, text.width(), text.height() / 2 - 4);
    QRect bottom(text.left(), text.center().y() + 1, text.width(), text.height() / 2 - 6);
    p->setFont(title);
    p->setPen(s.onSurface);
    p->drawText(top, Qt::AlignBottom | Qt::AlignLeft,
                QFontMetrics(title).elidedText(i.data().toString(), Qt::ElideRight, top.width()));
    p->setFont(small);
    p->setPen(s.onSurfaceVariant);
    p->drawText(bottom, Qt::AlignTop | Qt::AlignLeft,
                QFontMetrics(small).elidedText(sub, Qt::ElideRight, bottom.width()));
  }
  p->restore();
}

QSize TimelineDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& i) const {
  return {200, i.data(Qt::UserRole).toString().isEmpty() ? 40 : 52};
}

TimelineView::TimelineView(const DeploymentEventLog* log, QWidget* parent)
    : QStackedWidget(parent) {
  setObjectName("timeline");
  addWidget(centredSpinner(this));
  model_ = new TimelineModel(log, this);
  list_ = new QListView(this);
  list_->setObjectName("timelineList");
  list_->setModel(model_);
  list_->setItemDelegate(new TimelineDelegate(list_));
  list_->setUniformItemSizes(false);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setMouseTracking(true);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  addWidget(list_);
}

void TimelineView::appended() {
  model_->appended();
  if (currentIndex() != 1) setCurrentIndex(1);
}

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
  connect(minus_, &QToolButton::clicked, this, [this] {
    if (scaleCanLower(replicas_)) --replicas_;
    sync();
  });
  connect(plus_, &QToolButton::clicked, this, [this] {
    if (scaleCanRaise(replicas_)) ++replicas_;
    sync();
  });
  sync();
}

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
  auto field = [&](const QString& label) {
    auto* l = new QLabel(label, this);
    l->setProperty("role", "fieldLabel");
    col->addWidget(l);
  };
  field("Target environment");
  env_ = new QComboBox(this);
  env_->setObjectName("targetEnvironment");
  env_->addItem("");  // nothing chosen
  for (const auto& e : deploymentEnvironments()) env_->addItem(qs(e), qs(e));
  if (auto next = nextEnvironment(environment)) env_->setCurrentIndex(env_->findData(qs(*next)));
  col->addWidget(env_);
  field("Target server");
  server_ = new QComboBox(this);
  server_->setObjectName("targetServer");
  server_->addItem("");
  for (const auto& sv : servers) server_->addItem(qs(sv.name + " (" + sv.status + ")"), qs(sv.id));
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
  connect(promote_, &QPushButton::clicked, this, [this] {
    if (request()) answer(true);
  });
  connect(env_, &QComboBox::currentIndexChanged, this, [this] { sync(); });
  connect(server_, &QComboBox::currentIndexChanged, this, [this] { sync(); });
  sync();
}

void PromoteDialog::sync() {
  promote_->setEnabled(env_->currentIndex() > 0 && server_->currentIndex() > 0);
}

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
  int si = strategy_->findData(qs(strategyValue_));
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
  connect(env_, &QComboBox::activated, this, [this](int) {
    QString v = env_->currentData().toString();
    environment_ = v.isEmpty() ? std::nullopt : std::optional(v.toStdString());
  });
  connect(strategy_, &QComboBox::activated, this,
          [this](int) { strategyValue_ = strategy_->currentData().toString().toStdString(); });
}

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

void MetadataDialog::save() {
  if (busy()) return;
  setBusy(true);
  save_->setBusy(true);
  setErrorText(error_, std::nullopt);
  DeploymentMetadata m = metadata();
  api_->updateDeploymentMetadata(deployment_.id, m).then(this, [this, m](ApiResult<Nothing> r) {
    setBusy(false);
    save_->setBusy(false);
    if (!r) {
      setErrorText(error_, "Failed to save: " + messageOf(r.error()));
      return;
    }
    saved_ = deployment_.copyWithMetadata(m);
    answer(true);
  });
}

// ---- Revisions tab

RevisionsTab::RevisionsTab(ApiClient* api, std::string deploymentId, int64_t currentRevision,
                           bool isAdmin, bool canRollBack, std::function<void(int64_t)> rollback,
                           QWidget* parent)
    : QWidget(parent),
      api_(api),
      deploymentId_(std::move(deploymentId)),
      current_(currentRevision),
      isAdmin_(isAdmin),
      canRollBack_(canRollBack),
      rollback_(std::move(rollback)) {
  setObjectName("revisionsTab");
  col_ = new QVBoxLayout(this);
  col_->setContentsMargins(0, 0, 0, 0);
  col_->addWidget(centredSpinner(this));
  api_->listDeploymentRevisions(deploymentId_)
      .then(this, [this](ApiResult<std::vector<DeploymentRevision>> r) { present(std::move(r)); });
}

void RevisionsTab::present(ApiResult<std::vector<DeploymentRevision>> r) {
  clearLayout(col_);
  if (!r) {
    col_->addWidget(centredText("Failed to load revisions: " + textForm(r.error()), this));
    return;
  }
  revisions_ = *r;
  if (r->empty()) {
    col_->addWidget(centredText("Nothing has been deployed yet.", this));
    return;
  }
  auto* content = new QWidget;
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(0, 4, 0, 4);
  list->setSpacing(0);
  for (const auto& rev : *r) {
    auto* row = new QWidget(content);
    row->setObjectName("revisionRow");
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(16, 8, 16, 8);
    h->setSpacing(14);
    QColor tone = QColor::fromRgba(phaseColor(rev.status));
    auto* circle = new QLabel(QString::number(rev.revision), row);
    circle->setFixedSize(32, 32);
    circle->setAlignment(Qt::AlignCenter);
    circle->setStyleSheet(
        QString("background: %1; color: %2; border-radius: 16px; font-weight: 600;")
            .arg(cssColor(withAlpha(tone, 0.15)), cssColor(tone)));
    h->addWidget(circle, 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(
        deploymentText(qs(revisionRowTitle(rev, current_)), row, AppText::base(14, 500)));
    text->addWidget(
        deploymentText(qs(revisionRowSubtitle(rev)), row, AppText::bodySmall(), "muted"));
    if (!rev.statusMessage.empty())
      text->addWidget(deploymentText(qs(rev.statusMessage), row, AppText::bodySmall(), "muted"));
    h->addLayout(text, 1);
    if (isAdmin_) {
      auto* view = new QPushButton("View", row);
      view->setProperty("variant", "text");
      int64_t n = rev.revision;
      connect(view, &QPushButton::clicked, this, [this, n] { this->view(n); });
      h->addWidget(view);
      auto* back = new QPushButton("Roll back", row);
      const bool eligible = rev.revision != current_ && rev.isRollbackCandidate();
      back->setEnabled(canRollBack_ && eligible);
      rollbackButtons_.emplace_back(back, eligible);
      connect(back, &QPushButton::clicked, this, [this, n] { rollback_(n); });
      h->addWidget(back);
    }
    list->addWidget(row);
    list->addWidget(makeDivider(content));
  }
  list->addStretch(1);
  col_->addWidget(scrolling(content, this));
}

void RevisionsTab::setCanRollBack(bool can) {
  canRollBack_ = can;
  for (auto& [b, eligible] : rollbackButtons_) b->setEnabled(can && eligible);
}

void RevisionsTab::view(int64_t n) {
  api_->getDeploymentRevision(deploymentId_, n)
      .then(this, [this, n](ApiResult<DeploymentRevision> r) {
        if (!r) return showSnackBar(this, "Failed to load revision: " + textForm(r.error()));
        showYamlDialog(this, QString("Revision %1").arg(n), qs(r->composeContent));
      });
}

// ---- Builds tab

BuildsTab::BuildsTab(ApiClient* api, std::string deploymentId, bool isAdmin, AppEnv env,
                     QWidget* parent)
    : QWidget(parent),
      api_(api),
      deploymentId_(std::move(deploymentId)),
      isAdmin_(isAdmin),
      env_(std::move(env)) {
  setObjectName("buildsTab");
  col_ = new QVBoxLayout(this);
  col_->setContentsMargins(0, 0, 0, 0);
  refresh();
}

void BuildsTab::refresh() {
  uint64_t ticket = ++generation_;
  if (!builds_) {
    clearLayout(col_);
    col_->addWidget(centredSpinner(this));
  }
  api_->listDeploymentBuilds(deploymentId_)
      .then(this, [this, ticket](ApiResult<std::vector<ImageBuild>> r) {
        if (ticket == generation_) present(std::move(r));
      });
}

void BuildsTab::present(ApiResult<std::vector<ImageBuild>> r) {
  clearLayout(col_);
  if (!r) {
    builds_.reset();
    col_->addWidget(centredText("Could not load builds: " + textForm(r.error()), this));
    return;
  }
  builds_ = *r;
  if (r->empty()) {
    col_->addWidget(centredText("No image builds for this deployment.", this));
    return;
  }
  auto* content = new QWidget;
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(0, 0, 0, 4);
  list->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(16, 4, 8, 0);
  bar->addStretch(1);
  auto* again = iconButton(Icon::refresh, "Refresh", content);
  connect(again, &QToolButton::clicked, this, [this] { refresh(); });
  bar->addWidget(again);
  list->addLayout(bar);
  for (const auto& b : *r) {
    auto* row = new QPushButton(content);
    row->setObjectName("buildRow");
    row->setProperty("variant", "text");
    row->setFlat(true);
    row->setMinimumHeight(56);
    row->setCursor(Qt::PointingHandCursor);
    row->setAccessibleName(qs(buildRowTitle(b)));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(16, 6, 16, 6);
    h->setSpacing(14);
    auto* icon = new QLabel(row);
    icon->setPixmap(iconPixmap(Icon::layers, QColor::fromRgba(phaseColor(b.status)), 22, false,
                               devicePixelRatioF()));
    h->addWidget(icon);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(deploymentText(qs(buildRowTitle(b)), row, AppText::base(14, 500)));
    text->addWidget(deploymentText(qs(buildRowSubtitle(b)), row, AppText::bodySmall(), "muted"));
    h->addLayout(text, 1);
    auto* chevron = new QLabel(row);
    chevron->setPixmap(iconPixmap(Icon::chevronRight, AppTheme::scheme().onSurfaceVariant, 20,
                                  false, devicePixelRatioF()));
    h->addWidget(chevron);
    for (auto* l : row->findChildren<QLabel*>()) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    ImageBuild build = b;
    connect(row, &QPushButton::clicked, this, [this, build] { open(build); });
    list->addWidget(row);
  }
  list->addStretch(1);
  col_->addWidget(scrolling(content, this));
}

void BuildsTab::open(const ImageBuild& build) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  QPointer<BuildsTab> self(this);
  nav->push(new BuildLogsScreen(api_, build, isAdmin_, env_), [self](std::optional<QVariant>) {
    if (self) self->refresh();
  });
}

// ---- Drift tab

DriftTab::DriftTab(ApiClient* api, std::string deploymentId, AppEnv env, QWidget* parent)
    : QWidget(parent), api_(api), deploymentId_(std::move(deploymentId)), env_(std::move(env)) {
  setObjectName("driftTab");
  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(16, 12, 16, 16);
  col->setSpacing(12);
  auto* row = new QHBoxLayout;
  row->addWidget(deploymentText("Compares what's running against the current revision, the "
                                "Compose file, and (for Git-linked files) the tracked branch.",
                                content, AppText::bodySmall(), "muted"),
                 1);
  button_ = new QPushButton("Check for drift", content);
  button_->setObjectName("checkDrift");
  button_->setProperty("variant", "filled");
  connect(button_, &QPushButton::clicked, this, [this] { check(); });
  row->addWidget(button_);
  col->addLayout(row);
  result_ = new QVBoxLayout;
  col->addLayout(result_);
  col->addStretch(1);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scrolling(content, this));
}

void DriftTab::check() {
  uint64_t ticket = ++ticket_;
  checking_ = true;
  button_->setText("Check again");
  clearLayout(result_);
  resultWidget_ = new Spinner(24, 3);
  result_->addWidget(resultWidget_, 0, Qt::AlignLeft);
  resultWidget_->show();
  api_->getDeploymentDrift(deploymentId_).then(this, [this, ticket](ApiResult<DriftReport> r) {
    if (ticket != ticket_) return;  // a newer check replaced this one
    checking_ = false;
    clearLayout(result_);
    if (!r) {
      report_.reset();
      resultWidget_ = deploymentText("Drift check failed: " + textForm(r.error()), nullptr,
                                     AppText::base(14), "error");
      result_->addWidget(resultWidget_);
      resultWidget_->show();
      return;
    }
    report_ = *r;
    showReport();
  });
}

void DriftTab::showReport() {
  const DriftReport& rep = *report_;
  auto* view = new QWidget;
  view->setObjectName("driftReport");
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  auto* head = deploymentText(rep.drifted ? "Drift detected" : "No drift \u2014 everything matches",
                              view, AppText::titleMedium());
  head->setStyleSheet(
      QString("color: %1;")
          .arg(cssColor(QColor::fromRgba(rep.drifted ? kWarningColor : kHealthyColor))));
  col->addWidget(head);
  col->addWidget(deploymentText("Checked " + qs(formatTimestamp(rep.checkedAt)), view,
                                AppText::bodySmall(), "muted"));
  auto section = [&](const QString& title, bool drifted) {
    auto* card = makeCard(view);
    auto* c = new QVBoxLayout(card);
    c->setContentsMargins(14, 12, 14, 12);
    c->setSpacing(6);
    auto* h = new QHBoxLayout;
    auto* icon = new QLabel(card);
    icon->setPixmap(iconPixmap(drifted ? Icon::warning : Icon::checkCircle,
                               QColor::fromRgba(drifted ? kWarningColor : kHealthyColor), 18, false,
                               view->devicePixelRatioF()));
    h->addWidget(icon);
    h->addWidget(deploymentText(title, card, AppText::titleSmall()), 1);
    c->addLayout(h);
    col->addWidget(card);
    return c;
  };
  auto* cfg = section("Configuration", rep.config.drifted);
  cfg->addWidget(deploymentText(
      rep.config.drifted
          ? qs(rep.config.reason)
          : QString("Revision %1 matches the current definition.").arg(rep.config.deployedRevision),
      view, AppText::base(14)));
  if (!rep.config.deployedContent.empty()) {
    auto* cmp = new QPushButton("Compare deployed vs current", view);
    cmp->setProperty("variant", "text");
    QString dep = qs(rep.config.deployedContent), cur = qs(rep.config.currentContent);
    connect(cmp, &QPushButton::clicked, this, [this, dep, cur] { showSideBySide(this, dep, cur); });
    cfg->addWidget(cmp, 0, Qt::AlignLeft);
  }
  if (rep.git) {
    const GitDrift& g = *rep.git;
    auto* git = section("Git (" + qs(g.ref) + ")", g.drifted);
    if (!g.error.empty()) {
      git->addWidget(deploymentText("Couldn't check: " + qs(g.error), view, AppText::base(14)));
    } else {
      Instant now = env_.now();
      git->addWidget(deploymentText(qs(gitDriftHeadline(g)), view, AppText::base(14)));
      git->addWidget(commitSummaryLine("Deployed", g.deployedCommit, g.deployedCommitInfo,
                                       g.deployedAt, now, view));
      if (g.drifted)
        git->addWidget(commitSummaryLine("Latest", g.latestCommit, g.latestCommitInfo, std::nullopt,
                                         now, view));
      if (!g.commitsBehind.empty())
        git->addWidget(
            commitsBehindList(g.commitsBehind, g.moreCommitsBehind, "Not deployed yet", now, view));
      if (!g.detailError.empty())
        git->addWidget(deploymentText("Commit details unavailable: " + qs(g.detailError), view,
                                      AppText::bodySmall(), "muted"));
    }
  }
  auto* rt = section("Running containers", rep.runtime.drifted);
  if (!rep.runtime.drifted)
    rt->addWidget(deploymentText("Every expected container is running with the expected image.",
                                 view, AppText::base(14)));
  for (const auto& line : runtimeDriftLines(rep.runtime))
    rt->addWidget(deploymentText(qs(line), view, AppText::base(14)));
  if (rep.runtime.inventoryAt)
    rt->addWidget(deploymentText("Container inventory as of " +
                                     qs(formatTimestamp(*rep.runtime.inventoryAt)) +
                                     " (reported by the server's agent).",
                                 view, AppText::bodySmall(), "muted"));
  resultWidget_ = view;
  result_->addWidget(view);
  view->show();
}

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
  holder->setFixedSize(900, 520);
  d->content()->addWidget(holder);
  auto* close = d->addButton("Close", "filled");
  QObject::connect(close, &QPushButton::clicked, d, [d] { d->answer(true); });
  openDialog(d, {});
}

// ---- The screen

DeploymentStatusScreen::DeploymentStatusScreen(ApiClient* api, std::string deploymentId,
                                               std::vector<std::string> initialServiceNames,
                                               std::optional<std::string> composeFileId,
                                               bool isAdmin, AppEnv env, QWidget* parent)
    : Page("Deployment status", parent),
      api_(api),
      deploymentId_(std::move(deploymentId)),
      initialServiceNames_(std::move(initialServiceNames)),
      composeFileIdParam_(std::move(composeFileId)),
      isAdmin_(isAdmin),
      env_(std::move(env)) {
  setObjectName("deploymentStatus");
  refreshTimer_ = env_.tickers();
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->maybePop();
  });
  busySpinner_ = new Spinner(18, 2);
  addAppBarWidget(busySpinner_);
  busySpinner_->hide();
  refresh_ = iconButton(Icon::refresh, "Refresh", this);
  refresh_->setObjectName("refresh");
  connect(refresh_, &QToolButton::clicked, this, [this] { loadDetail(); });
  addAppBarWidget(refresh_);
  if (isAdmin_) {
    edit_ = iconButton(Icon::gear, "Environment, change request, rollout settings", this);
    edit_->setObjectName("editSettings");
    edit_->setEnabled(false);
    connect(edit_, &QToolButton::clicked, this, [this] { editMetadata(); });
    addAppBarWidget(edit_);
  }
  backups_ = iconButton(Icon::restore, "Backups", this);
  backups_->setObjectName("backups");
  connect(backups_, &QToolButton::clicked, this, [this] { openBackups(); });
  addAppBarWidget(backups_);

  top_ = new QVBoxLayout;
  top_->setContentsMargins(0, 0, 0, 0);
  body()->addLayout(top_);
  body()->addWidget(makeDivider(this));
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("statusTabs");
  tabs_->setDocumentMode(true);
  tabs_->tabBar()->setExpanding(false);
  tabs_->tabBar()->setUsesScrollButtons(true);
  timeline_ = new TimelineView(&log_, tabs_);
  tabs_->addTab(timeline_, "Timeline");
  services_ = new QWidget;
  servicesCol_ = new QVBoxLayout(services_);
  servicesCol_->setContentsMargins(0, 0, 0, 0);
  tabs_->addTab(services_, "Services");
  tabs_->addTab(new BuildsTab(api_, deploymentId_, isAdmin_, env_), "Builds");
  tabs_->addTab(new RevisionsTab(api_, deploymentId_, 0, isAdmin_, false,
                                 [this](int64_t n) { rollbackToRevision(n); }),
                "Revisions");
  drift_ = new DriftTab(api_, deploymentId_, env_);
  tabs_->addTab(drift_, "Drift");
  body()->addWidget(tabs_, 1);
  rebuildNow();
}

void DeploymentStatusScreen::showEvent(QShowEvent* e) {
  Page::showEvent(e);
  if (started_) return;
  started_ = true;
  loadDetail();
  connectStream();
}

RevisionsTab* DeploymentStatusScreen::revisionsTab() const {
  return dynamic_cast<RevisionsTab*>(tabs_->widget(3));
}
BuildsTab* DeploymentStatusScreen::buildsTab() const {
  return dynamic_cast<BuildsTab*>(tabs_->widget(2));
}

bool DeploymentStatusScreen::rolloutInProgress() const {
  std::optional<std::string> phase;
  if (detail_) phase = detail_->deployment.phase;
  return vl::app::rolloutInProgress(log_, streamLive_, phase);
}

bool DeploymentStatusScreen::canAct() const {
  return !busy_ && !rolloutInProgress() && detail_.has_value();
}

std::vector<std::string> DeploymentStatusScreen::serviceNames() const {
  if (detail_ && !detail_->serviceNames.empty()) return detail_->serviceNames;
  return initialServiceNames_;
}

std::optional<std::string> DeploymentStatusScreen::composeFileId() const {
  if (detail_ && detail_->deployment.composeFileId) return detail_->deployment.composeFileId;
  return composeFileIdParam_;
}

QPushButton* DeploymentStatusScreen::actionButton(const QString& label) const {
  if (!topContent_) return nullptr;
  for (auto* b : topContent_->findChildren<QPushButton*>("actionButton"))
    if (b->text() == label) return b;
  return nullptr;
}

void DeploymentStatusScreen::connectStream() {
  stream_ = new StreamSocket(this);
  streamLive_ = true;
  stream_->onText = [this](const QString& t) { onFrame(t); };
  stream_->onError = [this](const QString& message) {
    streamError_ = "Live updates lost: " + message;
    rebuild();
  };
  stream_->onDone = [this] {
    // No more events: the detail tells from now on whether a rollout runs.
    streamLive_ = false;
    loadDetail();
  };
  stream_->open(api_->deploymentStreamUri(deploymentId_));
}

void DeploymentStatusScreen::onFrame(const QString& text) {
  auto added = log_.addFrame(text.toStdString());
  using A = DeploymentEventLog::Added;
  if (added == A::invalid || added == A::duplicate) return;
  timeline_->appended();
  rebuild();
  if (added == A::stack) scheduleRefresh();
}

void DeploymentStatusScreen::scheduleRefresh() {
  refreshTimer_->startOnce(600ms, [this] { loadDetail(); });
}

void DeploymentStatusScreen::loadDetail() {
  load({});
}

void DeploymentStatusScreen::load(std::function<void()> after) {
  uint64_t ticket = loads_.start();
  api_->getDeploymentDetail(deploymentId_)
      .then(this, [this, ticket, after = std::move(after)](ApiResult<DeploymentDetail> r) {
        if (!loads_.accepts(ticket)) {
          // A newer load is under way; its answer counts.
        } else if (!r) {
          loadError_ = r.error();
          rebuild();
        } else {
          detail_ = std::move(*r);
          loadError_.reset();
          ++generation_;
          replaceKeyedTabs();
          rebuild();
        }
        if (after) after();
      });
}

void DeploymentStatusScreen::replaceKeyedTabs() {
  const int current = tabs_->currentIndex();
  auto replace = [&](int index, QWidget* fresh, const QString& label) {
    QWidget* old = tabs_->widget(index);
    tabs_->removeTab(index);
    tabs_->insertTab(index, fresh, label);
    old->hide();
    old->deleteLater();
  };
  replace(2, new BuildsTab(api_, deploymentId_, isAdmin_, env_), "Builds");
  const bool canRollBack = isAdmin_ && canAct();
  replace(3,
          new RevisionsTab(api_, deploymentId_, detail_ ? detail_->deployment.currentRevision : 0,
                           isAdmin_, canRollBack, [this](int64_t n) { rollbackToRevision(n); }),
          "Revisions");
  tabs_->setCurrentIndex(current);
}

void DeploymentStatusScreen::setBusy(bool busy) {
  busy_ = busy;
  rebuild();
}

void DeploymentStatusScreen::rebuild() {
  // Events arrive in bursts (the stream replays its stored ones): one rebuild per burst.
  if (rebuildQueued_) return;
  rebuildQueued_ = true;
  QMetaObject::invokeMethod(
      this, [this] { rebuildNow(); }, Qt::QueuedConnection);
}

void DeploymentStatusScreen::rebuildNow() {
  rebuildQueued_ = false;
  const auto& s = AppTheme::scheme();
  title()->setText(detail_ && !detail_->sourceName.empty() ? qs(detail_->sourceName)
                                                           : QString("Deployment status"));
  busySpinner_->setVisible(busy_);
  if (edit_) edit_->setEnabled(detail_.has_value());
  if (topContent_) {
    topContent_->hide();
    topContent_->deleteLater();
  }
  stackMenu_ = nullptr;
  topContent_ = new QWidget(this);
  topContent_->setObjectName("statusTop");
  auto* col = new QVBoxLayout(topContent_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  if (!detail_) {
    if (!loadError_) {
      auto* bar = new QProgressBar(topContent_);
      bar->setRange(0, 0);
      bar->setTextVisible(false);
      bar->setFixedHeight(3);
      col->addWidget(bar);
    } else {
      auto* l = deploymentText("Failed to load deployment: " + textForm(*loadError_), topContent_,
                               AppText::base(14), "error");
      l->setContentsMargins(16, 12, 16, 12);
      col->addWidget(l);
    }
  } else {
    col->addWidget(buildHeader());
    if (isAdmin_) col->addWidget(buildActionRow());
    for (const auto& r : detail_->openRequests) col->addWidget(buildBanner(r));
  }
  if (streamError_) {
    auto* l = deploymentText(*streamError_, topContent_, AppText::bodySmall(), "error");
    l->setObjectName("streamError");
    l->setContentsMargins(16, 4, 16, 8);
    col->addWidget(l);
  }
  (void)s;
  top_->addWidget(topContent_);
  topContent_->show();
  rebuildServices();
  if (auto* revisions = revisionsTab()) revisions->setCanRollBack(isAdmin_ && canAct());
}

QWidget* DeploymentStatusScreen::buildHeader() {
  const Deployment& d = detail_->deployment;
  auto* w = new QWidget(topContent_);
  w->setObjectName("statusHeader");
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(16, 12, 16, 8);
  col->setSpacing(8);
  auto* first = new QHBoxLayout;
  first->setSpacing(10);
  first->addWidget(new StatusDot(QColor::fromRgba(phaseColor(d.phase)), 12, w));
  auto* phase = new QLabel(qs(humanizePhase(d.phase)).toUpper(), w);
  phase->setObjectName("phase");
  phase->setFont(AppText::titleLarge());
  first->addWidget(phase);
  if (rolloutInProgress()) {
    auto* sp = new Spinner(16, 2, w);
    sp->setObjectName("rolloutSpinner");
    first->addWidget(sp);
  }
  first->addStretch(1);
  col->addLayout(first);
  auto* chipsHolder = new QWidget(w);
  auto* chips = new FlowLayout(chipsHolder, 6, 6);
  chips->setContentsMargins(0, 0, 0, 0);
  chips->addWidget(new HealthBadge(d.healthStatus, d.healthMessage, chipsHolder));
  for (const auto& c : deploymentHeaderChips(*detail_))
    chips->addWidget(plainChip(qs(c), chipsHolder));
  col->addWidget(chipsHolder);
  if (d.healthStatus == "unhealthy" && !d.healthMessage.empty())
    col->addWidget(deploymentText(qs(d.healthMessage), w, AppText::bodySmall(), "error"));
  for (const auto& line : deploymentInfoLines(*detail_)) {
    Icon icon = line.label == "Notes"           ? Icon::info
                : line.label == "Rollback plan" ? Icon::shield
                                                : Icon::restore;
    col->addWidget(infoLine(icon, qs(line.label), qs(line.value), w));
  }
  return w;
}

QWidget* DeploymentStatusScreen::buildActionRow() {
  const Deployment& d = detail_->deployment;
  auto* w = new QWidget(topContent_);
  w->setObjectName("actionRow");
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(16, 0, 16, 10);
  row->setSpacing(8);
  const bool enabled = canAct() && d.currentRevision > 0;
  auto add = [&](const QString& label, const char* variant, std::function<void()> run) {
    auto* b = new QPushButton(label, w);
    b->setObjectName("actionButton");
    if (variant) b->setProperty("variant", variant);
    b->setEnabled(enabled);
    connect(b, &QPushButton::clicked, this, std::move(run));
    row->addWidget(b);
    return b;
  };
  add(d.updateStrategy == "rolling" ? "Redeploy (rolling)" : "Redeploy", "filled",
      [this] { redeploy(); });
  add("Roll back", nullptr, [this] { rollbackMenu(); });
  add("Promote", nullptr, [this] { promote(); });
  stackMenu_ = new QMenu(w);
  stackMenu_->setObjectName("stackMenu");
  for (const auto& [label, action] :
       std::vector<std::pair<QString, std::string>>{{"Start stack", "start"},
                                                    {"Stop stack", "stop"},
                                                    {"Restart stack", "restart"},
                                                    {"Remove stack", "remove"}}) {
    std::string a = action;
    stackMenu_->addAction(label, this, [this, a] { runStackAction(a); });
  }
  auto* stack = new QPushButton("Stack", w);
  stack->setObjectName("actionButton");
  stack->setEnabled(enabled);
  QPointer<QMenu> menu = stackMenu_;
  connect(stack, &QPushButton::clicked, this, [menu, stack] {
    if (!menu) return;
    if (menu->isVisible()) return menu->hide();
    menu->popup(stack->mapToGlobal(QPoint(0, stack->height())));
  });
  row->addWidget(stack);
  row->addStretch(1);
  return w;
}

QWidget* DeploymentStatusScreen::buildBanner(const DeploymentRequest& r) {
  const auto& s = AppTheme::scheme();
  auto* card = new QFrame(topContent_);
  card->setObjectName("requestBanner");
  card->setAttribute(Qt::WA_StyledBackground);
  QColor tone = QColor::fromRgba(phaseColor(r.status));
  card->setStyleSheet(QString("QFrame#requestBanner { background: %1; border: 1px solid %2; "
                              "border-radius: 10px; }")
                          .arg(cssColor(withAlpha(tone, 0.10)), cssColor(withAlpha(tone, 0.45))));
  auto* outer = new QVBoxLayout;
  outer->setContentsMargins(16, 0, 16, 10);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(12);
  auto* icon = new QLabel(card);
  icon->setPixmap(iconPixmap(r.status == "pending_approval" ? Icon::verified : Icon::calendar, tone,
                             20, false, card->devicePixelRatioF()));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  auto* title = deploymentText(qs(requestBannerTitle(r)), card, AppText::base(14, 500));
  title->setObjectName("bannerTitle");
  text->addWidget(title);
  text->addWidget(deploymentText(qs(requestBannerDetail(r)), card, AppText::bodySmall(), "muted"));
  row->addLayout(text, 1);
  if (isAdmin_) {
    auto add = [&](const QString& label, const char* variant, std::function<void()> run) {
      auto* b = new QPushButton(label, card);
      b->setObjectName("bannerButton");
      if (variant) b->setProperty("variant", variant);
      b->setEnabled(!busy_);
      connect(b, &QPushButton::clicked, this, std::move(run));
      row->addWidget(b);
    };
    DeploymentRequest req = r;
    add("Cancel request", "text", [this, req] { cancelRequest(req); });
    if (r.status == "pending_approval") {
      add("Reject", "text", [this, req] { reject(req); });
      add("Approve", "filled", [this, req] { approve(req); });
    }
  }
  (void)s;
  auto* holder = new QWidget(topContent_);
  holder->setLayout(outer);
  outer->addWidget(card);
  return holder;
}

void DeploymentStatusScreen::rebuildServices() {
  clearLayout(servicesCol_);
  auto rows = serviceRows(serviceNames(), latestServiceProgress(log_.events()),
                          detail_ ? detail_->deployment.scales : IntegerMap{});
  if (rows.empty()) {
    auto* w = centredText("No services known yet.", services_);
    servicesCol_->addWidget(w);
    w->show();
    return;
  }
  auto* content = new QWidget;
  content->setObjectName("servicesList");
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(0, 4, 0, 4);
  list->setSpacing(0);
  const bool act = isAdmin_ && canAct();
  for (const auto& r : rows) {
    auto* row = new QWidget(content);
    row->setObjectName("serviceRow");
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(16, 8, 16, 8);
    h->setSpacing(14);
    h->addWidget(new StatusDot(QColor::fromRgba(phaseColor(r.dotPhase)), 10, row), 0,
                 Qt::AlignVCenter);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(deploymentText(qs(r.name), row, AppText::base(14, 500)));
    QStringList lines;
    for (const auto& l : r.lines) lines << qs(l);
    text->addWidget(deploymentText(lines.join("\n"), row, AppText::bodySmall(), "muted"));
    h->addLayout(text, 1);
    std::string name = r.name;
    auto* scale = new QPushButton("Scale", row);
    scale->setEnabled(act);
    connect(scale, &QPushButton::clicked, this, [this, name] { scaleService(name); });
    auto* again = new QPushButton("Redeploy", row);
    again->setEnabled(act);
    connect(again, &QPushButton::clicked, this, [this, name] { redeployService(name); });
    h->addWidget(scale);
    h->addWidget(again);
    list->addWidget(row);
    list->addWidget(makeDivider(content));
  }
  list->addStretch(1);
  auto* area = scrolling(content, services_);
  servicesCol_->addWidget(area);
  area->show();
}

// ---- Shared members

void DeploymentStatusScreen::snack(const QString& text) {
  showSnackBar(this, text);
}

void DeploymentStatusScreen::confirm(const QString& title, const QString& message,
                                     const QString& label, bool destructive,
                                     std::function<void()> onYes) {
  QPointer<DeploymentStatusScreen> self(this);
  openDialog(confirmDialog(this, title, message, label, destructive),
             [self, onYes = std::move(onYes)](std::optional<bool> a) {
               if (self && a.value_or(false)) onYes();
             });
}

void DeploymentStatusScreen::gated(GatedAction action, const QString& failure) {
  setBusy(true);
  QPointer<DeploymentStatusScreen> self(this);
  runGatedAction(this, std::move(action), failure,
                 [self](std::optional<DeploymentActionOutcome> outcome) {
                   if (!self) return;
                   if (!outcome) return self->setBusy(false);
                   // Busy until the reloaded detail is in.
                   self->load([self] {
                     if (self) self->setBusy(false);
                   });
                 });
}

void DeploymentStatusScreen::redeploy() {
  std::string id = deploymentId_;
  ApiClient* api = api_;
  gated([api, id](const GateOptions& o) { return api->redeployDeployment(id, o); },
        "Failed to redeploy");
}

void DeploymentStatusScreen::runStackAction(const std::string& action) {
  auto run = [this, action] {
    setBusy(true);
    api_->deploymentAction(deploymentId_, action).then(this, [this, action](ApiResult<Json> r) {
      if (!r) {
        snack(qs("Failed to " + action + " stack: ") + messageOf(r.error()));
      } else {
        snack(qs(stackActionOutcomeText(action, *r)));
        return load([this] { setBusy(false); });
      }
      setBusy(false);
    });
  };
  if (action != "remove") return run();
  confirm("Remove this stack?",
          "This stops and removes every container in this deployment and its networks. Named "
          "volumes are kept.",
          "Remove", true, run);
}

void DeploymentStatusScreen::openBackups() {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  QPointer<DeploymentStatusScreen> self(this);
  nav->push(new BackupsScreen(api_, deploymentId_, env_), [self](std::optional<QVariant> r) {
    if (self && r && r->toBool()) self->loadDetail();
  });
}

// ---- Services

void DeploymentStatusScreen::scaleService(const std::string& service) {
  int64_t initial = 1;
  if (detail_)
    if (const int64_t* n = detail_->deployment.scales.get(service)) initial = *n;
  auto* d = new ScaleDialog(this, qs(service), initial);
  QPointer<DeploymentStatusScreen> self(this);
  openDialog(d, [self, d, service](std::optional<bool> a) {
    if (!self || !a.value_or(false)) return;
    int64_t n = d->replicas();
    std::string id = self->deploymentId_;
    ApiClient* api = self->api_;
    self->gated([api, id, service,
                 n](const GateOptions& o) { return api->scaleService(id, service, n, o); },
                "Failed to scale \"" + qs(service) + "\"");
  });
}

void DeploymentStatusScreen::redeployService(const std::string& service) {
  std::string id = deploymentId_;
  ApiClient* api = api_;
  gated([api, id, service](const GateOptions& o) { return api->redeployService(id, service, o); },
        "Failed to redeploy \"" + qs(service) + "\"");
}

// ---- Rollback

void DeploymentStatusScreen::rollbackMenu() {
  std::optional<DeploymentRevision> target = detail_ ? detail_->rollbackTarget : std::nullopt;
  auto options = rollbackMenuOptions(target, composeFileId().has_value());
  std::vector<ChoiceDialog::Option> shown;
  for (const auto& o : options) shown.push_back({qs(o.title), qs(o.subtitle)});
  QPointer<DeploymentStatusScreen> self(this);
  openChoice(this, "Roll back to...", shown, [self, options, target](std::optional<int> i) {
    if (!self || !i) return;
    const std::string& a = options[static_cast<size_t>(*i)].answer;
    if (a == "target")
      self->rollbackToRevision(target->revision);
    else if (a == "revision")
      self->pickRevisionAndRollback();
    else if (a == "version")
      self->rollbackToVersion();
    else if (a == "commit")
      self->rollbackToCommit();
  });
}

void DeploymentStatusScreen::rollbackToRevision(int64_t n) {
  confirm(QString("Roll back to revision %1?").arg(n),
          QString("This redeploys the whole stack exactly as revision %1 ran it \u2014 same "
                  "Compose content, variables, and replica counts.")
              .arg(n),
          "Roll back", false, [this, n] {
            std::string id = deploymentId_;
            ApiClient* api = api_;
            gated([api, id, n](const GateOptions& o) { return api->rollbackDeployment(id, o, n); },
                  "Failed to roll back");
          });
}

void DeploymentStatusScreen::pickRevisionAndRollback() {
  api_->listDeploymentRevisions(deploymentId_)
      .then(this, [this](ApiResult<std::vector<DeploymentRevision>> r) {
        if (!r) return snack("Failed to load revisions: " + textForm(r.error()));
        std::optional<int64_t> current;
        if (detail_) current = detail_->deployment.currentRevision;
        auto candidates = rollbackCandidates(*r, current);
        if (candidates.empty()) return snack("No earlier revision that ran successfully.");
        std::vector<ChoiceDialog::Option> shown;
        for (const auto& c : candidates) shown.push_back({qs(revisionPickerLabel(c)), {}});
        QPointer<DeploymentStatusScreen> self(this);
        openChoice(this, "Roll back to which revision?", shown,
                   [self, candidates](std::optional<int> i) {
                     if (self && i)
                       self->rollbackToRevision(candidates[static_cast<size_t>(*i)].revision);
                   });
      });
}

void DeploymentStatusScreen::rollbackToVersion() {
  auto fileId = composeFileId();
  if (!fileId) return;
  api_->listComposeFileVersions(*fileId).then(
      this, [this](ApiResult<std::vector<ComposeFileVersionSummary>> r) { pickVersion(r); });
}

void DeploymentStatusScreen::pickVersion(
    const ApiResult<std::vector<ComposeFileVersionSummary>>& r) {
  if (!r) return snack("Failed to load version history: " + textForm(r.error()));
  {
    const std::vector<ComposeFileVersionSummary>& versions = *r;
    if (versions.empty()) return snack("No past versions to roll back to yet.");
    std::vector<ChoiceDialog::Option> shown;
    for (const auto& v : versions) shown.push_back({qs(versionPickerLabel(v)), {}});
    QPointer<DeploymentStatusScreen> self(this);
    openChoice(this, "Roll back to which version?", shown, [self, versions](std::optional<int> i) {
      if (!self || !i) return;
      const auto v = versions[static_cast<size_t>(*i)];
      self->confirm(QString("Roll back to v%1?").arg(v.versionNumber),
                    "This redeploys the whole stack using that version's Compose content. The "
                    "Compose file itself is unchanged.",
                    "Roll back", false, [self, v] {
                      std::string id = self->deploymentId_;
                      ApiClient* api = self->api_;
                      std::string vid = v.id;
                      self->gated(
                          [api, id, vid](const GateOptions& o) {
                            return api->rollbackDeployment(id, o, std::nullopt, vid);
                          },
                          "Failed to roll back");
                    });
    });
  }
}

void DeploymentStatusScreen::rollbackToCommit() {
  auto fileId = composeFileId();
  if (!fileId) return;
  setBusy(true);
  std::string ref = detail_ ? detail_->deployment.gitRef : "";
  api_->listComposeFileCommits(*fileId, ref)
      .then(this, [this](ApiResult<std::vector<GitCommit>> r) { pickCommit(r); });
}

void DeploymentStatusScreen::pickCommit(const ApiResult<std::vector<GitCommit>>& r) {
  setBusy(false);
  if (!r) return snack("Couldn't load commits: " + messageOf(r.error()));
  {
    const std::vector<GitCommit>& commits = *r;
    if (commits.empty()) return snack("No commits found for this file.");
    std::vector<ChoiceDialog::Option> shown;
    for (const auto& c : commits)
      shown.push_back({qs(first7(c.hash)) + "  " + qs(c.message).section('\n', 0, 0),
                       qs(c.author + " \u2022 " + formatTimestamp(c.date)), true});
    QPointer<DeploymentStatusScreen> self(this);
    openChoice(this, "Roll back to which commit?", shown, [self, commits](std::optional<int> i) {
      if (!self || !i) return;
      std::string hash = commits[static_cast<size_t>(*i)].hash;
      self->confirm(qs("Roll back to commit " + shortCommit(hash) + "?"),
                    "This redeploys the whole stack using the Compose file as it was at that "
                    "commit. The linked Compose file itself is unchanged.",
                    "Roll back", false, [self, hash] {
                      std::string id = self->deploymentId_;
                      ApiClient* api = self->api_;
                      self->gated(
                          [api, id, hash](const GateOptions& o) {
                            return api->rollbackDeployment(id, o, std::nullopt, std::nullopt, hash);
                          },
                          "Failed to roll back");
                    });
    });
  }
}

// ---- Approvals and promotion

void DeploymentStatusScreen::decide(Pending<Nothing> call, const QString& success) {
  setBusy(true);
  call.then(this, [this, success](ApiResult<Nothing> r) {
    if (!r) {
      snack("Failed: " + messageOf(r.error()));
    } else {
      snack(success);
      return load([this] { setBusy(false); });
    }
    setBusy(false);
  });
}

void DeploymentStatusScreen::approve(const DeploymentRequest& req) {
  QPointer<DeploymentStatusScreen> self(this);
  std::string id = req.id;
  promptComment(this, "Approve", "Approve: " + qs(req.summary()),
                [self, id](std::optional<QString> comment) {
                  if (!self || !comment) return;
                  self->setBusy(true);
                  self->api_->approveDeploymentRequest(id, comment->toStdString())
                      .then(self, [self](ApiResult<DeploymentActionOutcome> r) {
                        if (!r) {
                          self->snack("Failed to approve: " + messageOf(r.error()));
                        } else {
                          self->snack(qs(r->describe()));
                          return self->load([self] {
                            if (self) self->setBusy(false);
                          });
                        }
                        self->setBusy(false);
                      });
                });
}

void DeploymentStatusScreen::reject(const DeploymentRequest& req) {
  QPointer<DeploymentStatusScreen> self(this);
  std::string id = req.id;
  promptComment(
      this, "Reject", "Reject: " + qs(req.summary()),
      [self, id](std::optional<QString> comment) {
        if (!self || !comment) return;
        self->decide(self->api_->rejectDeploymentRequest(id, comment->toStdString()),
                     "Request rejected.");
      },
      "Reason", true);
}

void DeploymentStatusScreen::cancelRequest(const DeploymentRequest& req) {
  QPointer<DeploymentStatusScreen> self(this);
  std::string id = req.id;
  promptComment(
      this, "Cancel request", "Cancel: " + qs(req.summary()),
      [self, id](std::optional<QString> comment) {
        if (!self || !comment) return;
        self->decide(self->api_->cancelDeploymentRequest(id, comment->toStdString()),
                     "Request cancelled.");
      },
      "Comment (optional)", true);
}

void DeploymentStatusScreen::promote() {
  if (!detail_) return;
  if (detail_->deployment.currentRevision == 0)
    return snack("Deploy this first \u2014 there is no revision to promote yet.");
  api_->listServers().then(this, [this](ApiResult<std::vector<Server>> servers) {
    if (!servers) return snack("Failed to load servers: " + textForm(servers.error()));
    if (!detail_) return;
    const Deployment& d = detail_->deployment;
    auto* dialog =
        new PromoteDialog(this, *servers, d.serverId, d.deployEnvironment, d.currentRevision);
    QPointer<DeploymentStatusScreen> self(this);
    openDialog(dialog, [self, dialog](std::optional<bool> a) {
      if (!self || !a.value_or(false)) return;
      auto req = dialog->request();
      if (!req) return;
      self->setBusy(true);
      std::string id = self->deploymentId_;
      ApiClient* api = self->api_;
      PromoteRequest p = *req;
      runGatedAction(
          self,
          [api, id, p](const GateOptions& o) {
            return api->promoteDeployment(id, p.environment, o, p.metadata, p.serverId);
          },
          "Failed to promote",
          [self](std::optional<DeploymentActionOutcome> outcome) {
            if (!self) return;
            Navigator* nav = Navigator::of(self);
            if (!outcome || !nav || !self->isVisible()) return self->setBusy(false);
            // Busy while the new deployment's screen is open.
            nav->push(new DeploymentStatusScreen(self->api_, outcome->deploymentId, {},
                                                 std::nullopt, self->isAdmin_, self->env_),
                      [self](std::optional<QVariant>) {
                        if (self) self->setBusy(false);
                      });
          });
    });
  });
}

void DeploymentStatusScreen::editMetadata() {
  if (!detail_) return;
  auto* d = new MetadataDialog(this, api_, detail_->deployment, composeFileId().has_value());
  QPointer<DeploymentStatusScreen> self(this);
  openDialog(d, [self, d](std::optional<bool>) {
    if (self && d->saved()) self->loadDetail();
  });
}

}  // namespace vl::app
