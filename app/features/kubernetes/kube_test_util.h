#pragma once
// Driving the Kubernetes screens in tests as a person would: tapping a row's
// trailing icon, choosing a pop-up menu entry, pressing a dialog's button.

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include "app/features/kubernetes/kube_list.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"

namespace vl::app::testing {

inline void tapRow(KubeListView* list, int row, bool trailing) {
  QModelIndex i = list->rows()->index(row);
  list->scrollTo(i);
  QPoint at = trailing ? list->trailingRect(row).center() : list->visualRect(i).center();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
}

// The visible pop-up menu's entry `text`, clicked; false when there is none.
inline bool chooseMenu(const QString& text) {
  QMenu* menu = nullptr;
  if (!spinUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) menu = m;
        return menu != nullptr;
      }))
    return false;
  for (QAction* a : menu->actions())
    if (a->text() == text) {
      QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
      return true;
    }
  menu->close();
  return false;
}

// The visible dialog of type D titled `title` now, if any.
template <class D = AppDialog>
D* dialogTitled(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<D*>(w); d && d->isVisible() && d->windowTitle() == title) return d;
  return nullptr;
}

// The visible dialog of type D whose title is `title`, once it is open.
template <class D = AppDialog>
D* waitDialog(const QString& title) {
  D* found = nullptr;
  spinUntil([&] { return (found = dialogTitled<D>(title)) != nullptr; });
  return found;
}

inline bool press(QWidget* dialog, const QString& text) {
  for (auto* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisible()) {
      if (!b->isEnabled()) return false;
      QTest::mouseClick(b, Qt::LeftButton);
      return true;
    }
  return false;
}

inline QString lastSnack(QWidget* w) {
  const auto& h = snackBarHost(w)->history();
  return h.empty() ? QString() : h.back();
}

}  // namespace vl::app::testing
