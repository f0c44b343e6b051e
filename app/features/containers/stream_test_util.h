#pragma once
// Helpers of the container stream tabs' tests: screenshots at the two
// widths, a button by its text, an open dialog by name or title.

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTest>

#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"

namespace vl::app::testing {

// `w` at 1280×800 and 500×800 into VL_SCREENSHOT_DIR as <name>-<width>.png.
inline void shoot(QWidget* w, const QString& name) {
  QDir().mkpath(VL_SCREENSHOT_DIR);
  for (int width : {1280, 500}) {
    w->resize(width, 800);
    drain();
    QTest::qWait(100);
    expectSoundLayout(w, name + "-" + QString::number(width));
    w->grab().save(QString(VL_SCREENSHOT_DIR) + "/" + name + "-" + QString::number(width) + ".png");
  }
}

inline QPushButton* buttonIn(QWidget* root, const QString& text) {
  for (auto* b : root->findChildren<QPushButton*>())
    if (drawnText(b->text()) == text) return b;
  return nullptr;
}

// The visible dialog whose object name (or, failing that, title) is `key`.
inline AppDialog* openDialogNamed(const QString& key) {
  for (QWidget* w : QApplication::allWidgets())
    if (auto* d = dynamic_cast<AppDialog*>(w);
        d && d->isVisible() && (d->objectName() == key || d->windowTitle() == key))
      return d;
  return nullptr;
}

}  // namespace vl::app::testing
