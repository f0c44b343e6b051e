#pragma once
// The usual start of a screen test against the real server: the app's own
// client signed in as the first admin, and an agent on the test Docker Engine
// enrolled through it and online.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/api_client.h"
#include "app/tests/quorlane_fixture.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app::testing {

struct EnrolledServer {
  std::unique_ptr<ApiClient> api;  // signed in as the first admin
  std::string serverId, serverName;
};

// Signs a client in on the started `q`, enrolls an agent on `dockerHost` and
// waits up to a minute for its server to read online. Fails the test (and
// answers no server id) when any step fails.
inline EnrolledServer enrollAgent(Quorlane& q, const std::string& dockerHost) {
  EnrolledServer out;
  out.api = std::make_unique<ApiClient>(q.BaseURL());
  auto token = await(out.api->login(q.Email(), q.Password()));
  if (!token) {
    ADD_FAILURE() << "login: " << token.error().toString();
    return out;
  }
  out.api->token = *token;
  auto enroll = await(out.api->createEnrollmentToken());
  if (!enroll) {
    ADD_FAILURE() << "enrollment token: " << enroll.error().toString();
    return out;
  }
  q.StartAgent(dockerHost, enroll->token);
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
    auto list = await(out.api->listServers());
    if (list && list->size() == 1 && (*list)[0].status == "online") {
      out.serverId = (*list)[0].id;
      out.serverName = (*list)[0].name;
      return out;
    }
    if (q.AgentExited() || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the agent's server never read online\n" << q.Logs();
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace vl::app::testing
