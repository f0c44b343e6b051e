#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/setup/cli.h"
#include "internal/setup/host_fixture.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::setup {
namespace {

using testing::Machine;

// Holds a loopback port for the scope of a test case.
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A service an earlier case started may still be on its way out.
    for (int i = 0; i < 300 && !ok_; ++i) {
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
      if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Connects until something listens on the port (a service the fake started).
bool waitListening(int port) {
  for (int i = 0; i < 400; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// A service of ours that holds `port`, started through jobLinux and the fake.
void startOwnListener(Engine& e, Machine& m, const std::string& name, int port) {
  ASSERT_TRUE(prepareRoot(m.plan.DataPath));
  const std::string script =
      "import socket,time\ns=socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "s.bind(('127.0.0.1'," +
      std::to_string(port) + "))\ns.listen()\ntime.sleep(600)\n";
  auto s = e.jobLinux(Context::Background(), name, {"/usr/bin/python3", "-c", script}, {}, m.plan);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(waitListening(port));
}

using Holds = std::vector<std::unique_ptr<Listener>>;

struct Case {
  std::string name;
  std::function<void(Machine&, Engine&, Holds&)> arrange;
  std::string want;  // empty: the preflight passes
};

TEST(Preflight, EachCheckPassesAndFails) {
  VL_REQUIRE_NOT_ROOT();
  const std::string rootText =
      "run Setup as your desktop user; administrator permission is requested for system changes";
  std::vector<Case> cases = {
      {"everything in place", [](Machine&, Engine&, Holds&) {}, ""},
      {"root, before os-release is read",
       [](Machine& m, [[maybe_unused]] Engine& e, [[maybe_unused]] Holds& h) {
         e.host.effectiveUser = [] { return uid_t{0}; };
         ::unlink((m.dir / "os-release").c_str());
       },
       rootText},
      {"quoted ubuntu 22.04",
       [](Machine& m, Engine&, Holds&) { m.setRelease("ID=\"ubuntu\"\nVERSION_ID=\"22.04\"\n"); },
       "this installer supports Ubuntu 24.04 LTS desktops; use the matching installer for another "
       "distribution"},
      {"another distribution",
       [](Machine& m, Engine&, Holds&) { m.setRelease("ID=debian\nVERSION_ID=24.04\n"); },
       "this installer supports Ubuntu 24.04 LTS desktops; use the matching installer for another "
       "distribution"},
      {"os-release unreadable",
       [](Machine& m, Engine&, Holds&) { ::unlink((m.dir / "os-release").c_str()); },
       "open OSRELEASE: no such file or directory"},
      {"data folder through a symlink",
       [](Machine& m, Engine&, Holds&) {
         std::filesystem::create_directories(m.dir / "elsewhere");
         std::filesystem::create_directories(m.home + "/.local");
         std::filesystem::create_directory_symlink(m.dir / "elsewhere", m.home + "/.local/share");
       },
       "directory must not be a symlink or file: HOME/.local/share"},
      {"app outside the home folder",
       [](Machine& m, Engine&, Holds&) { m.plan.AppPath = m.dir / "opt/vantorel-wick"; },
       "Linux app installation must be inside your home directory"},
      {"app folder of someone else",
       [](Machine& m, Engine&, Holds&) { std::filesystem::create_directories(m.plan.AppPath); },
       "app destination is not owned by Vantorelwick; choose another folder"},
      {"app marker without its line feed",
       [](Machine& m, Engine&, Holds&) {
         std::filesystem::create_directories(m.plan.AppPath);
         testing::spit(m.plan.AppPath + "/.vtlw-app", "Vantorelwick app");
       },
       "app destination is not owned by Vantorelwick; choose another folder"},
      {"own app folder",
       [](Machine& m, Engine&, Holds&) {
         std::filesystem::create_directories(m.plan.AppPath);
         testing::spit(m.plan.AppPath + "/.vtlw-app", "Vantorelwick app\n");
       },
       ""},
      {"data folder with foreign files",
       [](Machine& m, Engine&, Holds&) {
         std::filesystem::create_directories(m.plan.DataPath);
         testing::spit(m.plan.DataPath + "/notes.txt", "mine");
       },
       "data folder is not owned by setup; choose an empty folder"},
      {"no manifest",
       [](Machine& m, Engine&, Holds&) { ::unlink((m.payload + "/manifest.json").c_str()); },
       "installer payload manifest is missing"},
      {"required file not in the manifest",
       [](Machine& m, Engine&, Holds&) {
         m.files.erase("vl-agent");
         m.writeManifest();
       },
       "payload manifest is missing vl-agent"},
      {"payload file through a symlink",
       [](Machine& m, Engine&, Holds&) {
         ::unlink((m.payload + "/vl-agent").c_str());
         ::symlink((m.payload + "/vl-quorlane").c_str(), (m.payload + "/vl-agent").c_str());
       },
       "payload file is missing or not regular: vl-agent"},
      {"entry climbing out",
       [](Machine& m, Engine&, Holds&) {
         m.files["../outside"] = "x";
         m.writeManifest();
       },
       "unsafe payload manifest path"},
      {"entry with a dot element",
       [](Machine& m, Engine&, Holds&) {
         m.files["./vl-agent"] = "agent";
         m.writeManifest();
       },
       "unsafe payload manifest path"},
      {"absolute entry",
       [](Machine& m, Engine&, Holds&) {
         m.files["/etc/passwd"] = "x";
         m.writeManifest();
       },
       "unsafe payload manifest path"},
      {"upper-case digest",
       [](Machine& m, Engine&, Holds&) {
         auto j = nlohmann::ordered_json::parse(testing::slurp(m.payload + "/manifest.json"));
         std::string d = j["version.txt"];
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["version.txt"] = d;
         testing::spit(m.payload + "/manifest.json", j.dump());
       },
       "payload checksum failed: version.txt"},
      {"app running", [](Machine& m, Engine&, Holds&) { m.fake.appRunning = true; },
       "quit Vantorelwick before installation"},
      {"no pkexec", [](Machine& m, Engine&, Holds&) { ::unlink((m.tools + "/pkexec").c_str()); },
       "required system tool is missing: pkexec"},
      {"1 byte short of 2 GB",
       [](Machine&, Engine& e, Holds&) {
         e.host.freeSpace = [](const std::string&) -> Result<uint64_t> { return (2ull << 30) - 1; };
       },
       "local setup needs 2 GB free disk space; existing-server mode needs 512 MB"},
      {"remote needs only 512 MB",
       [](Machine& m, Engine& e, Holds&) {
         e.host.freeSpace = [](const std::string&) -> Result<uint64_t> { return 512ull << 20; };
         m.plan.Mode = "remote";
         m.plan.APIURL = "http://127.0.0.1:9";
       },
       "control plane is unavailable at the selected address"},
      {"remote, 1 byte short",
       [](Machine& m, Engine& e, Holds&) {
         e.host.freeSpace = [](const std::string&) -> Result<uint64_t> {
           return (512ull << 20) - 1;
         };
         m.plan.Mode = "remote";
       },
       "local setup needs 2 GB free disk space; existing-server mode needs 512 MB"},
      {"remote, unreachable",
       [](Machine& m, Engine&, Holds&) {
         m.plan.Mode = "remote";
         m.plan.APIURL = "http://127.0.0.1:9";
       },
       "control plane is unavailable at the selected address"},
      {"no user session", [](Machine& m, Engine&, Holds&) { m.fake.userSession = false; },
       "a running systemd desktop user session is required"},
      {"port taken by a stranger",
       [](Machine&, [[maybe_unused]] Engine& e, [[maybe_unused]] Holds& h) {
         h.push_back(std::make_unique<Listener>(8080));
         ASSERT_TRUE(h.back()->ok());
       },
       "port 8080 is already in use; choose an existing service or stop the conflicting service"},
      {"port held by our running service",
       [](Machine& m, [[maybe_unused]] Engine& e, [[maybe_unused]] Holds& h) {
         startOwnListener(e, m, "quorlane", 8080);
       },
       ""},
      {"unit copy but the service is not running",
       [](Machine& m, [[maybe_unused]] Engine& e, [[maybe_unused]] Holds& h) {
         h.push_back(std::make_unique<Listener>(55433));
         ASSERT_TRUE(h.back()->ok());
         ASSERT_TRUE(makeDirs(m.plan.DataPath, 0700));
         ASSERT_TRUE(prepareRoot(m.plan.DataPath));
         testing::spit(m.plan.DataPath + "/postgres.service", "[Unit]\n");
       },
       "cannot verify the setup service on port 55433"},
      {"port owned by another process than our service",
       [](Machine& m, [[maybe_unused]] Engine& e, [[maybe_unused]] Holds& h) {
         h.push_back(std::make_unique<Listener>(8443));
         ASSERT_TRUE(h.back()->ok());
         ASSERT_TRUE(prepareRoot(m.plan.DataPath));
         auto s = e.jobLinux(Context::Background(), "quorlane", {"/bin/sleep", "600"}, {}, m.plan);
         ASSERT_TRUE(s) << s.error().Message();
       },
       "port 8443 is owned by another service"},
      {"55433 busy with an existing database",
       [](Machine& m, Engine&, Holds& h) {
         h.push_back(std::make_unique<Listener>(55433));
         ASSERT_TRUE(h.back()->ok());
         m.plan.Database = "existing";
         m.plan.DatabaseURL = "postgres://u:p@db.example/app";
       },
       ""},
      {"existing runtime not answering, refused elevation",
       [](Machine& m, Engine&, Holds&) {
         m.plan.Runtime = "existing-docker";
         m.plan.Socket = "unix://" + (m.dir / "none.sock");
         m.fake.privileged = [](const std::vector<std::string>&) {
           return CommandOutput{"", Fail(Error("pkexec failed: exit status 126"))};
         };
       },
       "existing container runtime could not be verified; start it or allow access and retry"},
      {"root-owned socket, answered with administrator rights",
       [](Machine& m, Engine&, Holds&) {
         m.plan.Runtime = "existing-docker";
         m.plan.Socket = "unix://" + (m.dir / "none.sock");
         m.fake.privileged = [](const std::vector<std::string>& argv) {
           bool probe = argv.size() == 3 && argv[1] == "socket-version";
           return probe ? CommandOutput{"27.1.0\n", Ok()}
                        : CommandOutput{"", Fail(Error("unexpected"))};
         };
       },
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    auto e = m.engine();
    if (!testing::testDockerHost()) m.plan.Runtime = "install-docker";
    Holds held;
    c.arrange(m, *e, held);
    if (::testing::Test::HasFatalFailure()) return;
    auto s = Preflight(*e, Context::Background(), m.plan);
    std::string want = c.want;
    for (auto [from, to] : {std::pair{std::string("OSRELEASE"), m.dir / "os-release"},
                            std::pair{std::string("HOME"), m.home}}) {
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    }
    if (want.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), want);
    }
  }
}

TEST(SuggestedPlan, SavedPlanOrTheDefaultsWithTheDatabasePasswordMasked) {
  Machine m;
  auto ops = builtinOperations();
  const bool dockerHere =
      std::filesystem::exists(std::filesystem::symlink_status("/var/run/docker.sock"));
  Plan fresh = ops.SuggestedPlan(Context::Background(), m.home);
  Plan want = DefaultLinuxPlan(m.home);
  if (dockerHere) {
    want.Runtime = "existing-docker";
    want.Socket = "unix:///var/run/docker.sock";
  }
  EXPECT_EQ(fresh, want);

  Plan saved = DefaultLinuxPlan(m.home);
  saved.Database = "existing";
  saved.DatabaseURL = "postgres://app:s3cret@db.internal/app";
  saved.AutoStart = false;
  ASSERT_TRUE(prepareRoot(saved.DataPath));
  ASSERT_TRUE(writeJSON(saved.DataPath + "/plan.json", toJSON(saved)));
  Plan shown = ops.SuggestedPlan(Context::Background(), m.home);
  EXPECT_FALSE(shown.AutoStart);
  EXPECT_EQ(shown.DatabaseURL, "postgres://app:redacted@db.internal/app");

  // A saved plan that breaks a rule is not offered.
  saved.CPUs = 0;
  ASSERT_TRUE(writeJSON(saved.DataPath + "/plan.json", toJSON(saved)));
  EXPECT_EQ(ops.SuggestedPlan(Context::Background(), m.home), want);
}

// Answers every connection on a Unix socket with one canned HTTP response.
class FakeEngineSocket {
 public:
  FakeEngineSocket(std::string path, std::string response)
      : path_(std::move(path)), response_(std::move(response)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        (void)!::write(c, response_.data(), response_.size());
        ::close(c);
      }
    });
  }
  ~FakeEngineSocket() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Wake the accept with one last connection.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(c);
    thread_.join();
    ::close(fd_);
  }

 private:
  std::string path_, response_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string httpAnswer(int code, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(SocketVersion, RealEngineAnswersWithItsVersion) {
  auto docker = testing::testDockerHost();
  VL_SKIP_UNLESS(docker, "VL_TEST_DOCKER_HOST is not set");
  auto v = VerifyRuntimeSocket(Context::Background(), *docker);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE(v->empty());
}

TEST(SocketVersion, VersionEdgeCases) {
  testing::TempDir dir;
  struct {
    int code;
    std::string body, want;
  } cases[] = {
      {200, R"({"Version":"24.0.1","ApiVersion":"1.40"})", ""},
      {200, R"({"version":"5.0","apiversion":"2.0"})", ""},
      {200, R"({"Version":"20.10","ApiVersion":"1.39"})",
       "container API 1.40 or newer is required"},
      {200, R"({"Version":"20.10","ApiVersion":"0.99"})",
       "container API 1.40 or newer is required"},
      {200, R"({"Version":"25","ApiVersion":"1.41.1"})", "container API version is not supported"},
      {200, R"({"Version":"25"})", "socket is not a Docker-compatible container API"},
      {200, "<html>", "socket is not a Docker-compatible container API"},
      {500, "{}", "container runtime did not return a compatible API version"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string path = dir / ("e" + std::to_string(i++) + ".sock");
    FakeEngineSocket engine(path, httpAnswer(c.code, c.body));
    auto v = socketVersion(Context::Background(), "unix://" + path);
    if (c.want.empty()) {
      EXPECT_TRUE(v) << v.error().Message();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.want);
    }
  }
  auto none = socketVersion(Context::Background(), "unix://" + (dir / "missing.sock"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "container API socket is unavailable; start the selected runtime and retry");
  for (const char* bad : {"unix://", "unix://relative.sock", "tcp://1.2.3.4:2375"}) {
    auto r = VerifyRuntimeSocket(Context::Background(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "an absolute unix:// socket is required");
  }
}

}  // namespace
}  // namespace vl::setup
