#pragma once
// A read-only view of a large plain text (megabytes, a hundred thousand
// lines): the lines are indexed once and only those on screen are drawn, so
// showing or scrolling costs the same whatever the size. Lines do not wrap;
// the text can be selected with the mouse or Ctrl+A and copied with Ctrl+C.

#include <QAbstractScrollArea>
#include <QString>
#include <vector>

namespace vl::app {

class PlainTextView : public QAbstractScrollArea {
 public:
  explicit PlainTextView(QWidget* parent = nullptr);
  void setText(QString text);
  const QString& text() const { return text_; }
  int lineCount() const { return static_cast<int>(starts_.size()); }
  // The selected text ("" when none).
  QString selectedText() const;
  void selectAll();
  // A height showing `lines` lines, the horizontal scroll bar and the frame.
  int heightForLines(int lines) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  struct Pos {
    int line = 0, column = 0;
    friend auto operator<=>(const Pos&, const Pos&) = default;
  };
  int lineLength(int line) const;
  int offsetOf(Pos p) const { return starts_[p.line] + p.column; }
  Pos posAt(QPoint viewportPoint) const;
  void syncScrollBars();
  QString text_;
  std::vector<int> starts_;
  int longest_ = 0;
  Pos anchor_, cursor_;
  bool selecting_ = false;
};

}  // namespace vl::app
