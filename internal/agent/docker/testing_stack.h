#pragma once
// Fixtures of the stack tests against the real engine: a deployment of its own
// that is removed with its volumes afterwards, and the reports of each run.

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/stack.h"
#include "internal/agent/docker/testing_engine.h"
#include "internal/shared/testsupport/idle_command.h"
#include "internal/shared/text/ids.h"

namespace vl::agent::docker::testing {

// A busybox service body that stops at once on SIGTERM, so removals do not
// wait out the grace time.
inline const char* kLoop = vl::testsupport::kIdleComposeCommand.data();

struct Report {
  ::agent::v1::DeployPhase phase;
  std::string service, message;
  bool operator==(const Report&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << ::agent::v1::DeployPhase_Name(r.phase) << " [" << r.service << "] " << r.message;
}

class Stack {
 public:
  explicit Stack(std::shared_ptr<Client> c) : c_(std::move(c)), id_(vl::NewUUID()) {}
  ~Stack() {
    auto ctx = Context::Background();
    (void)Undeploy(ctx, *c_, id_);
    for (const auto& v : {"data", "cache"}) {
      Request r;
      r.method = "DELETE";
      r.path = "/volumes/" + volumeName(id_, v);
      (void)c_->Do(ctx, r);
    }
  }
  const std::string& ID() const { return id_; }
  Client& C() { return *c_; }

  ::agent::v1::DeployStackCommand Command(const std::string& yaml, const std::string& strategy = "",
                                          int verifySeconds = -1) const {
    ::agent::v1::DeployStackCommand cmd;
    cmd.set_deployment_id(id_);
    cmd.set_stack_name("Test Stack");
    cmd.set_compose_yaml(yaml);
    cmd.set_strategy(strategy);
    cmd.set_verify_timeout_seconds(verifySeconds);
    return cmd;
  }

  // Runs Deploy, keeping its reports in `reports`.
  Status Run(const ::agent::v1::DeployStackCommand& cmd, const DeployTuning& tuning = {}) {
    reports.clear();
    return Deploy(
        Context::Background(), *c_, cmd,
        [this](::agent::v1::DeployPhase p, const std::string& s, const std::string& m) {
          reports.push_back({p, s, m});
        },
        nullptr, tuning);
  }

  // Container name -> id of the deployment's containers.
  std::map<std::string, std::string> Containers() {
    std::map<std::string, std::string> out;
    auto list = deploymentContainers(Context::Background(), *c_, id_);
    EXPECT_TRUE(list);
    if (list)
      for (const auto& sc : *list) out[sc.Name] = sc.ID;
    return out;
  }

  nlohmann::json Inspect(const std::string& path) {
    auto j = GetJSON(Context::Background(), *c_, path);
    return j ? *j : nlohmann::json();
  }

  std::vector<Report> reports;

 private:
  std::shared_ptr<Client> c_;
  std::string id_;
};

}  // namespace vl::agent::docker::testing
