#pragma once
// Image builds from Git: the wanted commit is checked out into a scratch
// directory, its build context is packed as a deterministic tar stream that
// honours .dockerignore, and the image is built with `docker buildx` or the
// engine's classic builder. An image that exists under the tag, or one built
// earlier from the same context tree and settings, is reused instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/v1/agent.pb.h"
#include "internal/agent/docker/client.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::build {

inline const Error ErrContextTooLarge = Error::Fixed("build context is too large");

inline constexpr int64_t kDefaultContextLimit = int64_t{1} << 30;
inline constexpr uint64_t kMinFreeSpace = uint64_t{1} << 30;

struct Result {
  std::string ImageID;
  bool Reused = false;
};

using PhaseFunc = std::function<void(::agent::v1::BuildPhase, const std::string&)>;
using LogWriter = std::function<void(std::string_view)>;

struct Seams {
  // Space unprivileged users may still allocate on the file system of `dir`.
  std::function<vl::Result<uint64_t>(const std::string& dir)> freeSpace;
};

vl::Result<Result> Run(const Context& ctx, docker::Client& engine,
                       const ::agent::v1::BuildImageCommand& cmd, const std::string& runtime,
                       const std::string& buildDir, int64_t contextLimit, const PhaseFunc& phase,
                       const LogWriter& log, const Seams& seams = {});

// The folder builds use: `configured`, or "vantorelwick-builds" inside TMPDIR
// (/tmp when that is empty).
std::string BuildFolder(const std::string& configured);
// Creates the folder (mode 0700) when missing, then checks it without following
// links: a real folder, owned by this process's user, not writable by group or
// others. Each build's scratch tree is made inside it with mkdtemp.
Status PrepareBuildFolder(const std::string& dir);
// Removes the scratch trees ("build-…") that an earlier run left in `dir` when it
// ended without cleaning up; a missing folder has none. The number removed.
vl::Result<int> RemoveLeftovers(const std::string& dir);

// --- steps, exposed for tests ---

Status validate(const ::agent::v1::BuildImageCommand& cmd);
std::chrono::seconds buildDeadline(int32_t timeoutSeconds);
// "30m0s", "3h0m0s".
std::string durationText(std::chrono::seconds d);

struct Commit {
  std::string ID;    // 40 hex digits
  std::string Tree;  // root tree id
  int64_t CommitTime = 0;
};
vl::Result<Commit> checkout(const Context& ctx, const std::string& target, const std::string& url,
                            const std::string& ref, const std::string& commit,
                            const std::string& username, const std::string& token);
// The tree id at the cleaned context path of the checked-out repository.
vl::Result<std::string> contextTree(const std::string& repoDir, const Commit& c,
                                    const std::string& contextPath);
std::string contentKey(const std::string& settingsKey, const std::string& treeID);

std::string cleanRel(std::string_view p);
vl::Result<std::string> resolveInside(const std::string& base, const std::string& rel);

inline constexpr size_t kMaxDockerignoreBytes = 1u << 20;
vl::Result<std::vector<std::string>> readDockerignore(const std::string& contextDir);
// The engine's .dockerignore rules: "*", "?", "**", character classes,
// exceptions ("!"), and a match of any parent directory.
class IgnoreMatcher {
 public:
  static vl::Result<IgnoreMatcher> Compile(const std::vector<std::string>& patterns);
  bool Matches(const std::string& path) const;
  bool HasExceptions() const { return exceptions_; }

 private:
  struct Pattern;
  std::vector<std::shared_ptr<Pattern>> patterns_;
  bool exceptions_ = false;
};

// Writes and closes the context archive; `limit` <= 0 means no limit.
Status writeContextTar(const std::function<Status(std::string_view)>& w,
                       const std::string& contextDir, const std::string& dockerfile,
                       int64_t modTime, int64_t limit);

// Copies the engine's JSON build messages to the log; the image id the stream
// named (may be empty).
vl::Result<std::string> readBuildOutput(docker::BodyStream& body, const LogWriter& log);

}  // namespace vl::agent::build
