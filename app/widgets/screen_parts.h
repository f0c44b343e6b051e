#pragma once
// Small pieces the Compose, deployment, Git and governance screens share.

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QToolButton>
#include <string>
#include <utility>
#include <vector>

#include "app/core/api_pending.h"
#include "app/core/qstring_text.h"
#include "app/widgets/icons.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

// A dialog that can't be cancelled or dismissed while its request runs (the
// change would otherwise land unseen).
class BusyDialog : public AppDialog {
 public:
  using AppDialog::AppDialog;
  bool busy() const { return busy_; }
  void reject() override {
    if (!busy_) AppDialog::reject();
  }

 protected:
  void setBusy(bool b) { busy_ = b; }
  void closeEvent(QCloseEvent* e) override;

 private:
  bool busy_ = false;
};

// Renames a dialog's button (a confirmation whose "Cancel" reads otherwise).
void renameButton(AppDialog* d, const QString& from, const QString& to);

// A compact icon button with a tooltip.
QToolButton* iconButton(Icon icon, const QString& tooltip, QWidget* parent, int size = 20);
// A floating extended button (icon and label) kept at the bottom right of `host`.
// (The shared extendedFab with a placer that follows the host's resizes.)
QPushButton* floatingButton(Icon icon, const QString& label, QWidget* host);

// A read-only monospace box for long texts (never a label).
QPlainTextEdit* monoTextBox(const QString& text, QWidget* parent);

// The environments in their fixed order, with labels.
const std::vector<std::pair<std::string, QString>>& environments();
QString environmentLabel(const std::string& key);

// The error text of a failed Git request: an API refusal's own text, else the
// failure's text form.
inline QString gitErrorText(const ApiError& e) {
  return qs(e.isApi() ? e.error : e.toString());
}

// The open dialog of type D, if any (for tests and for the screens' own checks).
template <class D>
D* openDialogOf() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<D*>(w); d && d->isVisible()) return d;
  // findChildren casts by meta-object, which our dialogs don't declare: cast here.
  for (QWidget* w : QApplication::topLevelWidgets())
    for (QWidget* c : w->findChildren<QWidget*>())
      if (auto* d = dynamic_cast<D*>(c); d && d->isVisible()) return d;
  return nullptr;
}

}  // namespace vl::app
