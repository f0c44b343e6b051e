#pragma once
// Helpers of the container stream tabs' tests: screenshots at the two
// widths, a button by its text, an open dialog by name or title.

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTest>

#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"

namespace vl::app::testing {

// `w`'s window at 1280×800 and then 500×800 (where it stays), shot as
// <name>-<width>.png.
inline void shoot(QWidget* w, const QString& name) {
  for (int width : {1280, 500}) shot(w, name + "-" + QString::number(width), QSize(width, 800));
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
