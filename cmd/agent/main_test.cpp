// The vl-agent program itself: exit statuses and messages of its start-up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/stream/fake_control_plane.h"
#include "internal/shared/testsupport/tempdir.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the real agent binary as a child process and judges it from outside, by exit status and
// captured output. runAgent does the forking, reading, signalling and timing out, and returns an
// Outcome; the tests supply arguments and the condition for stopping. They cover starts that fail
// by themselves, a SIGTERM while no control plane answers, and TLS against a fake control plane
// living in the test process.
struct Outcome {
  int status = -1;     // exit status; -1 when killed by a signal or timed out
  std::string output;  // standard output and standard error together
};

// Runs the agent with `args`; when `stopAt` shows up in its output, or once
// `until` holds, sends it SIGTERM. Gives up (and kills it) after 30 seconds.
Outcome runAgent(const std::vector<std::string>& args, const std::string& stopAt = "",
                 const std::function<bool()>& until = {}) {
  int fds[2];
  // Close-on-exec leaves the agent only the dup2 copies on 1 and 2, so the pipe reaches end of
  // file once the agent and anything that inherited those copies have closed them.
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
    // A killed agent has not exited normally, so status stays -1 and no test expecting a real exit
    // status can pass by timeout.
    if (left <= 0ms) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (until && !signalled && until()) {
      ::kill(pid, SIGTERM);
      signalled = true;
    }
    pollfd p{fds[0], POLLIN, 0};
    // With a predicate, poll wakes at least every 100 ms so that it is checked even while the
    // agent is silent: with 29,500 ms left it waits 100. Without one, it may sleep for all the
    // time left.
    const int wait =
        until ? std::min<int>(100, static_cast<int>(left.count())) : static_cast<int>(left.count());
    // A timeout or an interrupted poll goes back to the deadline check.
    if (::poll(&p, 1, wait) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // End of file is the normal way out, after the agent has closed its output; waitpid then
    // collects the status.
    if (n <= 0) break;
    o.output.append(buf, static_cast<size_t>(n));
    // Searches all the output so far, not just the latest piece, because a message may be split
    // between two reads.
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
  // Status 2 is for a bad command line, 1 for a start that fails later. A folder given where a
  // file belongs makes the read fail whatever user runs the test, and "Docker" is refused because
  // the runtime is compared case-sensitively.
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
  // This message comes from Run, which main calls after installing its signal handling, so SIGTERM
  // is caught rather than killing the process and leaving status -1.
  auto o = runAgent({"-server=127.0.0.1:1", "-state-path=" + (t / "identity.json")},
                    "msg=\"agent identity ready\"");
  EXPECT_EQ(o.status, 0) << o.output;
  // main logs that line only if Run fails while the root context is still live, so a requested
  // stop must not show it.
  EXPECT_THAT(o.output, ::testing::Not(HasSubstr("agent stopped")));
}

// The program as built for shipping (it links its own copy of gRPC) checks the
// control plane's certificate: refused without the CA that signed it, and with
// the CA file it enrolls and sends heartbeats over TLS.
TEST(AgentProgramTest, TLSSessionWithPrivateCA) {
  vl::testsupport::TempDir t("agent-main");
  // The subshell keeps the cd away from the test process, and the && chain makes any failed step
  // fail the ASSERT below. The subjectAltName entry matters because the client checks the name
  // localhost against it.
  const std::string certs =
      "(cd " + t.path() +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -keyout ca.key -out ca.pem -days 1 -subj /CN=vl-test-ca"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -keyout srv.key -out srv.csr -subj /CN=localhost"
      " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
      " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out srv.pem -days 1 -extfile ext.cnf) >/dev/null 2>&1";
  ASSERT_EQ(std::system(certs.c_str()), 0);
  using vl::agent::stream::testing::FakeControlPlane;
  FakeControlPlane cp(FakeControlPlane::TLSFiles{vl::testsupport::Slurp(t / "srv.pem"),
                                                 vl::testsupport::Slurp(t / "srv.key")});
  cp.AddToken("tls-token");
  // The socket path does not exist, so the test needs no container runtime.
  const std::vector<std::string> common{"-server=" + cp.Addr("localhost"), "-token=tls-token",
                                        "-container-host=unix://" + (t / "none.sock")};

  auto args = common;
  args.push_back("-tls");
  // Each run has its own state path, so the second cannot pick up an identity from the first and
  // has to enroll.
  args.push_back("-state-path=" + (t / "untrusted/identity.json"));
  auto untrusted = runAgent(args);
  EXPECT_EQ(untrusted.status, 1) << untrusted.output;
  EXPECT_THAT(untrusted.output, HasSubstr("code = Unavailable"));
  // The handshake is refused before the agent can send its token, so the same token still serves
  // the second run.
  EXPECT_EQ(cp.Enrollments(), 0);

  args = common;
  args.push_back("-tls-ca-file=" + (t / "ca.pem"));
  args.push_back("-state-path=" + (t / "trusted/identity.json"));
  // Given to runAgent as the stop condition: the agent gets SIGTERM once a heartbeat has reached
  // the fake control plane.
  auto heartbeats = [&] {
    for (const auto& m : cp.Messages())
      if (m.msg.has_heartbeat()) return true;
    return false;
  };
  auto trusted = runAgent(args, "", heartbeats);
  EXPECT_EQ(trusted.status, 0) << trusted.output;
  // Checked again because status 0 alone does not prove that a heartbeat arrived.
  EXPECT_TRUE(heartbeats()) << trusted.output;
  EXPECT_EQ(cp.Enrollments(), 1);
}

}  // namespace
