#include "app/widgets/input_policy.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QWheelEvent>

namespace vl::app {

namespace {

// The drop-down or number field a wheel event over `w` would turn: the widget
// itself or, for a spin box, the line edit inside it.
QWidget* valueInput(QWidget* w) {
  for (int depth = 0; w && depth < 2; ++depth, w = w->parentWidget())
    if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w)) return w;
  return nullptr;
}

class WheelPolicy : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::Wheel || !o->isWidgetType()) return false;
    QWidget* input = valueInput(static_cast<QWidget*>(o));
    if (!input) return false;
    auto* we = static_cast<QWheelEvent*>(e);
    QAbstractScrollArea* area = nullptr;
    for (QWidget* p = input->parentWidget(); p && !area; p = p->parentWidget())
      area = qobject_cast<QAbstractScrollArea*>(p);
    if (area) {
      QWidget* vp = area->viewport();
      QPointF at = vp->mapFromGlobal(we->globalPosition());
      QWheelEvent moved(at, we->globalPosition(), we->pixelDelta(), we->angleDelta(), we->buttons(),
                        we->modifiers(), we->phase(), we->inverted(), we->source(),
                        we->pointingDevice());
      QCoreApplication::sendEvent(vp, &moved);
    }
    // Taken either way: the value stays as it is.
    return true;
  }
};

}  // namespace

void installWheelPolicy(QApplication& app) {
  static WheelPolicy* policy = nullptr;
  if (policy) return;
  policy = new WheelPolicy(&app);
  app.installEventFilter(policy);
}

}  // namespace vl::app
