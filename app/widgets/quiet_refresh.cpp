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

// Whether the pointer is on an enabled control inside `part` (Qt marks every
// widget of the chain under the pointer).
bool pointerOnControl(QWidget* part) {
  if (!part || !part->isVisible() || !part->underMouse()) return false;
  if (isControl(part) && part->isEnabled()) return true;
  const auto children = part->findChildren<QWidget*>();
  for (QWidget* w : children)
    if (w->underMouse() && w->isVisible() && w->isEnabled() && isControl(w)) return true;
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
  if ((holds_ & kPopUps) && QApplication::activePopupWidget()) return "pop-up";
  if (holds_ & kDialogs) {
    if ((screen_ && AppDialog::openOver(screen_->window())) || QApplication::activeModalWidget())
      return "dialog";
    if (screen_ && BottomSheet::openOver(screen_)) return "sheet";
  }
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
  if (heldBy().isEmpty()) {
    pending_ = {};
    render();
    return;
  }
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
    case QEvent::Hide:
    case QEvent::Close:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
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
  if (!pending_ || !heldBy().isEmpty()) return;
  auto render = std::move(pending_);
  pending_ = {};
  if (watching_) {
    watching_ = false;
    qApp->removeEventFilter(this);
  }
  render();
}

}  // namespace vl::app
