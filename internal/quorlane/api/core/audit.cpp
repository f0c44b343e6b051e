/*
 * Derives the acting user from the request's claims and writes audit events under that identity.
 * The event carries the actor's ID and local flag, not the e-mail or admin flag.
 */
#include "internal/quorlane/api/core/audit.h"

#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/store/store.h"

namespace vl::api {

engine::Actor ActorFromRequest(const httpserver::Request& r) {
  engine::Actor a;
  auto c = auth::ClaimsFromContext(r);
  // A request without claims yields a default actor, and an audit event is still attempted for it.
  if (!c) return a;
  a.ID = c->UserID;
  a.Email = c->Email;
  if (c->Local) a.Email += " (local session)";
  a.IsAdmin = c->Role == "admin";
  a.Local = c->Local;
  return a;
}

void RecordAudit(const httpserver::Request& r, const log::Logger& logger, store::Store& st,
                 std::string_view action, std::string_view entity_type, std::string_view entity_id,
                 std::string_view summary, const std::optional<nlohmann::json>& details) {
  engine::Actor a = ActorFromRequest(r);
  auto st_ok =
      st.RecordAudit(r.ctx, a.ID, a.Local, action, entity_type, entity_id, summary, details);
  if (!st_ok)
    logger.Error("failed to record audit event", {{"action", action}, {"error", st_ok.error()}});
}

}  // namespace vl::api
