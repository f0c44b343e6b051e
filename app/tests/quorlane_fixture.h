#pragma once
// A real vl-quorlane on its own test database, and a real vl-agent beside it,
// for the app's tests against the real server.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/quorlane/httpserver/testclient.h"
#include "internal/setup/testdb.h"
#include "internal/shared/context/context.h"
#include "internal/shared/process/process.h"
#include "internal/shared/text/ids.h"

namespace vl::app::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vl::httpserver::testing::Fetch;

inline int freePort() {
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

// A program run until the test ends, its output kept for failure messages.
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

// A running vl-quorlane on its own database, signed in as its first admin.
class Quorlane {
 public:
  // `host` is a loopback address the server listens on (127.0.0.2 is loopback
  // for the server, yet not a loopback name for the app).
  Status Start(const std::string& adminURL, const std::string& host = "127.0.0.1") {
    auto db = setup::TestDatabase::CreateMigrated(adminURL);
    if (!db) return Fail(db.error());
    db_.emplace(std::move(*db));
    dir_ = fs::temp_directory_path() / ("vl-app-capture-" + RandomHex(6));
    fs::create_directories(dir_);
    http_ = host + ":" + std::to_string(freePort());
    grpc_ = "127.0.0.1:" + std::to_string(freePort());
    ProcessOptions server;
    server.argv = {VL_QUORLANE_BIN,
                   "--http-addr=" + http_,
                   "--grpc-addr=" + grpc_,
                   "--database-url=" + db_->URL(),
                   "--jwt-secret=" + RandomHex(32),
                   "--admin-email=" + email_,
                   "--admin-password=" + password_,
                   "--vault-key-file=" + (dir_ / "vault" / "vault.key").string(),
                   "--backup-dir=" + (dir_ / "backups").string()};
    process_.emplace("vl-quorlane", server);
    for (auto deadline = std::chrono::steady_clock::now() + 30s;;) {
      auto h = Fetch(http_, "GET", "/api/health");
      if (h && h->status == 200) break;
      if (process_->Exited() || std::chrono::steady_clock::now() > deadline)
        return Failf("server never became healthy\n{}", process_->Log());
      std::this_thread::sleep_for(100ms);
    }
    return Ok();
  }
  ~Quorlane() {
    agent_.reset();
    process_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The body of a request that must answer `status`.
  std::string Call(const std::string& method, const std::string& target, int status = 200,
                   const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token_.empty()) headers.emplace_back("Authorization", "Bearer " + token_);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = Fetch(http_, method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target << ": " << (r ? "" : r.error().Message());
    if (!r) return "";
    EXPECT_EQ(r->status, status) << method << " " << target << ": " << r->body;
    return r->body;
  }

  const std::string& Email() const { return email_; }
  const std::string& Password() const { return password_; }
  void SetToken(std::string token) { token_ = std::move(token); }
  const std::string& Token() const { return token_; }
  const std::string& HTTP() const { return http_; }
  // Where agents connect.
  const std::string& GRPC() const { return grpc_; }
  // The server's own database, for rows a test puts there itself.
  const std::string& DatabaseURL() const { return db_->URL(); }
  std::string BaseURL() const { return "http://" + http_; }
  // Signs in as the first admin for Call.
  void SignInAsAdmin() {
    auto body = Call("POST", "/api/auth/login", 200,
                     R"({"email":")" + email_ + R"(","password":")" + password_ + R"("})");
    auto j = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("token")) << body;
    token_ = j["token"].get<std::string>();
  }

  void StartAgent(const std::string& dockerHost, const std::string& enrollToken) {
    {
      std::ofstream cfg(dir_ / "agent.yaml");
      cfg << "server: " << grpc_ << "\n"
          << "token: " << enrollToken << "\n"
          << "state_path: " << (dir_ / "agent" / "state.json").string() << "\n"
          << "container_host: " << dockerHost << "\n";
    }
    ProcessOptions opts;
    opts.argv = {VL_AGENT_BIN, "--config=" + (dir_ / "agent.yaml").string()};
    agent_.emplace("vl-agent", opts);
  }
  std::string Logs() { return (process_ ? process_->Log() : "") + (agent_ ? agent_->Log() : ""); }
  bool AgentExited() { return agent_ && agent_->Exited(); }
  // Ends the agent started by StartAgent (its server then reads disconnected).
  void StopAgent() { agent_.reset(); }

 private:
  std::optional<setup::TestDatabase> db_;
  fs::path dir_;
  std::string http_, grpc_;
  std::string email_ = "capture@example.com", password_ = "capture-" + RandomHex(8);
  std::string token_;
  std::optional<Background> process_;
  std::optional<Background> agent_;
};

inline Result<ProcessResult> docker(const std::string& host, std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {"/usr/bin/docker"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.extra_env = {{"DOCKER_HOST", host}, {"DOCKER_CONFIG", "/nonexistent-vl-docker-config"}};
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
  return RunProcess(ctx, o);
}

}  // namespace vl::app::testing
