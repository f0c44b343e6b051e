#pragma once
// Helpers of the screen tests against the real server: the open dialog of a
// type, a visible button by its text, a text check after queued showing ran,
// and screenshots.

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QWidget>

#include "app/widgets/gui_test_util.h"

namespace vl::app::testing {

// The visible dialog of type D over `w`'s window, if any.
template <class D>
D* openDialogOf(QWidget* w) {
  for (QWidget* c : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<D*>(c); d && d->isVisible()) return d;
  for (QWidget* c : w->window()->findChildren<QWidget*>())
    if (auto* d = dynamic_cast<D*>(c); d && d->isVisible()) return d;
  return nullptr;
}

// The visible push button under `w` that reads `text`, if any.
inline QPushButton* visibleButton(QWidget* w, const QString& text) {
  for (auto* b : w->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisible()) return b;
  return nullptr;
}

// Whether `w` shows `text` once queued showing and deletions ran.
inline bool shows(QWidget* w, const QString& text) {
  drain();
  return showsText(w, text);
}

#ifdef VL_SCREENSHOT_DIR
// `w` as drawn, into the screenshot folder as `name`.png.
inline void shot(QWidget* w, const QString& name) {
  QDir().mkpath(VL_SCREENSHOT_DIR);
  drain();
  w->grab().save(QString(VL_SCREENSHOT_DIR) + "/" + name + ".png");
}
#endif

}  // namespace vl::app::testing
