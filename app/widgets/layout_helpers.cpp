#include "app/widgets/layout_helpers.h"

#include <QVBoxLayout>

namespace vl::app {

void clearLayout(QLayout* layout) {
  while (QLayoutItem* it = layout->takeAt(0)) {
    if (QWidget* w = it->widget()) {
      w->hide();
      w->deleteLater();
    } else if (QLayout* sub = it->layout()) {
      clearLayout(sub);
    }
    delete it;
  }
}

QScrollArea* scrolling(QWidget* content, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidget(content);
  return area;
}

QWidget* centred(QWidget* inner, QWidget* parent, Qt::Alignment align) {
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->addStretch(1);
  col->addWidget(inner, 0, align);
  col->addStretch(1);
  return w;
}

}  // namespace vl::app
