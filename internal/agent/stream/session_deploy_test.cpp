// Deployment commands sent by the test control plane over a real session,
// carried out on the test engine.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/docker/stack.h"
#include "internal/agent/docker/testing_stack.h"
#include "internal/agent/stream/runner_testing.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/text/ids.h"

namespace vl::agent::stream {
namespace {

using namespace std::chrono_literals;
using ::agent::v1::AgentMessage;
using ::agent::v1::ControlMessage;
using ::agent::v1::DeployStatus;
using ::testing::HasSubstr;
using namespace testing;

// These tests start a real agent against a fake control plane, let it carry out deploy and
// undeploy commands, and judge it by the messages it sends back. Commands are built as protobuf
// messages and queued before the agent connects, or released later by a predicate on an earlier
// reply. Each test then waits on the collected messages, and only afterwards reads statuses,
// results and log text. Stack deployments answer with a series of DeployStatus messages, while
// service deployments and undeployments answer with one result keyed by request id. The first test
// needs a Docker host; the other two use an unusable runtime and check the replies given without
// an engine.
struct Agent {
  TempDir dir;
  FakeControlPlane cp;
  LogCapture logs;
  Runner r;
  // Declared last, so it is destroyed first, while the runner, log capture, control plane and
  // directory it works with still exist.
  std::unique_ptr<RunningAgent> agent;

  Agent(const std::string& runtime, const std::string& host,
        const std::vector<ControlMessage>& cmds) {
    // The token and the commands have to be in place before the agent starts at the end of this
    // constructor, since it may connect at once.
    cp.AddToken("tok");
    for (const auto& c : cmds) cp.SendOnConnect(c);
    baseRunner(r, cp.Addr(), logs);
    // Set after baseRunner so that these values win over whatever it filled in.
    r.Token = "tok";
    r.ContainerRuntime = runtime;
    r.ContainerHost = host;
    r.StatePath = dir.path + "/state.json";
    agent = std::make_unique<RunningAgent>(r);
  }
  std::vector<DeployStatus> Statuses() { return statusesOf(cp.Messages()); }
  std::map<std::string, ::agent::v1::ContainerOpResult> Results() {
    return resultsOf(cp.Messages());
  }
  // Over the messages WaitFor hands its predicate (which runs under the control
  // plane's lock, so it must not ask for them again).
  static std::vector<DeployStatus> statusesOf(const std::vector<Received>& all) {
    std::vector<DeployStatus> out;
    for (const auto& m : all)
      if (m.msg.has_deploy_status()) out.push_back(m.msg.deploy_status());
    return out;
  }
  static std::map<std::string, ::agent::v1::ContainerOpResult> resultsOf(
      const std::vector<Received>& all) {
    // Keyed by request id: a repeated id replaces the earlier entry, so size() counts distinct
    // requests answered.
    std::map<std::string, ::agent::v1::ContainerOpResult> out;
    for (const auto& m : all)
      if (m.msg.has_container_op_result())
        out[m.msg.container_op_result().request_id()] = m.msg.container_op_result();
    return out;
  }
};

ControlMessage deployStack(const std::string& dep, int revision, const std::string& yaml,
                           int verify) {
  ControlMessage m;
  auto* c = m.mutable_deploy_stack();
  c->set_deployment_id(dep);
  c->set_stack_name("session");
  c->set_compose_yaml(yaml);
  c->set_revision(revision);
  c->set_verify_timeout_seconds(verify);
  return m;
}

ControlMessage undeploy(const std::string& req, const std::string& dep) {
  ControlMessage m;
  m.mutable_undeploy()->set_request_id(req);
  m.mutable_undeploy()->set_deployment_id(dep);
  return m;
}

bool isFinal(const DeployStatus& s) {
  using namespace ::agent::v1;
  // A status naming a service is progress within the stack and never final. RUNNING ends only
  // revision 2, which the test sends with a verify timeout of -1; for revision 1, sent with 30,
  // RUNNING is a step on the way to HEALTHY.
  return s.service().empty() &&
         (s.phase() == DEPLOY_PHASE_HEALTHY || s.phase() == DEPLOY_PHASE_UNHEALTHY ||
          s.phase() == DEPLOY_PHASE_FAILED || s.phase() == DEPLOY_PHASE_ROLLED_BACK ||
          (s.phase() == DEPLOY_PHASE_RUNNING && s.revision() == 2));
}

TEST(SessionDeployTest, StacksServicesAndRemovalOverTheSession) {
  REQUIRE_DOCKER_HOST(host);
  const std::string d1 = NewUUID(), d2 = NewUUID();
  // Runs on every exit, including an early return from a failed ASSERT, so no containers are left
  // on the host. After a full pass both deployments are already gone, hence the ignored results.
  ScopeExit cleanup([host, d1, d2] {
    auto c = docker::NewClientForRuntime("docker", host);
    if (!c) return;
    (void)docker::Undeploy(Context::Background(), **c, d1);
    (void)docker::Undeploy(Context::Background(), **c, d2);
  });
  const std::string yaml = std::string("services:\n  web:\n    image: busybox:latest\n") +
                           "    command: " + docker::testing::kLoop +
                           "\n    depends_on: [db]\n  db:\n    image: busybox:latest\n" +
                           "    command: " + docker::testing::kLoop +
                           "\n    healthcheck: {test: [\"CMD\", \"true\"], interval: 1s}\n";

  ControlMessage svc;
  {
    auto* c = svc.mutable_deploy_service();
    c->set_request_id("svc");
    c->set_deployment_id(d2);
    c->set_stack_name("other");
    c->set_compose_yaml(yaml);
    c->set_service_name("db");
    c->set_replicas(2);
  }
  {
    // The enclosing block ends this agent before the engine is queried, so the container counts
    // below show what outlives the session.
    Agent a("docker", host, {deployStack(d1, 1, yaml, 30), deployStack(d1, 2, yaml, -1), svc});
    ASSERT_TRUE(a.cp.WaitFor(
        [&](const std::vector<Received>& all) {
          int finals = 0;
          for (const auto& s : Agent::statusesOf(all)) finals += isFinal(s);
          // Both conditions are needed: the service deployment sends no DeployStatus, so two final
          // statuses say nothing about whether it has finished.
          return finals >= 2 && Agent::resultsOf(all).contains("svc");
        },
        120s));
    auto all = a.Statuses();
    // One deployment's reports never interleave with the other's.
    ASSERT_FALSE(all.empty());
    // Either revision may come first; once the other appears, the first must not return. Revisions
    // 1,1,2,2 give switchAt 2 and pass, while 1,2,1 gives switchAt 1 and fails at index 2.
    int first = all.front().revision();
    size_t switchAt = 0;
    while (switchAt < all.size() && all[switchAt].revision() == first) ++switchAt;
    for (size_t i = switchAt; i < all.size(); ++i) EXPECT_NE(all[i].revision(), first) << i;
    for (const auto& s : all) {
      EXPECT_EQ(s.deployment_id(), d1);
      EXPECT_GT(s.updated_at().seconds(), 0);
    }
    std::vector<DeployStatus> rev1;
    for (const auto& s : all)
      if (s.revision() == 1) rev1.push_back(s);
    ASSERT_FALSE(rev1.empty());
    EXPECT_EQ(rev1.front().phase(), ::agent::v1::DEPLOY_PHASE_PULLING);
    EXPECT_EQ(rev1.back().phase(), ::agent::v1::DEPLOY_PHASE_HEALTHY);
    EXPECT_EQ(rev1.back().message(), "all containers running and healthy");

    // Results() returns a temporary map, so the entry is copied out. The wait above guarantees
    // that the key exists; at() would throw otherwise.
    auto res = a.Results().at("svc");
    EXPECT_TRUE(res.success()) << res.error_message();
    // For a service deployment this field carries the service name, not an engine id.
    EXPECT_EQ(res.container_id(), "db");
    EXPECT_THAT(a.logs.Text(), HasSubstr("deploying stack"));
    EXPECT_THAT(a.logs.Text(), HasSubstr("deploy succeeded"));
  }

  auto c = docker::NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  auto listed = [&](const std::string& dep) {
    auto l = docker::deploymentContainers(Context::Background(), **c, dep);
    return l ? l->size() : 0;
  };
  // One web and one db container: the second revision did not add another set. The other
  // deployment has two as well, both replicas of db.
  EXPECT_EQ(listed(d1), 2u);
  EXPECT_EQ(listed(d2), 2u);
  {
    // This agent has its own directory and state file, so removal has to work from the deployment
    // id alone, without the first agent's state.
    Agent a("docker", host, {undeploy("u1", d1), undeploy("u2", d2)});
    ASSERT_TRUE(
        a.cp.WaitFor([&](const auto& all) { return Agent::resultsOf(all).size() >= 2; }, 60s));
    auto res = a.Results();
    EXPECT_TRUE(res["u1"].success()) << res["u1"].error_message();
    EXPECT_EQ(res["u1"].container_id(), d1);
    EXPECT_EQ(res["u2"].container_id(), d2);
  }
  EXPECT_EQ(listed(d1), 0u);
  EXPECT_EQ(listed(d2), 0u);
}

TEST(SessionDeployTest, WithoutAnEngineEachCommandAnswersOnce) {
  const std::string dep = NewUUID();
  ControlMessage svc;
  svc.mutable_deploy_service()->set_request_id("svc");
  svc.mutable_deploy_service()->set_deployment_id(dep);
  svc.mutable_deploy_service()->set_service_name("web");
  // No Docker host is required here, because the runtime name "nope" leaves the agent without a
  // client.
  Agent a("nope", "", {deployStack(dep, 7, "services: {}", -1), undeploy("u", dep), svc});
  ASSERT_TRUE(a.cp.WaitFor(
      [&](const auto& all) {
        return Agent::statusesOf(all).size() >= 1 && Agent::resultsOf(all).size() >= 2;
      },
      30s));
  std::this_thread::sleep_for(300ms);  // room for a stray second status
  auto st = a.Statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].phase(), ::agent::v1::DEPLOY_PHASE_FAILED);
  EXPECT_EQ(st[0].revision(), 7);
  EXPECT_EQ(st[0].service(), "");
  EXPECT_EQ(st[0].message(), "docker client unavailable on this agent");
  auto res = a.Results();
  EXPECT_EQ(res["u"].container_id(), dep);
  EXPECT_EQ(res["u"].error_message(), "docker client unavailable on this agent");
  EXPECT_EQ(res["svc"].container_id(), "web");
  EXPECT_THAT(a.logs.Text(), HasSubstr("cannot deploy, no docker client available"));
}

// A stack command older than one already applied for its deployment is skipped
// and reported so; a newer one still runs.
TEST(SessionDeployTest, AnOlderRevisionThanTheAppliedOneIsSkipped) {
  const std::string dep = NewUUID();
  Agent a("nope", "", {deployStack(dep, 7, "services: {}", -1)});
  auto statusOf = [](int rev) {
    // rev is captured by value because the predicate is called after statusOf has returned.
    return [rev](const AgentMessage& m) {
      return m.has_deploy_status() && m.deploy_status().revision() == rev;
    };
  };
  // Each command waits for the status of the one before, which fixes the order of replies as 7, 5,
  // 8 and lets the checks below index them directly.
  a.cp.SendAfter(statusOf(7), deployStack(dep, 5, "services: {}", -1));
  a.cp.SendAfter(statusOf(5), deployStack(dep, 8, "services: {}", -1));
  ASSERT_TRUE(
      a.cp.WaitFor([&](const auto& all) { return Agent::statusesOf(all).size() >= 3; }, 30s));
  auto st = a.Statuses();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[1].revision(), 5);
  EXPECT_EQ(st[1].phase(), ::agent::v1::DEPLOY_PHASE_FAILED);
  // Revision 7 counts as applied even though there was no engine to run it on.
  EXPECT_EQ(st[1].message(),
            "skipped: revision 5 is older than revision 7, which this server already applied");
  EXPECT_EQ(st[2].revision(), 8);
  // The missing client, not a skip, is the reason given, which shows that revision 8 got past the
  // revision check.
  EXPECT_EQ(st[2].message(), "docker client unavailable on this agent");
}

}  // namespace
}  // namespace vl::agent::stream
