/*
 * Turns terminal output into a bounded list of text lines. UTF-16 text and raw UTF-8 bytes are
 * both decoded to code points, which pass one at a time through feed, a state machine that keeps
 * its place between calls, so an escape sequence may be cut anywhere. Ordinary code points go on
 * to plain, which moves the cursor or stores them, and a completed CSI goes to control. Whatever
 * changes a line's length must also adjust total_, since trimTop relies on it to enforce the
 * overall limit.
 */
#include "app/core/terminal_output_buffer.h"

#include <algorithm>
#include <cmath>

#include "app/core/json_read.h"

namespace vl::app {

namespace {

// Unicode's white space plus U+FEFF, which Unicode does not class as such.
bool isWhite(char32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// Trims a copy on reading only: the stored line keeps its trailing blanks, which still count in
// total_.
QString trimmed(const std::u32string& line) {
  size_t n = line.size();
  while (n > 0 && isWhite(line[n - 1])) --n;
  return QString::fromUcs4(line.data(), static_cast<qsizetype>(n));
}

}  // namespace

void TerminalOutputBuffer::write(QStringView text) {
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    char16_t u = text[i].unicode();
    if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
      feed(QChar::surrogateToUcs4(u, text[i + 1].unicode()));
      ++i;
    } else {
      feed(u);
    }
  }
}

void TerminalOutputBuffer::addBytes(QByteArrayView bytes) {
  for (char ch : bytes) {
    auto b = static_cast<uint8_t>(ch);
    // A second round happens only when a byte breaks a sequence: it is then read again as a first
    // byte. E2 28 gives U+FFFD and then "(".
    for (;;) {
      if (needed_ == 0) {
        if (b <= 0x7F) {
          feed(b);
        } else if (b >= 0xC2 && b <= 0xDF) {
          needed_ = 1;
          pending_ = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
          // The second byte's range is narrowed to refuse overlong forms after E0 and surrogates
          // after ED.
          if (b == 0xE0) lower_ = 0xA0;
          if (b == 0xED) upper_ = 0x9F;
          needed_ = 2;
          pending_ = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
          // Likewise, F0 refuses overlong forms and F4 anything above U+10FFFF.
          if (b == 0xF0) lower_ = 0x90;
          if (b == 0xF4) upper_ = 0x8F;
          needed_ = 3;
          pending_ = b & 0x07;
        } else {
          feed(0xFFFD);
        }
        break;
      }
      if (b < lower_ || b > upper_) {
        // The sequence so far is one malformed sequence; the byte starts afresh.
        needed_ = seen_ = 0;
        pending_ = 0;
        lower_ = 0x80;
        upper_ = 0xBF;
        feed(0xFFFD);
        continue;
      }
      // The narrowed range holds for the second byte only; later ones may be anything from 80 to
      // BF.
      lower_ = 0x80;
      upper_ = 0xBF;
      // C3 A9: 3 shifted left by 6 is C0, and the low six bits 29 make it E9, "é".
      pending_ = (pending_ << 6) | (b & 0x3F);
      if (++seen_ == needed_) {
        char32_t c = pending_;
        needed_ = seen_ = 0;
        pending_ = 0;
        feed(c);
      }
      break;
    }
  }
}

void TerminalOutputBuffer::finish() {
  if (needed_ == 0) return;
  needed_ = seen_ = 0;
  pending_ = 0;
  lower_ = 0x80;
  upper_ = 0xBF;
  feed(0xFFFD);
}

void TerminalOutputBuffer::feed(char32_t c) {
  switch (state_) {
    case State::osc:
      if (c == 7) {
        state_ = State::normal;
      } else if (c == 27) {
        state_ = State::oscEscape;
      } else if (++oscLength_ > kMaxOscLength) {
        // An OSC this long is not one: back to plain text.
        state_ = State::normal;
        plain(c);
      }
      return;
    case State::oscEscape:
      if (c == '\\') {
        state_ = State::normal;
        return;
      }
      // ESC inside an OSC starts a new sequence.
      state_ = State::escape;
      [[fallthrough]];
    case State::escape:
      parameters_.clear();
      if (c == '[') {
        state_ = State::csi;
      } else if (c == ']') {
        state_ = State::osc;
        // Counts afresh for each OSC: 4,096 characters are swallowed and the next one is shown as
        // text.
        oscLength_ = 0;
      } else {
        state_ = State::normal;
      }
      return;
    case State::csi:
      // Characters from "@" to "~" end a CSI; control ignores those it has no case for.
      if (c >= 64 && c <= 126) {
        control(c);
        state_ = State::normal;
      } else if (c == 27) {
        state_ = State::escape;
      } else if (parameters_.size() < kMaxCsiParameters) {
        // A non-ASCII character becomes "?", which control reads as not a number.
        parameters_.push_back(c < 128 ? static_cast<char>(c) : '?');
      } else {
        // Past the parameter limit the sequence is dropped, the text shown.
        parameters_.clear();
        state_ = State::normal;
        plain(c);
      }
      return;
    case State::normal:
      plain(c);
      return;
  }
}

void TerminalOutputBuffer::plain(char32_t c) {
  switch (c) {
    case 10:
      lineFeed();
      return;
    case 13:
      // Only the cursor moves; the text stays until overwritten, so "hello\rhi" shows "hillo".
      cursor_ = 0;
      return;
    case 8:
    case 127:
      if (cursor_ > 0) --cursor_;
      return;
    case 9: {
      // The next multiple of 8: column 3 goes to 8. The tab writes spaces, so it overwrites text
      // it passes over. The cap lets the loop end, as put never moves the cursor beyond
      // kMaxColumn.
      int t = std::min((cursor_ / 8 + 1) * 8, kMaxColumn);
      while (cursor_ < t) put(' ');
      return;
    }
    case 27:
      state_ = State::escape;
      return;
    default:
      if (c < 32) return;
      put(c);
  }
}

void TerminalOutputBuffer::put(char32_t c) {
  auto col = static_cast<size_t>(cursor_);
  // Past this column the character is lost but the cursor still moves: 5,000 characters store
  // 4,096 and leave the cursor at 5,000.
  if (col < kMaxLineCodePoints) {
    std::u32string& line = lines_.back();
    if (line.size() <= col) {
      // Pads a gap left by a cursor movement: with one character stored and the cursor at 4, the
      // line grows by 4.
      total_ += col + 1 - line.size();
      line.resize(col + 1, U' ');
    }
    line[col] = c;
    if (total_ > kMaxCodePoints) trimTop();
  }
  if (cursor_ < kMaxColumn) ++cursor_;
}

void TerminalOutputBuffer::lineFeed() {
  lines_.emplace_back();
  cursor_ = 0;
  trimTop();
}

void TerminalOutputBuffer::trimTop() {
  // The last line is kept whatever the totals, because put and control write to lines_.back().
  while (lines_.size() > 1 && (lines_.size() > kMaxLines || total_ > kMaxCodePoints)) {
    total_ -= lines_.front().size();
    lines_.pop_front();
    ++dropped_;
  }
}

void TerminalOutputBuffer::control(char32_t final) {
  int64_t n = 0;
  bool number = false;
  // Only the first parameter counts, so "5;3" is 5. A character that is not a digit voids the
  // number, and the cap keeps a long run of digits from overflowing.
  for (char ch : parameters_) {
    if (ch == ';') break;
    if (ch < '0' || ch > '9') {
      number = false;
      n = 0;
      break;
    }
    number = true;
    n = std::min<int64_t>(n * 10 + (ch - '0'), 1'000'000);
  }
  if (!number) n = 0;
  // A missing or zero parameter means 1 for movements, so "G" alone goes to column 0. Erasing uses
  // n itself, where 0 and 1 differ.
  const int count = n <= 0 ? 1 : static_cast<int>(std::min<int64_t>(n, kMaxColumn));
  std::u32string& line = lines_.back();
  const auto col = static_cast<size_t>(cursor_);
  switch (final) {
    case 'C':
      cursor_ = std::min(cursor_ + count, kMaxColumn);
      break;
    case 'D':
      cursor_ = std::max(cursor_ - count, 0);
      break;
    case 'G':
      cursor_ = count - 1;
      break;
    case 'K':
      // Erasing leaves the cursor in place, so the next character is padded out to its old column.
      if (n == 2) {
        total_ -= line.size();
        line.clear();
      } else if (n == 1) {
        // Blanks up to and including the cursor without changing the length, so total_ stays. The
        // cursor may be beyond the line's end.
        for (size_t i = 0; i <= col && i < line.size(); ++i) line[i] = U' ';
      } else if (col < line.size()) {
        total_ -= line.size() - col;
        line.resize(col);
      }
      break;
    default:
      break;
  }
}

QString TerminalOutputBuffer::line(size_t i) const {
  // The index is not checked: it must be below lineCount().
  return trimmed(lines_[i]);
}

QString TerminalOutputBuffer::toString() const {
  QString out;
  out.reserve(static_cast<qsizetype>(total_ + lines_.size()));
  bool first = true;
  for (const auto& l : lines_) {
    if (!first) out += QLatin1Char('\n');
    first = false;
    out += trimmed(l);
  }
  return out;
}

std::optional<QString> terminalSessionEnd(const QString& text) {
  auto j = parseBody(text.toStdString());
  if (!j || !j->is_object()) return std::nullopt;
  auto done = j->find("done");
  if (done == j->end() || !done->is_boolean() || !done->get<bool>()) return std::nullopt;
  auto error = j->find("error");
  // A non-empty error takes precedence over the exit code.
  if (error != j->end() && error->is_string() && !error->get<std::string>().empty())
    return "Session ended: " + QString::fromStdString(error->get<std::string>());
  auto code = j->find("exitCode");
  return "Session ended (exit code " +
         QString::fromStdString(jsonText(code == j->end() ? nullptr : &*code)) + ")";
}

std::optional<TerminalGrid> terminalGrid(double width, double height, double cellWidth,
                                         double cellHeight) {
  if (!std::isfinite(width) || !std::isfinite(height) || !std::isfinite(cellWidth) ||
      !std::isfinite(cellHeight) || cellWidth <= 0 || cellHeight <= 0)
    return std::nullopt;
  auto cells = [](double avail, double cell, double least) {
    // 16 is both margins together: a width of 316 with cells of 7.2 gives 41.67, so 41 columns.
    // Clamping comes before the cast because a tiny cell can give a value too large for an int.
    double v = std::floor((avail - 16) / cell);
    return static_cast<int>(std::clamp(v, least, 65'535.0));
  };
  return TerminalGrid{cells(width, cellWidth, 10), cells(height, cellHeight, 2)};
}

QString resizeFrame(TerminalGrid grid) {
  return "resize:" + QString::number(grid.columns) + "x" + QString::number(grid.rows);
}

}  // namespace vl::app
