/*
 * A scrolling view of monospaced text that paints just the lines and cells in sight and lets them
 * be selected and copied. setText keeps the text whole and records where each line starts;
 * painting, hit testing and selection work from those offsets and from one cell width, that of
 * "M". The vertical bar counts lines and the horizontal one pixels, so syncScrollBars has to run
 * after each change of text, font or size. The selection lies between anchor_, set by the press,
 * and cursor_, moved by the drag, and either may come first.
 */
#include "app/widgets/plain_text_view.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

#include "app/widgets/theme.h"

namespace vl::app {

namespace {
constexpr int kMargin = 8;
}

PlainTextView::PlainTextView(QWidget* parent) : QAbstractScrollArea(parent) {
  setFont(AppText::mono(12));
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setCursor(Qt::IBeamCursor);
  // Gives starts_ its first entry before painting or hit testing reads it.
  setText({});
}

void PlainTextView::setText(QString text) {
  text_ = std::move(text);
  starts_.assign(1, 0);
  longest_ = 0;
  const QChar* d = text_.constData();
  const int n = static_cast<int>(text_.size());
  for (int i = 0; i < n; ++i)
    if (d[i] == QLatin1Char('\n')) {
      longest_ = std::max(longest_, i - starts_.back());
      starts_.push_back(i + 1);
    }
  // The last line has no line break to end it in the loop.
  longest_ = std::max(longest_, n - starts_.back());
  // Old positions could lie beyond the end of the new text.
  anchor_ = cursor_ = {};
  syncScrollBars();
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
  viewport()->update();
}

int PlainTextView::lineLength(int line) const {
  int end = line + 1 < lineCount() ? starts_[line + 1] - 1 : static_cast<int>(text_.size());
  if (end > starts_[line] && text_[end - 1] == QLatin1Char('\r')) --end;
  return std::max(0, end - starts_[line]);
}

int PlainTextView::heightForLines(int lines) const {
  return lines * fontMetrics().lineSpacing() + 2 * kMargin + 2 * frameWidth() +
         horizontalScrollBar()->sizeHint().height();
}

void PlainTextView::syncScrollBars() {
  const QFontMetrics fm = fontMetrics();
  const int visible = std::max(1, (viewport()->height() - 2 * kMargin) / fm.lineSpacing());
  // The last line stops at the bottom edge: 100 lines with 20 visible scroll from 0 to 80.
  verticalScrollBar()->setRange(0, std::max(0, lineCount() - visible));
  verticalScrollBar()->setPageStep(visible);
  verticalScrollBar()->setSingleStep(1);
  // The font is monospaced: the widest line is its length in cells.
  const int width = longest_ * fm.horizontalAdvance(QLatin1Char('M')) + 2 * kMargin;
  horizontalScrollBar()->setRange(0, std::max(0, width - viewport()->width()));
  horizontalScrollBar()->setPageStep(viewport()->width());
  horizontalScrollBar()->setSingleStep(fm.horizontalAdvance(QLatin1Char('M')) * 4);
}

void PlainTextView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  syncScrollBars();
}

void PlainTextView::changeEvent(QEvent* e) {
  QAbstractScrollArea::changeEvent(e);
  if (e->type() == QEvent::FontChange) syncScrollBars();
}

void PlainTextView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  const auto& s = AppTheme::scheme();
  const QFontMetrics fm = fontMetrics();
  const int step = fm.lineSpacing();
  const int cell = fm.horizontalAdvance(QLatin1Char('M'));
  const int first = verticalScrollBar()->value();
  const int x0 = kMargin - horizontalScrollBar()->value();
  // Sorted, so that a selection dragged upwards works like one dragged down.
  const Pos from = std::min(anchor_, cursor_), to = std::max(anchor_, cursor_);
  p.setFont(font());
  for (int line = first, y = kMargin; line < lineCount() && y < viewport()->height();
       ++line, y += step) {
    const int len = lineLength(line);
    if (from != to && line >= from.line && line <= to.line) {
      int a = line == from.line ? from.column : 0;
      // One cell past the text stands for the selected line break and makes empty lines in a
      // selection visible.
      int b = line == to.line ? to.column : len + 1;
      p.fillRect(QRect(x0 + a * cell, y, (b - a) * cell, step), s.primaryContainer);
    }
    // Only the cells that can be on screen are drawn.
    const int skip = std::max(0, -x0 / std::max(1, cell) - 1);
    if (skip >= len) continue;
    const int take = std::min(len - skip, viewport()->width() / std::max(1, cell) + 2);
    p.setPen(s.onSurface);
    p.drawText(QPoint(x0 + skip * cell, y + fm.ascent()), text_.mid(starts_[line] + skip, take));
  }
}

PlainTextView::Pos PlainTextView::posAt(QPoint pt) const {
  const QFontMetrics fm = fontMetrics();
  int line = verticalScrollBar()->value() + (pt.y() - kMargin) / fm.lineSpacing();
  line = std::clamp(line, 0, lineCount() - 1);
  const int cell = std::max(1, fm.horizontalAdvance(QLatin1Char('M')));
  // Half a cell is added to pick the nearest gap between characters: 13 px into the text, with 8
  // px cells, gives column 2.
  int column = (pt.x() - kMargin + horizontalScrollBar()->value() + cell / 2) / cell;
  // Clamped like the line, so a drag outside the text still yields a valid position.
  return {line, std::clamp(column, 0, lineLength(line))};
}

void PlainTextView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(e);
  anchor_ = cursor_ = posAt(e->position().toPoint());
  selecting_ = true;
  viewport()->update();
}

void PlainTextView::mouseMoveEvent(QMouseEvent* e) {
  if (!selecting_ || !(e->buttons() & Qt::LeftButton)) return;
  cursor_ = posAt(e->position().toPoint());
  viewport()->update();
}

QString PlainTextView::selectedText() const {
  const Pos from = std::min(anchor_, cursor_), to = std::max(anchor_, cursor_);
  if (from == to) return {};
  // A slice of the stored text, so line breaks come out as they were set.
  return text_.mid(offsetOf(from), offsetOf(to) - offsetOf(from));
}

void PlainTextView::selectAll() {
  anchor_ = {};
  cursor_ = {lineCount() - 1, lineLength(lineCount() - 1)};
  viewport()->update();
}

void PlainTextView::keyPressEvent(QKeyEvent* e) {
  if (e->matches(QKeySequence::Copy)) {
    // An empty selection leaves the clipboard as it was.
    if (QString t = selectedText(); !t.isEmpty()) QGuiApplication::clipboard()->setText(t);
  } else if (e->matches(QKeySequence::SelectAll)) {
    selectAll();
  } else if (e->matches(QKeySequence::MoveToEndOfDocument)) {
    // Moves the view only; the selection stays.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  } else if (e->matches(QKeySequence::MoveToStartOfDocument)) {
    verticalScrollBar()->setValue(0);
  } else {
    QAbstractScrollArea::keyPressEvent(e);  // arrows and pages scroll
  }
}

}  // namespace vl::app
