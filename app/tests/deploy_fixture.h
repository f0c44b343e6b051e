#pragma once
// The common start and end of the screen tests that deploy onto the real
// server: vl-quorlane with its first admin signed in (the Quorlane's session
// and `api_`), then on request a busybox image of the test's own in the test
// registry and an agent enrolled on the test engine; at the end the containers
// and networks of the server's deployments and that image are removed (the
// engine is shared: only what this server made). A test fixture derives from
// it beside ::testing::Test and calls the steps from its SetUp; a step that
// skips or fails the test leaves IsSkipped() or HasFatalFailure() set.

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/api_client.h"
#include "app/tests/quorlane_agent.h"
#include "app/tests/quorlane_fixture.h"
#include "app/widgets/gui_test_util.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/text/ids.h"

namespace vl::app::testing {

class DeploySystem {
 protected:
  // The server on the test database (a skip without one) and the admin's
  // session on `q_` and `api_`.
  void StartSignedIn() {
    const char* admin = std::getenv("VL_TEST_DATABASE_URL");
    VL_SKIP_UNLESS(admin, "the test database is not set");
    auto started = q_.Start(admin);
    ASSERT_TRUE(started) << started.error().Message();
    q_.SignInAsAdmin();
    api_ = std::make_unique<ApiClient>(q_.BaseURL());
    auto token = await(api_->login(q_.Email(), q_.Password()));
    ASSERT_TRUE(token) << token.error().toString();
    api_->token = *token;
  }

  // The test engine and registry (a skip without them), before anything
  // starts.
  void RequireEngineAndRegistry() {
    dockerHost_ = std::getenv("VL_TEST_DOCKER_HOST") ? std::getenv("VL_TEST_DOCKER_HOST") : "";
    registry_ = std::getenv("VL_TEST_REGISTRY") ? std::getenv("VL_TEST_REGISTRY") : "";
    VL_SKIP_UNLESS(!dockerHost_.empty() && !registry_.empty(),
                   "the test engine or registry is not set");
  }

  // busybox pushed as <registry>/vltest/<prefix>-<random>:1 (`image_`).
  void PushImage(const std::string& prefix) {
    image_ = registry_ + "/vltest/" + prefix + "-" + RandomHex(4) + ":1";
    for (const auto& args : std::vector<std::vector<std::string>>{{"tag", "busybox:latest", image_},
                                                                  {"push", image_}}) {
      auto r = docker(dockerHost_, args);
      ASSERT_TRUE(r && r->exit_code == 0) << args[0] << ": " << (r ? r->stderr_data : "");
    }
  }

  // An agent on the test engine, its session taking commands.
  void Enroll() {
    auto enrolled = enrollAgent(q_, dockerHost_);
    ASSERT_FALSE(enrolled.serverId.empty());
    api_ = std::move(enrolled.api);
    serverId_ = enrolled.serverId;
    serverName_ = enrolled.serverName;
  }

  // A new user of `role` signed in with a client of its own.
  std::unique_ptr<ApiClient> userClient(const std::string& role, std::string* emailOut = nullptr) {
    std::string email = role + "-" + RandomHex(3) + "@example.com", password = "pw-" + RandomHex(6);
    q_.Call("POST", "/api/users", 201,
            nlohmann::json{{"email", email}, {"password", password}, {"role", role}}.dump());
    auto c = std::make_unique<ApiClient>(q_.BaseURL());
    auto token = await(c->login(email, password));
    EXPECT_TRUE(token) << token.error().toString();
    if (token) c->token = *token;
    if (emailOut) *emailOut = email;
    return c;
  }

  ~DeploySystem() {
    if (dockerHost_.empty()) return;
    std::vector<std::string> deployments;
    if (auto r = q_.Fetch("GET", "/api/deployments?includeRemoved=true"); r && r->status == 200) {
      auto list = nlohmann::json::parse(r->body, nullptr, false);
      if (list.is_array())
        for (const auto& d : list)
          if (d.is_object() && d.contains("id") && d["id"].is_string())
            deployments.push_back(d["id"].get<std::string>());
    }
    for (const auto& dep : deployments) {
      const std::string label = "label=vantorelwick.deployment_id=" + dep;
      if (auto ps = docker(dockerHost_, {"ps", "-aq", "--filter", label});
          ps && ps->exit_code == 0) {
        std::istringstream ids(ps->stdout_data);
        for (std::string id; ids >> id;) docker(dockerHost_, {"rm", "-f", id});
      }
      // Its networks too: the engine's address pools are shared by every test.
      if (auto nets = docker(dockerHost_, {"network", "ls", "-q", "--filter", label});
          nets && nets->exit_code == 0) {
        std::istringstream ids(nets->stdout_data);
        for (std::string n; ids >> n;) docker(dockerHost_, {"network", "rm", n});
      }
    }
    if (!image_.empty()) docker(dockerHost_, {"rmi", "-f", image_});
  }

  Quorlane q_;
  std::unique_ptr<ApiClient> api_;
  std::string dockerHost_, registry_, image_, serverId_, serverName_;
};

}  // namespace vl::app::testing
