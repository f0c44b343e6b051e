#pragma once
// Stored Compose files and their version history. Every change of a file's
// name or content first copies the replaced state into the history, in one
// transaction under the file's row lock. A file that only removed deployments
// still name is hidden instead of deleted; one that active deployments use
// cannot be deleted.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

struct ComposeFile {
  std::string ID;
  std::string Name;
  std::string Content;
  int64_t Version = 0;  // 1 for a new file
  std::optional<std::string> CreatedBy;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point UpdatedAt;
  std::optional<std::string> GitRepositoryID;
  std::string GitRef;
  std::string GitPath;
  std::string GitCommit;
  std::optional<std::chrono::system_clock::time_point> GitSyncedAt;
};
void to_json(nlohmann::json& j, const ComposeFile& f);

// A replaced state of a file.
struct ComposeFileVersion {
  std::string ID;
  std::string ComposeFileID;
  int64_t VersionNumber = 0;
  std::string Name;
  std::string Content;
  std::string GitCommit;
  std::optional<std::string> CreatedBy;
  std::chrono::system_clock::time_point CreatedAt;
};
void to_json(nlohmann::json& j, const ComposeFileVersion& v);

struct ComposeFileVersionSummary {
  std::string ID;
  int64_t VersionNumber = 0;
  std::string Name;
  std::string GitCommit;
  std::optional<std::string> CreatedBy;
  std::chrono::system_clock::time_point CreatedAt;
};
void to_json(nlohmann::json& j, const ComposeFileVersionSummary& v);

// A refused deletion: the file's active deployments, one "<file> on <server>"
// entry each, oldest first. Travels as the error's detail.
struct ComposeFileInUseError {
  std::vector<std::string> Deployments;
  std::string Message() const;
};

class ComposeFileQueries : protected virtual StoreBase {
 public:
  // Visible files by name.
  Result<std::vector<ComposeFile>> ListComposeFiles(const Context& ctx);
  Result<std::vector<ComposeFile>> ListComposeFilesByGitRepository(const Context& ctx,
                                                                   std::string_view repo_id);
  // A hidden file is ErrNotFound.
  Result<ComposeFile> GetComposeFile(const Context& ctx, std::string_view id);
  // ErrComposeFileNameTaken when a visible file has the name.
  Result<std::string> CreateComposeFile(const Context& ctx, std::string_view name,
                                        std::string_view content, std::string_view created_by);
  // Unchanged name and content write nothing.
  Status UpdateComposeFile(const Context& ctx, std::string_view id, std::string_view name,
                           std::string_view content);
  // Unchanged content records only the commit and the sync time.
  Status UpdateComposeFileFromGit(const Context& ctx, std::string_view id, std::string_view content,
                                  std::string_view git_commit);
  // No repository: unlinks and forgets the commit.
  Status SetComposeFileGitLink(const Context& ctx, std::string_view id,
                               const std::optional<std::string>& repo_id, std::string_view ref,
                               std::string_view path);
  // Refused with a ComposeFileInUseError detail while active deployments use it.
  Status DeleteComposeFile(const Context& ctx, std::string_view id);
  // Highest number first; a hidden file's history is still listed.
  Result<std::vector<ComposeFileVersionSummary>> ListComposeFileVersions(const Context& ctx,
                                                                         std::string_view id);
  Result<ComposeFileVersion> GetComposeFileVersion(const Context& ctx, std::string_view id,
                                                   std::string_view version_id);

 private:
  Status updateTx(const Context& ctx, std::string_view id, const std::optional<std::string>& name,
                  std::string_view content, const std::optional<std::string>& git_commit);
};

}  // namespace vl::store
