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

// Signs a client in on the started `q` (and `q` with the same session),
// enrolls an agent on `dockerHost` and waits up to `timeout` for its first
// heartbeat. Fails the test (and answers no server id) when any step fails.
inline EnrolledServer enrollAgent(Quorlane& q, const std::string& dockerHost,
                                  std::chrono::seconds timeout = std::chrono::seconds(60)) {
  EnrolledServer out;
  out.api = std::make_unique<ApiClient>(q.BaseURL());
  auto token = await(out.api->login(q.Email(), q.Password()));
  if (!token) {
    ADD_FAILURE() << "login: " << token.error().toString();
    return out;
  }
  out.api->token = *token;
  // Until the server has the agent's first heartbeat: only a session that takes
  // commands delivers one ("online" alone is written at enrollment).
  q.SetToken(*token);
  auto id = q.EnrollAgent(dockerHost, timeout);
  if (!id) {
    ADD_FAILURE() << id.error().Message();
    return out;
  }
  auto list = await(out.api->listServers());
  if (!list || list->size() != 1) {
    ADD_FAILURE() << "the server list: " << (list ? "not one server" : list.error().toString());
    return out;
  }
  out.serverId = *id;
  out.serverName = (*list)[0].name;
  return out;
}

}  // namespace vl::app::testing
