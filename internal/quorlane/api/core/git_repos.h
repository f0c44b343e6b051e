#pragma once
// Operations the Git routes share: the stored repository as a remote, the
// webhook set-up record, the status of a failed read, and loading the path's
// repository. Shared by the source and deployment routes.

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

// The answer record of a stored Compose file: the store's record plus "serviceNames" (the service
// keys of the content in document order; null when the content has none). Parses the content each
// time; never fails.
nlohmann::json ToComposeFileResponse(const store::ComposeFile& f);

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

}  // namespace vl::api
