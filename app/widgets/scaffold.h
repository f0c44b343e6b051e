#pragma once
// The page grammar every module screen shares: a page with an app bar and a
// body, the main action (app bar on wide windows, floating button on compact
// ones), the introduction line with summary chips, the centred empty and
// error state, and the form fields of dialogs and the login screen.

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/core/api_pending.h"
#include "app/widgets/icons.h"
#include "app/widgets/painted.h"

namespace vl::app {

// Whether `w`'s window asks for the compact layout.
bool isCompactWidth(const QWidget* w);

struct PrimaryAction {
  QString label;
  Icon icon = Icon::arrowForward;
  std::function<void()> onPressed;
};

// A full page: app bar (title, trailing actions) over a body.
class Page : public QWidget {
 public:
  explicit Page(const QString& title, QWidget* parent = nullptr);
  QVBoxLayout* body() const { return body_; }
  QLabel* title() const { return title_; }
  void addAppBarWidget(QWidget* w);
  // Pull-to-refresh on a desktop: F5 and a "Refresh" button in the app bar.
  QToolButton* addRefreshAction(std::function<void()> onRefresh);
  // A back arrow before the title.
  QToolButton* addBackButton(std::function<void()> onBack);
  // The page's main action, placed by window width.
  void setPrimaryAction(PrimaryAction action);
  // The two forms: at most one is visible.
  QPushButton* appBarAction() const { return appBarAction_; }
  QToolButton* fab() const { return fab_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void placeAction();
  // The app-bar action shows its label when the bar has room for it, else
  // only its icon (the label becomes its tooltip).
  void fitAppBarAction();
  QString actionLabel_;
  QWidget* appBar_;
  QHBoxLayout* appBarRow_;
  QLabel* title_;
  QVBoxLayout* body_;
  QPushButton* appBarAction_ = nullptr;
  QToolButton* fab_ = nullptr;
};

// Page parts that a screen rebuilds when its data changes. retireWidget takes
// the old part out of the widget tree at once, so no lookup finds it any more,
// and deletes it later (one of its own handlers may be running). addShown adds
// the new part and shows it now: a layout alone only queues the show, and the
// page is not whole until the next turn of the event loop.
void retireWidget(QWidget* w);
void addShown(QBoxLayout* layout, QWidget* w, int stretch = 0);
void insertShown(QBoxLayout* layout, int index, QWidget* w, int stretch = 0);

// A filled, extended floating button (icon and label) over `host`; keep it at
// the bottom right with placeExtendedFab from the host's resizeEvent.
QPushButton* extendedFab(QWidget* host, Icon icon, const QString& label);
void placeExtendedFab(QWidget* host, QPushButton* fab);

// A centred message for empty and failed states.
struct StateMessageSpec {
  Icon icon = Icon::info;
  QString title;
  QString message;
  QString actionLabel;
  std::optional<Icon> actionIcon;
  std::function<void()> onAction;
  bool isError = false;
};
class StateMessage : public QWidget {
 public:
  explicit StateMessage(StateMessageSpec spec, QWidget* parent = nullptr);
  // The standard load error: "Couldn't load " + what, describeLoadError, "Retry".
  static StateMessage* error(const ApiError& error, std::function<void()> onRetry,
                             const QString& what, QWidget* parent = nullptr);
  QPushButton* actionButton() const { return button_; }
  const StateMessageSpec& spec() const { return spec_; }

 private:
  StateMessageSpec spec_;
  QPushButton* button_ = nullptr;
};

// One figure in a chip.
QWidget* summaryStat(const QString& value, const QString& label,
                     std::optional<QColor> valueColor = std::nullopt, QWidget* parent = nullptr);

// The subtitle line under the app bar with optional chips and a trailing view.
QWidget* pageIntro(const QString& subtitle, const std::vector<QWidget*>& chips = {},
                   QWidget* trailing = nullptr, QWidget* parent = nullptr);

// A labelled text field with its validation message beneath.
class FormField : public QWidget {
 public:
  FormField(const QString& label, bool obscured, QWidget* parent = nullptr);
  QLineEdit* edit() const { return edit_; }
  QString text() const { return edit_->text(); }
  // Shows `message` under the field (none hides it); returns whether it passed.
  bool check(std::optional<QString> message);
  QString errorText() const { return !error_->isHidden() ? error_->text() : QString(); }

 private:
  QLineEdit* edit_;
  QLabel* error_;
};

// A filled button whose caption gives way to a small spinner while busy.
class BusyButton : public QPushButton {
 public:
  BusyButton(const QString& text, int spinnerSize, QWidget* parent = nullptr);
  void setBusy(bool busy);
  bool busy() const { return busy_; }
  // A new caption (shown once not busy).
  void setLabel(const QString& text) {
    text_ = text;
    if (!busy_) setText(text);
  }

 private:
  QString text_;
  Spinner* spinner_;
  bool busy_ = false;
};

// Gives `w` the button variant `variant` ("filled", "danger", "tonal", "text",
// "outlined") and restyles it: a property set after the widget was first
// styled is not seen by the style sheet by itself.
void setVariant(QWidget* w, const char* variant);

// A label of the "error" role in the failure colour, hidden while empty.
QLabel* errorLabel(QWidget* parent);
void setErrorText(QLabel* label, const std::optional<QString>& text);
// The same in a fixed tone (0xAARRGGBB: the failure red of dialog errors, the
// warning amber), hidden while empty.
QLabel* toneLabel(uint32_t argb, QWidget* parent);

// A plain container that calls back when it is resized, for bodies that pick
// their layout (table or cards) from the width they get.
class WidthWatcher : public QWidget {
 public:
  explicit WidthWatcher(QWidget* parent = nullptr) : QWidget(parent) {}
  std::function<void()> onResize;

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    if (onResize) onResize();
  }
};

// A card or row that runs `onTap` on a left click inside it; none leaves it inert.
class TapFrame : public QFrame {
 public:
  TapFrame(QWidget* parent, std::function<void()> onTap);
  bool tappable() const { return static_cast<bool>(onTap_); }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  std::function<void()> onTap_;
};

// A frameless scroll area that resizes `inner` to its width.
QScrollArea* plainScroll(QWidget* parent, QWidget* inner);

}  // namespace vl::app
