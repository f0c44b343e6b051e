/*
 * Shows one deployment's backups, starts new ones and restores completed ones. List loads go
 * through load(): an answer fills the model, syncPolling() then starts or stops the ticker, and
 * render() picks the stack's page and runs the arc timer. The model is the shared state: the
 * delegate paints from its roles, and the list reads the same status to decide whether a click
 * counts. Rows hold no child widgets, so painting and click handling must agree on the rectangle
 * from BackupListDelegate::restoreRect().
 */
#include "app/core/qstring_text.h"
#include "app/features/backups/backups_screen.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "app/core/backup_view.h"
#include "app/widgets/layout_helpers.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

constexpr int kRowHeight = 64;

// A list that hands a press on a completed backup's "Restore" to its screen
// and treats the rest of the line as inert.
class BackupList : public QListView {
 public:
  BackupList(QWidget* parent, std::function<void(int row)> onRestore)
      : QListView(parent), onRestore_(std::move(onRestore)) {
    // Room under the last line for the floating button.
    setViewportMargins(0, 0, 0, 88);
  }

 protected:
  // "Restore" is only painted, so the click is found by testing the release position against the
  // rectangle that paint() uses for this row.
  void mouseReleaseEvent(QMouseEvent* e) override {
    QListView::mouseReleaseEvent(e);
    if (e->button() != Qt::LeftButton) return;
    QModelIndex i = indexAt(e->position().toPoint());
    // The delegate draws the button for "completed" alone; without this check a click on the same
    // spot of another row would start a restore.
    if (!i.isValid() || i.data(BackupListModel::Status).toString() != "completed") return;
    if (BackupListDelegate::restoreRect(visualRect(i)).contains(e->position().toPoint()))
      onRestore_(i.row());
  }

 private:
  std::function<void(int)> onRestore_;
};

}  // namespace

// ---- model

void BackupListModel::setBackups(std::vector<Backup> backups) {
  // The reset makes views drop their old indexes. Pointers from backupAt() also die here, so none
  // may be kept across a load.
  beginResetModel();
  backups_ = std::move(backups);
  endResetModel();
}

// Returns null outside the list, which also covers an invalid index, whose row is -1; data()
// relies on that.
const Backup* BackupListModel::backupAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  return &backups_[static_cast<size_t>(row)];
}

int BackupListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: rows have no children, so a valid parent reports zero.
  return parent.isValid() ? 0 : static_cast<int>(backups_.size());
}

QVariant BackupListModel::data(const QModelIndex& index, int role) const {
  const Backup* b = backupAt(index.row());
  if (!b) return {};
  switch (role) {
    case Qt::DisplayRole:
      return qs(backupTimeText(b->createdAt));
    case Subtitle:
    case Qt::ToolTipRole:  // the whole line, which the row may cut
      return qs(backupSubtitle(*b));
    case Status:
      return qs(b->status);
    case RestoreFailed:
      // A "failed" restoreStatus is not enough by itself; restoredHere() must hold as well before
      // the line takes the failed tone.
      return b->restoredHere() && b->restoreStatus == "failed";
    default:
      return {};
  }
}

// ---- delegate

QRect BackupListDelegate::restoreRect(const QRect& rowRect) {
  constexpr int w = 96, h = 36;
  // For a 400 by 64 row at the origin, right() is 399 and the centre's y is 31, so the button
  // starts at (287, 13).
  return {rowRect.right() - 16 - w, rowRect.center().y() - h / 2, w, h};
}

void BackupListDelegate::paint(QPainter* p, const QStyleOptionViewItem& o,
                               const QModelIndex& i) const {
  const auto& s = AppTheme::scheme();
  const QString status = i.data(BackupListModel::Status).toString();
  // Pen, brush and font change below; the matching restore() keeps them from leaking into the next
  // row.
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (o.state & QStyle::State_MouseOver) p->fillRect(o.rect, withAlpha(s.onSurface, 0.04));
  QRect r = o.rect.adjusted(16, 0, -16, 0);
  p->setPen(Qt::NoPen);
  p->setBrush(QColor::fromRgba(backupStatusColor(status.toStdString())));
  p->drawEllipse(QPointF(r.left() + 6, r.center().y() + 0.5), 6, 6);

  // The right limit for the text. It moves left to make room for the button or the arc; a failed
  // backup has neither and keeps the full width.
  int right = r.right();
  if (status == "completed") {
    QRect b = restoreRect(o.rect);
    p->setBrush(Qt::NoBrush);
    p->setPen(QPen(s.outline, 1));
    p->drawRoundedRect(QRectF(b).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
    p->setPen(s.primary);
    p->setFont(AppText::labelLarge());
    p->drawText(b, Qt::AlignCenter, "Restore");
    right = b.left() - 12;
  } else if (status != "failed") {
    // The angle is no role but a plain field of the model, so the cast needs the list to use
    // BackupListModel directly; a proxy model in between would break it.
    auto* model = static_cast<const BackupListModel*>(i.model());
    QRectF arc(r.right() - 20, r.center().y() - 10, 20, 20);
    p->setPen(QPen(s.primary, 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, counter-clockwise. The minus sign makes a growing
    // spinAngle turn clockwise, and 270 * 16 draws three quarters of a circle.
    p->drawArc(arc.adjusted(1, 1, -1, -1), -model->spinAngle * 16, 270 * 16);
    right = static_cast<int>(arc.left()) - 12;
  }

  // In a completed row 400 wide, the button starts at 287, so right is 275 and the text gets 275 -
  // 16 - 28 = 231 pixels from x = 44.
  QRect text(r.left() + 28, r.top() + 10, right - r.left() - 28, r.height() - 20);
  QFont tf = AppText::base(14, 500);
  QFont sf = AppText::bodySmall();
  p->setFont(tf);
  p->setPen(s.onSurface);
  QRect top(text.left(), text.top(), text.width(), text.height() / 2);
  p->drawText(top, Qt::AlignLeft | Qt::AlignVCenter,
              QFontMetrics(tf).elidedText(singleLine(i.data(Qt::DisplayRole).toString()),
                                          Qt::ElideRight, top.width()));
  p->setFont(sf);
  p->setPen(i.data(BackupListModel::RestoreFailed).toBool()
                ? QColor::fromRgba(backupStatusColor("failed"))
                : s.onSurfaceVariant);
  QRect bottom(text.left(), top.bottom(), text.width(), text.height() - top.height());
  p->drawText(bottom, Qt::AlignLeft | Qt::AlignVCenter,
              QFontMetrics(sf).elidedText(singleLine(i.data(BackupListModel::Subtitle).toString()),
                                          Qt::ElideRight, bottom.width()));
  p->setPen(s.outlineVariant);
  p->drawLine(o.rect.bottomLeft(), o.rect.bottomRight());
  p->restore();
}

QSize BackupListDelegate::sizeHint(const QStyleOptionViewItem& o, const QModelIndex&) const {
  return {o.rect.width(), kRowHeight};
}

// ---- screen

BackupsScreen::BackupsScreen(ApiClient* api, std::string deploymentId, AppEnv env, QWidget* parent)
    : Page("Backups", parent),
      api_(api),
      deploymentId_(std::move(deploymentId)),
      env_(std::move(env)) {
  setObjectName("backupsScreen");
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->pop();
  });
  // Also after a failed first load, where nothing else would load the list again.
  refresh_ = addRefreshAction([this] { refresh(); });
  stack_ = new QStackedWidget(this);
  // The order of adding matters: render() selects the progress page as index 0 and the error label
  // as index 1.
  stack_->addWidget(progressPage(stack_));
  errorLabel_ = new QLabel(stack_);
  errorLabel_->setObjectName("backupsError");
  errorLabel_->setAlignment(Qt::AlignCenter);
  errorLabel_->setWordWrap(true);
  errorLabel_->setContentsMargins(24, 24, 24, 24);
  errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  stack_->addWidget(errorLabel_);
  empty_ = new QLabel("No backups yet.", stack_);
  empty_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  empty_->setContentsMargins(16, 20, 16, 16);
  stack_->addWidget(empty_);
  list_ = new BackupList(stack_, [this](int row) {
    if (const Backup* b = model_->backupAt(row)) restore(*b);
  });
  list_->setObjectName("backupList");
  // The margin under the lines shows the page, as the lines do.
  list_->setStyleSheet("QListView#backupList { background: transparent; }");
  list_->viewport()->setAutoFillBackground(false);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setMouseTracking(true);
  // Lets the view measure one row for all, which holds as long as sizeHint() gives a constant
  // height.
  list_->setUniformItemSizes(true);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  model_ = new BackupListModel(list_);
  list_->setModel(model_);
  list_->setItemDelegate(new BackupListDelegate(list_));
  stack_->addWidget(list_);
  body()->addWidget(stack_, 1);

  fab_ = extendedFab(this, Icon::add, "Backup now");
  connect(fab_, &QPushButton::clicked, this, [this] { createBackup(); });
  fabSpinner_ = new Spinner(18, 2, fab_);
  fabSpinner_->move(20, (56 - 18) / 2);
  fabSpinner_->hide();

  // Only the arcs turn; the list's data changes with the polls.
  spin_.setInterval(60);
  // Steps of 18 degrees every 60 ms make a full turn in 1.2 seconds. Repainting the viewport is
  // enough, so the model signals no change.
  connect(&spin_, &QTimer::timeout, this, [this] {
    model_->spinAngle = (model_->spinAngle + 18) % 360;
    list_->viewport()->update();
  });

  // loading_ is still true here, so the progress page stands until the first answer. Both calls
  // use the widgets and the model, so they come last.
  render();
  refresh();
}

void BackupsScreen::resizeEvent(QResizeEvent* e) {
  Page::resizeEvent(e);
  placeExtendedFab(this, fab_);
}

void BackupsScreen::refresh() {
  load({});
}

// Runs `done` after the page is rendered, on failure as well as success, so a caller can rely on
// it to end its busy state.
void BackupsScreen::load(std::function<void()> done) {
  ++inFlight_;
  api_->listBackups(deploymentId_)
      .then(this, [this, done = std::move(done)](ApiResult<std::vector<Backup>> r) {
        --inFlight_;
        if (r) {
          model_->setBackups(std::move(*r));
          loading_ = false;
          error_.reset();
          // Polling is reconsidered only with fresh data. After a failed load the ticker stays as
          // it was, so a running poll tries again at its next tick, and a success clears the
          // error.
          syncPolling();
        } else {
          error_ = "Failed to load backups: " + qs(r.error().toString());
          loading_ = false;
        }
        render();
        if (done) done();
      });
}

// Can be called after each load: poll_ is non-null exactly while the ticker runs, so a second one
// is never started.
void BackupsScreen::syncPolling() {
  const bool unfinished = backupsUnfinished(model_->backups());
  if (unfinished && !poll_) {
    poll_ = env_.tickers();
    poll_->start(std::chrono::seconds(3), [this] {
      // The client sets no time limit: a tick waits for the last answer
      // rather than piling requests up behind a slow server.
      if (inFlight_ == 0) refresh();
    });
  } else if (!unfinished && poll_) {
    poll_->stop();
    poll_.reset();
  }
}

void BackupsScreen::render() {
  if (loading_)
    stack_->setCurrentIndex(0);
  else if (error_) {
    errorLabel_->setText(*error_);
    stack_->setCurrentIndex(1);
  } else
    stack_->setCurrentWidget(model_->rowCount() == 0 ? static_cast<QWidget*>(empty_) : list_);
  // The arcs need their timer only while the list is on show with an unfinished backup; the error
  // page stops it even though the model keeps its old rows.
  const bool spinning = stack_->currentWidget() == list_ && backupsUnfinished(model_->backups());
  if (spinning && !spin_.isActive()) spin_.start();
  if (!spinning) spin_.stop();
  fab_->raise();
}

void BackupsScreen::setCreating(bool on) {
  creating_ = on;
  fab_->setEnabled(!on);
  // The spinner stands where the icon was, over a blank icon that keeps the label in place.
  QPixmap blank(20, 20);
  blank.fill(Qt::transparent);
  fab_->setIcon(on ? QIcon(blank) : makeIcon(Icon::add, AppTheme::scheme().onPrimary, 20));
  fabSpinner_->setVisible(on);
  placeExtendedFab(this, fab_);
}

void BackupsScreen::createBackup() {
  // The disabled button stops clicks, but this method is public and can be called directly.
  if (creating_) return;
  setCreating(true);
  api_->createBackup(deploymentId_).then(this, [this](ApiResult<std::string> r) {
    if (!r) {
      showSnackBar(this, "Failed to start backup: " + qs(r.error().toString()));
      setCreating(false);
      return;
    }
    // The button stays disabled until the reload is answered, by which time the list has been
    // refreshed or the error is shown.
    load([this] { setCreating(false); });
  });
}

void BackupsScreen::restore(const Backup& backup) {
  auto* d = confirmDialog(this, "Restore this backup?", qs(backupRestoreQuestion(backup)),
                          "Restore", false);
  QPointer<BackupsScreen> self(this);
  // Copied because `backup` may refer to a row of the model, which a poll can replace while the
  // dialog is open.
  std::string id = backup.id;
  openDialog(d, [self, id](std::optional<bool> yes) {
    // The page may be gone by the time the dialog answers, and a dialog closed without a choice
    // counts as no.
    if (!self || !yes.value_or(false)) return;
    self->api_->restoreBackup(id).then(self, [self](ApiResult<Nothing> r) {
      if (!r) {
        showSnackBar(self, "Failed to restore: " + qs(r.error().toString()));
        return;
      }
      // Only an accepted restore closes the page; after an error it stays open with the message.
      if (auto* nav = Navigator::of(self)) nav->pop(QVariant(true));
    });
  });
}

// In viewport coordinates, so the result moves as the list scrolls.
QRect BackupsScreen::restoreRect(int row) const {
  return BackupListDelegate::restoreRect(list_->visualRect(model_->index(row)));
}

}  // namespace vl::app
