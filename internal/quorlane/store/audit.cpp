/*
 * Writes audit events to the audit_events table, reads them back filtered and newest first, and
 * turns them into JSON. Details travel as text: RecordAudit dumps the JSON value into a jsonb
 * column, ListAuditEvents reads that column as text into the event, and to_json parses the text so
 * that clients get a nested value. Database errors come back in the returned status or result.
 */
#include "internal/quorlane/store/audit.h"

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

void to_json(nlohmann::json& j, const AuditEvent& e) {
  j = nlohmann::json::object();
  j["id"] = e.ID;
  json::SetOptional(j, "actorId", e.ActorID);
  json::SetOptional(j, "actorEmail", e.ActorEmail);
  j["localSession"] = e.LocalSession;
  j["action"] = e.Action;
  j["entityType"] = e.EntityType;
  j["entityId"] = e.EntityID;
  j["summary"] = e.Summary;
  // Empty details read as {}, and text that does not parse also becomes an empty object, so one
  // bad row cannot break the output of a whole list.
  auto details = json::Parse(e.Details.empty() ? "{}" : e.Details);
  j["details"] = details ? std::move(*details) : nlohmann::json::object();
  j["createdAt"] = FormatRFC3339(e.CreatedAt);
}

Status AuditQueries::RecordAudit(const Context& ctx, std::string_view actor_id, bool local_session,
                                 std::string_view action, std::string_view entity_type,
                                 std::string_view entity_id, std::string_view summary,
                                 const std::optional<nlohmann::json>& details) {
  std::string encoded;
  try {
    // Dumping can throw, for instance on a string that is not valid UTF-8; the catch turns that
    // into a failed status before anything is written.
    encoded = details ? json::Dump(*details) : "{}";
  } catch (const std::exception& e) {
    return Failf("json: {}", e.what());
  }
  auto rows = exec(
      ctx,
      "INSERT INTO audit_events (actor_id, local_session, action, entity_type, entity_id, summary, "
      "details) VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb)",
      sql::NullIfEmpty(actor_id), local_session, action, entity_type, entity_id, summary, encoded);
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<std::vector<AuditEvent>> AuditQueries::ListAuditEvents(const Context& ctx,
                                                              const AuditFilter& f) {
  // Out of range falls back to the default rather than to the nearest bound: 500 stays 500, but
  // 501 and 0 both give 100.
  const int limit = f.Limit >= 1 && f.Limit <= 500 ? f.Limit : 100;
  // The LEFT JOIN keeps events that have no actor. Before is exclusive, so passing the last id of
  // one page starts the next page right after it.
  auto rows = exec(
      ctx,
      "SELECT a.id, a.actor_id, u.email, a.local_session, a.action, a.entity_type, a.entity_id, "
      "a.summary, a.details::text, a.created_at "
      "FROM audit_events a LEFT JOIN users u ON u.id = a.actor_id "
      "WHERE ($1 = '' OR a.entity_type = $1) "
      "AND ($2 = '' OR a.entity_id = $2) "
      "AND ($3 = '' OR a.actor_id::text = $3) "
      "AND ($4 = '' OR a.summary ILIKE '%' || $4 || '%' OR a.action ILIKE '%' || $4 || '%') "
      "AND ($5::bigint = 0 OR a.id < $5::bigint) "
      "ORDER BY a.id DESC LIMIT $6",
      f.EntityType, f.EntityID, f.ActorID, f.Search, f.Before, limit);
  if (!rows) return Fail(rows.error());
  std::vector<AuditEvent> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    // The reader takes the columns in sequence, so the reads below must keep the order of the
    // SELECT list.
    sql::RowReader r(row);
    AuditEvent e;
    e.ID = r.Int();
    e.ActorID = r.OptText();
    e.ActorEmail = r.OptText();
    e.LocalSession = r.Bool();
    e.Action = r.Text();
    e.EntityType = r.Text();
    e.EntityID = r.Text();
    e.Summary = r.Text();
    e.Details = r.Text();
    e.CreatedAt = r.Time();
    if (auto st = r.Err(); !st) return Fail(st.error());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vl::store
