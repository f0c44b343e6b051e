#pragma once
// The screens that reload on a timer (the database page and list, the server
// list and detail, the deployment page, the backups list, the status bar) show
// what a tick brought through this, on the UI thread: a re-render that the
// user did not ask for never closes what the user has open nor pulls a
// control out from under the pointer. It runs at once unless a menu or other
// pop-up, a dialog or a bottom sheet is open, a mouse button is held, or the
// pointer is on a control inside the parts the re-render replaces; then it
// waits (a newer one replaces it) and runs as soon as none of that holds any
// more (a screen may leave some of these out, see Holds). A refresh the user
// asked for (Refresh, Retry, after an action) does
// not come through here. The object belongs to the screen and owns the
// waiting re-render.

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

class QWidget;

namespace vl::app {

class QuietRefresh : public QObject {
 public:
  // What holds a re-render back: a screen that only refills a menu needs
  // only the first.
  enum Holds : int {
    kPopUps = 1,   // an open menu or other pop-up
    kDialogs = 2,  // a dialog or bottom sheet over the screen's window
    kPointer = 4,  // a mouse button held, the pointer on a replaced control
    kAll = kPopUps | kDialogs | kPointer,
  };
  // `replaced`: the parts of the screen that a re-render rebuilds (the whole
  // screen when none are named); a control under the pointer there holds it.
  explicit QuietRefresh(QWidget* screen, std::vector<QWidget*> replaced = {}, int holds = kAll);
  ~QuietRefresh() override;
  // Replaces the parts the re-render rebuilds (they may be rebuilt themselves).
  void setReplaced(std::vector<QWidget*> replaced);

  // Runs `render` now, or once nothing holds it back.
  void show(std::function<void()> render);
  bool waiting() const { return static_cast<bool>(pending_); }
  // What holds a re-render back now: "", "pop-up", "dialog", "sheet",
  // "button held" or "pointer".
  QString heldBy() const;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  // The two parts of heldBy(): what is open over the screen (which looks
  // through the window for a sheet), and the pointer (which follows only the
  // widgets under it).
  QString openOver() const;
  QString pointerHold() const;
  void recheckSoon();
  void recheck();
  QPointer<QWidget> screen_;
  std::vector<QPointer<QWidget>> replaced_;
  std::function<void()> pending_;
  int holds_;
  // What was open over the screen when last looked, while a re-render waits:
  // looked at again only after an event that can open or close one (a show,
  // hide, close, focus or activation change), not on every pointer move.
  QString openOver_;
  bool overChanged_ = false;
  bool recheckQueued_ = false;
  bool watching_ = false;
};

}  // namespace vl::app
