// The wanted commit of a Git remote, checked out into a scratch directory.
#include <git2.h>

#include <filesystem>

#include "internal/agent/build/build.h"
#include "internal/shared/gitsource/transport.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::build {

namespace fs = std::filesystem;
using gitsource::LastGitError;

namespace {

// One deleter with an overload for each libgit2 handle held here, so Owned<T> picks the matching
// free function from the pointer type. A new handle type needs its own overload before Owned can
// hold it.
struct Free {
  void operator()(git_repository* p) const { git_repository_free(p); }
  void operator()(git_remote* p) const { git_remote_free(p); }
  void operator()(git_commit* p) const { git_commit_free(p); }
  void operator()(git_tree* p) const { git_tree_free(p); }
  void operator()(git_tree_entry* p) const { git_tree_entry_free(p); }
  void operator()(git_reference* p) const { git_reference_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The buffer has one byte more than the hex digits because git_oid_tostr also writes a terminating
// NUL, which the conversion to std::string relies on.
std::string hex(const git_oid& o) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &o);
  return buf;
}

// A repository with the wanted reference fetched but no working files written yet. The head id is
// the commit the reference led to, after any tag was peeled away.
struct Cloned {
  Owned<git_repository> repo;
  git_oid head{};
};

// Whether the fetch found the named reference on the remote.
struct CloneError {
  Error err;
  // Decides what checkout does next: true lets it try the following candidate name, false ends the
  // whole attempt with err.
  bool refNotFound = false;
};

// Initialises an empty repository, fetches one reference into a fixed local name and resolves that
// name to a commit. Handles go into Owned as soon as they exist, so each early return frees what
// was opened before it.
std::expected<Cloned, CloneError> cloneRef(const Context& ctx, const std::string& target,
                                           const std::string& url, const std::string& refName,
                                           const std::string& username, const std::string& token) {
  std::error_code ec;
  // checkout may call this twice with the same target, so whatever an earlier try left there is
  // cleared before the repository is initialised again.
  fs::remove_all(target, ec);
  gitsource::InitGit();
  Cloned out;
  git_repository* raw = nullptr;
  if (int rc = git_repository_init(&raw, target.c_str(), 0); rc < 0)
    return std::unexpected(CloneError{LastGitError(rc)});
  out.repo.reset(raw);
  git_remote* rr = nullptr;
  if (int rc = git_remote_create_anonymous(&rr, out.repo.get(), url.c_str()); rc < 0)
    return std::unexpected(CloneError{LastGitError(rc)});
  Owned<git_remote> remote(rr);
  gitsource::TransferState st;
  st.ctx = ctx;
  // A build may fetch a large repository: one phase may take as long as the build.
  st.settings.phase_limit = std::chrono::hours(3);
  // 8 << 30 is 8 GiB; the 64-bit operand keeps the shift from overflowing an int.
  st.settings.max_transfer_bytes = uint64_t{8} << 30;
  st.StartPhase();
  // Without a token no credentials are set and a given username is ignored. With a token but no
  // username, "git" is used as the name.
  if (!token.empty()) {
    st.auth = true;
    st.username = username.empty() ? "git" : username;
    st.password = token;
  }
  git_fetch_options fo = GIT_FETCH_OPTIONS_INIT;
  gitsource::Attach(fo.callbacks, st);
  // The refspec below names the one reference to bring, and a wanted tag is asked for by its full
  // name, so automatic tag download would just add references nobody reads.
  fo.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  fo.update_fetchhead = 0;
  // The remote's HEAD (its default branch) when no reference is named.
  const std::string local = "refs/vl/wanted";
  // For the branch main this gives "+refs/heads/main:refs/vl/wanted", and with no name
  // "+HEAD:refs/vl/wanted". The fixed right-hand side lets the lookup below work the same for
  // branches, tags and HEAD. The plus sign permits an update that isn't a fast-forward.
  std::string spec = "+" + (refName.empty() ? std::string("HEAD") : refName) + ":" + local;
  // Points into spec's own storage, so spec must stay alive and unchanged until the fetch returns.
  char* specs[] = {spec.data()};
  git_strarray refspecs{specs, 1};
  if (int rc = git_remote_fetch(remote.get(), &refspecs, &fo, nullptr); rc < 0) {
    Error e = LastGitError(rc);
    // When the context has ended, its error replaces the library's, so the caller sees the
    // cancellation or timeout and not a vague transfer failure.
    if (auto ce = ctx.Err()) e = *ce;
    return std::unexpected(CloneError{e});
  }
  git_reference* ref = nullptr;
  // A fetch that matches nothing can still succeed, so a missing reference shows up here as
  // GIT_ENOTFOUND. Other lookup failures leave refNotFound false and so stop the search.
  if (int rc = git_reference_lookup(&ref, out.repo.get(), local.c_str()); rc < 0) {
    // Nothing on the remote matched the requested reference.
    return std::unexpected(
        CloneError{Error("couldn't find remote ref " + refName), rc == GIT_ENOTFOUND});
  }
  Owned<git_reference> owned(ref);
  git_object* obj = nullptr;
  // An annotated tag is an object of its own that points at a commit; peeling follows it. A tag on
  // something that leads to no commit fails here.
  if (int rc = git_reference_peel(&obj, owned.get(), GIT_OBJECT_COMMIT); rc < 0)
    return std::unexpected(CloneError{LastGitError(rc)});
  // git_object_id returns a pointer into obj, so the id is copied out before obj is freed.
  git_oid_cpy(&out.head, git_object_id(obj));
  git_object_free(obj);
  return out;
}

// Accepts full ids in either letter case and refuses abbreviations, so the parse in checkout gets
// exactly the 40 digits it needs.
bool isHex40(const std::string& s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// Fetches the branch, tag or default branch, picks the requested commit or else the reference's
// tip, then writes its files and detaches HEAD there. The returned ids and time come from that
// commit, not from the names passed in.
vl::Result<Commit> checkout(const Context& ctx, const std::string& target, const std::string& url,
                            const std::string& ref, const std::string& commit,
                            const std::string& username, const std::string& token) {
  std::vector<std::string> tries;
  if (ref.empty()) {
    // An empty name makes cloneRef ask for the remote's HEAD.
    tries.push_back("");
  } else {
    // The branch comes first, so it wins when a tag has the same name. The tag is tried just when
    // the branch doesn't exist.
    tries = {"refs/heads/" + ref, "refs/tags/" + ref};
  }
  std::optional<Cloned> cloned;
  bool missing = false;
  for (const auto& t : tries) {
    auto c = cloneRef(ctx, target, url, t, username, token);
    if (c) {
      cloned = std::move(*c);
      missing = false;
      break;
    }
    // A failure other than a missing reference, such as a refused login, says nothing about the
    // name, so it is reported at once and not hidden behind "not found".
    if (!c.error().refNotFound) return Fail(Wrap(c.error().err, "failed to clone the repository"));
    missing = true;
  }
  if (!cloned) {
    if (missing) return Failf("branch or tag {} not found in the repository", Quote(ref));
    return Fail(Error("failed to clone the repository"));
  }
  git_oid want = cloned->head;
  if (!commit.empty()) {
    if (!isHex40(commit)) return Failf("invalid commit {}", Quote(commit));
    // The result needs no check because isHex40 has already established the form.
    git_oid_fromstr(&want, commit.c_str());
    // The fetch brings the reference's whole history (the Git library cannot
    // fetch shallow), so a commit missing now is not on the reference at all.
    git_commit* probe = nullptr;
    if (git_commit_lookup(&probe, cloned->repo.get(), &want) < 0)
      return Failf("commit {} not found on {}", commit.substr(0, 7), ref);
    git_commit_free(probe);
  }
  git_commit* rc = nullptr;
  if (int e = git_commit_lookup(&rc, cloned->repo.get(), &want); e < 0)
    return Fail(
        Wrap(LastGitError(e), fmt::format("failed to check out {}", hex(want).substr(0, 7))));
  // Declared after cloned, so it is destroyed first: a commit has to be freed before the
  // repository it came from.
  Owned<git_commit> c(rc);
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  // Files that differ from the commit's tree are overwritten, not reported as conflicts.
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  if (int e = git_checkout_tree(cloned->repo.get(), reinterpret_cast<git_object*>(c.get()), &co);
      e < 0)
    return Fail(
        Wrap(LastGitError(e), fmt::format("failed to check out {}", hex(want).substr(0, 7))));
  // After init, HEAD names a branch that has no commit yet. Pointing it straight at the commit
  // makes the repository's state agree with the files just written, without creating a branch.
  if (int e = git_repository_set_head_detached(cloned->repo.get(), &want); e < 0)
    return Fail(
        Wrap(LastGitError(e), fmt::format("failed to check out {}", hex(want).substr(0, 7))));
  Commit out;
  out.ID = hex(want);
  out.Tree = hex(*git_commit_tree_id(c.get()));
  // The committer's time in seconds since the epoch, not the author's.
  out.CommitTime = static_cast<int64_t>(git_commit_time(c.get()));
  return out;
}

// Finds the Git tree id of the build context in the object database, without reading the working
// files. The id follows from the contents, so two commits with identical files under contextPath
// give the same value.
vl::Result<std::string> contextTree(const std::string& repoDir, const Commit& c,
                                    const std::string& contextPath) {
  // The root needs no lookup. The test is for exactly ".", the form cleanRel gives a blank path.
  if (contextPath == ".") return c.Tree;
  git_repository* raw = nullptr;
  if (int rc = git_repository_open(&raw, repoDir.c_str()); rc < 0) return Fail(LastGitError(rc));
  Owned<git_repository> repo(raw);
  git_oid oid;
  git_oid_fromstr(&oid, c.Tree.c_str());
  git_tree* t = nullptr;
  if (int rc = git_tree_lookup(&t, repo.get(), &oid); rc < 0) return Fail(LastGitError(rc));
  Owned<git_tree> tree(t);
  git_tree_entry* e = nullptr;
  // Walks the slash-separated path down from the root tree. The entry it returns belongs to the
  // caller, hence the Owned wrapper.
  if (int rc = git_tree_entry_bypath(&e, tree.get(), contextPath.c_str()); rc < 0)
    return Fail(LastGitError(rc));
  Owned<git_tree_entry> entry(e);
  // Files and symbolic links are blobs and submodules are commits, so all of these are refused as
  // a context.
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_TREE)
    return Failf("{} is not a directory", Quote(contextPath));
  return hex(*git_tree_entry_id(entry.get()));
}

}  // namespace vl::agent::build
