#pragma once
// Navigation toolkit Qt Widgets lacks: a stack of pages with results, an
// overlay bottom sheet, a queued snack-bar host, and dialogs that are always
// opened (never exec(): a nested event loop would run network callbacks
// inside the caller) and answer through a callback.

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QString>
#include <QVBoxLayout>
#include <QVariant>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "app/core/timers.h"

namespace vl::app {

// Pages stacked on a first page; the top one is shown. A page is owned by the
// navigator from push until it is popped.
class Navigator : public QStackedWidget {
 public:
  using ResultCallback = std::function<void(std::optional<QVariant>)>;
  explicit Navigator(QWidget* parent = nullptr) : QStackedWidget(parent) {}

  void setFirstPage(QWidget* page);
  // Shows `page` on top; `onResult` runs when it is popped, with its result.
  void push(QWidget* page, ResultCallback onResult = {});
  // Closes the top page (never the first) with `result`.
  void pop(std::optional<QVariant> result = std::nullopt);
  // Closes every page above the first, without results.
  void popToFirst();
  // A back request: the top page's will-pop hook may refuse it.
  bool maybePop();
  // Asked before a back request closes `page`; false keeps it.
  void setWillPop(QWidget* page, std::function<bool()> willPop);
  int depth() const { return static_cast<int>(entries_.size()); }
  QWidget* top() const { return entries_.empty() ? nullptr : entries_.back().page.data(); }

  // The navigator `w` sits in (nearest ancestor), or none.
  static Navigator* of(QWidget* w);

 private:
  struct Entry {
    QPointer<QWidget> page;
    ResultCallback onResult;
    std::function<bool()> willPop;
  };
  std::vector<Entry> entries_;
};

// Brief messages at the bottom of a window, one at a time, in order, each
// for kShowFor; kept clear of a dialog open over the window where there is
// room beside it, and above its scrim.
class SnackBarHost : public QWidget {
 public:
  explicit SnackBarHost(QWidget* window, TickerFactory tickers = qtTickers());
  void show(const QString& text);
  // The message on screen ("" when none) and how many wait.
  QString current() const { return current_; }
  size_t queued() const { return queue_.size(); }
  // Every message shown so far, for tests and screenshots.
  const std::vector<QString>& history() const { return history_; }
  // Ends the current message now.
  void dismiss();
  // Places the message again (a dialog over the window opened, moved or closed).
  void refit() { place(); }
  static constexpr size_t kMaxQueued = 8;
  static constexpr std::chrono::milliseconds kShowFor{4000};

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void next();
  void place();
  QLabel* label_;
  std::unique_ptr<Ticker> timer_;
  TickerFactory tickers_;
  std::deque<QString> queue_;
  std::vector<QString> history_;
  QString current_;
};

// The snack bar host of `w`'s window (made on first use).
SnackBarHost* snackBarHost(QWidget* w);
// Places the message shown on `window`, if any, again.
void refitSnackBar(QWidget* window);
void showSnackBar(QWidget* from, const QString& text);

// A sheet that rises from the bottom of `window` over a scrim; clicking the
// scrim or Escape dismisses it (no result).
class BottomSheet : public QWidget {
 public:
  using Done = std::function<void(std::optional<QString>)>;
  BottomSheet(QWidget* window, Done done);
  // The sheet itself (rows are found under it); add rows with addRow. It is
  // as tall as its rows up to the window's height, then they scroll.
  QWidget* panel() const { return panel_; }
  void addRow(QWidget* row);
  // Fits the panel again after its content grew or shrank.
  void refit() { place(); }
  void finish(std::optional<QString> result);
  QScrollArea* scrollArea() const { return scroll_; }
  // The sheet open over `w`'s window, if any.
  static BottomSheet* openOver(QWidget* w);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void place();
  QWidget* panel_;
  QWidget* column_;
  QScrollArea* scroll_;
  Done done_;
  bool closed_ = false;
};

// A scroll area whose size hint is its content's whole size, so a layout
// gives it all the room it asks for and it scrolls only when held smaller.
// It tells its own layout whenever the content's layout changes.
class FittingScroll : public QScrollArea {
 public:
  FittingScroll(QWidget* content, QWidget* parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;
};

// A dialog over its window whose answer is true, false or nothing (dismissed).
// It is as tall as its content up to its window's height, then the content
// scrolls between the title and the buttons; an error line that appears is
// scrolled into view. It stays on its window: centred when shown and again
// when it grows or its window changes, never past the window's edges. While
// it is open a scrim covers its window; a click there (or Escape) dismisses
// it, unless it is kept from being dismissed.
class AppDialog : public QDialog {
 public:
  explicit AppDialog(QWidget* parent, const QString& title = {});
  ~AppDialog() override;
  void answer(bool value);
  std::optional<bool> answerGiven() const { return answer_; }
  // Closes it with no answer, as a click beside it does.
  void dismiss();
  // Whether a click beside it and Escape dismiss it (the default); a dialog
  // that must be answered by one of its buttons turns this off.
  void setDismissible(bool on) { dismissible_ = on; }
  bool dismissible() const { return dismissible_; }
  // Shows it over its window (never modal in Qt's sense: the scrim stands
  // between the user and the window instead, so a click beside the dialog
  // reaches it).
  void present();
  // The window it stands over, if shown on one.
  QWidget* host() const;
  // The last presented dialog still open over `window` (directly or over
  // another dialog over it), if any.
  static AppDialog* openOver(QWidget* window);
  // Between the title and the buttons.
  QVBoxLayout* content() const { return content_; }
  QScrollArea* scrollArea() const { return scroll_; }
  // A button at the right of the button row, in order.
  QPushButton* addButton(const QString& text, const char* variant);
  void addButton(QPushButton* button);
  // Sizes the dialog to its content within its window (done on every change).
  void fitToContent();
  // The width the dialog takes when its window has room for it; on a
  // narrower window it is the window's width less a margin. Without one, the
  // width set before it was first shown, else its size hint's.
  void setPreferredWidth(int width) { preferredWidth_ = width; }
  // The tallest the dialog may grow: its window's height less a margin.
  int heightLimit() const;

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void revealNewErrors();
  // Centred on its window, within it.
  void placeOnHost();
  std::optional<bool> answer_;
  QPointer<QWidget> scrim_;
  QPointer<QWidget> watched_;
  bool dismissible_ = true;
  QVBoxLayout* content_;
  QScrollArea* scroll_;
  QHBoxLayout* buttons_;
  std::vector<QPointer<QWidget>> shownErrors_;
  bool fitting_ = false;
  bool widthKnown_ = false;
  int preferredWidth_ = 0;
};

// Whether `w` is an error or warning line (the "error" and "fieldError" roles
// and tone labels).
bool isErrorLine(const QWidget* w);

// Presents `dialog` (deleted when closed) and calls `done` with its answer.
void openDialog(AppDialog* dialog, std::function<void(std::optional<bool>)> done);

// The standard confirmation: "Cancel" and a filled confirm button (red when
// `destructive`); a dismissal answers nothing.
AppDialog* confirmDialog(QWidget* parent, const QString& title, const QString& text,
                         const QString& confirmLabel, bool destructive);

}  // namespace vl::app
