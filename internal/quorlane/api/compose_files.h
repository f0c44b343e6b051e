#pragma once
// The answer record of a stored Compose file, shared by the Compose-file
// routes and the Git routes that link, import and sync files.

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/compose_files.h"

namespace vl::api {

// The store's record plus "serviceNames" (the service keys of the content in
// document order; null when the content has none). Parses the content each
// time; never fails.
nlohmann::json ToComposeFileResponse(const store::ComposeFile& f);

}  // namespace vl::api
