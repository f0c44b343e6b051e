// The logs page's rules: the 5,000-line store, plain and regex search,
// severity colours, the row pieces and the containers a log merges with.

#include <gtest/gtest.h>

#include "app/core/log_view_model.h"

namespace vl::app {
namespace {

LogLine line(std::string message, std::string id = "c1") {
  return LogLine{std::nullopt, std::move(id), std::move(message)};
}

TEST(LogViewModel, StoreKeepsTheNewest5000) {
  LogStore s;
  std::vector<LogLine> first;
  for (int i = 0; i < 4'990; ++i) first.push_back(line("l" + std::to_string(i)));
  s.append(std::move(first));
  EXPECT_EQ(s.firstNumber(), 0u);
  std::vector<LogLine> more;
  for (int i = 4'990; i < 5'003; ++i) more.push_back(line("l" + std::to_string(i)));
  s.append(std::move(more));
  ASSERT_EQ(s.lines().size(), 5'000u);
  EXPECT_EQ(s.lines().front().message, "l3");
  EXPECT_EQ(s.lines().back().message, "l5002");
  EXPECT_EQ(s.firstNumber(), 3u);
  EXPECT_EQ(s.endNumber(), 5'003u);
  s.clear();
  EXPECT_TRUE(s.lines().empty());
}

TEST(LogViewModel, Search) {
  struct Case {
    const char* search;
    bool regex;
    const char* message;
    bool shown;
  } cases[] = {
      {"", false, "anything", true},
      {"ERR", false, "an err here", true},
      {"err", false, "An ERROR", true},
      {"err", false, "fine", false},
      {"^warn", false, "warn: x", false},  // plain text, not an expression
      {"^warn", true, "WARNING: disk", true},
      {"^warn", true, "a warning", false},
      {"5$", true, "line 15", true},
      {"5$", true, "line 51", false},
      {"(", true, "whatever", true},  // does not compile: all lines
      {"a.c", true, "a\nc", false},   // dot does not match a line end
      {"ÄB", false, "xäbx", true},    // lower-cased beyond ASCII
      // Catastrophic backtracking ends at the match limit as no match.
      {"(a+)+$", true, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
       false},
  };
  for (const auto& c : cases) {
    LogFilter f(c.search, c.regex);
    EXPECT_EQ(f.matches(c.message), c.shown) << c.search << " / " << c.message;
  }
  EXPECT_TRUE(LogFilter("(", true).showsAll());
  EXPECT_FALSE(LogFilter("x", false).showsAll());
}

TEST(LogViewModel, SeverityAndRowPieces) {
  struct Case {
    const char* message;
    std::optional<uint32_t> want;
  } cases[] = {
      {"error-free run", 0xFFF0625A},       {"FATAL: x", 0xFFF0625A},
      {"NullPointerException", 0xFFF0625A}, {"kernel panic", 0xFFF0625A},
      {"WARNING disk", 0xFFE0A93B},         {"all good", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(logSeverityColor(c.message), c.want) << c.message;
  EXPECT_EQ(logContainerPrefix("0123456789abcdef"), "01234567");
  EXPECT_EQ(logContainerPrefix("abc"), "abc");
  // 2026-12-16 08:05:09 UTC; TZ is fixed per test run, so compare with the local view.
  Instant t = Instant::fromUnixSeconds(1'797'408'309);
  CivilTime c = t.civil();
  char want[16];
  std::snprintf(want, sizeof want, "%02d:%02d:%02d", c.hour, c.minute, c.second);
  EXPECT_EQ(logTimeText(t), want);
}

TEST(LogViewModel, CombineCandidates) {
  auto fc = [](std::string id, std::string name, std::optional<std::string> dep) {
    FleetContainer f;
    f.info.containerId = std::move(id);
    f.info.name = std::move(name);
    f.info.deploymentId = std::move(dep);
    return f;
  };
  std::vector<FleetContainer> all = {fc("self", "web", "d1"), fc("db", "db", "d1"),
                                     fc("other", "x", "d2"), fc("noname", "", "d1"),
                                     fc("loose", "y", std::nullopt)};
  auto got = combineCandidates(all, "self", std::string("d1"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "db");
  EXPECT_EQ(got[1].label, "noname");
  EXPECT_TRUE(combineCandidates(all, "loose", std::nullopt).empty());
}

}  // namespace
}  // namespace vl::app
