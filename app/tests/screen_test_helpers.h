#pragma once
// Helpers of the screen tests: the open dialog of a type, a visible button by
// its text, a text check after queued showing ran, clicks on tabs and app-bar
// buttons, answers to prompts, and screenshots.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QWidget>
#include <initializer_list>
#include <optional>

#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"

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
    if (drawnText(b->text()) == text && b->isVisible()) return b;
  return nullptr;
}

// Whether `w` shows `text` once queued showing and deletions ran.
inline bool shows(QWidget* w, const QString& text) {
  drain();
  return showsText(w, text);
}

// A click on `w`, then the queued work it started.
inline void click(QWidget* w) {
  ASSERT_TRUE(w);
  QTest::mouseClick(w, Qt::LeftButton);
  drain();
}

// Shows tab `index` of `tabs` by clicking its label.
inline void pickTab(QTabWidget* tabs, int index) {
  QTabBar* bar = tabs->tabBar();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
  drain();
}

// A click on the visible tool button under `w` whose tooltip is `tip`.
inline void clickTool(QWidget* w, const QString& tip) {
  for (auto* b : w->findChildren<QToolButton*>())
    if (b->toolTip() == tip && b->isVisible()) return click(b);
  ADD_FAILURE() << "no " << tip.toStdString() << " button";
}

// The visible top-level dialog, waited for.
inline AppDialog* openAppDialog() {
  AppDialog* d = nullptr;
  spinUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* a = dynamic_cast<AppDialog*>(w); a && a->isVisible()) d = a;
    return d != nullptr;
  });
  return d;
}

// A click on `d`'s window beside it, as a person taps outside a dialog: it
// lands on the scrim that covers the window while the dialog is open.
inline void clickBeside(AppDialog* d) {
  ASSERT_TRUE(d && d->host());
  QWidget* window = d->host();
  const QPoint corner(6, 6);  // the window's top left: never under a centred dialog
  ASSERT_FALSE(d->frameGeometry().contains(window->mapToGlobal(corner)));
  QWidget* at = window->childAt(corner);
  ASSERT_TRUE(at);
  ASSERT_EQ(at->objectName(), "dialogScrim");
  QTest::mouseClick(at, Qt::LeftButton, {}, at->mapFrom(window, corner));
  drain();
}

// Presses the button of `d` that reads `text`.
inline bool press(AppDialog* d, const QString& text) {
  if (!d) return false;
  for (auto* b : d->findChildren<QPushButton*>())
    if (drawnText(b->text()) == text) {
      QTest::mouseClick(b, Qt::LeftButton);
      drain();
      return true;
    }
  return false;
}

// Answers the open prompt: its title must be `title` (and its field's text
// `initial` when given); `text` is typed in place of the field's text and
// "Continue" pressed; no `text` means Escape.
inline bool answer(const QString& title, std::optional<QString> text,
                   std::optional<QString> initial = std::nullopt) {
  AppDialog* d = openAppDialog();
  if (!d || d->windowTitle() != title) {
    ADD_FAILURE() << "no prompt " << title.toStdString();
    return false;
  }
  auto* edit = d->findChild<QLineEdit*>();
  if (initial) {
    EXPECT_EQ(edit->text(), *initial) << title.toStdString();
  }
  EXPECT_TRUE(edit->hasFocus()) << title.toStdString();
  if (!text) {
    QTest::keyClick(edit, Qt::Key_Escape);
    drain();
    return true;
  }
  edit->clear();
  QTest::keyClicks(edit, *text);
  return press(d, "Continue");
}

#ifdef VL_SCREENSHOT_DIR
// `w` as drawn, into the screenshot folder as `name`.png, once its layout
// passed the audit (a failure names each broken widget).
inline QImage shot(QWidget* w, const QString& name) {
  QDir().mkpath(VL_SCREENSHOT_DIR);
  drain();
  expectSoundLayout(w, name);
  QImage image = w->grab().toImage();
  const QString path = QString(VL_SCREENSHOT_DIR) + "/" + name + ".png";
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  return image;
}

// A window that stays wider than it was asked to be holds a page that needs
// more: on a screen of that width it would be cut.
inline void expectWindowWidth(QWidget* window, int width, const QString& name) {
  drain();
  EXPECT_EQ(window->width(), width)
      << name.toStdString() << ": page wider than the window: asked for " << width
      << " pixels, it keeps " << window->width();
}

// `w`'s window resized to `size` first, then `w` shot.
inline QImage shot(QWidget* w, const QString& name, QSize size) {
  QWidget* window = w->window();
  // A dialog is shot with the window it stands over at that size.
  if (auto* d = dynamic_cast<AppDialog*>(w); d && d->host()) window = d->host();
  window->resize(size);
  expectWindowWidth(window, size.width(), name);
  return shot(w, name);
}

// The widths every screen is shot at: a phone-like window, the narrowest
// with the rail, a laptop and a wide screen.
inline constexpr std::initializer_list<int> kShotWidths = {500, 700, 1280, 1600};

// A dialog (or page) shot with its window at each of `widths` (the four of
// kShotWidths unless told), as <name>-<width>.png; the window gets its width
// back after.
inline void shotAtWidths(QWidget* w, QWidget* window, const QString& name,
                         std::initializer_list<int> widths = kShotWidths) {
  const QSize was = window->size();
  for (int width : widths) {
    window->resize(width, was.height());
    expectWindowWidth(window, width, name + "-" + QString::number(width));
    if (auto* d = dynamic_cast<AppDialog*>(w)) d->fitToContent();
    shot(w, name + "-" + QString::number(width));
  }
  window->resize(was);
  drain();
}
#endif

}  // namespace vl::app::testing
