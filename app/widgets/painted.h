#pragma once
// Small painted widgets of the theme: status pill, status dot, busy spinner,
// switch, segmented button, notice banner, card, the app logo and a divider.

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QStaticText>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/core/status_format.h"
#include "app/widgets/icons.h"

namespace vl::app {

QColor toneQColor(StatusTone tone);

// For painted list rows: a small rounded tag and the status pill (dot and
// label in a capsule), drawn from `x` (or ending at `x` when `right`); each
// answers where the next item may start (or, when `right`, its left edge).
int paintTag(QPainter* p, int x, int centreY, const QString& text, QColor c);
int paintPill(QPainter* p, int x, int centreY, const QString& text, QColor c, bool right = false);

// One line of text for painted rows, which draw the same texts on every
// scroll step: elided and laid out once, then kept (on the GUI thread).
struct TextLine {
  QString shown;      // the text as drawn, elided at the right
  int advance = 0;    // its width, as QFontMetrics::horizontalAdvance gives it
  QStaticText laid;   // its layout
  qreal height = 0;   // the font's line height
  bool plain = true;  // one line without tabs, drawn from `laid`
};
// `text` in `font`, elided at the right to `width` (not elided when negative).
TextLine keptTextLine(const QFont& font, const QString& text, int width = -1);
// Draws the line left-aligned in r, as p->drawText(r, Qt::AlignLeft | vertical,
// line.shown) with `font` set does, `vertical` being Qt::AlignTop,
// Qt::AlignBottom or Qt::AlignVCenter.
void drawTextLine(QPainter* p, const QFont& font, const QRect& r, int vertical,
                  const TextLine& line);

// A capsule with a dot and a label in the tone's colour.
class StatusPill : public QWidget {
 public:
  StatusPill(QString label, StatusTone tone, QWidget* parent = nullptr);
  void set(QString label, StatusTone tone);
  QString label() const { return label_; }
  StatusTone tone() const { return tone_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString label_;
  StatusTone tone_;
};

class StatusDot : public QWidget {
 public:
  explicit StatusDot(QColor color, int size = 8, QWidget* parent = nullptr);
  void setColor(QColor c);
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
};

// A circular progress indicator (an arc that turns while shown).
class Spinner : public QWidget {
 public:
  explicit Spinner(int size = 20, double stroke = 2, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QTimer timer_;
  int angle_ = 0;
  double stroke_;
};

// A page-centred spinner.
QWidget* progressPage(QWidget* parent = nullptr);

// An on/off switch.
class Switch : public QAbstractButton {
 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {52, 32}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// Exclusive segments; `onChanged` gets the selected index.
class SegmentedButton : public QWidget {
 public:
  SegmentedButton(const QStringList& segments, int selected, QWidget* parent = nullptr);
  int selected() const { return selected_; }
  void setSelected(int i);
  std::function<void(int)> onChanged;
  QRect segmentRect(int i) const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  QStringList segments_;
  int selected_;
};

// A tinted box with an icon, a title, a message and an optional action.
class NoticeBanner : public QFrame {
 public:
  NoticeBanner(StatusTone tone, Icon icon, const QString& title, const QString& message,
               const QString& actionLabel = {}, std::function<void()> onAction = {},
               QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  StatusTone tone_;
};

// A one-line label that cuts its text with an ellipsis to the width it gets
// (text() keeps the whole text).
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
  // Where the text is cut; names whose ends tell them apart are cut in the middle.
  void setElideMode(Qt::TextElideMode mode) {
    mode_ = mode;
    update();
  }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Qt::TextElideMode mode_ = Qt::ElideRight;
};

// Wrapped text of at most `maxLines` lines whose last shown line ends in an
// ellipsis when more would follow (text() keeps the whole text). Lines are
// measured with the font in effect when it is laid out and drawn, so a style
// sheet's font counts.
class ClampedLabel : public QLabel {
 public:
  ClampedLabel(const QString& text, int maxLines, QWidget* parent = nullptr);
  int maxLines() const { return maxLines_; }
  // The lines drawn at `width`, the last one elided when cut.
  QStringList shownLines(int width) const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  int maxLines_;
};

// A card of the theme (surface container, outline, radius 10).
QFrame* makeCard(QWidget* parent = nullptr);
// A 1-pixel line in outline variant.
QFrame* makeDivider(QWidget* parent = nullptr, bool vertical = false);

// The app's mark, drawn in a square of `size` pixels.
class AppLogo : public QWidget {
 public:
  explicit AppLogo(int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A circle with one letter (user rows) or a person icon (account menu).
class Avatar : public QWidget {
 public:
  Avatar(QString letter, int radius, QWidget* parent = nullptr);
  QString letter() const { return letter_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString letter_;
  int radius_;
};

}  // namespace vl::app
