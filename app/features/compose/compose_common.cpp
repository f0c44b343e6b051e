/*
 * Widget helpers: a dialog that refuses to close while busy, icon and floating buttons, a
 * read-only text box, and the environment names. A floating button stays in its host's corner
 * through an event filter that calls placeFloating() whenever the host is resized or shown.
 */
#include "app/features/compose/compose_common.h"

#include <QCloseEvent>
#include <QEvent>
#include <QPushButton>

#include "app/widgets/theme.h"

namespace vl::app {

// Ignoring the event makes Qt keep the window open; the base class sees it only when busy_ is
// false.
void BusyDialog::closeEvent(QCloseEvent* e) {
  if (busy_) {
    e->ignore();
    return;
  }
  AppDialog::closeEvent(e);
}

// Matches the whole current text, so renaming back needs the new text as `from`. Without a match
// nothing changes.
void renameButton(AppDialog* d, const QString& from, const QString& to) {
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->text() == from) b->setText(to);
}

QToolButton* iconButton(Icon icon, const QString& tooltip, QWidget* parent, int size) {
  auto* b = new QToolButton(parent);
  b->setIcon(makeIcon(icon, AppTheme::scheme().onSurfaceVariant, size));
  b->setIconSize(QSize(size, size));
  b->setToolTip(tooltip);
  b->setAutoRaise(true);
  return b;
}

namespace {

// Keeps a floating button at its host's bottom right.
class FloatingPlacer : public QObject {
 public:
  // Owned by the button, so the filter goes away with it and fab_ does not outlive its target.
  FloatingPlacer(QToolButton* fab, QWidget* host) : QObject(fab), fab_(fab) {
    host->installEventFilter(this);
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    // The cast holds because the filter is installed on the host widget alone.
    if (e->type() == QEvent::Resize || e->type() == QEvent::Show)
      placeFloating(fab_, static_cast<QWidget*>(o));
    // False lets the host handle the event too.
    return false;
  }

 private:
  QToolButton* fab_;
};

}  // namespace

QToolButton* floatingButton(Icon icon, const QString& label, QWidget* host) {
  auto* fab = new QToolButton(host);
  fab->setObjectName("fab");
  fab->setText(label);
  const ColorScheme& sc = AppTheme::scheme();
  fab->setIcon(makeIcon(icon, sc.onPrimary, 20));
  fab->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  fab->setFixedHeight(56);
  fab->setStyleSheet(QString("QToolButton { background: %1; color: %2; border-radius: 16px; "
                             "padding: 0 20px 0 16px; font-weight: 600; }")
                         .arg(cssColor(sc.primary), cssColor(sc.onPrimary)));
  fab->setCursor(Qt::PointingHandCursor);
  new FloatingPlacer(fab, host);
  // Places the button at once, since a host already on show may send no event for a while.
  placeFloating(fab, host);
  return fab;
}

void placeFloating(QToolButton* fab, QWidget* host) {
  // Sized first, as the position depends on the width: a 150 by 56 button in an 800 by 600 host
  // lands at (634, 528).
  fab->adjustSize();
  fab->move(host->width() - fab->width() - 16, host->height() - fab->height() - 16);
  fab->raise();
}

QPlainTextEdit* monoTextBox(const QString& text, QWidget* parent) {
  auto* box = new QPlainTextEdit(parent);
  box->setReadOnly(true);
  box->setFont(AppText::mono(12));
  box->setLineWrapMode(QPlainTextEdit::NoWrap);
  box->setPlainText(text);
  // Set after setReadOnly(), which resets these flags; this adds selection by keyboard.
  box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return box;
}

const std::vector<std::pair<std::string, QString>>& environments() {
  static const std::vector<std::pair<std::string, QString>> envs = {{"development", "Development"},
                                                                    {"test", "Test"},
                                                                    {"staging", "Staging"},
                                                                    {"production", "Production"}};
  return envs;
}

QString environmentLabel(const std::string& key) {
  for (const auto& [k, label] : environments())
    if (k == key) return label;
  // An unknown key is shown as it is, so "qa" stays "qa" while "test" becomes "Test".
  return qs(key);
}

}  // namespace vl::app
