/*
 * Pins the exact text of log lines and the behaviour of loggers that share state. The formatting
 * tests call FormatLine with the fixed time kT, while most others send lines through a Logger
 * whose sink stores them in a vector. Whole strings are compared, so a change in spacing, quoting,
 * field order or time precision fails here. The last test writes to a real file and replaces the
 * process-wide logger for a while, then puts the earlier one back.
 */
#include "internal/shared/log/log.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace vl::log {
namespace {
using namespace std::chrono;
using namespace std::chrono_literals;

// The extra 999us tells truncation from rounding: the line's own time must read .005Z, not .006Z,
// while the same instant passed as a field keeps its microseconds, .005999Z.
const system_clock::time_point kT =
    time_point_cast<system_clock::duration>(sys_days{2026y / 12 / 15} + 17h + 5ms + 999us);

// A logger writing into a string, with a fixed clock.
struct Captured {
  // Held for each append to lines. The tests read lines without it, so they must do that only once
  // no thread is logging.
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared last, so mu and lines exist before the sink that uses them and outlive the logger
  // member. The sink captures this, so a Captured has to stay where it was built.
  Logger logger;
  explicit Captured(Level level = Level::kInfo)
      : logger(
            [this](std::string_view line) {
              std::lock_guard<std::mutex> g(mu);
              // A string_view owns nothing, and the tests read the text after the sink has
              // returned, so it is copied.
              lines.emplace_back(line);
            },
            level) {
    logger.SetClock([] { return kT; });
  }
};

TEST(Log, LineFormat) {
  Captured c;
  c.logger.Info("agent connected", {{"server_id", "0b7e"}, {"count", 3}});
  c.logger.Warn("x");
  // Inside vl::log a plain Error names the logging function, so the error type needs its vl::
  // prefix.
  c.logger.Error("failed", {{"err", vl::Error("dial tcp: refused")}});
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0],
            "time=2026-12-15T17:00:00.005Z level=INFO msg=\"agent connected\" server_id=0b7e "
            "count=3\n");
  EXPECT_EQ(c.lines[1], "time=2026-12-15T17:00:00.005Z level=WARN msg=x\n");
  EXPECT_EQ(c.lines[2],
            "time=2026-12-15T17:00:00.005Z level=ERROR msg=failed err=\"dial tcp: refused\"\n");
}

TEST(Log, ValuesQuotedWhenNeededAndNeverBreakTheLine) {
  struct Case {
    std::string value;
    const char* want;  // the text after "v="
  };
  // The rows that look alike differ on purpose. The accented letter is valid, printable UTF-8 and
  // stays bare, a lone 0xff byte is not UTF-8 and becomes \xff, and U+2028 is valid but a line
  // separator, so it is escaped. A backslash alone does not cause quoting.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line1\nlevel=ERROR msg=forged", "\"line1\\nlevel=ERROR msg=forged\""},
      {"cr\rlf", "\"cr\\rlf\""},
      {"tab\t", "\"tab\\t\""},
      {"bad\xff", "\"bad\\xff\""},
      {"caf\u00e9", "caf\u00e9"},
      {"sep\u2028x", "\"sep\\u2028x\""},
      {"back\\slash", "back\\slash"},
      {"/path/to:thing,ok", "/path/to:thing,ok"},
  };
  for (const auto& c : cases) {
    std::string line = FormatLine(kT, Level::kInfo, "m", {}, {{"v", c.value}});
    EXPECT_EQ(line,
              std::string("time=2026-12-15T17:00:00.005Z level=INFO msg=m v=") + c.want + "\n");
    // find gives the first newline, so finding it at the last position proves there is exactly
    // one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.want;
  }
  // A hostile key cannot add fields or lines either.
  EXPECT_EQ(FormatLine(kT, Level::kInfo, "m", {}, {{"a b=\nc", "1"}, {"", "2"}}),
            "time=2026-12-15T17:00:00.005Z level=INFO msg=m a_b__c=1 _=2\n");
  // The message follows the same quoting rule as the values.
  EXPECT_EQ(FormatLine(kT, Level::kInfo, "two\nlines", {}, {}),
            "time=2026-12-15T17:00:00.005Z level=INFO msg=\"two\\nlines\"\n");
}

TEST(Log, FieldConversions) {
  std::string s = "str";
  std::string_view sv = "view";
  // Each entry picks a Field constructor by its type. The durations have different units but share
  // one text form: 90s gives 1m30s and 1500ms gives 1.5s. The shift by 40 gives 1099511627776,
  // which would not survive a cut to 32 bits.
  auto line = FormatLine(kT, Level::kInfo, "m", {},
                         {{"s", s},
                          {"sv", sv},
                          {"c", "lit"},
                          {"i", -42},
                          {"u", size_t{7}},
                          {"i64", int64_t{1} << 40},
                          {"b", true},
                          {"d", 0.25},
                          {"dur", 90s},
                          {"ms", 1500ms},
                          {"at", kT},
                          {"err", vl::Error("boom")}});
  EXPECT_EQ(line,
            "time=2026-12-15T17:00:00.005Z level=INFO msg=m s=str sv=view c=lit i=-42 u=7 "
            "i64=1099511627776 b=true d=0.25 dur=1m30s ms=1.5s at=2026-12-15T17:00:00.005999Z "
            "err=boom\n");
}

TEST(Log, LevelsAndWith) {
  Captured c;
  c.logger.Debug("hidden");
  EXPECT_TRUE(c.lines.empty());
  c.logger.SetLevel(Level::kDebug);
  auto sub = c.logger.With({{"component", "deploy"}, {"run", 12}});
  sub.Debug("shown", {{"step", "pull"}});
  c.logger.SetLevel(Level::kWarn);  // shared by the derived logger
  sub.Info("hidden too");
  sub.Error("kept");
  // Four lines were sent. The first Debug fell below the starting INFO, and the Info came after
  // the level rose to WARN, so two remain.
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0],
            "time=2026-12-15T17:00:00.005Z level=DEBUG msg=shown component=deploy run=12 "
            "step=pull\n");
  EXPECT_EQ(c.lines[1],
            "time=2026-12-15T17:00:00.005Z level=ERROR msg=kept component=deploy run=12\n");
}

TEST(Log, ParseLevel) {
  EXPECT_EQ(ParseLevel("debug").value(), Level::kDebug);
  EXPECT_EQ(ParseLevel("INFO").value(), Level::kInfo);
  EXPECT_EQ(ParseLevel("Warning").value(), Level::kWarn);
  EXPECT_EQ(ParseLevel("error").value(), Level::kError);
  // ASSERT rather than EXPECT, because the next line reads error(), which has a meaning only for a
  // failed result.
  ASSERT_FALSE(ParseLevel("loud").has_value());
  EXPECT_EQ(ParseLevel("loud").error().Message(), R"(unknown log level "loud")");
}

TEST(Log, ConcurrentLinesStayWhole) {
  Captured c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) c.logger.Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  // All writers must be finished before lines is read below without the mutex.
  for (auto& th : threads) th.join();
  // 8 threads times 200 lines: none lost and none doubled.
  ASSERT_EQ(c.lines.size(), 1600u);
  // One element is one sink call, so this checks that a call carries exactly one whole line.
  for (const auto& l : c.lines) {
    ASSERT_TRUE(l.starts_with("time=") && l.ends_with("\n")) << l;
    ASSERT_EQ(l.find('\n'), l.size() - 1) << l;
  }
}

TEST(Log, FileSinkAppendsAndDefaultIsReplaceable) {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/vl-log-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/out.log";
  {
    auto sink = FileSink(path);
    ASSERT_TRUE(sink.has_value()) << sink.error().Message();
    Logger prev = Default();
    Logger l(*sink);
    l.SetClock([] { return kT; });
    SetDefault(l);
    Info("first", {{"n", 1}});
    Warn("second");
    // Restored before the next Info, which shows that the free functions follow the current
    // default, and keeps later tests from logging to this file.
    SetDefault(prev);
    Info("not in the file");
  }
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(),
            "time=2026-12-15T17:00:00.005Z level=INFO msg=first n=1\n"
            "time=2026-12-15T17:00:00.005Z level=WARN msg=second\n");
  ::unlink(path.c_str());
  ::rmdir(dir);
  // The parent directory does not exist, so opening fails and FileSink must report that instead of
  // creating directories.
  EXPECT_FALSE(FileSink(std::string(dir) + "/missing/x.log").has_value());
}

}  // namespace
}  // namespace vl::log
