#pragma once
// Constructors of the core handlers; each binds only what its route needs.
// Internal to the api package.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/quorlane/api/core/deps.h"
#include "internal/quorlane/httpserver/http.h"
#include "internal/shared/log/log.h"

namespace vl::api {

using httpserver::Handler;
using httpserver::Request;
using httpserver::Response;
using PingFunc = std::function<Status(const Context& ctx)>;

// The request body as one JSON object (null counts as an empty one); unknown
// members are ignored by the readers below.
std::optional<nlohmann::json> DecodeObject(const Request& r);
// Reads a text member into `out`; false when present with another type.
bool ReadString(const nlohmann::json& j, const char* key, std::string& out);
// Reads an object of texts into `out`; false when present with another type
// or a member that is not a text. Absent or null leaves `out` as it is.
bool ReadStringMap(const nlohmann::json& j, const char* key,
                   std::map<std::string, std::string>& out);
// `s` without ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);
// A letter or underscore, then letters, digits and underscores.
bool IsVariableName(std::string_view name);
// 500 "internal server error" (after the caller logged the failed step).
void InternalError(Response& w);

// The answer of routes that a later part of the system provides.
Handler NotImplemented();

Handler HandleReadiness(PingFunc ping);
Handler HandleLogin(store::Store& st, log::Logger log, const auth::Manager& m);
Handler HandleLocalSession(const auth::Manager& m, bool loopback, log::Logger log,
                           store::Store& st);
Handler HandleGetAccessSettings(store::Store& st, log::Logger log, bool loopback);
Handler HandleUpdateAccessSettings(store::Store& st, log::Logger log, auth::Manager& m,
                                   bool loopback);
Handler HandleGetMe(store::Store& st, log::Logger log);
Handler HandleChangePassword(store::Store& st, log::Logger log, const auth::Manager& m);
}  // namespace vl::api
