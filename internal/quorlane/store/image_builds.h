#pragma once
// Image builds from Git for the services of a rollout: the records the agent's
// progress reports are merged into. Final statuses absorb every later report,
// log chunks are appended once and in order, and the stored log keeps only its
// last kBuildLogMaxChars characters.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

inline constexpr int64_t kBuildLogMaxChars = 1048576;
// ListDeploymentBuilds clamps its limit to this (and uses it for 0 or less).
inline constexpr int64_t kBuildListMax = 200;

// "succeeded", "failed", "cancelled", "superseded" (exact).
bool IsFinalBuildStatus(std::string_view status);

struct ImageBuild {
  std::string ID;
  std::string DeploymentID;
  int64_t Revision = 0;
  std::string ServerID;
  std::string Service;
  std::string ImageTag;
  std::optional<std::string> GitRepositoryID;
  std::string GitRef;
  std::string GitCommit;
  std::string ContextPath;
  std::string Dockerfile;
  std::string Target;
  std::map<std::string, std::string>
      BuildArgs;                           // never written to JSON (values may be vault references)
  std::vector<std::string> BuildArgNames;  // sorted keys of BuildArgs
  std::map<std::string, std::string> Labels;
  bool NoCache = false;
  std::string Status;
  std::string StatusMessage;
  bool Reused = false;
  std::string ImageID;
  std::string Log;  // only GetImageBuild reads it
  int64_t LogSeq = 0;
  std::optional<std::string> CreatedBy;
  std::optional<std::string> CreatedByEmail;
  std::chrono::system_clock::time_point CreatedAt;
  std::optional<std::chrono::system_clock::time_point> StartedAt;
  std::optional<std::chrono::system_clock::time_point> FinishedAt;
};
void to_json(nlohmann::json& j, const ImageBuild& b);

struct NewImageBuild {
  std::string DeploymentID;
  int64_t Revision = 0;
  std::string ServerID;
  std::string Service;
  std::string ImageTag;
  std::string GitRepositoryID;  // empty: none
  std::string GitRef;
  std::string GitCommit;
  std::string ContextPath;
  std::string Dockerfile;
  std::string Target;
  std::map<std::string, std::string> BuildArgs;
  std::map<std::string, std::string> Labels;
  bool NoCache = false;
  std::string CreatedBy;  // empty: none
};

// One progress report of the agent.
struct BuildUpdate {
  std::string Status;   // empty: no status in this report
  std::string Message;  // empty: keep
  std::string Log;      // output since the previous report
  int64_t LogSeq = 0;   // sequence number of that chunk
  std::string ImageID;  // empty: keep
  bool Reused = false;
};

struct BuildState {
  std::string Status;
  std::string Message;
  bool Reused = false;
};

struct ActiveBuild {
  std::string ID;
  std::string ServerID;
};

struct InterruptedRollout {
  std::string DeploymentID;
  int64_t Revision = 0;
};

class ImageBuildQueries : protected virtual StoreBase {
 public:
  // Status "queued".
  Result<std::string> InsertImageBuild(const Context& ctx, const NewImageBuild& b);
  // Merges one report in a single statement; an unknown id is no error.
  Status UpdateImageBuild(const Context& ctx, std::string_view id, const BuildUpdate& u);
  // Compare-and-set: ends the build with this status and message unless it
  // already ended; true for the call that ended it.
  Result<bool> FinishImageBuild(const Context& ctx, std::string_view id, std::string_view status,
                                std::string_view message);
  Result<BuildState> GetImageBuildState(const Context& ctx, std::string_view id);
  // Ends every active build of the deployment's older revisions; returns them
  // so that their agents can be told to stop.
  Result<std::vector<ActiveBuild>> SupersedeActiveBuilds(const Context& ctx,
                                                         std::string_view deployment_id,
                                                         int64_t revision,
                                                         std::string_view message);
  // With its log.
  Result<ImageBuild> GetImageBuild(const Context& ctx, std::string_view id);
  // Newest first, without logs; at most `limit` (clamped to 1..kBuildListMax,
  // kBuildListMax for 0 or less).
  Result<std::vector<ImageBuild>> ListDeploymentBuilds(const Context& ctx,
                                                       std::string_view deployment_id,
                                                       int64_t limit);
  // The start-up sweep: every build still active fails with `message`, and so
  // does the current revision of each deployment left in the phase "building"
  // (nothing resumes a rollout's builds after a restart). Returns those
  // deployments with their failed revisions.
  Result<std::vector<InterruptedRollout>> FailInterruptedBuilds(const Context& ctx,
                                                                std::string_view message);
  // The other start-up sweep: a deployment left between sending its stack and
  // its agent's last report (a rollout's phase while its current revision has
  // no final status) fails with that revision, since the agent ended that
  // work with the session. Returns those deployments with their failed
  // revisions (0 when the deployment had none yet).
  Result<std::vector<InterruptedRollout>> FailInterruptedRollouts(const Context& ctx,
                                                                  std::string_view message);
  // The newest succeeded build of exactly this tag, without log.
  Result<ImageBuild> LatestBuildForTag(const Context& ctx, std::string_view image_tag);
};

}  // namespace vl::store
