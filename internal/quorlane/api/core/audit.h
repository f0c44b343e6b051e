#pragma once
// Who is acting in a request, and the one way a change is written to the audit
// trail.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/quorlane/engine/actor.h"
#include "internal/quorlane/httpserver/http.h"
#include "internal/shared/log/log.h"

namespace vl::store {
class Store;
}

namespace vl::api {

engine::Actor ActorFromRequest(const httpserver::Request& r);

// Best effort: a failure is logged as "failed to record audit event" and never
// changes the caller's answer.
void RecordAudit(const httpserver::Request& r, const log::Logger& logger, store::Store& st,
                 std::string_view action, std::string_view entity_type, std::string_view entity_id,
                 std::string_view summary,
                 const std::optional<nlohmann::json>& details = std::nullopt);

}  // namespace vl::api
