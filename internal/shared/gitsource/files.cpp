// Reading one file of a cloned ref.

#include "internal/shared/gitsource/internal.h"
#include "internal/shared/gitsource/transport.h"
#include "internal/shared/text/quote.h"

namespace vl::gitsource {
namespace internal {

// Finds path in the commit's tree and returns a copy of the blob's bytes. A path that names no
// file gives the error carrying FileNotFoundError; libgit2 failures are passed on as they are, so
// callers can tell the two apart.
Result<std::string> readFile(git_repository* repo, git_commit* commit, const std::string& path) {
  std::string p = path;
  // Tree paths are relative to the root, so "/compose.yml" is looked up as "compose.yml". Only one
  // slash goes, and errors keep the path as given.
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  auto notFound = [&] {
    FileNotFoundError nf{path, hex(*git_commit_id(commit)).substr(0, 7)};
    Error e = Errorf("file {} not found at commit {}", Quote(nf.Path), nf.Commit);
    e.Also(ErrFileNotFound).WithDetail(nf);
    return Fail(std::move(e));
  };
  git_tree* rtree = nullptr;
  if (int rc = git_commit_tree(&rtree, commit); rc < 0) return Fail(LastGitError(rc));
  Owned<git_tree> tree(rtree);
  // Both "" and "/" end up here: they name the root tree, which is no file.
  if (p.empty()) return notFound();
  git_tree_entry* rentry = nullptr;
  int rc = git_tree_entry_bypath(&rentry, tree.get(), p.c_str());
  if (rc == GIT_ENOTFOUND) return notFound();
  if (rc < 0) return Fail(LastGitError(rc));
  Owned<git_tree_entry> entry(rentry);
  // A directory or a submodule at the path is no file.
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return notFound();
  git_blob* rblob = nullptr;
  if (int brc = git_blob_lookup(&rblob, repo, git_tree_entry_id(entry.get())); brc < 0) {
    return Fail(LastGitError(brc));
  }
  Owned<git_blob> blob(rblob);
  // The size is checked before the content is copied: 1048576 bytes pass, 1048577 are refused.
  auto size = static_cast<uint64_t>(git_blob_rawsize(blob.get()));
  if (size > kMaxFileBytes) {
    return Failf("file {} is {} bytes — too large for a Compose file", Quote(path), size);
  }
  // The explicit size keeps NUL bytes in the content, and the copy is needed because the blob is
  // released on return.
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())), size);
}

namespace {
Result<FileAt> readAt(const Clone& c, const git_oid& oid, const std::string& path) {
  git_commit* rc = nullptr;
  if (int e = git_commit_lookup(&rc, c.repo, &oid); e < 0) return Fail(LastGitError(e));
  Owned<git_commit> commit(rc);
  auto content = readFile(c.repo, commit.get(), path);
  if (!content) return Fail(content.error());
  return FileAt{std::move(*content), hex(oid)};
}
}  // namespace

}  // namespace internal

Result<FileAt> FetchFile(const Context& ctx, const Repo& repo, const std::string& ref,
                         const std::string& path) {
  auto c = internal::clone(ctx, repo, ref, 1);
  if (!c) return Fail(c.error());
  // c owns the repository that readAt borrows, so it has to stay alive until the result is built;
  // FileAt holds only its own strings.
  return internal::readAt(**c, (*c)->head, path);
}

Result<FileAt> FetchFileAtCommit(const Context& ctx, const Repo& repo, const std::string& ref,
                                 const std::string& commit, const std::string& path) {
  auto c = internal::clone(ctx, repo, ref, 0);
  if (!c) return Fail(c.error());
  git_oid oid{};
  // Forty characters are taken as a full hash. Anything else, such as a ten-digit abbreviation, is
  // resolved by libgit2 within the clone.
  if (commit.size() == 40) {
    // Not valid hex: the zero id, which names no commit.
    if (git_oid_fromstrn(&oid, commit.data(), commit.size()) < 0) oid = git_oid{};
  } else {
    git_object* obj = nullptr;
    if (int rc = git_revparse_single(&obj, (*c)->repo, commit.c_str()); rc < 0) {
      return Fail(Wrap(LastGitError(rc), fmt::format("commit {} not found", commit)));
    }
    internal::Owned<git_object> o(obj);
    // The id belongs to obj, which is released at the end of this block, so it is copied out.
    git_oid_cpy(&oid, git_object_id(obj));
  }
  git_commit* rcommit = nullptr;
  // This lookup decides whether the commit is in the clone of ref. It also fails when the text
  // above resolved to an object that is no commit, such as a tree.
  if (int rc = git_commit_lookup(&rcommit, (*c)->repo, &oid); rc < 0) {
    return Fail(Wrap(LastGitError(rc), fmt::format("commit {} not found on {}", commit, ref)));
  }
  internal::Owned<git_commit> owned(rcommit);
  auto content = internal::readFile((*c)->repo, rcommit, path);
  if (!content) return Fail(content.error());
  // Returns the full 40-digit hash even when the caller gave an abbreviation.
  return FileAt{std::move(*content), internal::hex(oid)};
}

}  // namespace vl::gitsource
