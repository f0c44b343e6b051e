#pragma once
// Calls of the control plane's REST API made by the installer. Loopback
// addresses never go through a proxy, and a redirect is followed only to the same
// scheme, host and port, so a session token is never sent anywhere else.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::setup {

inline const Error ErrControlPlaneUnavailable =
    Error::Fixed("control plane is unavailable at the selected address");

// POST when `path` contains "local-session", "enroll-token" or "/auth/login",
// otherwise GET, to `baseURL` (trailing "/" removed) + `path`, with a bearer
// token when given and `body` as JSON when given, within 5 seconds. On status
// 200 the first JSON value of the first 1 MiB of the answer goes into `*out`
// (when `out` is set); any other status gives
// "control plane returned HTTP <code>; check access settings and logs".
Status apiRequestBody(const Context& ctx, std::string_view baseURL, std::string_view path,
                      std::string_view token, const std::optional<nlohmann::ordered_json>& body,
                      nlohmann::ordered_json* out);

}  // namespace vl::setup
