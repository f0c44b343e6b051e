// scripts/quickstart as a newcomer runs it, on a data folder, run folder and
// ports of its own: started, given a container whose PID 1 ignores SIGTERM,
// stopped by Ctrl-C, by SIGTERM and by a kill of the script itself, and
// started again after each. A clean stop leaves no process, mount or port
// behind; after a kill the next start stops what the killed run left and says
// so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/shared/process/process.h"
#include "internal/shared/testsupport/skip.h"
#include "tests/support/system_fixture.h"

namespace vl::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using systemtest::BackgroundProcess;

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int pidIn(const fs::path& p) {
  try {
    return std::stoi(readFile(p));
  } catch (...) {
    return 0;
  }
}

// Running and not a zombie (the processes here are not our children, and an
// init that reaps slowly may keep their entries a while).
bool alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string cmdline(int pid) {
  std::string c = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& ch : c)
    if (ch == '\0') ch = ' ';
  return c;
}

// Live processes whose command line names one of `parts`.
std::vector<std::string> processesNaming(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid() || !alive(pid)) continue;
    const std::string c = cmdline(pid);
    for (const auto& p : parts)
      if (c.find(p) != std::string::npos) {
        out.push_back(name + ": " + c);
        break;
      }
  }
  return out;
}

// Mount points below one of `dirs`, deepest last.
std::vector<std::string> mountsUnder(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  std::istringstream in(readFile("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    for (const auto& d : dirs)
      if (point == d || point.rfind(d + "/", 0) == 0) out.push_back(point);
  }
  return out;
}

// No one listens there: a new listener can take it, as the next start's
// server does (connections the stopped one closed may linger in TIME_WAIT).
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

Result<ProcessResult> run(std::vector<std::string> argv, std::chrono::seconds timeout = 120s) {
  ProcessOptions o;
  o.argv = std::move(argv);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  return RunProcess(ctx, o);
}

// How a run ends.
struct Stop {
  const char* name;
  int signal;
  bool wholeGroup;  // as a terminal sends Ctrl-C: to the script's process group
  bool clean;       // whether the script itself gets to clean up
};

class QuickstartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_SKIP_UNLESS(::geteuid() == 0, "the quickstart's private Docker Engine needs root");
    VL_SKIP_UNLESS(fs::exists("/usr/lib/postgresql/15/bin/postgres"), "no PostgreSQL 15 here");
    VL_SKIP_UNLESS(run({"dockerd", "--version"}).has_value(), "no dockerd here");
    char dirTemplate[] = "/tmp/vl-qs-XXXXXX";
    char runTemplate[] = "/tmp/vl-qs-run-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dirTemplate) && ::mkdtemp(runTemplate));
    dir_ = dirTemplate;
    runDir_ = runTemplate;
    // PostgreSQL runs as its own user, which must reach its cluster inside.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // The engine makes its run folder itself.
    fs::remove(runDir_);
    httpPort_ = systemtest::FreeLoopbackPort();
    grpcPort_ = systemtest::FreeLoopbackPort();
    pgPort_ = systemtest::FreeLoopbackPort();
  }

  void TearDown() override {
    if (dir_.empty()) return;
    run_.reset();
    // After a failure: whatever is still running, killed, and its mounts gone.
    for (const auto& p : processesNaming({dir_.string(), runDir_.string()}))
      ::kill(std::stoi(p), SIGKILL);
    for (int pid : {serverPid_, agentPid_, containerPid_})
      if (alive(pid)) ::kill(pid, SIGKILL);
    auto mounts = mountsUnder({dir_.string(), runDir_.string()});
    for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) ::umount2(m->c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove_all(runDir_, ec);
  }

  std::string engine() const { return "unix://" + (dir_ / "docker" / "docker.sock").string(); }

  // The script in the background until it says it runs everything.
  void start() {
    ProcessOptions o;
    o.argv = {VL_REPO_ROOT "/scripts/quickstart"};
    o.extra_env = {{"VL_QUICKSTART_DIR", dir_.string()},
                   {"VL_QUICKSTART_RUN_DIR", runDir_.string()},
                   {"VL_QUICKSTART_HTTP_PORT", std::to_string(httpPort_)},
                   {"VL_QUICKSTART_GRPC_PORT", std::to_string(grpcPort_)},
                   {"VL_QUICKSTART_PG_PORT", std::to_string(pgPort_)},
                   {"VL_QUICKSTART_DOCKER_SOCKET", ""},
                   {"VL_QUICKSTART_BRIDGE", "none"},
                   {"VL_QUICKSTART_BUILD_DIR", VL_BUILD_DIR},
                   {"VL_QUICKSTART_PREBUILT", "1"}};
    run_.emplace("quickstart", o);
    ASSERT_TRUE(eventually(
        [&] {
          return run_->Log().find("running; Ctrl-C stops") != std::string::npos || run_->Exited();
        },
        300s))
        << run_->Log();
    ASSERT_FALSE(run_->Exited()) << run_->Log();
    ASSERT_NE(run_->Log().find("the local agent, the Docker Engine it started"), std::string::npos)
        << run_->Log();
    scriptPid_ = pidIn(dir_ / "quickstart.lock");
    serverPid_ = pidIn(dir_ / "server" / "vl-quorlane.pid");
    agentPid_ = pidIn(dir_ / "agent" / "vl-agent.pid");
    ASSERT_TRUE(alive(scriptPid_) && alive(serverPid_) && alive(agentPid_)) << run_->Log();
  }

  // A busybox container whose PID 1 (sleep) ignores SIGTERM: the engine waits
  // its whole stop timeout before it kills it.
  void startStubbornContainer() {
    auto images = systemtest::RunDocker(engine(), {"image", "ls", "-q", "vl-qs-busybox"});
    ASSERT_TRUE(images) << images.error().Message();
    if (images->stdout_data.empty()) {
      auto imported = run({"bash", "-c",
                           "tar -C /bin -cf - --transform 's,^,bin/,' busybox | "
                           "DOCKER_CONFIG=/nonexistent /usr/bin/docker -H " +
                               engine() + " import - vl-qs-busybox"});
      ASSERT_TRUE(imported && imported->exit_code == 0)
          << (imported ? imported->stderr_data : imported.error().Message());
    }
    auto started = systemtest::RunDocker(
        engine(),
        {"run", "-d", "--network", "none", "vl-qs-busybox", "/bin/busybox", "sleep", "86400"});
    ASSERT_TRUE(started && started->exit_code == 0)
        << (started ? started->stderr_data : started.error().Message()) << run_->Log();
    std::string id = started->stdout_data.substr(0, started->stdout_data.find('\n'));
    auto pid = systemtest::RunDocker(engine(), {"inspect", "--format", "{{.State.Pid}}", id});
    ASSERT_TRUE(pid && pid->exit_code == 0);
    containerPid_ = std::stoi(pid->stdout_data);
    ASSERT_TRUE(alive(containerPid_));
    // The engine's network namespace of it is one of the mounts that must go.
    ASSERT_FALSE(mountsUnder({runDir_.string()}).empty());
  }

  void stop(const Stop& how) {
    const int target = how.wholeGroup ? -scriptPid_ : scriptPid_;
    ASSERT_EQ(::kill(target, how.signal), 0) << how.name;
    ASSERT_TRUE(eventually([&] { return run_->Exited(); }, 240s))
        << how.name << " did not end the quickstart\n"
        << run_->Log();
  }

  void expectNothingLeft(const char* after) {
    const std::string log = run_->Log();
    // (A Ctrl-C reaches the engine too, which may be stopping its containers already.)
    EXPECT_NE(log.find("stopping the Docker Engine"), std::string::npos) << after << "\n" << log;
    EXPECT_NE(log.find("stopping PostgreSQL"), std::string::npos) << after << "\n" << log;
    EXPECT_EQ(log.find("cannot remove"), std::string::npos) << after << "\n" << log;
    EXPECT_EQ(log.find("did not stop within"), std::string::npos) << after << "\n" << log;
    for (int pid : {serverPid_, agentPid_, containerPid_})
      EXPECT_FALSE(alive(pid)) << after << ": " << cmdline(pid);
    for (const auto& p : processesNaming({dir_.string(), runDir_.string()}))
      ADD_FAILURE() << after << ": left running: " << p;
    for (const auto& m : mountsUnder({dir_.string(), runDir_.string()}))
      ADD_FAILURE() << after << ": left mounted: " << m;
    EXPECT_FALSE(fs::exists(runDir_)) << after;
    for (int port : {httpPort_, grpcPort_, pgPort_})
      EXPECT_TRUE(portFree(port)) << after << ": port " << port << " is still taken";
  }

  fs::path dir_, runDir_;
  int httpPort_ = 0, grpcPort_ = 0, pgPort_ = 0;
  int scriptPid_ = 0, serverPid_ = 0, agentPid_ = 0, containerPid_ = 0;
  std::optional<BackgroundProcess> run_;
};

TEST_F(QuickstartTest, EveryKindOfStopLeavesItReadyToStartAgain) {
  const Stop stops[] = {
      {"Ctrl-C", SIGINT, true, true},
      {"SIGTERM", SIGTERM, false, true},
      {"a kill of the script", SIGKILL, false, false},
  };
  for (const Stop& how : stops) {
    SCOPED_TRACE(how.name);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(startStubbornContainer());
    ASSERT_NO_FATAL_FAILURE(stop(how));
    if (how.clean) {
      expectNothingLeft(how.name);
      continue;
    }
    // The killed run's server and agent went with it; its engine, its
    // container and PostgreSQL are still there for the next start to stop.
    EXPECT_TRUE(eventually([&] { return !alive(serverPid_) && !alive(agentPid_); }, 60s));
    EXPECT_TRUE(alive(containerPid_));
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string log = run_->Log();
    EXPECT_NE(log.find("stopping the Docker Engine that an earlier quickstart left running"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("that an earlier quickstart left running"), std::string::npos) << log;
    EXPECT_NE(log.find("stopping the PostgreSQL of"), std::string::npos) << log;
    EXPECT_FALSE(alive(containerPid_));
    ASSERT_NO_FATAL_FAILURE(startStubbornContainer());
    ASSERT_NO_FATAL_FAILURE(stop({"SIGTERM after the restart", SIGTERM, false, true}));
    expectNothingLeft("SIGTERM after the restart");
  }
}

}  // namespace
}  // namespace vl::e2e
