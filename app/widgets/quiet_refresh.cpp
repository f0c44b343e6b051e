#include "app/widgets/quiet_refresh.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QTimer>
#include <QVarLengthArray>
#include <QWidget>

#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

namespace {

// What a click would act on.
bool isControl(QWidget* w) {
  if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
      qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
      qobject_cast<QAbstractSlider*>(w) || qobject_cast<QAbstractItemView*>(w))
    return true;
  auto* tap = dynamic_cast<TapFrame*>(w);
  return tap && tap->tappable();
}

// Whether the pointer is on an enabled control inside `part`. Qt marks every
// widget of the chain under the pointer, so only that chain is followed down
// (a page holds thousands of widgets, and this runs as the pointer moves).
bool pointerOnControl(QWidget* part) {
  if (!part || !part->isVisible() || !part->underMouse()) return false;
  QVarLengthArray<QWidget*, 32> chain{part};
  while (!chain.isEmpty()) {
    QWidget* w = chain.back();
    chain.pop_back();
    if (w->isEnabled() && isControl(w)) return true;
    for (QObject* o : w->children()) {
      if (!o->isWidgetType()) continue;
      auto* c = static_cast<QWidget*>(o);
      if (c->underMouse() && c->isVisible()) chain.push_back(c);
    }
  }
  return false;
}

}  // namespace

QuietRefresh::QuietRefresh(QWidget* screen, std::vector<QWidget*> replaced, int holds)
    : QObject(screen), screen_(screen), holds_(holds) {
  setReplaced(std::move(replaced));
}

QuietRefresh::~QuietRefresh() {
  if (watching_) qApp->removeEventFilter(this);
}

void QuietRefresh::setReplaced(std::vector<QWidget*> replaced) {
  replaced_.clear();
  for (QWidget* w : replaced) replaced_.emplace_back(w);
}

QString QuietRefresh::heldBy() const {
  if (QString over = openOver(); !over.isEmpty()) return over;
  return pointerHold();
}

QString QuietRefresh::openOver() const {
  if ((holds_ & kPopUps) && QApplication::activePopupWidget()) return "pop-up";
  if (holds_ & kDialogs) {
    if ((screen_ && AppDialog::openOver(screen_->window())) || QApplication::activeModalWidget())
      return "dialog";
    if (screen_ && BottomSheet::openOver(screen_)) return "sheet";
  }
  return {};
}

QString QuietRefresh::pointerHold() const {
  if (!(holds_ & kPointer)) return {};
  if (QGuiApplication::mouseButtons() != Qt::NoButton) return "button held";
  if (replaced_.empty()) {
    if (pointerOnControl(screen_)) return "pointer";
  } else {
    for (const auto& part : replaced_)
      if (pointerOnControl(part)) return "pointer";
  }
  return {};
}

void QuietRefresh::show(std::function<void()> render) {
  if (!render) return;
  openOver_ = openOver();
  if (openOver_.isEmpty() && pointerHold().isEmpty()) {
    pending_ = {};
    render();
    return;
  }
  overChanged_ = false;
  pending_ = std::move(render);
  if (!watching_) {
    watching_ = true;
    qApp->installEventFilter(this);
  }
}

bool QuietRefresh::eventFilter(QObject* o, QEvent* e) {
  switch (e->type()) {
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::Leave:
      // Only the pointer's part of the hold can have changed.
      recheckSoon();
      break;
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Close:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
      // A menu, dialog or sheet may have opened or closed.
      overChanged_ = true;
      recheckSoon();
      break;
    default:
      break;
  }
  return QObject::eventFilter(o, e);
}

void QuietRefresh::recheckSoon() {
  if (recheckQueued_) return;
  recheckQueued_ = true;
  // Once the event has done its work (a menu is off the pop-up stack only
  // after its hide).
  QTimer::singleShot(0, this, [this] {
    recheckQueued_ = false;
    recheck();
  });
}

void QuietRefresh::recheck() {
  if (!pending_) return;
  if (overChanged_) {
    overChanged_ = false;
    openOver_ = openOver();
  }
  if (!openOver_.isEmpty() || !pointerHold().isEmpty()) return;
  auto render = std::move(pending_);
  pending_ = {};
  if (watching_) {
    watching_ = false;
    qApp->removeEventFilter(this);
  }
  render();
}

}  // namespace vl::app
