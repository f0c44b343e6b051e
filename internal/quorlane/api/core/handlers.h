#pragma once
// Constructors of the core handlers; each binds only what its route needs.
// Internal to the api package.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/core/deps.h"
#include "internal/quorlane/httpserver/http.h"
#include "internal/quorlane/store/errors.h"
#include "internal/shared/log/log.h"
#include "internal/shared/pg/pg.h"

namespace vl::api {

using httpserver::Handler;
using httpserver::Request;
using httpserver::Response;
using PingFunc = std::function<Status(const Context& ctx)>;
// A database connection of the health check's own (Store::DialOwn).
using PingDialFunc = std::function<Result<std::unique_ptr<pg::Conn>>(const Context& ctx)>;

// The request body as one JSON object (null counts as an empty one); unknown
// members are ignored by the readers of body_fields.h.
std::optional<nlohmann::json> DecodeObject(const Request& r);
// `s` without ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);
// A letter or underscore, then letters, digits and underscores.
bool IsVariableName(std::string_view name);
// 500 "internal server error" (after the caller logged the failed step).
void InternalError(Response& w);

// What a store read loaded, or the answer given: 404 `not_found` in plain
// text for the store's not-found, else "failed to load <what>" logged and 500.
template <class T>
std::optional<T> LoadOr404(Response& w, const log::Logger& log, Result<T> got,
                           std::string_view not_found, std::string_view what) {
  if (got) return std::move(*got);
  if (got.error().Is(store::ErrNotFound)) {
    httpserver::Error(w, std::string(not_found), 404);
  } else {
    log.Error("failed to load " + std::string(what), {{"error", got.error()}});
    InternalError(w);
  }
  return std::nullopt;
}

// The answer of routes that a later part of the system provides.
Handler NotImplemented();

// With `dial`, checks handled on an I/O loop share pings that the loop itself
// sends on a connection of their own; without it (or while that connection
// is down) a thread pings for them through `ping`.
Handler HandleReadiness(PingFunc ping, PingDialFunc dial = nullptr);
Handler HandleLogin(store::Store& st, log::Logger log, const auth::Manager& m);
Handler HandleLocalSession(const auth::Manager& m, bool loopback, log::Logger log,
                           store::Store& st);
Handler HandleGetAccessSettings(store::Store& st, log::Logger log, bool loopback);
Handler HandleUpdateAccessSettings(store::Store& st, log::Logger log, auth::Manager& m,
                                   bool loopback);
Handler HandleGetMe(store::Store& st, log::Logger log);
Handler HandleChangePassword(store::Store& st, log::Logger log, const auth::Manager& m);
}  // namespace vl::api
