#pragma once
// Small pieces the container stream tabs share: icon buttons that light up in
// the primary colour, the amber status strip, and a read-only text view in
// the monospace face.

#include <QDate>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTime>
#include <QToolButton>
#include <functional>
#include <optional>

#include "app/widgets/icons.h"

namespace vl::app {

// An icon button with a tooltip; `setLit` draws it in the primary colour.
class StreamIconButton : public QToolButton {
 public:
  StreamIconButton(Icon icon, const QString& tip, QWidget* parent);
  void setLit(bool lit);
  bool lit() const { return lit_; }

 private:
  Icon icon_;
  bool lit_ = false;
};

// The amber strip above a stream's output; hidden while there is no text.
class StatusStrip : public QLabel {
 public:
  explicit StatusStrip(QWidget* parent);
  // `hint`, when given, is shown on a line of its own under the text: what the
  // user can do about it.
  void setStatus(const std::optional<QString>& text, const QString& hint = {});
  std::optional<QString> status() const { return status_; }

 private:
  std::optional<QString> status_;
};

// A date picker dialog titled `help` (dates from `first` to `last`); answers
// the picked date, or none when cancelled or dismissed.
void askDate(QWidget* parent, const QString& help, QDate first, QDate last, QDate initial,
             std::function<void(std::optional<QDate>)> done);
// A time-of-day picker in hours and minutes; none when cancelled.
void askTime(QWidget* parent, QTime initial, std::function<void(std::optional<QTime>)> done);

// A read-only, selectable text view in the monospace face (12 px) on `background`.
QPlainTextEdit* monoTextView(QWidget* parent, QColor background, QColor foreground);
// Keeps `view` at its last line while the user has not scrolled away from it,
// also when the view gets shorter (a status line appearing above it) or its
// lines wrap anew after a resize.
void keepAtBottom(QPlainTextEdit* view);

}  // namespace vl::app
