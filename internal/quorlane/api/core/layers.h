#pragma once
// The two layers in front of the multiplexer.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/quorlane/httpserver/http.h"
#include "internal/quorlane/httpserver/mux.h"

namespace vl::auth {
class Manager;
}

namespace vl::api {

// Wildcards whose values must be canonical UUIDs.
inline constexpr std::array<std::string_view, 4> kUUIDPathParams = {"id", "userId", "versionId",
                                                                    "repoId"};
// ID query parameters, checked in this order.
inline constexpr std::array<std::string_view, 6> kUUIDQueryParams = {
    "serverId", "deploymentId", "registryId", "composeFileId", "actorId", "ownerId"};

// 36 characters, hyphens at 9, 14, 19, 24, hex digits of either case elsewhere.
bool IsUUID(std::string_view s);

// The first checked wildcard of `pattern` whose value in `path` is not a UUID.
std::optional<std::pair<std::string, std::string>> InvalidUUIDParam(std::string_view pattern,
                                                                    std::string_view path);

// CORS headers on every answer, OPTIONS answered 204; on the local-session path
// the origin is echoed only to local requests.
httpserver::Handler WithCORS(httpserver::Handler next, const auth::Manager& manager);
// 400 "<name> <value> is not a valid ID" before any guard; the mux must outlive it.
httpserver::Handler WithPathIDValidation(std::shared_ptr<const httpserver::ServeMux> mux);

}  // namespace vl::api
