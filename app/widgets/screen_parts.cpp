/*
 * Supplies small helpers for screens and dialogs, built on the shared scaffold and theme. The one
 * with lasting behaviour is the floating button, which an event filter on its host keeps in place;
 * the others set up a widget or look up a name and are done.
 */
#include "app/widgets/screen_parts.h"

#include <QCloseEvent>
#include <QEvent>
#include <QPushButton>

#include "app/widgets/theme.h"

namespace vl::app {

// An ignored close event leaves the dialog open, so it cannot be closed this way while its work
// runs.
void BusyDialog::closeEvent(QCloseEvent* e) {
  if (busy_) {
    e->ignore();
    return;
  }
  AppDialog::closeEvent(e);
}

// Renames each button at any depth whose caption equals `from` exactly; no match changes nothing.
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
  // The button owns its placer, so both go together and Qt drops the filter from the host.
  FloatingPlacer(QPushButton* fab, QWidget* host) : QObject(fab), fab_(fab) {
    host->installEventFilter(this);
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Resize || e->type() == QEvent::Show)
      placeExtendedFab(static_cast<QWidget*>(o), fab_);
    // The event is only observed; the host must still handle its own resize and show.
    return false;
  }

 private:
  QPushButton* fab_;
};

}  // namespace

QPushButton* floatingButton(Icon icon, const QString& label, QWidget* host) {
  QPushButton* fab = extendedFab(host, icon, label);
  fab->setCursor(Qt::PointingHandCursor);
  new FloatingPlacer(fab, host);
  // Places it at once, since a host already on screen may send no further event.
  placeExtendedFab(host, fab);
  return fab;
}

QPlainTextEdit* monoTextBox(const QString& text, QWidget* parent) {
  auto* box = new QPlainTextEdit(parent);
  box->setReadOnly(true);
  box->setFont(AppText::mono(12));
  box->setLineWrapMode(QPlainTextEdit::NoWrap);
  box->setPlainText(text);
  // Comes after setReadOnly, which resets these flags and would drop keyboard selection.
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

// An unknown key is shown as it stands: "production" gives "Production", "qa" stays "qa".
QString environmentLabel(const std::string& key) {
  for (const auto& [k, label] : environments())
    if (k == key) return label;
  return qs(key);
}

}  // namespace vl::app
