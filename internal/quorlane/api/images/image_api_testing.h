#pragma once
// Test fixture of the image, registry, network and volume routes: the linked
// fixture with an admin and a viewer signed in, the registry client, and a
// Docker Hub search stand-in on loopback ("down" answers 502, "slow" answers
// after the client gave up).

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/quorlane/api/linked_testing.h"
#include "internal/quorlane/registryclient/registryclient.h"
#include "internal/quorlane/registryclient/testsupport/registry_testing.h"
#include "internal/shared/crypto/cipher.h"
#include "internal/shared/text/ids.h"

namespace vl::api::testing {

namespace v1 = agent::v1;

class ImageAPITest : public LinkedAPITest {
 protected:
  void SetUp() override {
    LinkedAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Registry passwords are sealed at rest.
    auto c = crypto::NewCipher(RandomBytes(32));
    ASSERT_TRUE(c);
    st_->SetCipher(std::make_shared<const crypto::Cipher>(std::move(*c)));
    NewUser("admin@example.com", "admin");
    NewUser("viewer@example.com", "viewer");
    admin_ = Login("admin@example.com");
    viewer_ = Login("viewer@example.com");
  }
  void AdjustDeps(Deps& d) override { d.registry = &registry_; }

  // An agent that answers every command with what `reply` fills in (nothing
  // sent when it leaves the message empty).
  using Reply = std::function<void(const v1::ControlMessage&, v1::AgentMessage&)>;
  std::pair<std::string, ScriptedAgent*> Agent(const std::string& host, Reply reply) {
    return ConnectAgent(host, [reply](const v1::ControlMessage& m, ScriptedAgent& a) {
      v1::AgentMessage out;
      reply(m, out);
      if (out.payload_case() != v1::AgentMessage::PAYLOAD_NOT_SET) a.Send(out);
    });
  }

  std::string CreateRegistry(const std::string& url, const std::string& user = "",
                             const std::string& password = "") {
    auto r =
        Do("POST", "/api/registries", admin_,
           nlohmann::json{{"name", "reg"}, {"url", url}, {"username", user}, {"password", password}}
               .dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return JSON(r).value("id", "");
  }

  int CountAudits(const std::string& action) {
    auto rows = Sql("SELECT count(*) FROM audit_events WHERE action = '" + action + "'");
    return rows.size() ? std::stoi(std::string(rows[0].Text(0))) : -1;
  }

  std::string admin_, viewer_;
  registryclient::testing::FakeServer hub_{[](httpserver::Request& r, httpserver::Response& w) {
    std::string q = r.QueryValue("query");
    if (q == "down") {
      httpserver::Error(w, "upstream down", 502);
      return;
    }
    if (q == "slow") {
      r.ctx.Wait(std::chrono::seconds(3));
      return;
    }
    httpserver::WriteJSON(w, 200,
                          nlohmann::json{{"results", {{{"repo_name", q}, {"star_count", 3}}}}});
  }};
  registryclient::Client registry_{
      registryclient::Options{.DockerHubSearchURL = "http://" + hub_.Addr(),
                              .DockerHubTimeout = std::chrono::milliseconds(500)}};
};

}  // namespace vl::api::testing
