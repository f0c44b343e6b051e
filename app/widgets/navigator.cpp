/*
 * Keeps a stack of pages and lays three overlays on a window: queued messages, a bottom sheet, and
 * dialogs above a dim layer. A page or sheet that closes first leaves the open state, puts off its
 * deletion and only then calls back, so the callback may open the next one. The overlays follow
 * their window through event filters. Content that changes size reports it as a layout request,
 * which FittingScroll passes up to the sheet or dialog around it. A dialog that shows, moves or
 * hides has the message placed again, and that placement looks up the topmost dialog.
 */
#include "app/widgets/navigator.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <climits>

#include "app/widgets/layout_helpers.h"
#include "app/widgets/theme.h"

namespace vl::app {

// ---- Navigator

void Navigator::setFirstPage(QWidget* page) {
  // The old pages go without their onResult being called, unlike in pop(): a replaced stack
  // reports nothing to whoever pushed them.
  while (depth() > 0) {
    Entry e = std::move(entries_.back());
    entries_.pop_back();
    if (e.page) e.page->deleteLater();
  }
  entries_.push_back({page, {}, {}});
  addWidget(page);
  setCurrentWidget(page);
}

void Navigator::push(QWidget* page, ResultCallback onResult) {
  entries_.push_back({page, std::move(onResult), {}});
  addWidget(page);
  setCurrentWidget(page);
}

// The entry leaves the stack before its callback runs, so onResult sees the new depth and may push
// or pop again. On the first page, or an empty stack, nothing happens.
void Navigator::pop(std::optional<QVariant> result) {
  if (depth() <= 1) return;
  Entry e = std::move(entries_.back());
  entries_.pop_back();
  // The page beneath is made current before the old one is removed; otherwise the stacked widget
  // would pick a page by itself.
  if (entries_.back().page) setCurrentWidget(entries_.back().page);
  if (e.page) {
    removeWidget(e.page);
    // Deleted later because pop() is often reached from a signal of the page itself, which must
    // survive until its handler returns.
    e.page->deleteLater();
  }
  if (e.onResult) e.onResult(std::move(result));
}

// Each popped page still gets its callback, with no result, from the top down. A page pushed by
// one of those callbacks is popped as well.
void Navigator::popToFirst() {
  while (depth() > 1) pop();
}

bool Navigator::maybePop() {
  if (depth() <= 1) return false;
  // The hook guards this path alone: a direct pop() closes the page without asking.
  if (auto& hook = entries_.back().willPop; hook && !hook()) return false;
  pop();
  return true;
}

// The page must already be on the stack; for one that is not, the hook is dropped silently. A
// second call replaces the first hook.
void Navigator::setWillPop(QWidget* page, std::function<bool()> willPop) {
  for (auto& e : entries_)
    if (e.page == page) e.willPop = std::move(willPop);
}

// The search starts at the parent, so a navigator passed in finds the one around it, not itself.
Navigator* Navigator::of(QWidget* w) {
  for (QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
    if (auto* n = dynamic_cast<Navigator*>(p)) return n;
  return nullptr;
}

// ---- Snack bars

SnackBarHost::SnackBarHost(QWidget* window, TickerFactory tickers)
    : QWidget(window), label_(new QLabel(this)), timer_(tickers()), tickers_(std::move(tickers)) {
  setObjectName("snackBarHost");
  // Clicks pass through the message to the page under it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  label_->setObjectName("snackBar");
  label_->setWordWrap(true);
  QWidget::hide();
  window->installEventFilter(this);
}

// An empty current_ means that nothing is on screen, and only then does the message start at once.
// Otherwise it waits its turn, and dismiss() brings it up.
void SnackBarHost::show(const QString& text) {
  history_.push_back(text);
  // The limit counts waiting messages, not the one on screen, and the oldest gives way: with ten
  // sent behind a shown one, the first two are dropped and the last eight remain in order.
  if (queue_.size() >= kMaxQueued) queue_.pop_front();
  queue_.push_back(text);
  if (current_.isEmpty()) next();
}

// The end of the display time and an early dismissal both come through here. The timer is stopped
// before next() may start it for the following message.
void SnackBarHost::dismiss() {
  current_.clear();
  if (timer_) timer_->stop();
  next();
}

void SnackBarHost::next() {
  if (queue_.empty()) {
    current_.clear();
    QWidget::hide();
    return;
  }
  current_ = queue_.front();
  queue_.pop_front();
  label_->setText(breakableText(current_));
  timer_->start(kShowFor, [this] { dismiss(); });
  place();
  // Qualified because show(text) hides the inherited show().
  QWidget::show();
  raise();
}

// Works in the window's coordinates: centred, at least 16 pixels from each side once the window is
// narrower than 592, and 48 above the bottom. A 400 pixel window gives a width of 368 at x 16.
void SnackBarHost::place() {
  QWidget* w = parentWidget();
  int width = std::min(560, w->width() - 32);
  label_->setFixedWidth(width);
  // The style sheet's padding counts only once the label is polished.
  label_->ensurePolished();
  int h = label_->heightForWidth(width);
  label_->setFixedHeight(h);
  int y = w->height() - h - 48;
  // A dialog open over the window would hide the message (a refused dry run,
  // a form's failure): it goes under the dialog, or above it, where there is
  // room.
  if (AppDialog* d = AppDialog::openOver(w)) {
    const QRect frame = d->frameGeometry();
    // The dialog is a window of its own with global coordinates, so its frame is mapped into this
    // window before the two are compared.
    const QRect over(w->mapFromGlobal(frame.topLeft()), frame.size());
    if (over.intersects(QRect((w->width() - width) / 2, y, width, h))) {
      // Below is tried first, with a gap of 12 and 8 left at the window's edge. In a window 800
      // high, a message 48 high starts at y 704; a dialog whose bottom is at 720 moves it to 732,
      // ending at 780. With room neither below nor above, it keeps its usual place.
      if (over.bottom() + 12 + h <= w->height() - 8)
        y = over.bottom() + 12;
      else if (over.top() - 12 - h >= 8)
        y = over.top() - 12 - h;
    }
  }
  setGeometry((w->width() - width) / 2, y, width, h);
  label_->move(0, 0);
  // Above the scrim of a dialog opened after it.
  raise();
}

// Accepts null, which hideEvent passes when the dialog had no window to watch. Never creates a
// host, so a window without messages stays as it is.
void refitSnackBar(QWidget* window) {
  if (!window) return;
  for (QWidget* c : window->findChildren<QWidget*>("snackBarHost", Qt::FindDirectChildrenOnly))
    if (auto* h = dynamic_cast<SnackBarHost*>(c); h && h->isVisible()) h->refit();
}

bool SnackBarHost::eventFilter(QObject* o, QEvent* e) {
  if (o == parentWidget() && e->type() == QEvent::Resize && isVisible()) place();
  // False lets the resize go on to the window itself.
  return false;
}

// The host is a child of the window and dies with it. For a widget inside a dialog, the window is
// that dialog, so the message appears there.
SnackBarHost* snackBarHost(QWidget* w) {
  QWidget* window = w->window();
  for (QWidget* c : window->findChildren<QWidget*>("snackBarHost", Qt::FindDirectChildrenOnly))
    if (auto* h = dynamic_cast<SnackBarHost*>(c)) return h;
  return new SnackBarHost(window);
}

void showSnackBar(QWidget* from, const QString& text) {
  snackBarHost(from)->show(text);
}

// ---- Fitting scroll

FittingScroll::FittingScroll(QWidget* content, QWidget* parent) : QScrollArea(parent) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  // Sideways only for content with a fixed width wider than the room.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setWidget(content);
  content->installEventFilter(this);
}

// Room for the vertical scroll bar is part of the hint even while the bar is hidden, matching the
// width that heightForWidth sets aside.
QSize FittingScroll::sizeHint() const {
  QSize s = widget() ? widget()->sizeHint() : QSize(0, 0);
  int f = 2 * frameWidth();
  return {s.width() + f + verticalScrollBar()->sizeHint().width(), s.height() + f};
}

// The height floor is the content's own height but at most 72, which lets a parent squeeze tall
// content until it scrolls. The width floor follows the content.
QSize FittingScroll::minimumSizeHint() const {
  int w = widget() ? widget()->minimumSizeHint().width() : 0;
  int h = widget() ? std::min(widget()->sizeHint().height(), 72) : 0;
  return {w + 2 * frameWidth() + verticalScrollBar()->sizeHint().width(), h + 2 * frameWidth()};
}

bool FittingScroll::hasHeightForWidth() const {
  return widget() && widget()->hasHeightForWidth();
}

int FittingScroll::heightForWidth(int width) const {
  if (!widget()) return 0;
  int f = 2 * frameWidth();
  // The scroll bar's width stays reserved, so the text wraps the same either way.
  int inner = std::max(0, width - f - verticalScrollBar()->sizeHint().width());
  return widget()->heightForWidth(inner) + f;
}

// updateGeometry() passes the content's change on to the layout around this area; that is how a
// sheet or dialog learns that it must fit itself again.
bool FittingScroll::eventFilter(QObject* o, QEvent* e) {
  if (o == widget() && e->type() == QEvent::LayoutRequest) updateGeometry();
  return QScrollArea::eventFilter(o, e);
}

// ---- Bottom sheet

BottomSheet::BottomSheet(QWidget* window, Done done)
    : QWidget(window->window()),
      panel_(new QWidget(this)),
      column_(new QWidget()),
      done_(std::move(done)) {
  setObjectName("bottomSheet");
  panel_->setObjectName("sheetPanel");
  panel_->setAttribute(Qt::WA_StyledBackground);
  auto* col = new QVBoxLayout(panel_);
  col->setContentsMargins(0, 8, 0, 16);
  col->setSpacing(0);
  auto* handle = new QFrame(panel_);
  handle->setFixedSize(32, 4);
  handle->setStyleSheet(QString("background: %1; border-radius: 2px;")
                            .arg(cssColor(AppTheme::scheme().onSurfaceVariant)));
  col->addWidget(handle, 0, Qt::AlignHCenter);
  col->addSpacing(12);
  auto* rows = new QVBoxLayout(column_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  // The scroll area takes ownership of column_, which was made without a parent.
  scroll_ = new FittingScroll(column_, panel_);
  col->addWidget(scroll_, 1);
  parentWidget()->installEventFilter(this);
  panel_->installEventFilter(this);
  setFocusPolicy(Qt::StrongFocus);
  place();
  QWidget::show();
  raise();
  // Without the focus, Escape would not reach keyPressEvent.
  setFocus();
}

void BottomSheet::addRow(QWidget* row) {
  static_cast<QVBoxLayout*>(column_->layout())->addWidget(row);
  // Shown now, not when the layout's queued show runs: a hidden row would not
  // count in the height the sheet takes below.
  row->show();
  place();
}

// Only the first call counts: a second click or key before the deferred deletion cannot run the
// callback twice. The sheet may be inside its own event handler here, hence deleteLater().
void BottomSheet::finish(std::optional<QString> result) {
  if (closed_) return;
  closed_ = true;
  hide();
  deleteLater();
  if (done_) done_(std::move(result));
}

// A finished sheet stays a child of the window until its deletion runs, so closed_ is checked as
// well.
BottomSheet* BottomSheet::openOver(QWidget* w) {
  // By name: our classes carry no meta-object of their own for qobject_cast.
  for (QWidget* c : w->window()->findChildren<QWidget*>("bottomSheet"))
    if (auto* s = dynamic_cast<BottomSheet*>(c); s && !s->closed_) return s;
  return nullptr;
}

// The sheet covers the whole window, as its scrim, and the panel sits at the bottom, at most 640
// wide, leaving at least 56 free above. In a window of 1000 by 700, rows that want 900 get a panel
// 644 high at x 180, y 56, and scroll inside it.
void BottomSheet::place() {
  QWidget* w = parentWidget();
  setGeometry(0, 0, w->width(), w->height());
  int width = std::min(w->width(), 640);
  QLayout* l = panel_->layout();
  int want = l->hasHeightForWidth() ? l->totalHeightForWidth(width) : l->totalSizeHint().height();
  int h = std::max(0, std::min(want, w->height() - 56));
  panel_->setGeometry((w->width() - width) / 2, w->height() - h, width, h);
}

void BottomSheet::mousePressEvent(QMouseEvent* e) {
  if (!panel_->geometry().contains(e->position().toPoint())) finish(std::nullopt);
}

void BottomSheet::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) finish(std::nullopt);
}

void BottomSheet::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), withAlpha(AppTheme::scheme().scrim, 0.45));
}

bool BottomSheet::eventFilter(QObject* o, QEvent* e) {
  if (o == parentWidget() && e->type() == QEvent::Resize) place();
  // A row that grows, shrinks or hides refits the sheet.
  if (o == panel_ && e->type() == QEvent::LayoutRequest)
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!closed_) place();
        },
        Qt::QueuedConnection);
  return false;
}

// ---- Dialogs

bool isErrorLine(const QWidget* w) {
  QVariant role = w->property("role");
  return role.isValid() && (role.toString() == "error" || role.toString() == "fieldError");
}

// The dim layer over a dialog's window while the dialog is open: it keeps
// clicks and the wheel from the page beneath, and a click on it dismisses
// the dialog on top (or brings it back to the front when it may not be
// dismissed).
class DialogScrim : public QWidget {
 public:
  explicit DialogScrim(QWidget* window) : QWidget(window) {
    setObjectName("dialogScrim");
    setGeometry(window->rect());
    show();
    raise();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), withAlpha(AppTheme::scheme().scrim, 0.32));
  }
  void mousePressEvent(QMouseEvent* e) override {
    e->accept();
    // Looked up at click time, since a second dialog may have opened over the first after this
    // scrim was made.
    AppDialog* top = AppDialog::openOver(parentWidget());
    if (!top) return;
    if (top->dismissible()) {
      top->dismiss();
      return;
    }
    top->raise();
    top->activateWindow();
  }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
  void wheelEvent(QWheelEvent* e) override { e->accept(); }
};

namespace {
// Dialogs in the order they were presented; closed ones drop out on use.
std::vector<QPointer<AppDialog>>& presentedDialogs() {
  static std::vector<QPointer<AppDialog>> all;
  return all;
}
}  // namespace

namespace {
// Later: the scrim may be in the middle of its own click when the dialog closes.
void retireScrim(QPointer<QWidget>& scrim) {
  // Clearing the pointer makes a second call harmless: both hideEvent and the destructor retire
  // the scrim.
  if (!scrim) return;
  scrim->hide();
  scrim->deleteLater();
  scrim = nullptr;
}
}  // namespace

// Walks from the newest dialog back and follows each one's chain of hosts. If B stands over dialog
// A, which stands over a window, asking for that window gives B. Deleted and hidden dialogs are
// skipped.
AppDialog* AppDialog::openOver(QWidget* window) {
  if (!window) return nullptr;
  auto& all = presentedDialogs();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    AppDialog* d = it->data();
    if (!d || !d->isVisible()) continue;
    for (QWidget* h = d->host(); h;
         h = dynamic_cast<AppDialog*>(h) ? static_cast<AppDialog*>(h)->host() : nullptr)
      if (h == window) return d;
  }
  return nullptr;
}

AppDialog::~AppDialog() {
  // The scrim is a child of the host window, not of the dialog, so it would otherwise outlive it.
  retireScrim(scrim_);
}

QWidget* AppDialog::host() const {
  QWidget* h = parentWidget() ? parentWidget()->window() : nullptr;
  return h && h != this ? h : nullptr;
}

void AppDialog::present() {
  setWindowModality(Qt::NonModal);
  // Only dialogs registered here are found by openOver(), and this comes before show() because
  // showEvent already places the message around the open dialog.
  presentedDialogs().emplace_back(this);
  show();
  raise();
  activateWindow();
}

void AppDialog::dismiss() {
  answer_.reset();
  // Through reject(), which a dialog that may not close now (a request
  // running) refuses.
  reject();
}

void AppDialog::placeOnHost() {
  QWidget* h = host();
  if (!h || !h->isVisible()) return;
  const QRect area = h->geometry();
  // A window manager's frame counts: the whole of it stays on the window.
  const QRect frame = frameGeometry(), inner = geometry();
  // move() positions the frame while width() and height() leave it out, so the frame's extra size
  // is added before centring. With a host 1000 wide at x 100 and a framed width of 400, x becomes
  // 400. A dialog larger than its host starts at the host's top left corner.
  const int extraW = frame.width() - inner.width(), extraH = frame.height() - inner.height();
  const int fw = width() + extraW, fh = height() + extraH;
  const QPoint at(area.x() + std::max(0, (area.width() - fw) / 2),
                  area.y() + std::max(0, (area.height() - fh) / 2));
  if (pos() != at) move(at);
  refitSnackBar(h);
}

bool AppDialog::eventFilter(QObject* o, QEvent* e) {
  if (o == watched_ && (e->type() == QEvent::Resize || e->type() == QEvent::Move)) {
    // As a child of the host the scrim follows its moves by itself and needs only the new size.
    // The dialog is a separate window, so it is placed again for both.
    if (scrim_ && e->type() == QEvent::Resize) scrim_->setGeometry(watched_->rect());
    if (isVisible()) {
      fitToContent();
      placeOnHost();
    }
  }
  return QDialog::eventFilter(o, e);
}

void AppDialog::hideEvent(QHideEvent* e) {
  QDialog::hideEvent(e);
  if (watched_) watched_->removeEventFilter(this);
  // Kept aside because watched_ is cleared before the message is refitted.
  QPointer<QWidget> was = watched_;
  watched_ = nullptr;
  retireScrim(scrim_);
  // A message kept clear of it goes back to its place.
  refitSnackBar(was);
}

// Plain Escape is always consumed here; passed on, QDialog would reject a dialog that may not be
// dismissed.
void AppDialog::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
    e->accept();
    if (dismissible_) dismiss();
    return;
  }
  QDialog::keyPressEvent(e);
}

void AppDialog::closeEvent(QCloseEvent* e) {
  // The window's own close button is a dismissal too.
  if (!dismissible_ && isVisible() && !answer_) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

AppDialog::AppDialog(QWidget* parent, const QString& title) : QDialog(parent) {
  // The dialog deletes itself after closing, so callers must not keep a plain pointer to it beyond
  // that.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(title);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 20);
  outer->setSpacing(16);
  // fitToContent sizes the dialog; the layout's minimum would keep it wider
  // than a narrow window.
  outer->setSizeConstraint(QLayout::SetNoConstraint);
  if (!title.isEmpty()) {
    auto* t = new QLabel(title, this);
    t->setObjectName("dialogTitle");
    t->setFont(AppText::headlineSmall());
    t->setWordWrap(true);
    outer->addWidget(t);
  }
  auto* body = new QWidget();
  body->setObjectName("dialogBody");
  content_ = new QVBoxLayout(body);
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(0);
  scroll_ = new FittingScroll(body, this);
  scroll_->setObjectName("dialogScroll");
  // Only the scroll area stretches; the title and the button row stay in view when the height runs
  // short.
  outer->addWidget(scroll_, 1);
  buttons_ = new QHBoxLayout();
  buttons_->addStretch(1);
  buttons_->setSpacing(8);
  outer->addLayout(buttons_);
}

// Measures the host when it is visible, else the screen. A host 700 high allows 652; the floor of
// 160 applies to very low windows, even where it exceeds them.
int AppDialog::heightLimit() const {
  QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
  int room = 0;
  if (host && host->isVisible())
    room = host->height();
  else if (QScreen* s = screen())
    room = s->availableGeometry().height();
  return std::max(160, room - 48);
}

void AppDialog::fitToContent() {
  // Resizing below can lead back here through events; the flag stops that recursion.
  if (fitting_) return;
  fitting_ = true;
  QLayout* l = layout();
  l->activate();
  QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
  // Read once, at the first fit: the resize() further down marks the widget as resized too, and a
  // later read would take that computed width for the caller's wish.
  if (!widthKnown_) {
    widthKnown_ = true;
    if (!preferredWidth_ && testAttribute(Qt::WA_Resized)) preferredWidth_ = width();
  }
  int w = preferredWidth_ > 0 ? preferredWidth_ : sizeHint().width();
  const int room = host && host->isVisible() ? std::max(host->width() - 32, 280) : INT_MAX;
  // Content that cannot be narrower than the window's room scrolls sideways
  // instead of running past the window.
  const int least = minimumSizeHint().width();
  // The wished width is cut to the room, then raised to the content's minimum, itself cut to the
  // room. Wishing 480 in a window 400 wide gives a room of 368 and a width of 368. If the content
  // needs 420, it scrolls sideways and the height gains the bar's.
  w = std::max(std::min(w, room), std::min(least, room));
  int want = l->hasHeightForWidth() ? l->totalHeightForWidth(w) : l->totalSizeHint().height();
  if (least > w) want += scroll_->horizontalScrollBar()->sizeHint().height();
  int h = std::min(std::max(std::min(want, heightLimit()), l->totalMinimumSize().height()),
                   heightLimit());
  const QSize was = size();
  if (was != QSize(w, h)) resize(w, h);
  // Grown, it is centred again, so that it never runs past its window.
  if (isVisible() && (w > was.width() || h > was.height())) placeOnHost();
  fitting_ = false;
}

// Compares the error lines now visible with those of the last call and reveals the first new one.
// Lines that stay are not scrolled to again, so the user can scroll away; one that was hidden and
// returns counts as new.
void AppDialog::revealNewErrors() {
  std::vector<QPointer<QWidget>> now;
  QWidget* fresh = nullptr;
  for (QWidget* c : scroll_->widget()->findChildren<QWidget*>()) {
    if (!isErrorLine(c) || !c->isVisibleTo(this)) continue;
    bool known = std::any_of(shownErrors_.begin(), shownErrors_.end(),
                             [c](const QPointer<QWidget>& p) { return p == c; });
    if (!known && !fresh) fresh = c;
    now.emplace_back(c);
  }
  shownErrors_ = std::move(now);
  if (!fresh) return;
  // Once the content has its new geometry: the scroll area lays it out after
  // the layout requests now queued.
  QPointer<QWidget> line(fresh);
  QTimer::singleShot(0, this, [this, line] {
    if (!line || !line->isVisibleTo(this)) return;
    // Up and down only: the content never moves sideways.
    const int top = line->mapTo(scroll_->widget(), QPoint(0, 0)).y() - 16;
    const int bottom = top + line->height() + 32;
    QScrollBar* bar = scroll_->verticalScrollBar();
    const int view = scroll_->viewport()->height();
    // The line gets a margin of 16 above and below. At y 500 with height 20 it spans 484 to 536;
    // in a view 300 high at the top, the bar moves to 236. The upper edge is checked last, so it
    // wins when the line is taller than the view.
    if (bottom > bar->value() + view) bar->setValue(bottom - view);
    if (top < bar->value()) bar->setValue(std::max(0, top));
  });
}

bool AppDialog::event(QEvent* e) {
  // The base class runs first so that the layout has taken in the request before the dialog
  // measures itself.
  bool handled = QDialog::event(e);
  if (e->type() == QEvent::LayoutRequest && isVisible()) {
    fitToContent();
    revealNewErrors();
  }
  return handled;
}

void AppDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  fitToContent();
  placeOnHost();
  if (QWidget* h = host(); h && h->isVisible()) {
    // A new scrim raises itself over everything in the host, including the message that
    // placeOnHost() just placed; the refit at the end lifts the message back above it.
    if (!scrim_) scrim_ = new DialogScrim(h);
    if (watched_ != h) {
      if (watched_) watched_->removeEventFilter(this);
      watched_ = h;
      h->installEventFilter(this);
    }
    refitSnackBar(h);
  }
  revealNewErrors();
}

void AppDialog::answer(bool value) {
  // Set before done(), whose finished signal makes openDialog's handler read it. The result code
  // alone could not tell false from a dismissal, as both are Rejected.
  answer_ = value;
  done(value ? QDialog::Accepted : QDialog::Rejected);
}

QPushButton* AppDialog::addButton(const QString& text, const char* variant) {
  auto* b = new QPushButton(text, this);
  b->setProperty("variant", variant);
  // Otherwise Enter in a text field could press a button the user never chose.
  b->setAutoDefault(false);
  buttons_->addWidget(b);
  return b;
}

void AppDialog::addButton(QPushButton* button) {
  button->setAutoDefault(false);
  buttons_->addWidget(button);
}

void openDialog(AppDialog* dialog, std::function<void(std::optional<bool>)> done) {
  // Connected before the dialog is presented so that no early close is missed. The handler runs
  // while the dialog still exists, so its answer can be read.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int) {
    if (done) done(dialog->answerGiven());
  });
  dialog->present();
}

// Returned without being shown; openDialog() presents it and delivers the answer. "Cancel" answers
// false, which callers can tell from a dismissal with no answer.
AppDialog* confirmDialog(QWidget* parent, const QString& title, const QString& text,
                         const QString& confirmLabel, bool destructive) {
  auto* d = new AppDialog(parent, title);
  auto* body = new QLabel(text, d);
  body->setWordWrap(true);
  body->setProperty("role", "muted");
  d->content()->addWidget(body);
  auto* cancel = d->addButton("Cancel", "text");
  auto* ok = d->addButton(confirmLabel, destructive ? "danger" : "filled");
  QObject::connect(cancel, &QPushButton::clicked, d, [d] { d->answer(false); });
  QObject::connect(ok, &QPushButton::clicked, d, [d] { d->answer(true); });
  return d;
}

}  // namespace vl::app
