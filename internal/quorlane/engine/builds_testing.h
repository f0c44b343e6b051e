#pragma once
// Test fixture of rollout image builds: the engine fixture with the real
// build subsystem on short waits, a Git-linked Compose file, and scripted
// agents that answer build commands with BuildStatus sequences over the real
// session (the link records them and fans them out on the build bus).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/quorlane/engine/engine_testing.h"
#include "internal/quorlane/engine/rollout_builds.h"

namespace vl::engine::testing {

inline constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

inline constexpr const char* kTwoBuilds = R"(services:
  web:
    build:
      context: ./web
      args:
        MODE: prod
      labels:
        team: core
  api:
    build: ./api
  cache:
    image: redis:7
)";

inline constexpr const char* kOneBuild = R"(services:
  web:
    build: ./web
)";

// One report of the agent.
struct Report {
  v1::BuildPhase phase = v1::BUILD_PHASE_UNSPECIFIED;
  std::string message;
  std::string log;
  int64_t seq = 0;
  bool reused = false;
};
using Script = std::vector<Report>;

inline v1::AgentMessage StatusMessage(const std::string& build_id, const Report& r) {
  v1::AgentMessage m;
  auto* s = m.mutable_build_status();
  s->set_build_id(build_id);
  s->set_phase(r.phase);
  s->set_message(r.message);
  s->set_log(r.log);
  s->set_log_seq(r.seq);
  s->set_reused(r.reused);
  if (r.phase == v1::BUILD_PHASE_SUCCEEDED) s->set_image_id("sha256:feed");
  return m;
}

inline const Script kBuilt = {{.phase = v1::BUILD_PHASE_CLONING},
                              {.phase = v1::BUILD_PHASE_BUILDING},
                              {.log = "step 1/2\n", .seq = 1},
                              {.phase = v1::BUILD_PHASE_SUCCEEDED}};
inline const Script kAcknowledgedOnly = {{.phase = v1::BUILD_PHASE_BUILDING}};

class BuildsTest : public EngineTest {
 protected:
  BuildsTest()
      : builds_(log::Logger(), BuildTimings{.ack_wait = std::chrono::milliseconds(300),
                                            .overall_wait = std::chrono::seconds(2),
                                            .poll = std::chrono::milliseconds(50)}) {
    rollout_builds_ = &builds_;
  }

  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto id =
        st_->CreateGitRepository(ctx_,
                                 store::GitRepository{.Name = "app",
                                                      .Provider = "gitlab",
                                                      .URL = "https://git.example.com/team/app.git",
                                                      .Token = "s3cret"},
                                 "");
    ASSERT_TRUE(id) << id.error().Message();
    repo_id_ = *id;
  }
  void TearDown() override {
    builds_.Wait();
    EngineTest::TearDown();
  }

  // A Compose file linked to the repository at deploy/compose.yaml, synced at kCommit.
  std::string LinkedFile(const std::string& content, const std::string& name = "app") {
    auto f = NewComposeFile(name, content);
    EXPECT_TRUE(st_->SetComposeFileGitLink(ctx_, f, repo_id_, "main", "deploy/compose.yaml"));
    EXPECT_TRUE(st_->UpdateComposeFileFromGit(ctx_, f, content, kCommit));
    return f;
  }

  // An agent that plays the scripts in turn, one per build command (the last
  // one again when they run out).
  std::pair<std::string, ScriptedAgent*> BuildAgent(const std::string& host,
                                                    std::vector<Script> scripts) {
    auto shared = std::make_shared<std::vector<Script>>(std::move(scripts));
    auto next = std::make_shared<size_t>(0);
    return ConnectAgent(host, [shared, next](const v1::ControlMessage& m, ScriptedAgent& a) {
      if (!m.has_build_image() || shared->empty()) return;
      size_t i = std::min(*next, shared->size() - 1);
      ++*next;
      for (const auto& r : (*shared)[i]) a.Send(StatusMessage(m.build_image().build_id(), r));
    });
  }

  // Starts a rollout through the engine; its outcome must be "building".
  int64_t Redeploy(const std::string& id) {
    auto out = engine_->Execute(ctx_, Get(id), "redeploy", {}, Actor{});
    EXPECT_TRUE(out) << out.error().Message();
    if (!out) return 0;
    EXPECT_EQ(out->Status, "building");
    return out->Revision;
  }

  std::string RevisionStatus(const std::string& id, int64_t rev) {
    return Scalar(
        "SELECT status || '/' || status_message FROM deployment_revisions WHERE "
        "deployment_id = '" +
        id + "' AND revision = " + std::to_string(rev));
  }

  bool HasEvent(const std::string& id, const std::string& text) {
    auto evs = EventMessages(id);
    return std::find(evs.begin(), evs.end(), text) != evs.end();
  }

  GitRolloutBuilds builds_;
  std::string repo_id_;
};

}  // namespace vl::engine::testing
