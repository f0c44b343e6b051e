// libgit2 for vl-agent, loaded at its first use: only image builds from a Git
// context call it, and most hosts never allow builds, yet linking it maps
// libgit2 with mbedTLS, libssh2, PCRE2 and Kerberos (about 1.4 MB resident)
// into every agent for its whole life. As lazy_curl.cpp does for libcurl,
// these definitions stand in for the libgit2 functions the agent's code calls
// and open the system's library at the first call; the build checks that the
// program does not need libgit2.so at start. Without the library every Git
// operation fails with the error text below.
#include <git2.h>

#include "internal/agent/lazylib/lazy.h"

namespace {

constexpr const char* kLibrary = "libgit2.so." LIBGIT2_SOVERSION;

void* gitLibrary() {
  static void* const lib = ::vl::agent::lazylib::Open(kLibrary);
  return lib;
}

const git_error kUnavailable = {
    const_cast<char*>("libgit2.so." LIBGIT2_SOVERSION " could not be loaded on this agent"),
    GIT_ERROR_OS};

}  // namespace

#define VL_GIT(ret, name, params, args, fail) \
  VL_LAZY_FORWARD(gitLibrary, ret, name, params, args, fail)

extern "C" {

VL_GIT(int, git_libgit2_init, (), (), GIT_ERROR)
VL_GIT(const git_error*, git_error_last, (), (), &kUnavailable)
VL_GIT(int, git_error_set_str, (int klass, const char* s), (klass, s), GIT_ERROR)
VL_GIT(int, git_transport_register, (const char* prefix, git_transport_cb cb, void* param),
       (prefix, cb, param), GIT_ERROR)
VL_GIT(int, git_transport_smart, (git_transport * *out, git_remote* owner, void* payload),
       (out, owner, payload), GIT_ERROR)
VL_GIT(int, git_repository_init, (git_repository * *out, const char* path, unsigned bare),
       (out, path, bare), GIT_ERROR)
VL_GIT(int, git_repository_open, (git_repository * *out, const char* path), (out, path), GIT_ERROR)
VL_GIT(int, git_repository_set_head_detached, (git_repository * repo, const git_oid* id),
       (repo, id), GIT_ERROR)
VL_GIT(void, git_repository_free, (git_repository * repo), (repo), void())
VL_GIT(int, git_remote_create_anonymous, (git_remote * *out, git_repository* repo, const char* url),
       (out, repo, url), GIT_ERROR)
VL_GIT(int, git_remote_fetch,
       (git_remote * remote, const git_strarray* refspecs, const git_fetch_options* opts,
        const char* reflog),
       (remote, refspecs, opts, reflog), GIT_ERROR)
VL_GIT(void, git_remote_free, (git_remote * remote), (remote), void())
VL_GIT(int, git_reference_lookup, (git_reference * *out, git_repository* repo, const char* name),
       (out, repo, name), GIT_ERROR)
VL_GIT(int, git_reference_peel, (git_object * *out, const git_reference* ref, git_object_t type),
       (out, ref, type), GIT_ERROR)
VL_GIT(void, git_reference_free, (git_reference * ref), (ref), void())
VL_GIT(int, git_commit_lookup, (git_commit * *out, git_repository* repo, const git_oid* id),
       (out, repo, id), GIT_ERROR)
VL_GIT(git_time_t, git_commit_time, (const git_commit* c), (c), 0)
VL_GIT(const git_oid*, git_commit_tree_id, (const git_commit* c), (c), nullptr)
VL_GIT(void, git_commit_free, (git_commit * c), (c), void())
VL_GIT(int, git_tree_lookup, (git_tree * *out, git_repository* repo, const git_oid* id),
       (out, repo, id), GIT_ERROR)
VL_GIT(int, git_tree_entry_bypath, (git_tree_entry * *out, const git_tree* root, const char* path),
       (out, root, path), GIT_ERROR)
VL_GIT(const git_oid*, git_tree_entry_id, (const git_tree_entry* e), (e), nullptr)
VL_GIT(git_object_t, git_tree_entry_type, (const git_tree_entry* e), (e), GIT_OBJECT_INVALID)
VL_GIT(void, git_tree_entry_free, (git_tree_entry * e), (e), void())
VL_GIT(void, git_tree_free, (git_tree * t), (t), void())
VL_GIT(int, git_checkout_tree,
       (git_repository * repo, const git_object* treeish, const git_checkout_options* opts),
       (repo, treeish, opts), GIT_ERROR)
VL_GIT(const git_oid*, git_object_id, (const git_object* o), (o), nullptr)
VL_GIT(void, git_object_free, (git_object * o), (o), void())
VL_GIT(int, git_oid_cpy, (git_oid * out, const git_oid* src), (out, src), GIT_ERROR)
VL_GIT(int, git_oid_fromstr, (git_oid * out, const char* s), (out, s), GIT_ERROR)
VL_GIT(char*, git_oid_tostr, (char* out, size_t n, const git_oid* id), (out, n, id),
       (n > 0 && out ? (out[0] = '\0', out) : out))

}  // extern "C"
