/*
 * Exercises real shells on real pseudo-terminals: size and exit status, failed starts, killing the
 * process tree and the choice of default shell. The tests follow the program through its terminal
 * output, reading until a marker shows up or the terminal ends, and only then act on the session
 * or ask for its status.
 */
#include "internal/agent/hostexec/hostexec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vl::agent::hostexec {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Output until `want` appears or the terminal ends.
std::string readUntil(Session& s, const std::string& want) {
  std::string out;
  char buf[4096];
  while (out.find(want) == std::string::npos) {
    auto n = s.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Gone, or a zombie nobody has reaped yet.
bool dead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  auto close = stat.rfind(')');
  // The state letter follows the closing parenthesis and one space, hence the offset of 2.
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

TEST(HostTerminalTest, RunsWithTerminalSizeAndExitCode) {
  auto ctx = Context::Background();
  auto s = Session::Start(
      ctx, {"/bin/sh", "-c", "echo term=$TERM; stty size; read x; stty size; exit 7"}, 100, 30);
  ASSERT_TRUE(s) << s.error().Message();
  auto first = readUntil(**s, "30 100");
  EXPECT_THAT(first, HasSubstr("term=dumb"));
  EXPECT_THAT(first, HasSubstr("30 100"));
  // 70000 columns are cut to 65535 and 0 rows become 24; stty prints rows first, so "24 65535" is
  // expected.
  ASSERT_TRUE((*s)->Resize(ctx, 70000, 0));
  // The script waits in read until this line arrives, so its second stty runs after the resize.
  ASSERT_TRUE((*s)->Write("go\n"));
  EXPECT_THAT(readUntil(**s, "24 65535"), HasSubstr("24 65535"));
  readUntil(**s, "\x01never");  // to the end
  EXPECT_EQ(*(*s)->ExitCode(ctx), 7);
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE((*s)->Close());  // the second does nothing
}

TEST(HostTerminalTest, SignalEndAndStartErrors) {
  auto ctx = Context::Background();
  auto s = Session::Start(ctx, {"/bin/sh", "-c", "kill -9 $$"}, 0, 0);
  ASSERT_TRUE(s);
  readUntil(**s, "\x01never");
  EXPECT_EQ(*(*s)->ExitCode(ctx), -1);
  EXPECT_EQ(Session::Start(ctx, {""}, 0, 0).error().Message(),
            "host terminal requires an executable");
  EXPECT_FALSE(Session::Start(ctx, {"vl-no-such-program"}, 0, 0));
  auto [done, cancel] = Context::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(Session::Start(done, {"/bin/sh"}, 0, 0));
}

TEST(HostTerminalTest, CloseKillsTheWholeTree) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto s = Session::Start(ctx, {"/bin/sh", "-c", "sleep 300 & echo bg=$!; sleep 300"}, 0, 0);
  ASSERT_TRUE(s);
  auto out = readUntil(**s, "\n");
  auto at = out.find("bg=");
  ASSERT_NE(at, std::string::npos) << out;
  // Reading up to the newline has brought in the whole number; 3 steps over "bg=".
  pid_t bg = static_cast<pid_t>(std::atoi(out.c_str() + at + 3));
  ASSERT_GT(bg, 0);
  pid_t shell = (*s)->Pid();
  cancel();  // the session's end closes the terminal
  // Waits on a fresh context, because the session's own is already cancelled and would fail the
  // call.
  EXPECT_EQ(*(*s)->ExitCode(Context::Background()), -1);
  // The background sleep is not the agent's child, so it is polled for, up to 100 times 20 ms.
  for (int i = 0; i < 100 && !dead(bg); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(dead(bg));
  EXPECT_TRUE(dead(shell));
  char buf[16];
  EXPECT_EQ(*(*s)->Read(buf, sizeof buf), 0u);
}

TEST(HostTerminalTest, DefaultShell) {
  const char* saved = std::getenv("SHELL");
  // Copied, since the pointer from getenv may not outlive the changes to SHELL below.
  std::string keep = saved ? saved : "";
  auto expectFallback = [] {
    struct stat st {};
    bool bash = ::stat("/bin/bash", &st) == 0 && (st.st_mode & 0111);
    EXPECT_EQ(defaultShell(), bash ? "/bin/bash" : "/bin/sh");
  };
  ::unsetenv("SHELL");
  expectFallback();
  ::setenv("SHELL", "sh", 1);  // not an absolute path: skipped
  expectFallback();
  ::setenv("SHELL", "/bin/sh", 1);
  EXPECT_EQ(defaultShell(), "/bin/sh");
  if (saved)
    ::setenv("SHELL", keep.c_str(), 1);
  else
    ::unsetenv("SHELL");
}

}  // namespace
}  // namespace vl::agent::hostexec
