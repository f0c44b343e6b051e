/*
 * Checks the log, event and exec streams of the engine client on two levels. The first two tests
 * feed hand-built bytes and strings to the demultiplexer, the line parser and the small formatting
 * helpers, and need no engine. The others run busybox containers on a real engine and compare what
 * StreamLogs, ListEvents and StartExec return with what the container's script printed. createRaw
 * waits for its container before it returns, so the log tests read finished logs, and the ids it
 * collects feed a ScopeExit guard that removes the containers.
 */
#include "internal/agent/docker/streams.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/helpers.h"
#include "internal/agent/docker/testing_engine.h"
#include "internal/shared/scope/scope_exit.h"

namespace vl::agent::docker {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The context is a function-local static, so the returned reference stays valid for the calls that
// keep it.
const Context& bg() {
  static Context c = Context::Background();
  return c;
}

// Builds one frame of the engine's multiplexed stream: the stream number in byte 0, three zero
// bytes, then the payload length in big-endian order. A payload of 300 bytes gives the length
// bytes 0, 0, 1, 44.
std::string frame(int stream, std::string_view payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + std::string(payload);
}

// Feeds the data in slices of `piece` bytes, which must be above zero or the loop would not
// advance. Lines come back as "stream|message", with a message over 64 bytes replaced by its
// length to keep failure output readable.
std::vector<std::string> demux(bool mux, const std::string& data, size_t piece) {
  std::vector<std::string> out;
  LogDemuxer d(mux, [&](LogLine l) {
    out.push_back(l.Stream + "|" +
                  (l.Message.size() > 64 ? "len=" + std::to_string(l.Message.size()) : l.Message));
  });
  for (size_t i = 0; i < data.size(); i += piece) d.Feed(std::string_view(data).substr(i, piece));
  // Comes after the last slice because the input may end without a newline, as "tail" does below,
  // and that line is expected too.
  d.Finish();
  return out;
}

TEST(LogDemuxTest, FramesLinesAndLimits) {
  // The word "two" is split over two stdout frames with a stderr frame between them, so an
  // unfinished line has to be kept per stream and not be mixed with the other one.
  std::string mux = frame(1, "one\r\ntw") + frame(2, "err\n") + frame(1, "o\n") + frame(1, "tail");
  // Slices of 1 and 3 bytes cut through the 8-byte headers as well as the payloads; 1000 delivers
  // the whole input in one call.
  for (size_t piece : {size_t(1), size_t(3), size_t(1000)})
    EXPECT_THAT(demux(true, mux, piece),
                ::testing::ElementsAre("stdout|one", "stderr|err", "stdout|two", "stdout|tail"))
        << piece;
  // A line of 2 MiB must come out once, cut to 1048576 bytes, with its remainder dropped up to the
  // newline so that "next" is still a line of its own.
  std::string big(2u << 20, 'x');
  EXPECT_THAT(demux(true, frame(1, big + "\nnext\n"), 65536),
              ::testing::ElementsAre("stdout|len=1048576", "stdout|next"));
  // Without multiplexing there are no headers to read, and everything counts as stdout.
  EXPECT_THAT(demux(false, "plain\r\nterminal\n", 4),
              ::testing::ElementsAre("stdout|plain", "stdout|terminal"));
}

TEST(LogLineTest, TimestampsAndBounds) {
  // The time must keep all nine fractional digits, and the space after it belongs to neither the
  // time nor the message.
  auto l = parseLogLine("2024-01-02T03:04:05.123456789Z hello world", "stdout");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(l.Time.time_since_epoch()).count(),
            1704164645123456789);
  EXPECT_EQ(l.Message, "hello world");
  EXPECT_EQ(parseLogLine("no time here", "stderr").Message, "no time here");
  EXPECT_EQ(parseLogLine("no time here", "stderr").Time, TimePoint{});
  // A time counts only at the very start of the line; after a leading space the whole text stays
  // the message.
  EXPECT_EQ(parseLogLine(" 2024-01-02T03:04:05Z x", "stdout").Message, " 2024-01-02T03:04:05Z x");
  // Zero asks for the default of 200 lines, a negative number for all of them, and a positive one
  // is passed as it is.
  EXPECT_EQ(tailText(0), "200");
  EXPECT_EQ(tailText(-1), "all");
  EXPECT_EQ(tailText(5), "5");
  EXPECT_EQ(engineTime(TimePoint(std::chrono::seconds(1700000000))), "1700000000.000000000");
}

// Creates a container, starts it and blocks in the wait call until it has exited. An empty string
// means the create failed; the results of start and wait are not checked here, so a failure there
// shows up in the caller's expectations.
std::string createRaw(Client& c, const json& body, std::vector<std::string>& cleanup) {
  Request r;
  r.method = "POST";
  r.path = "/containers/create";
  r.query = {{"name", testing::UniqueName("vl-log")}};
  r.body = body.dump();
  r.content_type = "application/json";
  auto resp = c.Do(bg(), r);
  if (!resp || resp->status != 201) return "";
  std::string id = json::parse(resp->body)["Id"];
  // Recorded before the start, so the container is removed even when starting it fails.
  cleanup.push_back(id);
  Request s;
  s.method = "POST";
  s.path = "/containers/" + id + "/start";
  (void)c.Do(bg(), s);
  Request w;
  w.method = "POST";
  w.path = "/containers/" + id + "/wait";
  (void)c.Do(bg(), w);
  return id;
}

TEST(LogEngineTest, LogsOfRealContainers) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  std::vector<std::string> ids;
  // Holds `ids` by reference and so also removes containers added after this point. It is declared
  // after `ids` and therefore runs while the vector still exists.
  ScopeExit guard([&e = **c, &ids] {
    for (const auto& id : ids) removeContainerQuietly(e, id);
  });
  // Lies before the creation, so that the create event falls inside the window asked of
  // ListEvents.
  auto started = std::chrono::system_clock::now() - std::chrono::seconds(2);
  std::string plain = createRaw(**c,
                                {{"Image", "busybox:latest"},
                                 {"Cmd",
                                  {"sh", "-c",
                                   "echo one; echo two >&2; echo three; head -c 2097152 /dev/zero "
                                   "| tr '\\0' x; echo; echo after"}},
                                 {"HostConfig", {{"NetworkMode", "none"}}}},
                                ids);
  ASSERT_FALSE(plain.empty());
  // Returns the log as "stream|message" strings. A message whose length is within 64 bytes below
  // the limit becomes "cut", since its exact length depends on the timestamp in front of it.
  auto read = [&](const std::string& id, int tail) {
    std::mutex mu;
    std::vector<std::string> out;
    auto st = StreamLogs(bg(), **c, id, false, tail, [&](LogLine l) {
      std::lock_guard<std::mutex> g(mu);
      EXPECT_NE(l.Time, TimePoint{});
      // The limit counts the line with its timestamp.
      bool cut = l.Message.size() > kLogLineLimit - 64 && l.Message.size() <= kLogLineLimit;
      out.push_back(l.Stream + "|" + (cut ? "cut" : l.Message.substr(0, 64)));
    });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  };
  auto all = read(plain, -1);
  // Stdout and stderr are separate pipes, so their relative order is not fixed: the order is
  // checked within stdout, and the stderr line only has to be present.
  std::vector<std::string> stdoutOnly;
  for (const auto& l : all)
    if (l.rfind("stdout|", 0) == 0) stdoutOnly.push_back(l);
  EXPECT_THAT(stdoutOnly,
              ::testing::ElementsAre("stdout|one", "stdout|three", "stdout|cut", "stdout|after"));
  EXPECT_THAT(all, ::testing::Contains("stderr|two"));
  EXPECT_THAT(read(plain, 1), ::testing::ElementsAre("stdout|after"));

  // With a terminal the engine sends raw bytes without frame headers, and the output must still
  // arrive as stdout lines.
  std::string tty = createRaw(**c,
                              {{"Image", "busybox:latest"},
                               {"Tty", true},
                               {"Cmd", {"sh", "-c", "echo on-a-terminal"}},
                               {"HostConfig", {{"NetworkMode", "none"}}}},
                              ids);
  EXPECT_THAT(read(tty, -1), ::testing::ElementsAre("stdout|on-a-terminal"));
  auto missing = StreamLogs(bg(), **c, "vl-no-such", false, 0, [](LogLine) {});
  EXPECT_FALSE(missing);

  std::vector<ContainerEvent> events;
  ASSERT_TRUE(ListEvents(bg(), **c, plain, started, {}, events));
  std::vector<std::string> actions;
  for (const auto& e : events) {
    EXPECT_EQ(e.Type, "container");
    EXPECT_EQ(e.ContainerID, plain);
    EXPECT_FALSE(e.ContainerName.empty());
    actions.push_back(e.Action);
  }
  // A superset match leaves room for other actions the engine may report for the container.
  EXPECT_THAT(actions, ::testing::IsSupersetOf({"create", "start", "die"}));
}

// The engine takes its tail before since and until; a window in the past must
// still bring the newest lines inside it.
TEST(LogEngineTest, TailCountsTheNewestLinesOfTheWindow) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  std::vector<std::string> ids;
  ScopeExit guard([&e = **c, &ids] {
    for (const auto& id : ids) removeContainerQuietly(e, id);
  });
  // The pause of 2000 microseconds between lines sets their timestamps apart, so a window can be
  // cut exactly at a line.
  std::string id = createRaw(
      **c,
      {{"Image", "busybox:latest"},
       {"Cmd",
        {"sh", "-c", "i=1; while [ $i -le 40 ]; do echo line $i; usleep 2000; i=$((i+1)); done"}},
       {"HostConfig", {{"NetworkMode", "none"}}}},
      ids);
  ASSERT_FALSE(id.empty());
  std::vector<LogLine> all;
  ASSERT_TRUE(StreamLogs(bg(), **c, id, false, -1, [&](LogLine l) { all.push_back(l); }));
  ASSERT_EQ(all.size(), 40u);
  const TimePoint since = all[9].Time, until = all[24].Time;
  auto numbers = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
    return out;
  };
  struct Case {
    const char* name;
    bool follow;
    int tail;
    TimePoint since, until;
    std::vector<std::string> want;
  } cases[] = {
      {"window, tail 3", false, 3, since, until, numbers(23, 25)},
      {"window, default tail", false, 0, since, until, numbers(10, 25)},
      {"window, tail larger than it", false, 100, since, until, numbers(10, 25)},
      {"window, no tail", false, -1, since, until, numbers(10, 25)},
      {"since only, tail 2", false, 2, since, {}, numbers(39, 40)},
      {"until only, tail 2", false, 2, {}, until, numbers(24, 25)},
      {"following from since, tail 2", true, 2, since, {}, numbers(39, 40)},
      {"no window, tail 2", false, 2, {}, {}, numbers(39, 40)},
  };
  for (const auto& k : cases) {
    std::vector<std::string> got;
    auto st = StreamLogs(
        bg(), **c, id, k.follow, k.tail, [&](LogLine l) { got.push_back(l.Message); }, k.since,
        k.until);
    EXPECT_TRUE(st) << k.name;
    EXPECT_EQ(got, k.want) << k.name;
  }
}

TEST(ExecEngineTest, TerminalInputOutputResizeAndExitCode) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  testing::Containers cs(*c);
  std::string id = cs.Create(testing::UniqueName("vl-exec"), {"sleep", "600"}, {}, true);
  ASSERT_FALSE(id.empty());
  // The size is given as 120 columns and 40 rows, while `stty size` prints rows first, hence "40
  // 120" below. The short sleep leaves time for the size to be set before it is read.
  auto s = StartExec(
      bg(), **c, id,
      {"sh", "-c", "sleep 0.3; stty size 2>&1; ttysize 2>&1; read x; echo got:$x; exit 3"}, 120,
      40);
  ASSERT_TRUE(s) << s.error().Message();
  // Sent before the script reaches `read x`; the terminal holds the line until then.
  ASSERT_TRUE((*s)->Conn().Write("hi\n"));
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*s)->Conn().Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_THAT(out, HasSubstr("40 120"));
  EXPECT_THAT(out, HasSubstr("got:hi"));
  int64_t code = -1;
  // The stream can end before the engine reports the exit, so -1 is retried up to 50 times, 100 ms
  // apart, about five seconds.
  for (int i = 0; i < 50 && code < 0; ++i) {
    auto r = (*s)->ExitCode(bg());
    ASSERT_TRUE(r);
    code = *r;
    if (code < 0) bg().Wait(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(code, 3);

  // Still running: no exit code claimed.
  auto running = StartExec(bg(), **c, id, {"sleep", "30"}, 0, 0);
  ASSERT_TRUE(running);
  EXPECT_EQ(*(*running)->ExitCode(bg()), -1);
  EXPECT_FALSE(StartExec(bg(), **c, "vl-no-such", {}, 0, 0));
}

}  // namespace
}  // namespace vl::agent::docker
