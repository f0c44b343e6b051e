// Commit history of a cloned ref: the commit list and the comparison of
// deployed commits with the branch head.

#include <cstring>
#include <set>
#include <unordered_map>

#include "internal/shared/gitsource/internal.h"
#include "internal/shared/gitsource/transport.h"

namespace vl::gitsource {
namespace internal {

Commit toCommit(const git_commit* c) {
  Commit out;
  out.Hash = hex(*git_commit_id(c));
  std::string_view msg = git_commit_message(c) ? git_commit_message(c) : "";
  auto isSpace = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (!msg.empty() && isSpace(msg.front())) msg.remove_prefix(1);
  while (!msg.empty() && isSpace(msg.back())) msg.remove_suffix(1);
  if (auto nl = msg.find('\n'); nl != std::string_view::npos) msg = msg.substr(0, nl);
  out.Message = std::string(msg);
  const git_signature* author = git_commit_author(c);
  if (author) {
    out.Author = author->name ? author->name : "";
    out.Date = SysTime(std::chrono::seconds(author->when.time));
    out.OffsetMinutes = author->when.offset;
  }
  return out;
}

namespace {

struct OidHash {
  size_t operator()(const git_oid& o) const {
    size_t h;
    std::memcpy(&h, o.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};

// The path's entry in one commit: absent, or its object id and mode.
struct PathEntry {
  bool present = false;
  bool file = false;
  git_oid id{};
  git_filemode_t mode{};
  bool operator==(const PathEntry& o) const {
    return present == o.present && (!present || (git_oid_equal(&id, &o.id) && mode == o.mode));
  }
};

// Looks the path up per commit, remembering results: the walk usually meets
// a commit's parent right after it.
class PathLookup {
 public:
  PathLookup(git_repository* repo, std::string path) : repo_(repo), path_(std::move(path)) {}

  Result<PathEntry> At(const git_commit* c) {
    const git_oid* id = git_commit_id(c);
    if (auto it = cache_.find(*id); it != cache_.end()) return it->second;
    git_tree* rt = nullptr;
    if (int rc = git_commit_tree(&rt, c); rc < 0) return Fail(LastGitError(rc));
    Owned<git_tree> tree(rt);
    PathEntry pe;
    git_tree_entry* re = nullptr;
    int rc = git_tree_entry_bypath(&re, tree.get(), path_.c_str());
    if (rc == 0) {
      Owned<git_tree_entry> e(re);
      pe.present = true;
      pe.file = git_tree_entry_type(e.get()) == GIT_OBJECT_BLOB;
      git_oid_cpy(&pe.id, git_tree_entry_id(e.get()));
      pe.mode = git_tree_entry_filemode(e.get());
    } else if (rc != GIT_ENOTFOUND) {
      return Fail(LastGitError(rc));
    }
    if (cache_.size() > 100000) cache_.clear();
    cache_.emplace(*id, pe);
    return pe;
  }

  Result<PathEntry> AtParent(const git_commit* c, unsigned n) {
    git_commit* rp = nullptr;
    if (int rc = git_commit_parent(&rp, c, n); rc < 0) return Fail(LastGitError(rc));
    Owned<git_commit> p(rp);
    return At(p.get());
  }

 private:
  git_repository* repo_;
  std::string path_;
  std::unordered_map<git_oid, PathEntry, OidHash, OidEq> cache_;
};

// The commit's entry when the commit changed the path (not the same as in any
// parent) and still holds it as a file; nullopt otherwise.
Result<bool> changedAsFile(PathLookup& look, const git_commit* c) {
  auto here = look.At(c);
  if (!here) return Fail(here.error());
  unsigned parents = git_commit_parentcount(c);
  for (unsigned i = 0; i < parents; ++i) {
    auto there = look.AtParent(c, i);
    if (!there) return Fail(there.error());
    if (*there == *here) return false;
  }
  if (!here->present) return false;  // unchanged absence, or the deletion
  return here->file;
}

Result<Owned<git_revwalk>> walkFrom(git_repository* repo, const git_oid& head) {
  git_revwalk* rw = nullptr;
  if (int rc = git_revwalk_new(&rw, repo); rc < 0) return Fail(LastGitError(rc));
  Owned<git_revwalk> walk(rw);
  if (int rc = git_revwalk_push(walk.get(), &head); rc < 0) return Fail(LastGitError(rc));
  return walk;
}

}  // namespace
}  // namespace internal

using internal::Owned;

Result<std::vector<Commit>> ListCommits(const Context& ctx, const Repo& repo,
                                        const std::string& ref, const std::string& path,
                                        int limit) {
  auto c = internal::clone(ctx, repo, ref, 0);
  if (!c) return Fail(c.error());
  git_repository* r = (*c)->repo;
  std::string p = path;
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (limit <= 0) limit = 30;
  auto walk = internal::walkFrom(r, (*c)->head);
  if (!walk) return Fail(walk.error());
  internal::PathLookup look(r, p);
  std::vector<Commit> out;
  git_oid oid;
  while (static_cast<int>(out.size()) < limit) {
    int rc = git_revwalk_next(&oid, walk->get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return Fail(LastGitError(rc));
    git_commit* rcommit = nullptr;
    if (int e = git_commit_lookup(&rcommit, r, &oid); e < 0) return Fail(LastGitError(e));
    Owned<git_commit> commit(rcommit);
    if (!p.empty()) {
      auto changed = internal::changedAsFile(look, commit.get());
      if (!changed) return Fail(changed.error());
      if (!*changed) continue;
    }
    out.push_back(internal::toCommit(commit.get()));
  }
  return out;
}

Result<std::map<std::string, Comparison>> CompareCommitsMany(
    const Context& ctx, const Repo& repo, const std::string& ref, const std::string& latest,
    const std::vector<std::string>& deployed, int limit) {
  constexpr size_t kMaxWalk = 2000;
  std::set<std::string> wanted;
  for (const auto& d : deployed) {
    if (!d.empty() && d != latest) wanted.insert(d);
  }
  auto c = internal::clone(ctx, repo, ref, wanted.empty() ? 1 : 0);
  if (!c) return Fail(c.error());
  git_repository* r = (*c)->repo;
  auto walk = internal::walkFrom(r, (*c)->head);
  if (!walk) return Fail(walk.error());

  std::vector<Commit> seen;
  std::unordered_map<std::string, size_t> position;
  size_t missing = 1 + wanted.size();  // the head and every wanted commit
  git_oid oid;
  while (seen.size() < kMaxWalk && missing > 0) {
    int rc = git_revwalk_next(&oid, walk->get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return Fail(LastGitError(rc));
    git_commit* rcommit = nullptr;
    if (int e = git_commit_lookup(&rcommit, r, &oid); e < 0) return Fail(LastGitError(e));
    Owned<git_commit> commit(rcommit);
    Commit cm = internal::toCommit(commit.get());
    if (position.emplace(cm.Hash, seen.size()).second) {
      if (seen.empty() || wanted.contains(cm.Hash)) --missing;
    }
    seen.push_back(std::move(cm));
  }
  if (seen.empty()) return Failf("{} has no commits", ref);

  size_t lim = limit <= 0 ? 20 : static_cast<size_t>(limit);
  std::map<std::string, Comparison> out;
  for (const auto& d : deployed) {
    if (out.contains(d)) continue;
    Comparison cmp;
    cmp.Latest = seen.front();
    if (auto it = d.empty() ? position.end() : position.find(d); it != position.end()) {
      size_t p = it->second;
      cmp.Deployed = seen[p];
      cmp.Behind.assign(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(std::min(lim, p)));
      cmp.More = p > lim;
    }
    out.emplace(d, std::move(cmp));
  }
  return out;
}

Result<Comparison> CompareCommits(const Context& ctx, const Repo& repo, const std::string& ref,
                                  const std::string& latest, const std::string& deployed,
                                  int limit) {
  auto many = CompareCommitsMany(ctx, repo, ref, latest, {deployed}, limit);
  if (!many) return Fail(many.error());
  return std::move(many->begin()->second);
}

}  // namespace vl::gitsource
