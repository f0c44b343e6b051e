#pragma once
// Operations the Git routes share: the stored repository as a remote, the
// webhook set-up record, the status of a failed read, and loading the path's
// repository. Internal to the api package.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/httpserver/http.h"
#include "internal/quorlane/store/compose_files.h"
#include "internal/quorlane/store/git_repositories.h"
#include "internal/shared/gitsource/gitsource.h"
#include "internal/shared/log/log.h"

namespace vl::store {
class Store;
}

namespace vl::api {

gitsource::Repo ToGitRepo(const store::GitRepository& r);
// {"url": public URL without trailing "/" + "/api/webhooks/git/" + id, "secret"}.
nlohmann::json WebhookInfo(std::string_view public_url, const store::GitRepository& r);
// 404 for a missing file, 502 for every other failed Git read.
int GitFetchStatus(const Error& e);
bool ContainsRef(const std::vector<gitsource::Ref>& refs, std::string_view name);
// The path's repository; nullopt after answering 404 "repository not found"
// or WriteActionError.
std::optional<store::GitRepository> LoadGitRepo(httpserver::Response& w,
                                                const httpserver::Request& r,
                                                const log::Logger& log, store::Store& st);

struct SyncResult {
  bool Changed = false;
  std::string Commit;
  nlohmann::json File;  // the Compose-file response after the sync
};
nlohmann::json ToJSON(const SyncResult& r);

// Reads a linked file's content (or, for a generated file, its ref's commit)
// from its repository and stores it; a content that does not parse leaves
// the file untouched. Shared by the sync and link routes and push webhooks.
Result<SyncResult> SyncComposeFile(const Context& ctx, store::Store& st,
                                   const store::ComposeFile& file);

// The one-service Compose text that builds the repository's Dockerfile and
// publishes `port`, with the named variables passed through; and the
// Dockerfile's path in the repository. Refuses bad ports, names and paths.
Result<std::pair<std::string, std::string>> GeneratedGitCompose(
    const std::string& context_path, const std::string& dockerfile, int64_t port,
    const std::vector<std::string>& env_keys);

}  // namespace vl::api
