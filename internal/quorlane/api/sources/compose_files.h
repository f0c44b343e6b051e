#pragma once
// What the Compose-file routes and the Git routes that link, import and
// generate files share.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/quorlane/api/core/git_repos.h"

#include "internal/quorlane/store/compose_files.h"

namespace vl::api {

// The one-service Compose text that builds the repository's Dockerfile and
// publishes `port`, with the named variables passed through; and the
// Dockerfile's path in the repository. Refuses bad ports, names and paths.
Result<std::pair<std::string, std::string>> GeneratedGitCompose(
    const std::string& context_path, const std::string& dockerfile, int64_t port,
    const std::vector<std::string>& env_keys);

}  // namespace vl::api
