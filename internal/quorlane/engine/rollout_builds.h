#pragma once
// The image builds of a rollout whose Compose text builds images from Git:
// the plan (build sections and rebuilds of images earlier rollouts built),
// and the background task that has the deployment's agent build one image
// after another and then sends the stack.

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/quorlane/engine/engine.h"

namespace agent::v1 {
class ControlMessage;
}

namespace vl::engine {

struct BuildTimings {
  // Every build command's limit on the agent (and the "didn't finish" text).
  std::chrono::seconds agent_limit{1800};
  // The agent must have reported a phase by then.
  std::chrono::steady_clock::duration ack_wait = std::chrono::seconds(60);
  // The control plane gives up on a build.
  std::chrono::steady_clock::duration overall_wait = std::chrono::seconds(1920);
  // Re-read of the stored status and of the agent's connection.
  std::chrono::steady_clock::duration poll = std::chrono::seconds(5);
};

// At most this many rollouts build at once; a further one fails at once.
inline constexpr size_t kMaxBuildTasks = 64;

class GitRolloutBuilds final : public RolloutBuilds {
 public:
  explicit GitRolloutBuilds(log::Logger log, BuildTimings t = {});
  ~GitRolloutBuilds() override { Shutdown(); }
  // Ends the running tasks (their builds keep their last status, which the
  // next start-up sweep fails) and waits for them; later rollouts fail at once.
  void Shutdown();
  GitRolloutBuilds(const GitRolloutBuilds&) = delete;
  GitRolloutBuilds& operator=(const GitRolloutBuilds&) = delete;

  Result<std::vector<BuildJob>> PlanBuilds(const Context& ctx, const Deployer& engine,
                                           const store::Deployment& d, Rollout& r) override;
  void StartBuildThenDeploy(const Deployer& engine, store::Deployment d, Rollout r,
                            std::vector<BuildJob> jobs, int64_t revision, Actor actor) override;

  // The rollout's task, run on the calling thread (the tests and the task).
  void BuildThenDeploy(const Context& ctx, const Deployer& engine, const store::Deployment& d,
                       const Rollout& r, const std::vector<BuildJob>& jobs, int64_t revision,
                       const Actor& actor) const;
  // Waits until no task runs (tests).
  void Wait();

  struct Outcome {
    std::string status;
    std::string message;
    bool reused = false;
  };
  Outcome RunBuild(const Context& ctx, const Deployer& engine, const store::Deployment& d,
                   int64_t revision, size_t index, size_t count, const BuildJob& job,
                   const Actor& actor) const;
  void FailRollout(const Context& ctx, const Deployer& engine, std::string_view deployment_id,
                   int64_t revision, const std::string& reason) const;

 private:
  Outcome awaitBuild(const Context& ctx, const Deployer& engine, std::string_view server_id,
                     const std::string& build_id, const agent::v1::ControlMessage& cmd) const;
  Outcome failBuild(const Context& ctx, const Deployer& engine, std::string_view server_id,
                    const std::string& build_id, const std::string& reason) const;
  void reap();

  log::Logger log_;
  BuildTimings t_;
  Context stop_;
  CancelFunc cancel_;
  std::mutex mu_;
  struct Task {
    std::thread thread;
    bool done = false;
  };
  std::list<Task> tasks_;
};

// After a restart nothing resumes a rollout's builds: every build left active
// fails, and so does each rollout that waited for builds (its event written,
// the deployment back on its last good revision).
void SweepInterruptedBuilds(const Context& ctx, const Deployer& engine);
inline constexpr const char* kInterruptedBuildMessage =
    "the control plane restarted before the build finished";

}  // namespace vl::engine
