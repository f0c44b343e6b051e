#pragma once
// Operations the Git routes share: the stored repository as a remote, the
// webhook set-up record, the status of a failed read, and loading the path's
// repository. Internal to the api package.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/httpserver/http.h"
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
// or 500 {"error": "internal server error"}.
std::optional<store::GitRepository> LoadGitRepo(httpserver::Response& w,
                                                const httpserver::Request& r,
                                                const log::Logger& log, store::Store& st);

}  // namespace vl::api
