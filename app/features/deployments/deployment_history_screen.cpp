/*
 * Shows deployments as a filterable list and paints each one as a row of three text lines with a
 * badge at the right. Each filter stores its value in filters_ and calls refresh(), whose answer
 * fills the model and selects the stack page: progress, message or list. The delegate gets a row's
 * content only through the model's roles. A click opens the status screen, and the list reloads
 * when that screen returns. Nothing is loaded until the screen is first shown.
 */
#include "app/features/deployments/deployment_history_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/features/deployments/deployment_status_screen.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/screen_parts.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// The numbers start at Qt::UserRole, the first that Qt leaves to applications, and count up, so
// server is Qt::UserRole + 1. The Role:: prefix matters in paint(), where the locals revision and
// waiting hide the enumerators of the same name.
enum Role { title = Qt::UserRole, server, detail, phase, environment, waiting, health, revision };

}  // namespace

// Replaces all rows at once. The swap has to sit between the two reset calls, so that the view
// drops its old indexes; references into the previous rows are no longer valid afterwards.
void HistoryModel::setRows(std::vector<DeploymentSummary> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

// A valid parent has no children, which is how Qt expects a flat list to answer.
int HistoryModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// Turns a row into the texts and numbers the delegate paints. The accessible text joins title and
// server, as the painted row itself offers no text to a screen reader. An invalid index or unknown
// role gives an empty value.
QVariant HistoryModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const DeploymentSummary& s = rows_[static_cast<size_t>(index.row())];
  const Deployment& d = s.deployment;
  switch (role) {
    case Qt::DisplayRole:
    case Role::title:
      return qs(historyRowTitle(s));
    case Qt::AccessibleTextRole:
      return qs(historyRowTitle(s) + " — " + historyRowServer(s));
    case Role::server:
      return qs(historyRowServer(s));
    case Role::detail:
      return qs(historyRowDetail(s));
    case Role::phase:
      return qs(d.phase);
    case Role::environment:
      return qs(d.deployEnvironment.value_or(""));
    case Role::waiting:
      return static_cast<qlonglong>(s.pendingRequests);
    case Role::health:
      return qs(d.healthStatus);
    case Role::revision:
      return static_cast<qlonglong>(d.currentRevision);
    default:
      return {};
  }
}

// Paints the right end first, because its left edge decides how wide the three text lines may be.
// save() and restore() enclose everything, so pen, brush and font don't carry over into the next
// row.
void HistoryDelegate::paint(QPainter* p, const QStyleOptionViewItem& o,
                            const QModelIndex& i) const {
  const auto& s = AppTheme::scheme();
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (o.state & QStyle::State_MouseOver) p->fillRect(o.rect, withAlpha(s.onSurface, 0.04));
  p->setPen(s.outlineVariant);
  p->drawLine(o.rect.bottomLeft(), o.rect.bottomRight());
  QRect r = o.rect.adjusted(16, 8, -16, -8);
  const std::string phaseWord = i.data(Role::phase).toString().toStdString();
  const qlonglong revision = i.data(Role::revision).toLongLong();
  // Right end: the health badge, or the phase before any revision.
  int rightEdge = r.right();
  if (revision < 1) {
    rightEdge = paintPill(p, r.right(), r.center().y(), qs(humanizePhase(phaseWord)),
                          QColor::fromRgba(phaseColor(phaseWord)), true) -
                12;
  } else {
    HealthBadgeSpec b = healthBadge(i.data(Role::health).toString().toStdString(), "");
    QFont f = AppText::base(12, 500);
    QString label = qs(b.label);
    // The extra 34 pixels are 24 before the text, for the dot, and 10 after it. A label 50 wide
    // gives a chip of 84, and the text area below gets 84 - 24 - 8 = 52, enough to hold it. The
    // dot spans 8 to 18 from the chip's left edge.
    int w = QFontMetrics(f).horizontalAdvance(label) + 34;
    QRect chip(r.right() - w, r.center().y() - 13, w, 26);
    p->setPen(s.outlineVariant);
    p->setBrush(Qt::NoBrush);
    p->drawRoundedRect(chip, 8, 8);
    QColor c = QColor::fromRgba(b.color);
    p->setPen(Qt::NoPen);
    p->setBrush(c);
    p->drawEllipse(QPointF(chip.left() + 13, chip.center().y() + 0.5), 5, 5);
    p->setFont(f);
    p->setPen(c);
    p->drawText(chip.adjusted(24, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft, label);
    rightEdge = chip.left() - 12;
  }
  // With the 84 pixels from sizeHint() and 8 taken off above and below, 68 remain, so each line
  // gets 22 and the lines start at 0, 22 and 44.
  const int lineH = r.height() / 3;
  QRect line1(r.left(), r.top(), rightEdge - r.left(), lineH);
  QFont tf = AppText::base(14, 500);
  QFontMetrics tfm(tf);
  QString t = tfm.elidedText(i.data(Role::title).toString(), Qt::ElideRight, line1.width() / 2);
  p->setFont(tf);
  p->setPen(s.onSurface);
  p->drawText(line1, Qt::AlignVCenter | Qt::AlignLeft, t);
  int x = line1.left() + tfm.horizontalAdvance(t) + 10;
  x = paintPill(p, x, line1.center().y(), qs(humanizePhase(phaseWord)),
                QColor::fromRgba(phaseColor(phaseWord)));
  const QString env = i.data(Role::environment).toString();
  // x moves along the line with each item drawn. An absent environment or a waiting count of zero
  // draws nothing and takes up no space.
  if (!env.isEmpty()) x = paintTag(p, x, line1.center().y(), env, s.primary);
  const qlonglong waiting = i.data(Role::waiting).toLongLong();
  if (waiting > 0)
    paintTag(p, x, line1.center().y(), QString("%1 waiting").arg(waiting),
             QColor::fromRgba(phaseColor("pending_approval")));
  QFont small = AppText::bodySmall();
  QFontMetrics sfm(small);
  p->setFont(AppText::base(13));
  p->setPen(s.onSurface);
  // Uses the first line's width, so the second and third lines also stop short of the badge.
  QRect line2(r.left(), r.top() + lineH, line1.width(), lineH);
  p->drawText(line2, Qt::AlignVCenter | Qt::AlignLeft,
              QFontMetrics(AppText::base(13))
                  .elidedText(i.data(Role::server).toString(), Qt::ElideRight, line2.width()));
  p->setFont(small);
  p->setPen(s.onSurfaceVariant);
  QRect line3(r.left(), r.top() + 2 * lineH, line1.width(), lineH);
  p->drawText(line3, Qt::AlignVCenter | Qt::AlignLeft,
              sfm.elidedText(i.data(Role::detail).toString(), Qt::ElideRight, line3.width()));
  p->restore();
}

// Each row has the same height, which setUniformItemSizes(true) on the list depends on. If rows
// are ever to differ in height, that setting has to go too.
QSize HistoryDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return {400, 84};
}

DeploymentHistoryScreen::DeploymentHistoryScreen(ApiClient* api, bool isAdmin, AppEnv env,
                                                 QWidget* parent)
    : QWidget(parent), api_(api), isAdmin_(isAdmin), appEnv_(std::move(env)) {
  setObjectName("deploymentHistory");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* bar = new QWidget(this);
  auto* flow = new FlowLayout(bar, 8, 8);
  flow->setContentsMargins(16, 12, 16, 12);
  search_ = new FilterSearchField(
      "Search deployments", [this] { refresh(); }, 280, bar);
  flow->addWidget(search_);
  // Each pair holds the raw value, which goes into the filter, and the readable label for the
  // menu.
  std::vector<std::pair<std::string, QString>> envs, statuses;
  for (const auto& e : deploymentEnvironments()) envs.emplace_back(e, qs(humanizePhase(e)));
  for (const auto& s : historyStatuses()) statuses.emplace_back(s, qs(humanizePhase(s)));
  env_ = new FilterDropdown(
      "All environments", envs, std::nullopt,
      [this](std::optional<std::string> v) {
        filters_.environment = v;
        refresh();
      },
      190, bar);
  env_->setObjectName("environmentFilter");
  flow->addWidget(env_);
  status_ = new FilterDropdown(
      "Any status", statuses, std::nullopt,
      [this](std::optional<std::string> v) {
        filters_.status = v;
        refresh();
      },
      190, bar);
  status_->setObjectName("statusFilter");
  flow->addWidget(status_);
  removed_ = new Chip("Include removed", true, bar);
  removed_->setObjectName("includeRemoved");
  connect(removed_, &Chip::toggled, this, [this](bool on) {
    filters_.includeRemoved = on;
    refresh();
  });
  flow->addWidget(removed_);
  refresh_ = iconButton(Icon::refresh, "Refresh", bar);
  connect(refresh_, &QToolButton::clicked, this, [this] { refresh(); });
  flow->addWidget(refresh_);
  col->addWidget(bar);
  col->addWidget(makeDivider(this));

  // The order in which pages are added is their index: 0 progress, 1 message, 2 list. refresh()
  // and stateText() use these numbers directly, so a new page belongs at the end.
  stack_ = new QStackedWidget(this);
  stack_->addWidget(progressPage(stack_));
  state_ = new QLabel(stack_);
  state_->setObjectName("historyState");
  state_->setAlignment(Qt::AlignCenter);
  state_->setWordWrap(true);
  state_->setProperty("role", "muted");
  stack_->addWidget(state_);
  model_ = new HistoryModel(this);
  list_ = new QListView(stack_);
  list_->setObjectName("historyList");
  list_->setModel(model_);
  list_->setItemDelegate(new HistoryDelegate(list_));
  list_->setUniformItemSizes(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setMouseTracking(true);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setCursor(Qt::PointingHandCursor);
  // The view shows the model without sorting or filtering in between, so the index's row is also
  // the position in rows().
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& i) {
    if (i.isValid()) open(model_->rows()[static_cast<size_t>(i.row())]);
  });
  stack_->addWidget(list_);
  col->addWidget(stack_, 1);
  note_ = deploymentText({}, this, AppText::bodySmall(), "muted");
  note_->setObjectName("historyLimit");
  note_->setContentsMargins(16, 8, 16, 10);
  note_->hide();
  col->addWidget(note_);
}

// A widget can be shown many times, for instance after being hidden; started_ limits the automatic
// load to the first.
void DeploymentHistoryScreen::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (started_) return;
  started_ = true;
  refresh();
}

// Empty unless the message page is in front, so a message left over from an earlier load isn't
// reported while the list or the progress page shows.
QString DeploymentHistoryScreen::stateText() const {
  return stack_->currentIndex() == 1 ? state_->text() : QString();
}

void DeploymentHistoryScreen::refresh() {
  // The search text is read at every reload, submitted or not.
  filters_.search = search_->text().toStdString();
  // Numbers this load so that only the latest answer counts. If a filter changes while load 1
  // runs, load 2 raises ticket_ to 2, and answer 1 is dropped whether it arrives before or after
  // answer 2.
  uint64_t ticket = ++ticket_;
  // The previous list stays until the new answer arrives.
  loading_ = true;
  api_->listDeployments(filters_.environment, filters_.includeRemoved, filters_.status,
                        trimmed(filters_.search))
      .then(this, [this, ticket](ApiResult<std::vector<DeploymentSummary>> r) {
        // A dropped answer leaves loading_ set, since the newer load is the one that ends it.
        if (ticket != ticket_) return;
        loading_ = false;
        if (!r) {
          state_->setText("Failed to load deployments: " + qs(r.error().toString()));
          stack_->setCurrentIndex(1);
          return;
        }
        if (r->empty()) {
          state_->setText(
              "No deployments match.\nDeploy a Compose file from the Compose files tab.");
          stack_->setCurrentIndex(1);
          return;
        }
        // Taken before the move on the next line, after which the result's vector can no longer be
        // relied on for its size.
        const size_t n = r->size();
        model_->setRows(std::move(*r));
        stack_->setCurrentIndex(2);
        QString note = qs(historyLimitNote(n));
        note_->setText(note);
        note_->setVisible(!note.isEmpty());
      });
}

// Opens the status screen for one row, or does nothing outside a Navigator. The argument refers
// into the model's rows, which a reload replaces, so the callback must not capture it.
void DeploymentHistoryScreen::open(const DeploymentSummary& s) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  // The callback runs when the pushed screen is done, and by then this screen may be gone. The
  // guarded pointer is then null and the reload is skipped.
  QPointer<DeploymentHistoryScreen> self(this);
  nav->push(new DeploymentStatusScreen(api_, s.deployment.id, {}, s.deployment.composeFileId,
                                       isAdmin_, appEnv_),
            [self](std::optional<QVariant>) {
              if (self) self->refresh();
            });
}

}  // namespace vl::app
