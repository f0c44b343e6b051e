/*
 * Checks the filter on shutdown log lines in two ways. A table passes single formatted lines to
 * CutShort and compares the name it extracts. A scenario then runs a Logger through the wrapped
 * sink, across Begin and Report, and looks at what reached the output. The table's lines come from
 * log::FormatLine rather than being typed by hand, so a change in its quoting or field layout
 * shows up here.
 */
#include "internal/quorlane/app/shutdown_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::app {
namespace {

// Lines as the process's logger writes them.
std::string line(log::Level level, std::string_view msg, std::initializer_list<log::Field> f) {
  // The fixed epoch time keeps the lines the same from run to run.
  return log::FormatLine(std::chrono::system_clock::time_point{}, level, msg, {}, f);
}

TEST(ShutdownNotes, OnlyTheStopsOwnCancellationsAreCutShort) {
  using log::Level;
  struct Case {
    std::string line;
    std::string cut;  // empty: written as it is
  };
  // The expected name is the message without its leading "failed to "; a message that lacks those
  // words is expected whole. In the "syntax error" case the cancellation text sits in `detail`,
  // not in `error`, so the line must be written.
  const std::vector<Case> cases = {
      {line(Level::kError, "failed to list servers", {{"error", "context canceled"}}),
       "list servers"},
      {line(Level::kError, "failed to record heartbeat",
            {{"server_id", "s-1"}, {"error", "write heartbeat: context canceled"}}),
       "record heartbeat"},
      {line(Level::kError, "failed to record heartbeat",
            {{"error", "heartbeat not written: the control plane is shutting down"}}),
       "record heartbeat"},
      {line(Level::kError, "container alert evaluation failed", {{"error", "context canceled"}}),
       "container alert evaluation failed"},
      // A quoted value with a quote of its own inside does not end early.
      {line(Level::kError, "failed to read \"x\"", {{"error", "context canceled"}}), "read \"x\""},
      // Real errors, and lines that are not errors, stay as they are.
      {line(Level::kError, "failed to list servers", {{"error", "connection refused"}}), ""},
      {line(Level::kError, "failed to list servers",
            {{"detail", "context canceled"}, {"error", "syntax error"}}),
       ""},
      {line(Level::kWarn, "slow query", {{"error", "context canceled"}}), ""},
      {line(Level::kError, "failed to seed", {}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShutdownNotes::CutShort(c.line), c.cut) << c.line;
}

TEST(ShutdownNotes, WhatTheStopCutShortIsSaidOnceAtItsEnd) {
  std::vector<std::string> out;
  // The text is copied because the view may not outlast the call. `out` is declared first so that
  // it outlives the sink that refers to it.
  ShutdownNotes notes([&](std::string_view l) { out.emplace_back(l); });
  log::Logger logger(notes.Sink());
  const std::initializer_list<log::Field> canceled = {{"error", "context canceled"}};
  logger.Error("failed to list servers", canceled);  // before the stop: an error like any
  notes.Begin();
  logger.Error("failed to record heartbeat", canceled);
  logger.Error("failed to list servers", canceled);
  logger.Error("failed to record heartbeat", canceled);
  logger.Error("failed to write audit event", {{"error", "disk full"}});
  logger.Info("agent service stopped");
  notes.Report(logger);
  logger.Error("failed to close", canceled);  // after the report: written again
  notes.Report(logger);                       // nothing left to say
  // Seven lines are logged, three are held back after Begin and the first Report adds one: 7 - 3 +
  // 1 = 5. This is an ASSERT because the checks below index into `out`.
  ASSERT_EQ(out.size(), 5u) << ::testing::PrintToString(out);
  EXPECT_NE(out[0].find("level=ERROR msg=\"failed to list servers\""), std::string::npos);
  EXPECT_NE(out[1].find("level=ERROR msg=\"failed to write audit event\" error=\"disk full\""),
            std::string::npos);
  EXPECT_NE(out[2].find("msg=\"agent service stopped\""), std::string::npos);
  // Names come in map order, not in order of arrival, and only a count above one is shown. The
  // "list servers" line from before Begin was written, so it is not counted here.
  EXPECT_NE(out[3].find("level=WARN msg=\"shutdown cut short\" "
                        "work=\"list servers, record heartbeat (2)\""),
            std::string::npos)
      << out[3];
  EXPECT_NE(out[4].find("level=ERROR msg=\"failed to close\""), std::string::npos);
}

}  // namespace
}  // namespace vl::app
