// The terminal output buffer: control characters, the escape sequences it
// applies or drops, its bounds, the UTF-8 decoding across frames; the final
// frame's status and the size in cells.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/core/terminal_output_buffer.h"

namespace vl::app {
namespace {

std::string text(const TerminalOutputBuffer& b) {
  return b.toString().toStdString();
}

TEST(TerminalOutputBuffer, InputToLines) {
  const std::string longLine(5000, 'x');
  const std::string csiOverflow = "\x1b[" + std::string(200, '1') + "mok";
  const std::string oscOverflow = "\x1b]0;" + std::string(5000, 't') + "\aok";
  struct Case {
    const char* name;
    std::string input;
    std::string want;
    int cursor = -1;  // checked when not -1
  } cases[] = {
      {"carriage return overwrites", "abc\rX", "Xbc"},
      {"backspace moves, erases nothing", "abc\b\bX", "aXc"},
      {"delete moves like backspace", "ab\x7fX", "aX"},
      {"cursor back and erase to end", "hello\x1b[3D\x1b[K", "he", 2},
      {"erase whole line keeps the column", "hello\x1b[2KX", "     X"},
      {"erase to the cursor", "hello\x1b[2D\x1b[1K", "    o"},
      {"colour sequence dropped", "\x1b[31mred\x1b[0m", "red"},
      {"OSC title ended by BEL", "\x1b]0;title\a$ ", "$"},
      {"OSC title ended by ESC backslash", "\x1b]0;title\x1b\\$ x", "$ x"},
      {"tab at column 0", "\tx", "        x"},
      {"tab at column 3", "abc\tx", "abc     x"},
      {"cursor to column 5", "abcdefg\x1b[5GX", "abcdXfg", 5},
      {"cursor to column 0 and default", "abc\x1b[0GX\x1b[GY", "Ybc", 1},
      {"cursor forward pads", "a\x1b[3Cb", "a   b"},
      {"cursor back stops at 0", "ab\x1b[9DX", "Xb"},
      {"cursor forward at most 65535", "\x1b[99999999C", "", 65535},
      {"ESC and another character dropped", "\x1b(B", "B"},
      {"other control characters dropped",
       "a\x01\x07"
       "b",
       "ab"},
      {"trailing spaces removed", "ab   \r\nc", "ab\nc"},
      {"shorter text keeps the tail", "hello\rhi", "hillo"},
      {"line feed starts column 0", "abc\nd", "abc\nd"},
      {"ESC inside CSI starts a new sequence", "\x1b[12\x1b[31mok", "ok"},
      {"ESC inside OSC starts a new sequence", "\x1b]0;t\x1b[1mok", "ok"},
      {"unended OSC hides what follows", "\x1b]0;title then output", ""},
      // The 129th parameter character and all after it are text.
      {"CSI past 128 parameters is text again", csiOverflow, std::string(72, '1') + "mok"},
      // "0;" and 4,094 characters are swallowed, the rest is text.
      {"OSC past 4096 is text again", oscOverflow, std::string(906, 't') + "ok"},
      {"line at most 4096 code points", longLine, std::string(4096, 'x'), 5000},
      {"cursor bounded on a long line", std::string(70000, 'y') + "\rZ",
       "Z" + std::string(4095, 'y'), 1},
  };
  for (const auto& c : cases) {
    TerminalOutputBuffer b;
    b.write(QString::fromUtf8(c.input));
    EXPECT_EQ(text(b), c.want) << c.name;
    if (c.cursor != -1) {
      EXPECT_EQ(b.cursorColumn(), c.cursor) << c.name;
    }
  }
}

TEST(TerminalOutputBuffer, Bounds) {
  // 10,001 line feeds keep 10,000 lines, the oldest dropped.
  TerminalOutputBuffer b;
  b.write(QString("first"));
  b.write(QString(10'001, QChar('\n')));
  EXPECT_EQ(b.lineCount(), 10'000u);
  EXPECT_EQ(b.firstLineNumber(), 2u);
  EXPECT_EQ(text(b), std::string(9'999, '\n'));

  // Full lines: at most 2,000,000 code points in all, oldest lines first.
  TerminalOutputBuffer full;
  const QString line = QString(4'000, QChar('a')) + "\n";
  for (int i = 0; i < 600; ++i) full.write(line);
  EXPECT_LE(full.codePoints(), TerminalOutputBuffer::kMaxCodePoints);
  EXPECT_EQ(full.lineCount(), 501u);  // 500 full lines and the empty last one
  EXPECT_EQ(full.line(0).size(), 4'000);

  // A cursor at column 65,535 on each line still stores at most 4,096 per line.
  TerminalOutputBuffer far;
  for (int i = 0; i < 100; ++i) far.write(QString("\x1b[65535Cz\n"));
  EXPECT_EQ(far.codePoints(), 0u);
}

TEST(TerminalOutputBuffer, Utf8AcrossFrames) {
  TerminalOutputBuffer b;
  const QByteArray e = QString("é").toUtf8();  // C3 A9
  b.addBytes(e.left(1));
  EXPECT_EQ(text(b), "");
  b.addBytes(e.mid(1));
  b.addBytes("\xff!");
  b.addBytes("\xe2\x82");  // an unfinished euro sign
  b.finish();
  EXPECT_EQ(b.toString(), QString("é\uFFFD!\uFFFD"));

  // A malformed sequence is one replacement; the byte after it starts afresh.
  TerminalOutputBuffer m;
  m.addBytes("\xe2\x28\xa1x\xf0\x9f\x98\x80");
  EXPECT_EQ(m.toString(), QString("\uFFFD(\uFFFDx") + QString::fromUcs4(U"\U0001F600", 1));

  // Text frames: a surrogate pair is one code point.
  TerminalOutputBuffer t;
  t.write(QString::fromUcs4(U"a\U0001F600b", 3));
  EXPECT_EQ(t.cursorColumn(), 3);
}

TEST(TerminalOutputBuffer, SessionEnd) {
  struct Case {
    const char* frame;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"done":true,"error":"","exitCode":0})", "Session ended (exit code 0)"},
      {"{\"done\":true,\"error\":\"\",\"exitCode\":3}\n", "Session ended (exit code 3)"},
      {R"({"done":true,"error":"exec failed","exitCode":0})", "Session ended: exec failed"},
      {R"({"done":false,"exitCode":1})", std::nullopt},
      {R"({"exitCode":1})", std::nullopt},
      {"not json", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = terminalSessionEnd(QString::fromUtf8(c.frame));
    EXPECT_EQ(got ? std::optional(got->toStdString()) : std::nullopt, c.want) << c.frame;
  }
}

TEST(TerminalOutputBuffer, GridInCells) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double w, h, cw, ch;
    std::optional<TerminalGrid> want;
  } cases[] = {
      {300 + 16, 200, 7.2, 16.8, TerminalGrid{41, 10}},
      {300, 116, 7.2, 10, TerminalGrid{39, 10}},
      {20, 10, 7.2, 16.8, TerminalGrid{10, 2}},
      {1e9, 1e9, 0.001, 0.001, TerminalGrid{65'535, 65'535}},
      {inf, 100, 7, 14, std::nullopt},
      {100, std::nan(""), 7, 14, std::nullopt},
      {100, 100, 0, 14, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalGrid(c.w, c.h, c.cw, c.ch), c.want) << c.w;
  EXPECT_EQ(resizeFrame({120, 40}), "resize:120x40");
}

}  // namespace
}  // namespace vl::app
