// The whole fleet path on one machine: the real vl-quorlane on a fresh
// database, the real vl-agent enrolled with a token obtained through the REST
// API, and the real Docker Engine of the test services.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/quorlane/httpserver/testclient.h"
#include "internal/setup/testdb.h"
#include "internal/shared/context/context.h"
#include "internal/shared/process/process.h"
#include "internal/shared/text/ids.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vl::httpserver::testing::Fetch;

namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A program run in the background until the test ends; its output is kept for
// the failure message.
class Background {
 public:
  Background(std::string name, vl::ProcessOptions opts) : name_(std::move(name)) {
    auto [ctx, cancel] = vl::Context::WithCancel(vl::Context::Background());
    cancel_ = cancel;
    opts.merge_stderr = true;
    opts.kill_grace = 5s;
    opts.on_stdout_line = [this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      log_ += std::string(line) + "\n";
    };
    thread_ = std::thread([this, ctx = ctx, opts] {
      auto r = vl::RunProcess(ctx, opts);
      std::lock_guard<std::mutex> g(mu_);
      exited_ = true;
      if (!r) log_ += "[run failed: " + r.error().Message() + "]\n";
    });
  }
  ~Background() {
    cancel_();
    thread_.join();
  }
  bool Exited() {
    std::lock_guard<std::mutex> g(mu_);
    return exited_;
  }
  std::string Log() {
    std::lock_guard<std::mutex> g(mu_);
    return "---- " + name_ + " ----\n" + log_;
  }

 private:
  std::string name_;
  vl::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::string log_;
  bool exited_ = false;
};

std::string dockerHostOrSkip() {
  const char* h = std::getenv("VL_TEST_DOCKER_HOST");
  return h ? h : "";
}

vl::Result<vl::ProcessResult> docker(const std::string& host, std::vector<std::string> args) {
  vl::ProcessOptions o;
  o.argv = {"/usr/bin/docker"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.extra_env = {{"DOCKER_HOST", host}, {"DOCKER_CONFIG", "/nonexistent-vl-docker-config"}};
  auto [ctx, cancel] = vl::Context::WithTimeout(vl::Context::Background(), 60s);
  return vl::RunProcess(ctx, o);
}

TEST(EndToEnd, EnrolledAgentShowsOnlineWithHostFiguresAndContainers) {
  VL_REQUIRE_TEST_DATABASE(admin);
  std::string dockerHost = dockerHostOrSkip();
  if (dockerHost.empty()) {
    if (std::getenv("CI")) FAIL() << "VL_TEST_DOCKER_HOST is not set";
    GTEST_SKIP() << "VL_TEST_DOCKER_HOST is not set; no Docker Engine to test against";
  }
  auto db = vl::setup::TestDatabase::CreateMigrated(admin);
  ASSERT_TRUE(db) << db.error().Message();

  fs::path dir = fs::temp_directory_path() / ("vl-e2e-" + vl::RandomHex(6));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};

  // A container of our own, so the inventory has something known in it.
  std::string cname = "vl-e2e-" + vl::RandomHex(4);
  auto run = docker(dockerHost, {"run", "-d", "--name", cname, "--network", "none", "busybox:latest",
                                 "sleep", "300"});
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_data : run.error().Message());
  struct RemoveContainer {
    std::string host, name;
    ~RemoveContainer() { (void)docker(host, {"rm", "-f", name}); }
  } removeContainer{dockerHost, cname};

  std::string http = "127.0.0.1:" + std::to_string(freePort());
  std::string grpc = "127.0.0.1:" + std::to_string(freePort());
  const std::string email = "e2e@example.com", password = "e2e-" + vl::RandomHex(8);
  vl::ProcessOptions server;
  server.argv = {VL_QUORLANE_BIN,
                 "--http-addr=" + http,
                 "--grpc-addr=" + grpc,
                 "--database-url=" + db->URL(),
                 "--jwt-secret=" + vl::RandomHex(32),
                 "--admin-email=" + email,
                 "--admin-password=" + password,
                 "--vault-key-file=" + (dir / "vault" / "vault.key").string(),
                 "--backup-dir=" + (dir / "backups").string()};
  Background quorlane("vl-quorlane", server);

  auto diag = [&] { return quorlane.Log(); };
  auto deadline = vl::Clock::now() + 30s;
  for (;;) {
    auto h = Fetch(http, "GET", "/api/health");
    if (h && h->status == 200) break;
    ASSERT_FALSE(quorlane.Exited()) << diag();
    ASSERT_LT(vl::Clock::now(), deadline) << "server never became healthy\n" << diag();
    std::this_thread::sleep_for(100ms);
  }

  auto login = Fetch(http, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                     nlohmann::json{{"email", email}, {"password", password}}.dump());
  ASSERT_TRUE(login && login->status == 200) << (login ? login->body : login.error().Message());
  std::string bearer = "Bearer " + nlohmann::json::parse(login->body).at("token").get<std::string>();

  auto enroll = Fetch(http, "POST", "/api/servers/enroll-token", {{"Authorization", bearer}});
  ASSERT_TRUE(enroll && enroll->status == 200) << (enroll ? enroll->body : "");
  std::string token = nlohmann::json::parse(enroll->body).at("token");

  fs::path statePath = dir / "agent" / "state.json";
  {
    std::ofstream cfg(dir / "agent.yaml");
    cfg << "server: " << grpc << "\n"
        << "token: " << token << "\n"
        << "state_path: " << statePath.string() << "\n"
        << "container_host: " << dockerHost << "\n";
  }
  vl::ProcessOptions agentOpts;
  agentOpts.argv = {VL_AGENT_BIN, "--config=" + (dir / "agent.yaml").string()};
  Background agent("vl-agent", agentOpts);
  auto diagAll = [&] { return quorlane.Log() + agent.Log(); };

  // The agent's first heartbeat comes as soon as its session is open.
  std::string serverId;
  deadline = vl::Clock::now() + 60s;
  for (;;) {
    auto list = Fetch(http, "GET", "/api/servers", {{"Authorization", bearer}});
    ASSERT_TRUE(list && list->status == 200) << (list ? list->body : "");
    auto servers = nlohmann::json::parse(list->body);
    if (servers.size() == 1 && servers[0].value("status", "") == "online" &&
        servers[0].contains("lastResources")) {
      auto& res = servers[0]["lastResources"];
      EXPECT_GT(res.value("totalMemoryBytes", 0.0), 0) << res.dump();
      EXPECT_GT(res.value("numCpus", 0), 0) << res.dump();
      serverId = servers[0].at("id");
      break;
    }
    ASSERT_FALSE(agent.Exited()) << diagAll();
    ASSERT_LT(vl::Clock::now(), deadline) << "agent never showed online: " << list->body << "\n"
                                          << diagAll();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(fs::exists(statePath));
  EXPECT_EQ(fs::status(statePath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto detail = Fetch(http, "GET", "/api/servers/" + serverId, {{"Authorization", bearer}});
  ASSERT_TRUE(detail && detail->status == 200);
  bool found = false;
  auto detailJSON = nlohmann::json::parse(detail->body);
  for (auto& c : detailJSON.at("containers")) {
    if (c.value("name", "") == cname) {
      found = true;
      EXPECT_EQ(c.value("state", ""), "running") << c.dump();
    }
  }
  EXPECT_TRUE(found) << "container " << cname << " not in " << detail->body;
}

}  // namespace
