// The vl-agent program itself: exit statuses and messages of its start-up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/shared/testsupport/tempdir.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;     // exit status; -1 when killed by a signal or timed out
  std::string output;  // standard output and standard error together
};

// Runs the agent with `args`; when `stopAt` shows up in its output, sends it
// SIGTERM. Gives up (and kills it) after 30 seconds.
Outcome runAgent(const std::vector<std::string>& args, const std::string& stopAt = "") {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    std::vector<char*> argv{const_cast<char*>(VL_AGENT_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VL_AGENT_BIN, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Outcome o;
  bool signalled = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    o.output.append(buf, static_cast<size_t>(n));
    if (!stopAt.empty() && !signalled && o.output.find(stopAt) != std::string::npos) {
      ::kill(pid, SIGTERM);
      signalled = true;
    }
  }
  ::close(fds[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
  return o;
}

TEST(AgentProgramTest, ExitStatusesAndMessages) {
  vl::testsupport::TempDir t("agent-main");
  const std::string noServer = "-server=127.0.0.1:1";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> want;
  } cases[] = {
      {"bad flag", {"-nope"}, 2, {"-server", "control-plane gRPC address"}},
      {"missing config",
       {"-config=" + (t / "none.yaml")},
       1,
       {"msg=\"failed to load config\"", "no such file or directory"}},
      {"config is a folder",
       {"-config=" + t.path()},
       1,
       {"msg=\"failed to load config\"", "is a directory"}},
      {"runtime", {"-runtime=Docker"}, 1, {"msg=\"unsupported container runtime\" runtime=Docker"}},
      {"address",
       {"-server=nohost"},
       1,
       {"msg=\"agent stopped\"", "server must be a host:port address: \\\"nohost\\\""}},
      {"identity unreadable, no server",
       {noServer, "-token=t", "-state-path=" + t.path()},
       1,
       {"msg=\"failed to read agent state file, will re-enroll\"", "is a directory",
        "msg=\"agent stopped\"", "code = Unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = runAgent(c.args);
    EXPECT_EQ(o.status, c.status) << o.output;
    for (const auto& w : c.want) EXPECT_THAT(o.output, HasSubstr(w));
  }
  // The first line names the build.
  EXPECT_THAT(runAgent({"-runtime=x"}).output,
              HasSubstr("msg=\"starting vantorelwick-agent\" version=\"1.0.0 (none, unknown)\""));
}

TEST(AgentProgramTest, TerminationSignalEndsWithStatusZero) {
  vl::testsupport::TempDir t("agent-main");
  // A usable identity and no control plane: the agent retries until told to stop.
  ASSERT_TRUE(vl::testsupport::Spit(
      t / "identity.json", R"({"server_id":"2b0c3a0e-1111-4222-8333-444455556666","credential":")" +
                               std::string(64, 'a') + "\"}"));
  auto o = runAgent({"-server=127.0.0.1:1", "-state-path=" + (t / "identity.json")},
                    "msg=\"agent identity ready\"");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_THAT(o.output, ::testing::Not(HasSubstr("agent stopped")));
}

}  // namespace
