/*
 * Exercises RunProcess, CheckExit and, through them, the PATH lookup against real programs such as
 * sh, cat and sleep. The first tests cover results, start failures, input, environment and
 * capture. The later ones end the context in the middle of a run and check both the error and what
 * became of the processes. Small helpers build shell scripts, unwrap results and look up a pid in
 * /proc.
 */
#include "internal/shared/process/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace vl {
namespace {
using namespace std::chrono_literals;

// Reports a failed run but returns a default result, so the calling test goes on to its own
// checks. ASSERT macros cannot be used in a function that returns a value.
ProcessResult mustRun(const ProcessOptions& o, const Context& ctx = Context::Background()) {
  auto r = RunProcess(ctx, o);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? *r : ProcessResult{};
}

ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  return o;
}

// Gone, or a zombie waiting for whoever inherited it: either way no longer running.
bool processGone(pid_t pid) {
  // The program name in the stat line may itself hold spaces or parentheses, so the last ')' is
  // the anchor. In "12 (sh) Z 1" the state letter is two characters after it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunProcess, ExitStatusIsAResult) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    const char* check;  // CheckExit's message, "" for success
  };
  // The second case leaves stderr empty, so the message takes its tail from stdout. In the last
  // one the shell kills itself, giving exit_code -1 and a message with no tail.
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"echo out; exit 3", 3, 0, "step: exit status 3: out"},
      {"echo 'no such thing' >&2; exit 1", 1, 0, "step: exit status 1: no such thing"},
      {"kill -KILL $$", -1, SIGKILL, "step: signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = mustRun(sh(c.script));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    auto st = CheckExit(r, "step");
    if (*c.check == '\0') {
      EXPECT_TRUE(st.has_value()) << c.script;
    } else {
      ASSERT_FALSE(st.has_value()) << c.script;
      EXPECT_EQ(st.error().Message(), c.check);
    }
  }
}

TEST(RunProcess, StartFailures) {
  ProcessOptions o;
  o.argv = {"vl-no-such-program-xyz"};
  auto r = RunProcess(Context::Background(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrExecNotFound));
  EXPECT_EQ(r.error().Message(),
            R"(exec: "vl-no-such-program-xyz": executable file not found in $PATH)");

  // A name with a slash skips the PATH search but must fail with the same error identity.
  o.argv = {"/nonexistent/prog"};
  r = RunProcess(Context::Background(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrExecNotFound));

  o.argv = {};
  EXPECT_FALSE(RunProcess(Context::Background(), o).has_value());

  // The program exists here, so only the working directory can cause the failure.
  o = sh("true");
  o.cwd = "/nonexistent-dir-xyz";
  r = RunProcess(Context::Background(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("chdir /nonexistent-dir-xyz: "))
      << r.error().Message();

  // Arguments reach the program as they are: no shell ever sees them.
  ProcessOptions echo;
  echo.argv = {"echo", "$(id)", "a;b", "*"};
  EXPECT_EQ(mustRun(echo).stdout_data, "$(id) a;b *\n");
}

TEST(RunProcess, StdinEnvAndCwd) {
  // More stdin than a pipe holds, echoed back: reading and writing must interleave.
  std::string big(5 << 20, 'x');
  // Puts a newline at offsets 996, 1993 and so on, giving lines of 997 bytes that do not line up
  // with the 65536-byte reads.
  for (size_t i = 996; i < big.size(); i += 997) big[i] = '\n';
  ProcessOptions cat;
  cat.argv = {"cat"};
  cat.stdin_data = big;
  // The cap of 8 MiB is above the 5 MiB sent, so nothing is cut.
  cat.max_output = 8 << 20;
  auto r = mustRun(cat);
  EXPECT_EQ(r.stdout_data.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(r.stdout_data == big);

  // A child that never reads its stdin must not hang us nor raise SIGPIPE here.
  ProcessOptions ignore = sh("exec head -c 1");
  // head exits after one byte with most of the input unsent. The run must drop the rest and still
  // return normally.
  ignore.stdin_data = big;
  EXPECT_EQ(mustRun(ignore).stdout_data, "x");

  ProcessOptions noinput;
  noinput.argv = {"cat"};
  EXPECT_EQ(mustRun(noinput).stdout_data, "");  // /dev/null, not our stdin

  ProcessOptions env;
  env.argv = {"env"};
  env.env = std::vector<std::string>{"A=1", "B=2"};
  env.extra_env = {{"B", "3"}, {"C", "4"}};
  // The exact text also fixes the order: A is kept, the old B is dropped, and the extras follow by
  // key.
  EXPECT_EQ(mustRun(env).stdout_data, "A=1\nB=3\nC=4\n");

  ::setenv("VL_PROCESS_TEST_INHERITED", "yes", 1);
  ProcessOptions inherit = sh("echo $VL_PROCESS_TEST_INHERITED $EXTRA");
  inherit.extra_env = {{"EXTRA", "more"}};
  EXPECT_EQ(mustRun(inherit).stdout_data, "yes more\n");

  // mkdtemp fills in the template in place, so this has to be a writable array.
  char dir[] = "/tmp/vl-process-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ProcessOptions pwd;
  pwd.argv = {"pwd"};
  pwd.cwd = dir;
  EXPECT_EQ(mustRun(pwd).stdout_data, std::string(dir) + "\n");
  ::rmdir(dir);
}

TEST(RunProcess, OutputCapDrainsTheRest) {
  // The shell writes "done" only after the pipeline has finished. Had reading stopped at the cap,
  // the pipeline would block on a full pipe and the word would never arrive.
  ProcessOptions o = sh("yes | head -c 10485760; echo done >&2");
  o.max_output = 1024;
  auto r = mustRun(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_data.size(), 1024u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_data, "done\n");
  EXPECT_FALSE(r.stderr_truncated);
}

TEST(RunProcess, MergedStderrAndLineCallback) {
  std::vector<std::string> lines;
  ProcessOptions o = sh("echo one; echo two >&2; printf three");
  o.merge_stderr = true;
  o.on_stdout_line = [&](std::string_view l) { lines.emplace_back(l); };
  auto r = mustRun(o);
  // Both streams share one pipe, so the text keeps the order in which it was written. The
  // unterminated "three" reaches the callback when the stream ends.
  EXPECT_EQ(r.stdout_data, "one\ntwo\nthree");
  EXPECT_EQ(r.stderr_data, "");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(RunProcess, CancelStopsTheWholeGroup) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<pid_t> grandchild{0};
  // The script prints the pid of its background sleep. The callback reads it and cancels from
  // inside the run, so the pid is known before the group is signalled.
  ProcessOptions o = sh("sleep 100 & echo $!; sleep 100");
  o.kill_grace = 200ms;
  o.on_stdout_line = [&, cancel = cancel](std::string_view l) {
    grandchild = std::stoi(std::string(l));
    cancel();
  };
  auto r = RunProcess(ctx, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "run sh: context canceled");
  // Without this check a callback that never ran would go unnoticed: pid 0 has no /proc entry, so
  // processGone(0) is true.
  ASSERT_GT(grandchild.load(), 0);
  // SIGKILL is delivered asynchronously: allow the kernel a moment under load.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!processGone(grandchild.load()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(processGone(grandchild.load()));
}

TEST(RunProcess, DeadlineKillsWhatIgnoresSigterm) {
  // The ignored SIGTERM is inherited by the sleep too, so only SIGKILL ends them.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  // The deadline passes at 200 ms and SIGTERM has no effect; SIGKILL follows after the grace of
  // 100 ms, at about 300 ms.
  ProcessOptions o = sh("trap '' TERM; sleep 100; echo survived");
  o.kill_grace = 100ms;
  auto r = RunProcess(ctx, o);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();

  auto [done, cancel2] = Context::WithCancel(Context::Background());
  cancel2();
  // The context has already ended, so the run must fail before it spawns anything.
  auto early = RunProcess(done, sh("echo never"));
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(ErrCanceled));
}

// A descendant that left the process group (setsid) survives the kill and
// keeps the output pipes open; the run must still end with the context.
TEST(RunProcess, CancelEndsTheRunWhenAnEscapedDescendantHoldsThePipes) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<pid_t> escaped{0};
  // setsid moves the inner shell into a group of its own, out of reach of kill(-pid). The exec
  // keeps the printed pid, so it then belongs to the sleep.
  ProcessOptions o = sh("setsid sh -c 'echo $$; exec sleep 30' & sleep 30");
  o.kill_grace = 100ms;
  o.on_stdout_line = [&, cancel = cancel](std::string_view l) {
    escaped = std::stoi(std::string(l));
    cancel();
  };
  auto started = Clock::now();
  auto r = RunProcess(ctx, o);
  auto took = Clock::now() - started;
  // The run leaves this process alive, so the test ends it here, ahead of the assertions that
  // could return early.
  if (escaped.load() > 0) ::kill(escaped.load(), SIGKILL);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  // Well short of the straggler's 30 seconds.
  EXPECT_LT(took, 15s);
}

TEST(RunProcess, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      ProcessOptions o;
      // The argument after the script becomes $0, so each child ends its output with its own
      // number. cat finishes only if no other child holds a copy of its stdin's write end.
      o.argv = {"sh", "-c", "cat; echo $0", std::to_string(i)};
      o.stdin_data = std::string(100000, static_cast<char>('a' + i));
      auto r = RunProcess(Context::Background(), o);
      // For i = 2 the expected output is 100000 times 'c' followed by "2" and a newline.
      if (r && r->stdout_data ==
                   std::string(100000, static_cast<char>('a' + i)) + std::to_string(i) + "\n")
        good++;
    });
  }
  // The threads use good by reference, so all must be joined before it is read or goes out of
  // scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

}  // namespace
}  // namespace vl
