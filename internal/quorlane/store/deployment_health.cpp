/*
 * Supplies the data for judging deployment health and writes the verdict back. Candidates are read
 * page by page; their ids then select the stored containers, and their id and revision pairs
 * select the revision texts. The values read with a candidate later serve as the condition of the
 * update, so a row that has changed in between is left alone. Map columns that cannot be decoded
 * read as empty, while other read errors fail the whole call.
 */
#include "internal/quorlane/store/deployment_health.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"

namespace vl::store {

namespace {

// A map column read leniently: one row with a value that does not decode must
// not keep the pass from every other deployment, so it reads as empty.
template <class M>
M mapOrEmpty(const std::optional<std::string>& text) {
  // Null, empty text, broken JSON, a JSON null and a value of the wrong shape all end as an empty
  // map, so callers cannot tell a damaged value from one that was never set.
  if (!text || text->empty()) return {};
  auto j = json::Parse(*text);
  if (!j || j->is_null()) return {};
  auto m = json::As<M>(*j);
  return m ? std::move(*m) : M{};
}

}  // namespace

// The last id of a page is the next `after`, and the strict comparison keeps that row from coming
// back. An empty `after` is replaced because empty text does not cast to uuid. The LEFT JOIN keeps
// a deployment whose current revision has no row, with an empty RevisionStatus. A stopped
// deployment is listed only until its health is 'unknown', then it drops out.
Result<std::vector<HealthCandidate>> DeploymentHealthQueries::ListHealthCandidates(
    const Context& ctx, std::string_view after, int limit) {
  // A limit of 0 or less becomes 1, and 5000 becomes 1000. A caller that takes a short page for
  // the last one must therefore compare with the clamped limit, not with its own.
  limit = std::clamp(limit, 1, kHealthPageMax);
  // Keyset paging on the primary key: a page costs the same wherever it
  // starts, and rows that change phase meanwhile are neither skipped twice
  // nor read twice.
  auto rows =
      exec(ctx,
           "SELECT d.id, d.server_id, d.phase, d.health_status, COALESCE(d.health_message, ''), "
           "COALESCE(d.current_revision, 0), d.scales::text, d.updated_at, s.last_heartbeat_at, "
           "COALESCE(r.status, '') "
           "FROM deployments d JOIN servers s ON s.id = d.server_id "
           "LEFT JOIN deployment_revisions r "
           "  ON r.deployment_id = d.id AND r.revision = d.current_revision "
           "WHERE d.id > $1::uuid "
           "  AND ((d.phase IN ('running', 'healthy', 'unhealthy', 'rolled_back') "
           "        AND COALESCE(d.current_revision, 0) > 0) "
           "    OR (d.phase = 'stopped' AND d.health_status <> 'unknown')) "
           "ORDER BY d.id LIMIT $2",
           after.empty() ? std::string_view("00000000-0000-0000-0000-000000000000") : after,
           static_cast<int64_t>(limit));
  if (!rows) return Fail(rows.error());
  std::vector<HealthCandidate> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    // The reads follow the order of the SELECT list, and a column added there needs its read at
    // the same position here.
    sql::RowReader r(row);
    HealthCandidate c;
    c.ID = r.Text();
    c.ServerID = r.Text();
    c.Phase = r.Text();
    c.HealthStatus = r.Text();
    c.HealthMessage = r.Text();
    c.CurrentRevision = r.Int();
    c.Scales = mapOrEmpty<std::map<std::string, int64_t>>(r.OptText());
    c.UpdatedAt = r.Time();
    c.LastHeartbeatAt = r.OptTime();
    c.RevisionStatus = r.Text();
    if (auto st = r.Err(); !st) return Fail(st.error());
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<DeploymentContainer>> DeploymentHealthQueries::ListDeploymentContainers(
    const Context& ctx, const std::vector<std::string>& deployment_ids) {
  std::vector<DeploymentContainer> out;
  // Without ids there is nothing to match, so the statement is skipped.
  if (deployment_ids.empty()) return out;
  auto rows = exec(ctx,
                   "SELECT deployment_id, name, state, COALESCE(status, '') "
                   "FROM server_containers WHERE deployment_id = ANY($1::uuid[])",
                   sql::ArrayParam(deployment_ids));
  if (!rows) return Fail(rows.error());
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    DeploymentContainer c;
    c.DeploymentID = r.Text();
    c.Name = r.Text();
    c.State = r.Text();
    c.Status = r.Text();
    if (auto st = r.Err(); !st) return Fail(st.error());
    // Removes a single leading slash, so "/web-1" becomes "web-1" and names compare equal
    // whichever way they were stored.
    if (c.Name.starts_with('/')) c.Name.erase(0, 1);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<RevisionContent>> DeploymentHealthQueries::ListRevisionContents(
    const Context& ctx, const std::vector<std::pair<std::string, int64_t>>& keys) {
  std::vector<RevisionContent> out;
  if (keys.empty()) return out;
  // Two parallel arrays, which unnest pairs by position, so both must get one element per key.
  // Keys (a, 3) and (b, 1) become {a, b} and {3, 1}, and match revision 3 of a and 1 of b, but not
  // revision 1 of a. Revisions travel as text and are cast to bigint in the statement. A pair
  // given twice returns its row twice.
  std::vector<std::string> ids, revisions;
  ids.reserve(keys.size());
  revisions.reserve(keys.size());
  for (const auto& [id, rev] : keys) {
    ids.push_back(id);
    revisions.push_back(std::to_string(rev));
  }
  auto rows = exec(ctx,
                   "SELECT r.deployment_id, r.revision, r.compose_content, r.env::text "
                   "FROM unnest($1::uuid[], $2::bigint[]) AS k(deployment_id, revision) "
                   "JOIN deployment_revisions r "
                   "  ON r.deployment_id = k.deployment_id AND r.revision = k.revision",
                   sql::ArrayParam(ids), sql::ArrayParam(revisions));
  if (!rows) return Fail(rows.error());
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    RevisionContent c;
    c.DeploymentID = r.Text();
    c.Revision = r.Int();
    c.ComposeContent = r.Text();
    c.Env = mapOrEmpty<std::map<std::string, std::string>>(r.OptText());
    if (auto st = r.Err(); !st) return Fail(st.error());
    out.push_back(std::move(c));
  }
  return out;
}

Result<bool> DeploymentHealthQueries::UpdateDeploymentHealthIf(const Context& ctx,
                                                               std::string_view id,
                                                               const HealthSeen& seen,
                                                               std::string_view status,
                                                               std::string_view message) {
  // Comparison and write are one statement, so no other writer can get in between. $2 to $5 are
  // the values seen, $6 and $7 the new ones. The COALESCE calls mirror those in
  // ListHealthCandidates: a null message was read as empty text, and comparing null with ''
  // directly would never match, so such a row could never be updated.
  auto rows = exec(ctx,
                   "UPDATE deployments SET health_status = $6, health_message = $7, "
                   "health_checked_at = now(), updated_at = now() "
                   "WHERE id = $1 AND phase = $2 AND COALESCE(current_revision, 0) = $3 "
                   "AND health_status = $4 AND COALESCE(health_message, '') = $5",
                   id, seen.Phase, seen.CurrentRevision, seen.HealthStatus, seen.HealthMessage,
                   status, message);
  if (!rows) return Fail(rows.error());
  // No match is a normal outcome and not an error. If the pass read revision 4 and a rollout has
  // since set 5, zero rows are affected and the result is false; a deleted deployment gives the
  // same answer.
  return rows->Affected() > 0;
}

}  // namespace vl::store
