// Rolling updates and their rollback against the test engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/testing_stack.h"

namespace vl::agent::docker {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace ::agent::v1;
namespace dt = docker::testing;
using dt::Report;

// web (3 replicas, quickly healthy) and worker after it; `workerCmd` decides
// whether the worker's new container comes up. A worker that stays up gets a
// health check, so it need not wait out the steady time.
std::string stack(const std::string& version, const std::string& workerCmd) {
  const std::string health =
      workerCmd == dt::kLoop ? "    healthcheck: {test: [\"CMD\", \"true\"], interval: 1s}\n" : "";
  return std::string(R"(
services:
  web:
    image: busybox:latest
    command: )") +
         dt::kLoop + R"(
    restart: unless-stopped
    environment: {VERSION: ")" +
         version + R"("}
    deploy: {replicas: 3}
    healthcheck: {test: ["CMD", "true"], interval: 1s}
  worker:
    image: busybox:latest
    command: )" +
         workerCmd + R"(
    environment: {VERSION: ")" +
         version + R"("}
    depends_on: [web]
)" + health;
}

std::vector<Report> serviceReports(const std::vector<Report>& all, const std::string& service) {
  std::vector<Report> out;
  for (const auto& r : all)
    if (r.service == service && r.phase != DEPLOY_PHASE_PULLING) out.push_back(r);
  return out;
}

bool running(dt::Stack& s, const std::string& name) {
  return s.Inspect("/containers/" + name + "/json")["State"]["Running"] == true;
}

TEST(StackRollingTest, ReplicasAreReplacedOneByOneAndRolledBackAcrossServices) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  dt::Stack s(*c);
  const std::string web = "vl-" + s.ID() + "-web";
  const std::vector<Report> webUpdate = {
      {DEPLOY_PHASE_CREATING, "web", "updating replica 1/3"},
      {DEPLOY_PHASE_CREATING, "web", "updating replica 2/3"},
      {DEPLOY_PHASE_CREATING, "web", "updating replica 3/3"},
      {DEPLOY_PHASE_RUNNING, "web", "updated 3 container(s)"},
  };

  // First run: nothing to set aside.
  auto st = s.Run(s.Command(stack("1", dt::kLoop), "rolling"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(serviceReports(s.reports, "web"), webUpdate);
  auto v1 = s.Containers();
  ASSERT_EQ(v1.size(), 4u);

  // Second run: every replica replaced, nothing set aside left over.
  st = s.Run(s.Command(stack("2", dt::kLoop), "rolling"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(serviceReports(s.reports, "web"), webUpdate);
  EXPECT_EQ(s.reports.back(), (Report{DEPLOY_PHASE_RUNNING, "", ""}));
  auto v2 = s.Containers();
  ASSERT_EQ(v2.size(), 4u);
  for (const auto& [name, id] : v2) EXPECT_NE(v1[name], id) << name;

  // Third run: the worker's new container exits, so web's three replicas,
  // already updated in this run, and the worker get their previous containers back.
  st = s.Run(s.Command(stack("3", R"(["sh", "-c", "exit 3"])"), "rolling"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRolledBack));
  EXPECT_EQ(s.reports.back(),
            (Report{DEPLOY_PHASE_ROLLED_BACK, "",
                    R"(rolling update of service "worker" failed (container exited with code 3); )"
                    "previous containers restored"}));
  EXPECT_THAT(s.reports, Contains(Report{DEPLOY_PHASE_FAILED, "worker",
                                         "replica 1 failed to become ready (container exited "
                                         "with code 3); rolled back to the previous containers"}));
  EXPECT_EQ(s.Containers(), v2);
  for (const auto& [name, _] : v2) EXPECT_TRUE(running(s, name)) << name;
}

TEST(StackRollingTest, ScaleDownRemovesExtrasAfterSuccess) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  dt::Stack s(*c);
  const std::string web = "vl-" + s.ID() + "-web";
  ASSERT_TRUE(s.Run(s.Command(stack("1", dt::kLoop), "rolling")));
  auto before = s.Containers();
  ASSERT_EQ(before.size(), 4u);

  // A failing worker keeps replicas 2 and 3 as they were and restores replica 1.
  auto cmd = s.Command(stack("2", R"(["sh", "-c", "exit 1"])"), "rolling");
  (*cmd.mutable_replicas())["web"] = 1;
  ASSERT_FALSE(s.Run(cmd));
  EXPECT_EQ(s.Containers(), before);

  cmd = s.Command(stack("2", dt::kLoop), "rolling");
  (*cmd.mutable_replicas())["web"] = 1;
  auto st = s.Run(cmd);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(s.reports, Contains(Report{DEPLOY_PHASE_CREATING, "web", "updating replica 1/1"}));
  auto after = s.Containers();
  EXPECT_EQ(after.size(), 2u);
  EXPECT_TRUE(after.contains(web));
  EXPECT_NE(after[web], before[web]);
  EXPECT_FALSE(after.contains(web + "-2"));
  EXPECT_FALSE(after.contains(web + "-3"));
}

TEST(StackRollingTest, StalePrevIsReplacedAndARenameFailureIsNoRollback) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  dt::Stack s(*c);
  const std::string web = "vl-" + s.ID() + "-web";
  // Each run changes the service, so its container is replaced, not kept.
  auto doc = [](const std::string& run) {
    return std::string("services:\n  web:\n    image: busybox:latest\n") +
           "    command: " + dt::kLoop + "\n    environment: {RUN: " + run +
           "}\n    healthcheck: {test: [\"CMD\", \"true\"], interval: 1s}\n";
  };
  ASSERT_TRUE(s.Run(s.Command(doc("1"), "rolling")));

  // A set-aside container left by an interrupted run is removed on the way.
  dt::Containers leftovers(*c);
  leftovers.Create(web + "-prev", {"sleep", "600"},
                   {{"vantorelwick.deployment_id", s.ID()}, {"vantorelwick.service", "web"}},
                   false);
  ASSERT_EQ(s.Containers().size(), 2u);
  ASSERT_TRUE(s.Run(s.Command(doc("2"), "rolling")));
  auto third = s.Containers();
  EXPECT_EQ(third.size(), 1u);
  EXPECT_TRUE(third.contains(web));

  // A foreign container holding the set-aside name makes the rename fail.
  dt::Containers foreign(*c);
  foreign.Create(web + "-prev", {"sleep", "600"}, {}, false);
  auto st = s.Run(s.Command(doc("3"), "rolling"));
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(ErrRolledBack));
  EXPECT_EQ(s.reports.back().phase, DEPLOY_PHASE_FAILED);
  EXPECT_THAT(s.reports.back().message,
              StartsWith(R"(service "web": failed to set aside previous container: )"));
  EXPECT_THAT(s.reports, Not(Contains(::testing::Field(&Report::phase, DEPLOY_PHASE_ROLLED_BACK))));
  EXPECT_EQ(s.Containers(), third);
  EXPECT_TRUE(running(s, web));
}

}  // namespace
}  // namespace vl::agent::docker
