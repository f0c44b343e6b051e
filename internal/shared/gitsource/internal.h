#pragma once
// What the package's operations share: the temporary clone, the guard step and
// the libgit2 helpers. Not for use outside gitsource.

#include <git2.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/shared/gitsource/gitsource.h"
#include "internal/shared/gitsource/guard.h"

namespace vl::gitsource::internal {

// A single-ref clone in a temporary bare repository; the directory is removed
// when the clone is destroyed.
class Clone {
 public:
  Clone() = default;
  Clone(const Clone&) = delete;
  Clone& operator=(const Clone&) = delete;
  ~Clone();

  git_repository* repo = nullptr;
  std::string dir;
  git_oid head{};  // the commit the cloned ref points at
};

// The guard of every network operation.
Result<Approval> checkRemote(const Context& ctx, const std::string& url);
bool looksLikeCommit(std::string_view text);
// "refs/heads/<ref>" or "refs/tags/<ref>".
Result<std::string> referenceName(const Context& ctx, const Repo& repo, const Approval& ap,
                                  const std::string& ref);
// depth 1 asks for the head commit only, 0 for the whole history. libgit2 1.5
// cannot fetch shallow, so both fetch the whole history of the ref.
Result<std::unique_ptr<Clone>> clone(const Context& ctx, const Repo& repo, const std::string& ref,
                                     int depth);

Result<std::string> readFile(git_repository* repo, git_commit* commit, const std::string& path);
Commit toCommit(const git_commit* c);
std::string hex(const git_oid& oid);

// Owning handles for libgit2 objects.
struct GitFree {
  void operator()(git_commit* p) const { git_commit_free(p); }
  void operator()(git_tree* p) const { git_tree_free(p); }
  void operator()(git_tree_entry* p) const { git_tree_entry_free(p); }
  void operator()(git_blob* p) const { git_blob_free(p); }
  void operator()(git_object* p) const { git_object_free(p); }
  void operator()(git_reference* p) const { git_reference_free(p); }
  void operator()(git_remote* p) const { git_remote_free(p); }
  void operator()(git_revwalk* p) const { git_revwalk_free(p); }
  void operator()(git_repository* p) const { git_repository_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, GitFree>;

}  // namespace vl::gitsource::internal
