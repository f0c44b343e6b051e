#pragma once
// End-to-end fixture: the real vl-quorlane on a fresh database, the real
// vl-agent enrolled through the REST API on the test services' Docker Engine,
// and an admin session. The binaries' paths come from the build. Each step of
// the set-up prints a line with its time, and every wait's limit is stretched
// by VL_TEST_TIME_SCALE.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/httpserver/testclient.h"
#include "internal/schema/testdb.h"
#include "internal/shared/context/context.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/testsupport/time_scale.h"
#include "internal/shared/text/ids.h"
#include "tests/support/system_fixture.h"

namespace vl::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline int FreePort() {
  return systemtest::FreeLoopbackPort();
}

// A program run in the background until the object goes; its output is kept
// for failure messages.
using Background = systemtest::BackgroundProcess;

inline Result<ProcessResult> Docker(const std::string& host, std::vector<std::string> args) {
  return systemtest::RunDocker(host, std::move(args));
}

// The real vl-quorlane on a fresh database and an admin session.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_REQUIRE_TEST_DATABASE(admin);
    sys_.emplace(systemtest::BuiltBinaries(), email_);
    sys_->SetServerWrapper(server_wrapper_);
    sys_->SetServerEnv(server_env_);
    if (!db_address_.empty()) sys_->SetDatabaseAddress(db_address_);
    auto st = sys_->Start(admin);
    ASSERT_TRUE(st) << st.error().Message();
    dir_ = sys_->Dir();
    http_ = sys_->HTTP();
    grpc_ = sys_->GRPC();
    password_ = sys_->Password();
    auto login = Call("POST", "/api/auth/login",
                      nlohmann::json{{"email", email_}, {"password", password_}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    bearer_ = "Bearer " + nlohmann::json::parse(login.body).at("token").get<std::string>();
    Step("signed in");
  }

  void TearDown() override {
    agent_.reset();
    sys_.reset();
  }

  // Starts vl-quorlane again after StopServer (same addresses, same database)
  // and waits until it answers.
  void StartServer() {
    auto st = sys_->StartServer();
    ASSERT_TRUE(st) << st.error().Message() << (agent_ ? agent_->Log() : "");
  }
  // Stops vl-quorlane the way its service manager does (SIGTERM); its log is kept.
  void StopServer() { sys_->StopServer(); }

  // A step of the test, printed on the set-up's clock.
  void Step(std::string_view what) const { sys_->Steps().Note(what); }

  // Waits until `pred` holds, for at most `timeout` (stretched by VL_TEST_TIME_SCALE).
  template <class Pred>
  static bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + testsupport::Scaled(timeout);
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

  // A GET that must answer 200, parsed (discarded when it is not JSON).
  nlohmann::json Get(const std::string& path) {
    auto r = Call("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  // A secret's value as the API reveals it.
  std::string Reveal(const std::string& secret) {
    auto r = Call("POST", "/api/secrets/" + secret + "/reveal");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false).value("value", "");
  }

  std::string Logs() { return (sys_ ? sys_->Logs() : "") + (agent_ ? agent_->Log() : ""); }

  const std::string email_ = "e2e@example.com";
  std::string password_, http_, grpc_, bearer_;
  // Put before the server's command line (such as prlimit and its limits).
  std::vector<std::string> server_wrapper_;
  // Set before SetUp: the server's extra environment and the address it reaches its database at.
  std::vector<std::pair<std::string, std::string>> server_env_;
  std::string db_address_;
  fs::path dir_;
  std::optional<systemtest::QuorlaneSystem> sys_;
  std::optional<Background> agent_;
};

// ServerTest with the real vl-agent enrolled through the REST API on the test
// services' Docker Engine.
class FleetTest : public ServerTest {
 protected:
  void SetUp() override {
    const char* h = std::getenv("VL_TEST_DOCKER_HOST");
    VL_SKIP_UNLESS(h, "VL_TEST_DOCKER_HOST is not set; no Docker Engine to test against");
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
    Step("agent started");
    // A recorded heartbeat, not "online" (written at enrollment already): only
    // a session whose commands are taken delivers one.
    auto deadline = Clock::now() + testsupport::Scaled(60s);
    for (;;) {
      auto servers = Servers();
      if (servers.size() == 1 && servers[0].value("status", "") == "online" &&
          servers[0].contains("lastHeartbeatAt") && !servers[0]["lastHeartbeatAt"].is_null()) {
        server_id_ = servers[0].at("id");
        Step("agent's first heartbeat");
        break;
      }
      ASSERT_FALSE(agent_->Exited()) << Logs();
      ASSERT_LT(Clock::now(), deadline) << "agent never sent a heartbeat\n" << Logs();
      std::this_thread::sleep_for(100ms);
    }
  }

  // Whether the test engine has the image the test services build; a test without it is
  // skipped (failed in CI).
  bool HaveImage(const std::string& image) {
    auto r = Docker(docker_host_, {"image", "inspect", image});
    if (r && r->exit_code == 0) return true;
    if (::vl::testsupport::InCI()) ADD_FAILURE() << "the test services made no " << image;
    return false;
  }

  // Pushes busybox to the test registry as an image of this test's own, so the
  // engine pulls what a deployment names; TearDown removes it again.
  void PushTestImage(const std::string& name) {
    const char* reg = std::getenv("VL_TEST_REGISTRY");
    VL_SKIP_UNLESS(reg, "VL_TEST_REGISTRY is not set; no registry to test with");
    image_ = std::string(reg) + "/vltest/" + name + "-" + RandomHex(4) + ":1";
    for (const auto& args : std::vector<std::vector<std::string>>{{"tag", "busybox:latest", image_},
                                                                  {"push", image_}}) {
      auto r = Docker(docker_host_, args);
      ASSERT_TRUE(r && r->exit_code == 0)
          << args[0] << ": " << (r ? r->stderr_data : r.error().Message());
    }
  }
  void TearDown() override {
    if (!image_.empty()) Docker(docker_host_, {"rmi", image_});
    ServerTest::TearDown();
  }

  // The backup once it has ended, completed or failed (as last read if it never did).
  nlohmann::json BackupEnded(const std::string& id, std::chrono::seconds timeout) {
    nlohmann::json b;
    EXPECT_TRUE(Eventually(
        [&] {
          b = Get("/api/backups/" + id);
          return b.value("status", "") == "completed" || b.value("status", "") == "failed";
        },
        timeout))
        << b.dump() << Logs();
    return b;
  }

  // Waits until the managed database is healthy and running.
  void WaitDatabaseHealthy(const std::string& id) {
    nlohmann::json view;
    ASSERT_TRUE(Eventually(
        [&] {
          view = Get("/api/databases/" + id);
          return view.value("healthStatus", "") == "healthy";
        },
        std::chrono::seconds(180)))
        << view.dump() << "\n"
        << Logs();
    EXPECT_EQ(view["phase"], "running");
  }

  std::string docker_host_, server_id_;
  std::string image_;  // the test's own image on the registry, if it pushed one
};

}  // namespace vl::e2e
