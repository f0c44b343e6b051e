#pragma once
// The terminal page's output: a small terminal emulation that keeps lines of
// code points and a cursor column in the last line, and understands the few
// control sequences line-oriented shells emit (cursor forward, back, to a
// column, erase in line); every other sequence is read and dropped. Bounded
// in lines, code points per line and in all, so no output can grow it
// without end. Plus the exec stream's final frame and the size in cells.

#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace vl::app {

class TerminalOutputBuffer {
 public:
  static constexpr size_t kMaxLines = 10'000;
  static constexpr size_t kMaxLineCodePoints = 4'096;
  static constexpr size_t kMaxCodePoints = 2'000'000;
  static constexpr size_t kMaxCsiParameters = 128;
  static constexpr size_t kMaxOscLength = 4'096;
  static constexpr int kMaxColumn = 65'535;

  // Text as received in a text frame: a high surrogate followed by a low one
  // is one code point, any other surrogate stands for itself.
  void write(QStringView text);
  // Raw UTF-8 output, possibly cut anywhere: a sequence split across calls is
  // joined, each malformed one becomes U+FFFD.
  void addBytes(QByteArrayView bytes);
  // Ends the byte stream: an incomplete trailing sequence becomes U+FFFD.
  void finish();

  // Every line with its trailing white space removed, joined with "\n".
  QString toString() const;
  // Held lines, oldest first; `line(i)` trimmed as in toString.
  size_t lineCount() const { return lines_.size(); }
  QString line(size_t i) const;
  // How many lines were dropped from the top so far: the number of the first
  // held line, counted from the first line ever written.
  uint64_t firstLineNumber() const { return dropped_; }
  int cursorColumn() const { return cursor_; }
  size_t codePoints() const { return total_; }

 private:
  enum class State { normal, escape, csi, osc, oscEscape };
  void feed(char32_t c);
  void plain(char32_t c);
  void put(char32_t c);
  void lineFeed();
  void control(char32_t final);
  void trimTop();

  std::deque<std::u32string> lines_{std::u32string()};
  int cursor_ = 0;
  State state_ = State::normal;
  std::string parameters_;
  size_t oscLength_ = 0;
  size_t total_ = 0;
  uint64_t dropped_ = 0;
  // The UTF-8 decoder between calls of addBytes.
  char32_t pending_ = 0;
  int needed_ = 0;
  int seen_ = 0;
  uint8_t lower_ = 0x80, upper_ = 0xBF;
};

// The status text of the exec stream's final text frame (a JSON object whose
// `done` is true), or none when the text is anything else (then it is output).
std::optional<QString> terminalSessionEnd(const QString& text);

struct TerminalGrid {
  int columns = 0;
  int rows = 0;
  friend bool operator==(const TerminalGrid&, const TerminalGrid&) = default;
};

// The output area's size in cells: its size less the 8-pixel margins, over
// the cell of the output font; at least 10 × 2, at most 65,535 each way.
// None when a size is not finite, or a cell not a finite positive number.
std::optional<TerminalGrid> terminalGrid(double width, double height, double cellWidth,
                                         double cellHeight);
// The text frame that reports a size to the server.
QString resizeFrame(TerminalGrid grid);

}  // namespace vl::app
