/*
 * Builds one engine and one vault per test and hands them to the API under test, so that a call on
 * engine_ and a request to a route reach the same object. The helpers write users, files,
 * deployments and policies through the fixture and its store, and read the results back as rows,
 * event texts or single values. The engine takes its settings when it is built, during the base
 * fixture's set-up, while its clock is asked again on each use. A stack sent to a scripted agent
 * stays in progress until the test has the agent report on it, which is what ReportHealthy does.
 */
#pragma once
// Test fixture of the deployment engine: the linked REST fixture with the
// router's engine on a clock the test sets, the real vault resolving
// references in outgoing commands, and helpers that store deployments.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/quorlane/api/linked_testing.h"
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/crypto/cipher.h"
#include "internal/shared/text/timefmt.h"

namespace vl::engine::testing {

namespace v1 = agent::v1;
using api::testing::LinkedAPITest;
using api::testing::ScriptedAgent;

class EngineTest : public LinkedAPITest {
 protected:
  using Time = std::chrono::system_clock::time_point;

  // Builds the engine on the first call only. Later calls pass on the same engine and vault, so
  // routers made in one test share their state. A failed ASSERT leaves just this function, and d
  // then keeps the deployer and vault it came with.
  void AdjustDeps(api::Deps& d) override {
    if (!engine_) {
      auto c = crypto::NewCipher(std::string(32, 'k'));
      ASSERT_TRUE(c) << c.error().Message();
      vault_ = std::make_unique<vault::Vault>(
          *st_, std::make_shared<const crypto::Cipher>(std::move(*c)));
      // Without this the dispatcher would have no vault to turn references into values when a
      // command goes out.
      link_.dispatcher.SetEnvResolver(vault_->EnvResolver());
      auto deps = DeployerDepsFromLink(CaptureLogger(), *st_, link_, "http://localhost:8080");
      // Calls Now() each time instead of copying the time, so SetNow also moves the clock of an
      // engine that is already built.
      deps.now = [this] { return Now(); };
      deps.agent_reply_timeout = reply_timeout_;
      deps.rollout_builds = rollout_builds_;
      engine_ = std::make_unique<Deployer>(std::move(deps));
    }
    // Passes plain pointers. The fixture keeps ownership, so neither object may be replaced while
    // the API still uses it.
    d.deployer = engine_.get();
    d.vault = vault_.get();
  }

  Time Now() {
    std::lock_guard<std::mutex> g(clock_mu_);
    return now_;
  }
  // A time that cannot be parsed fails the test and leaves the clock as it was. The ASSERT ends
  // this helper only, and the calling test runs on.
  void SetNow(std::string_view rfc3339) {
    auto t = ParseRFC3339(rfc3339);
    ASSERT_TRUE(t) << rfc3339;
    std::lock_guard<std::mutex> g(clock_mu_);
    now_ = *t;
  }

  // An admin or viewer with a session token.
  struct User {
    std::string id;
    std::string token;
  };
  User NewLoggedIn(const std::string& email, const std::string& role = "admin") {
    User u;
    u.id = NewUser(email, role);
    u.token = Login(email);
    return u;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // caller gets an empty id.
  std::string NewComposeFile(const std::string& name, const std::string& content) {
    auto id = st_->CreateComposeFile(ctx_, name, content, "");
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  // Inserts the row directly, so no revision is recorded and nothing is sent to an agent.
  std::string NewDeployment(const std::string& server_id, const std::string& compose_file_id,
                            std::map<std::string, std::string> env = {},
                            std::optional<std::string> environment = std::nullopt,
                            std::string strategy = "") {
    store::NewDeployment n;
    n.ComposeFileID = compose_file_id;
    n.ServerID = server_id;
    n.Env = std::move(env);
    n.Environment = std::move(environment);
    n.UpdateStrategy = std::move(strategy);
    auto id = st_->InsertDeployment(ctx_, n);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  // Returns a copy of the row as it is now, so call it again after a rollout to see the changes.
  store::Deployment Get(const std::string& id) {
    auto d = st_->GetDeployment(ctx_, id);
    EXPECT_TRUE(d) << d.error().Message();
    return d.value_or(store::Deployment{});
  }

  // A policy stored as the PUT route would store it.
  void SetPolicy(store::EnvironmentPolicy p) {
    auto s = st_->UpsertEnvironmentPolicy(ctx_, p, "");
    ASSERT_TRUE(s) << s.error().Message();
  }

  std::string Scalar(const std::string& q) {
    auto rows = Sql(q);
    if (rows.size() == 0) return "<none>";
    return rows[0].IsNull(0) ? "<null>" : std::string(rows[0].Text(0));
  }

  // The messages of a deployment's events, oldest first.
  std::vector<std::string> EventMessages(const std::string& id) {
    std::vector<std::string> out;
    auto evs = st_->ListDeploymentEvents(ctx_, id);
    EXPECT_TRUE(evs);
    if (evs)
      for (const auto& e : *evs) out.push_back(e.Phase + ": " + e.Message);
    return out;
  }

  // The agent reports the stack of `revision` healthy, and the report is
  // recorded: the deployment's next stack goes out at once.
  void ReportHealthy(ScriptedAgent* agent, const std::string& id, int64_t revision) {
    v1::AgentMessage out;
    auto* s = out.mutable_deploy_status();
    s->set_deployment_id(id);
    s->set_revision(static_cast<int32_t>(revision));
    s->set_phase(v1::DEPLOY_PHASE_HEALTHY);
    ASSERT_TRUE(agent->Send(out));
    const std::string q = "SELECT status FROM deployment_revisions WHERE deployment_id = '" + id +
                          "' AND revision = " + std::to_string(revision);
    // Sending the report does not wait for it to be recorded, so the status is polled up to 600
    // times at 50 ms, about 30 seconds in all.
    for (int i = 0; i < 600; ++i) {
      if (Scalar(q) == "healthy") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the report of revision " << revision << " was never recorded";
  }

  // An agent that answers every service command with `success` (and the
  // error text when it fails).
  std::pair<std::string, ScriptedAgent*> ServiceAgent(const std::string& host, bool success = true,
                                                      std::string error = "") {
    // Captures by value because the handler is still called after this function has returned. Each
    // reply repeats the request id so that it can be matched to its command.
    return ConnectAgent(host, [success, error](const v1::ControlMessage& m, ScriptedAgent& a) {
      if (!m.has_deploy_service()) return;
      v1::AgentMessage reply;
      auto* r = reply.mutable_container_op_result();
      r->set_request_id(m.deploy_service().request_id());
      r->set_success(success);
      r->set_error_message(error);
      a.Send(reply);
    });
  }

  // Copied into the engine when it is built, so a test must set it before SetUp.
  std::chrono::steady_clock::duration reply_timeout_ = std::chrono::seconds(60);
  RolloutBuilds* rollout_builds_ = nullptr;  // set before SetUp
  std::mutex clock_mu_;
  Time now_ = std::chrono::system_clock::now();
  // Declared last and so destroyed first, while the clock and its mutex, which the engine's now
  // callback reads, still exist.
  std::unique_ptr<Deployer> engine_;
};

// Tests rely on the exact image names and on the service name worker, so a change here must be
// carried over to them.
inline constexpr const char* kWebCompose = R"(services:
  web:
    image: nginx:1.25
    ports:
      - "8080:80"
  worker:
    image: busybox:1.36
    ports:
      - "9000-9001:9000"
)";

}  // namespace vl::engine::testing
