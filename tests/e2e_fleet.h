#pragma once
// End-to-end fixture: the real vl-quorlane on a fresh database, the real
// vl-agent enrolled through the REST API on the test services' Docker Engine,
// and an admin session. The binaries' paths come from the build.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/httpserver/testclient.h"
#include "internal/setup/testdb.h"
#include "internal/shared/context/context.h"
#include "internal/shared/process/process.h"
#include "internal/shared/text/ids.h"

namespace vl::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline int FreePort() {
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

// A program run in the background until the object goes; its output is kept
// for failure messages.
class Background {
 public:
  Background(std::string name, ProcessOptions opts) : name_(std::move(name)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    opts.merge_stderr = true;
    opts.kill_grace = 5s;
    opts.on_stdout_line = [this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      log_ += std::string(line) + "\n";
    };
    thread_ = std::thread([this, ctx = ctx, opts] {
      auto r = RunProcess(ctx, opts);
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
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::string log_;
  bool exited_ = false;
};

inline Result<ProcessResult> Docker(const std::string& host, std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {"/usr/bin/docker"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.extra_env = {{"DOCKER_HOST", host}, {"DOCKER_CONFIG", "/nonexistent-vl-docker-config"}};
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 120s);
  return RunProcess(ctx, o);
}

// The real vl-quorlane on a fresh database and an admin session.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_REQUIRE_TEST_DATABASE(admin);
    auto db = setup::TestDatabase::CreateMigrated(admin);
    ASSERT_TRUE(db) << db.error().Message();
    db_.emplace(std::move(*db));
    dir_ = fs::temp_directory_path() / ("vl-e2e-" + RandomHex(6));
    fs::create_directories(dir_);
    http_ = "127.0.0.1:" + std::to_string(FreePort());
    grpc_ = "127.0.0.1:" + std::to_string(FreePort());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    auto login = Call("POST", "/api/auth/login",
                      nlohmann::json{{"email", email_}, {"password", password_}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    bearer_ = "Bearer " + nlohmann::json::parse(login.body).at("token").get<std::string>();
  }

  void TearDown() override {
    agent_.reset();
    quorlane_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts vl-quorlane (again, after StopServer: same addresses, same database)
  // and waits until it answers.
  void StartServer() {
    ProcessOptions server;
    server.argv = server_wrapper_;
    server.argv.insert(server.argv.end(),
                       {VL_QUORLANE_BIN, "--http-addr=" + http_, "--grpc-addr=" + grpc_,
                        "--database-url=" + db_->URL(), "--jwt-secret=" + jwt_secret_,
                        "--admin-email=" + email_, "--admin-password=" + password_,
                        "--vault-key-file=" + (dir_ / "vault" / "vault.key").string(),
                        "--backup-dir=" + (dir_ / "backups").string()});
    quorlane_.emplace("vl-quorlane", server);
    auto deadline = Clock::now() + 30s;
    for (;;) {
      auto hc = httpserver::testing::Fetch(http_, "GET", "/api/health");
      if (hc && hc->status == 200) break;
      ASSERT_FALSE(quorlane_->Exited()) << Logs();
      ASSERT_LT(Clock::now(), deadline) << "server never became healthy\n" << Logs();
      std::this_thread::sleep_for(100ms);
    }
  }
  // Stops vl-quorlane the way its service manager does (SIGTERM); its log is kept.
  void StopServer() {
    if (quorlane_) stopped_logs_ += quorlane_->Log();
    quorlane_.reset();
  }

  // Waits until `pred` holds, for at most `timeout`.
  template <class Pred>
  static bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!pred()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // A fresh one-time enrollment token.
  std::string EnrollToken() {
    auto enroll = Call("POST", "/api/servers/enroll-token");
    EXPECT_EQ(enroll.status, 200) << enroll.body;
    auto j = nlohmann::json::parse(enroll.body, nullptr, false);
    return j.is_object() ? j.value("token", "") : "";
  }
  // The servers the REST API lists.
  nlohmann::json Servers() {
    auto list = Call("GET", "/api/servers");
    auto j = nlohmann::json::parse(list.body, nullptr, false);
    return j.is_array() ? j : nlohmann::json::array();
  }

  httpserver::testing::ClientResponse Call(const std::string& method, const std::string& target,
                                           const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!bearer_.empty()) h.emplace_back("Authorization", bearer_);
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    auto r = httpserver::testing::Fetch(http_, method, target, h, body);
    EXPECT_TRUE(r) << method << " " << target << ": " << r.error().Message();
    return r.value_or(httpserver::testing::ClientResponse{});
  }

  std::string Logs() {
    return stopped_logs_ + (quorlane_ ? quorlane_->Log() : "") + (agent_ ? agent_->Log() : "");
  }

  const std::string email_ = "e2e@example.com", password_ = "e2e-" + RandomHex(8),
                    jwt_secret_ = RandomHex(32);
  std::string http_, grpc_, bearer_, stopped_logs_;
  // Put before the server's command line (such as prlimit and its limits).
  std::vector<std::string> server_wrapper_;
  fs::path dir_;
  std::optional<setup::TestDatabase> db_;
  std::optional<Background> quorlane_, agent_;
};

// ServerTest with the real vl-agent enrolled through the REST API on the test
// services' Docker Engine.
class FleetTest : public ServerTest {
 protected:
  void SetUp() override {
    const char* h = std::getenv("VL_TEST_DOCKER_HOST");
    if (!h) {
      if (std::getenv("CI")) FAIL() << "VL_TEST_DOCKER_HOST is not set";
      GTEST_SKIP() << "VL_TEST_DOCKER_HOST is not set; no Docker Engine to test against";
    }
    docker_host_ = h;
    ASSERT_NO_FATAL_FAILURE(ServerTest::SetUp());
    if (IsSkipped()) return;
    std::string token = EnrollToken();
    ASSERT_FALSE(token.empty());
    {
      std::ofstream cfg(dir_ / "agent.yaml");
      cfg << "server: " << grpc_ << "\n"
          << "token: " << token << "\n"
          << "state_path: " << (dir_ / "agent" / "state.json").string() << "\n"
          << "container_host: " << docker_host_ << "\n";
    }
    ProcessOptions agentOpts;
    agentOpts.argv = {VL_AGENT_BIN, "--config=" + (dir_ / "agent.yaml").string()};
    agent_.emplace("vl-agent", agentOpts);
    auto deadline = Clock::now() + 60s;
    for (;;) {
      auto servers = Servers();
      if (servers.size() == 1 && servers[0].value("status", "") == "online") {
        server_id_ = servers[0].at("id");
        break;
      }
      ASSERT_FALSE(agent_->Exited()) << Logs();
      ASSERT_LT(Clock::now(), deadline) << "agent never showed online\n" << Logs();
      std::this_thread::sleep_for(200ms);
    }
    // The first heartbeat can be recorded before the session takes commands.
    for (;;) {
      auto probe = Call("GET", "/api/servers/" + server_id_ + "/volumes/vl-e2e-no-such-volume");
      if (probe.status != 409) break;
      ASSERT_LT(Clock::now(), deadline) << "agent session never took commands\n" << Logs();
      std::this_thread::sleep_for(100ms);
    }
  }

  std::string docker_host_, server_id_;
};

}  // namespace vl::e2e
