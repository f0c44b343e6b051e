#pragma once
// The audit trail: an append-only log of user changes and automatic actions.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

struct AuditEvent {
  int64_t ID = 0;
  std::optional<std::string> ActorID;
  std::optional<std::string> ActorEmail;
  bool LocalSession = false;
  std::string Action;
  std::string EntityType;
  std::string EntityID;
  std::string Summary;
  std::string Details;  // raw JSON text, written into the JSON form as a value
  std::chrono::system_clock::time_point CreatedAt;
};
void to_json(nlohmann::json& j, const AuditEvent& e);

// Empty texts and a zero Before set no condition; Limit outside 1..500 means 100.
struct AuditFilter {
  std::string EntityType;
  std::string EntityID;
  std::string ActorID;
  std::string Search;  // in summary or action, ignoring case
  int64_t Before = 0;  // ids below this (paging to older events)
  int Limit = 0;
};

class AuditQueries : protected virtual StoreBase {
 public:
  // An empty actor id stores no actor; no details store "{}".
  Status RecordAudit(const Context& ctx, std::string_view actor_id, bool local_session,
                     std::string_view action, std::string_view entity_type,
                     std::string_view entity_id, std::string_view summary,
                     const std::optional<nlohmann::json>& details = std::nullopt);
  // Newest first.
  Result<std::vector<AuditEvent>> ListAuditEvents(const Context& ctx, const AuditFilter& filter);
};

}  // namespace vl::store
