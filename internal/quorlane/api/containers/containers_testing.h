/*
 * Tests read the request id out of a captured control message, whichever operation it carries, and
 * send it back in a scripted agent reply. The fixture signs both users in before each test and
 * posts JSON as the admin unless another token is given. Container records built here reach the
 * store through the inventory helper.
 */
#pragma once
// Test fixture of the container routes: the linked REST fixture with an admin
// and a viewer signed in, and helpers for scripted agent replies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/quorlane/api/linked_testing.h"

namespace vl::api::testing {

namespace v1 = agent::v1;

// The request id of any command answered by a ContainerOpResult (empty otherwise).
inline std::string OpRequestID(const v1::ControlMessage& m) {
  switch (m.payload_case()) {
    case v1::ControlMessage::kContainerAction:
      return m.container_action().request_id();
    case v1::ControlMessage::kCreateContainer:
      return m.create_container().request_id();
    case v1::ControlMessage::kRenameContainer:
      return m.rename_container().request_id();
    case v1::ControlMessage::kCloneContainer:
      return m.clone_container().request_id();
    case v1::ControlMessage::kRecreateContainer:
      return m.recreate_container().request_id();
    case v1::ControlMessage::kUpdateRestartPolicy:
      return m.update_restart_policy().request_id();
    case v1::ControlMessage::kUpdateResourceLimits:
      return m.update_resource_limits().request_id();
    default:
      return "";
  }
}

// Pass the id that OpRequestID read from the command being answered; a failure is success false
// with its text in error.
inline void ReplyOp(ScriptedAgent& a, const std::string& request_id, bool success,
                    const std::string& error = "", const std::string& container_id = "") {
  v1::AgentMessage reply;
  auto* r = reply.mutable_container_op_result();
  r->set_request_id(request_id);
  r->set_success(success);
  r->set_error_message(error);
  r->set_container_id(container_id);
  a.Send(reply);
}

// The state starts as running and unset fields keep their defaults, so a test of another state
// edits the returned copy before storing it.
inline store::ContainerState Container(const std::string& id, const std::string& name,
                                       const std::string& image) {
  store::ContainerState c;
  c.ContainerID = id;
  c.Name = name;
  c.State = "running";
  c.Image = image;
  return c;
}

class ContainersTest : public LinkedAPITest {
 protected:
  void SetUp() override {
    LinkedAPITest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here before users are added to a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    NewUser("admin@example.com", "admin");
    NewUser("viewer@example.com", "viewer");
    admin_ = Login("admin@example.com");
    viewer_ = Login("viewer@example.com");
  }

  // Replaces the server's stored inventory, as a heartbeat would.
  void SetInventory(const std::string& server, const std::vector<store::ContainerState>& list) {
    // A failed ASSERT_TRUE leaves only this helper; the calling test body runs on.
    auto s = st_->ReplaceContainers(ctx_, server, list);
    ASSERT_TRUE(s) << s.error().Message();
  }

  ClientResponse Post(const std::string& target, const nlohmann::json& body,
                      const std::string& token = "") {
    return Do("POST", target, token.empty() ? admin_ : token, body.dump());
  }

  std::string admin_;
  std::string viewer_;
};

}  // namespace vl::api::testing
