// Reaching the remote: the reference listing and the single-ref clone.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "internal/shared/gitsource/internal.h"
#include "internal/shared/gitsource/transport.h"
#include "internal/shared/text/quote.h"

namespace vl::gitsource {
namespace internal {
namespace {

struct RemoteHead {
  std::string name;
  std::string hash;
};

// The phase starts here, so each network step needs its own state: listRemote and clone both call
// this instead of passing one TransferState along. Credentials are filled in only for a non-empty
// token.
TransferState transferFor(const Context& ctx, const Repo& repo, const Approval& ap) {
  TransferState st;
  st.ctx = ctx;
  st.approval = ap;
  if (!repo.Token.empty()) {
    st.auth = true;
    st.username = repo.AuthUsername();
    st.password = repo.Token;
  }
  st.StartPhase();
  return st;
}

// One phase: the remote's advertised references.
Result<std::vector<RemoteHead>> listRemote(const Context& ctx, const Repo& repo,
                                           const Approval& ap) {
  InitGit();
  TransferState st = transferFor(ctx, repo, ap);
  git_remote* raw = nullptr;
  // A detached remote belongs to no repository, so listing references needs no directory on disk.
  if (int rc = git_remote_create_detached(&raw, repo.URL.c_str()); rc < 0)
    return Fail(LastGitError(rc));
  Owned<git_remote> remote(raw);
  git_remote_callbacks cb = GIT_REMOTE_CALLBACKS_INIT;
  Attach(cb, st);
  if (int rc = git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &cb, nullptr, nullptr);
      rc < 0) {
    return Fail(LastGitError(rc));
  }
  const git_remote_head** heads = nullptr;
  size_t n = 0;
  if (int rc = git_remote_ls(&heads, &n, remote.get()); rc < 0) return Fail(LastGitError(rc));
  std::vector<RemoteHead> out;
  out.reserve(n);
  // The array and its names belong to the remote and may go away once it disconnects, so
  // everything is copied out before that call.
  for (size_t i = 0; i < n; ++i) out.push_back({heads[i]->name, hex(heads[i]->oid)});
  git_remote_disconnect(remote.get());
  // Only a listing without a single reference fails here. A remote that has just other kinds of
  // refs passes, and listRefs then returns empty lists.
  if (out.empty()) return Failf("remote repository is empty");
  return out;
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view p) {
  // The size test must come first: with a shorter `s` the subtraction would wrap and substr would
  // throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

Result<Refs> listRefs(const Context& ctx, const Repo& repo, const Approval& ap) {
  auto heads = listRemote(ctx, repo, ap);
  if (!heads) return Fail(Wrap(heads.error(), "failed to list remote refs"));
  // An annotated tag is advertised twice: "refs/tags/v1.0" with the tag object's hash and
  // "refs/tags/v1.0^{}" with the hash it points at. A first pass collects the second kind, so the
  // result does not depend on the listing's order.
  std::unordered_map<std::string, std::string> peeled;
  for (const auto& h : *heads) {
    if (endsWith(h.name, "^{}")) peeled[h.name.substr(0, h.name.size() - 3)] = h.hash;
  }
  Refs refs;
  for (const auto& h : *heads) {
    if (startsWith(h.name, "refs/heads/")) {
      // 11 is the length of "refs/heads/", so "refs/heads/feature/x" becomes "feature/x".
      refs.Branches.push_back({h.name.substr(11), h.hash});
    } else if (startsWith(h.name, "refs/tags/") && !endsWith(h.name, "^{}")) {
      auto it = peeled.find(h.name);
      // A lightweight tag has no peeled entry, so its own hash is already the target.
      refs.Tags.push_back({h.name.substr(10), it != peeled.end() ? it->second : h.hash});
    }
  }
  std::stable_sort(refs.Branches.begin(), refs.Branches.end(),
                   [](const Ref& a, const Ref& b) { return a.Name < b.Name; });
  // Tags are in descending byte order, not version order: release-9, release-10, release-1.
  std::stable_sort(refs.Tags.begin(), refs.Tags.end(),
                   [](const Ref& a, const Ref& b) { return a.Name > b.Name; });
  return refs;
}

// libgit2 calls this repeatedly while objects arrive, and a negative return aborts the fetch. The
// error text is set first so that the failure reported by clone tells a cancelled context from a
// missed deadline. The payload must point to a live TransferState.
int onTransferProgress(const git_indexer_progress*, void* payload) {
  auto* st = static_cast<TransferState*>(payload);
  if (auto err = st->ctx.Err()) {
    git_error_set_str(GIT_ERROR_NET, err->Message().c_str());
    return -1;
  }
  if (Clock::now() >= st->phase_deadline) {
    git_error_set_str(GIT_ERROR_NET, "the fetch did not finish in time");
    return -1;
  }
  return 0;
}

Result<std::string> makeTempDir() {
  std::string base = GetSettings().temp_dir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
  }
  std::string tmpl = base + "/vl-gitclone-XXXXXX";
  // mkdtemp replaces the six X characters in place, so `tmpl` holds the real directory name
  // afterwards.
  if (!mkdtemp(tmpl.data()))
    return Failf("failed to create a temporary directory in {}: {}", base, strerror(errno));
  return tmpl;
}

}  // namespace

// Also runs for a clone that failed half-way, hence both checks. The repository is released before
// its files go, and the error_code overload keeps a failed removal from throwing out of the
// destructor.
Clone::~Clone() {
  if (repo) git_repository_free(repo);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

std::string hex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

Result<Approval> checkRemote(const Context& ctx, const std::string& url) {
  // Every URL is checked, whatever its form: one the guard cannot classify is
  // refused rather than handed to libgit2 (which would read local paths).
  return ApproveURL(ctx, url);
}

// A test of form only: 7 to 40 lower-case hex digits. A branch called "deadbeef" passes too, which
// is why ResolveRef tries names first.
bool looksLikeCommit(std::string_view text) {
  if (text.size() < 7 || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Turns a short name into the full one that the refspec in clone needs. A branch wins over a tag
// of the same name.
Result<std::string> referenceName(const Context& ctx, const Repo& repo, const Approval& ap,
                                  const std::string& ref) {
  auto refs = listRefs(ctx, repo, ap);
  if (!refs) return Fail(refs.error());
  for (const auto& b : refs->Branches) {
    if (b.Name == ref) return "refs/heads/" + ref;
  }
  for (const auto& t : refs->Tags) {
    if (t.Name == ref) return "refs/tags/" + ref;
  }
  return Failf("branch or tag {} not found on the remote", Quote(ref));
}

Result<std::unique_ptr<Clone>> clone(const Context& ctx, const Repo& repo, const std::string& ref,
                                     int /*depth*/) {
  auto ap = checkRemote(ctx, repo.URL);
  if (!ap) return Fail(ap.error());
  auto full = referenceName(ctx, repo, *ap, ref);
  if (!full) return Fail(full.error());

  auto failed = [&](const Error& e) {
    return Fail(Wrap(e, fmt::format("failed to clone {}", ref)));
  };
  TransferState st = transferFor(ctx, repo, *ap);
  auto out = std::make_unique<Clone>();
  auto dir = makeTempDir();
  if (!dir) return failed(dir.error());
  // Stored before anything is written there, so the Clone destructor removes the directory on each
  // later failure.
  out->dir = *dir;
  if (int rc = git_repository_init(&out->repo, out->dir.c_str(), 1); rc < 0)
    return failed(LastGitError(rc));

  git_remote* raw = nullptr;
  if (int rc = git_remote_create_anonymous(&raw, out->repo, repo.URL.c_str()); rc < 0) {
    return failed(LastGitError(rc));
  }
  Owned<git_remote> remote(raw);
  git_fetch_options fo = GIT_FETCH_OPTIONS_INIT;
  Attach(fo.callbacks, st);
  fo.callbacks.transfer_progress = onTransferProgress;
  fo.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  fo.prune = GIT_FETCH_NO_PRUNE;
  fo.update_fetchhead = 0;
  // For main this gives "+refs/heads/main:refs/heads/main". Using the same name on both sides is
  // what lets the lookup below find the ref by `full`.
  std::string spec = "+" + *full + ":" + *full;
  char* specs[] = {spec.data()};
  git_strarray refspecs{specs, 1};
  if (int rc = git_remote_fetch(remote.get(), &refspecs, &fo, nullptr); rc < 0)
    return failed(LastGitError(rc));

  git_reference* rref = nullptr;
  if (int rc = git_reference_lookup(&rref, out->repo, full->c_str()); rc < 0)
    return failed(LastGitError(rc));
  Owned<git_reference> reference(rref);
  git_object* obj = nullptr;
  // An annotated tag's ref leads to a tag object; peeling follows it to the commit, and fails if
  // there is none.
  if (int rc = git_reference_peel(&obj, reference.get(), GIT_OBJECT_COMMIT); rc < 0)
    return failed(LastGitError(rc));
  Owned<git_object> peeled(obj);
  // The id lives inside the object, which is freed on return, so it is copied.
  git_oid_cpy(&out->head, git_object_id(peeled.get()));
  return out;
}

}  // namespace internal

Result<Refs> ListRefs(const Context& ctx, const Repo& repo) {
  auto ap = internal::checkRemote(ctx, repo.URL);
  if (!ap) return Fail(ap.error());
  return internal::listRefs(ctx, repo, *ap);
}

Result<std::string> ResolveRef(const Context& ctx, const Repo& repo, const std::string& ref) {
  auto refs = ListRefs(ctx, repo);
  if (!refs) return Fail(refs.error());
  for (const auto& b : refs->Branches) {
    if (b.Name == ref) return b.Commit;
  }
  for (const auto& t : refs->Tags) {
    if (t.Name == ref) return t.Commit;
  }
  // A hash is returned as given: a short one stays short, and the remote is not asked whether it
  // exists.
  if (internal::looksLikeCommit(ref)) return ref;
  return Failf("ref {} not found on the remote", Quote(ref));
}

}  // namespace vl::gitsource
