/*
 * Reads and writes deployments, their events and the claims on pushed commits, as SQL statements
 * run through the store's exec and query. Rows come back through a reader that walks the columns
 * in order, so each column list and its scan function have to change together. Env and scales
 * travel as JSON text in both directions and are decoded only after the plain columns were read
 * without error. The to_json functions turn the resulting structs into API objects. Most methods
 * are a single statement, so what must hold together, such as claiming and pruning, is settled
 * inside the SQL.
 */
#include "internal/quorlane/store/deployments.h"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// The 24 columns of a deployment, on the alias d.
constexpr std::string_view kDeploymentColumns =
    "d.id, d.stack_id, d.compose_file_id, d.server_id, d.env::text, d.phase, d.created_by, "
    "d.deploy_environment, d.tags, d.change_request, d.notes, d.rollback_plan, d.auto_rollback, "
    "d.scales::text, d.update_strategy, d.git_ref, d.auto_deploy, d.health_status, "
    "d.health_message, d.health_checked_at, d.current_revision, d.promoted_from, d.created_at, "
    "d.updated_at";

// Turns a JSON column into a map. SQL NULL, empty text and JSON null all give an empty map; text
// that doesn't parse or has the wrong shape is an error prefixed with `what`. `out` is cleared
// first, so a failure never leaves old entries in it.
template <class M>
Status decodeMap(const std::optional<std::string>& text, const char* what, M& out) {
  out.clear();
  if (!text || text->empty()) return Ok();
  auto j = json::Parse(*text);
  if (!j) return Fail(Wrap(j.error(), what));
  if (j->is_null()) return Ok();
  auto m = json::As<M>(*j);
  if (!m) return Fail(Wrap(m.error(), what));
  out = std::move(*m);
  return Ok();
}

// Reads one row in exactly the order of kDeploymentColumns. Each call on the reader takes the next
// column, so a column added, dropped or moved in one place must change in the other, or later
// fields get their neighbour's value. The reader stays just behind the last of these columns,
// which lets ListDeployments read its extra ones from there.
Status scanDeploymentInto(sql::RowReader& r, Deployment& d) {
  d.ID = r.Text();
  d.StackID = r.OptText();
  d.ComposeFileID = r.OptText();
  d.ServerID = r.Text();
  // Held as text for now: decoding waits until the reader has reported that the whole row was read
  // without error.
  auto env = r.OptText();
  d.Phase = r.Text();
  d.CreatedBy = r.OptText();
  d.DeployEnvironment = r.OptText();
  d.Tags = r.TextArray();
  d.ChangeRequest = r.Text();
  d.Notes = r.Text();
  d.RollbackPlan = r.Text();
  d.AutoRollback = r.Bool();
  auto scales = r.OptText();
  d.UpdateStrategy = r.Text();
  d.GitRef = r.Text();
  d.AutoDeploy = r.Bool();
  d.HealthStatus = r.Text();
  d.HealthMessage = r.Text();
  d.HealthCheckedAt = r.OptTime();
  d.CurrentRevision = r.Int();
  d.PromotedFrom = r.OptText();
  d.CreatedAt = r.Time();
  d.UpdatedAt = r.Time();
  if (auto st = r.Err(); !st) return st;
  if (auto st = decodeMap(env, "env", d.Env); !st) return st;
  return decodeMap(scales, "scales", d.Scales);
}

// Takes the query result directly so that callers can pass exec's return value through. One row
// that can't be read fails the whole list; no partial list is returned.
Result<std::vector<Deployment>> deploymentList(Result<pg::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<Deployment> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    Deployment d;
    if (auto st = scanDeploymentInto(r, d); !st) return Fail(st.error());
    out.push_back(std::move(d));
  }
  return out;
}

// Shared ending of the event inserts, in the column order scanEvent reads. A NULL message becomes
// an empty string. The user's email isn't here, since it needs a join with users, so a freshly
// added event comes back without it.
constexpr std::string_view kEventReturning =
    " RETURNING id, deployment_id, phase, COALESCE(message, ''), triggered_by, service, "
    "created_at, revision";

// Takes the first row without checking for an empty result. That holds for its callers, each a
// single-row INSERT with RETURNING, which yields its row or an error; a statement that can match
// nothing must not be passed here.
Result<DeploymentEvent> scanEvent(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  sql::RowReader r((*rows)[0]);
  DeploymentEvent e;
  e.ID = r.Int();
  e.DeploymentID = r.Text();
  e.Phase = r.Text();
  e.Message = r.Text();
  e.TriggeredBy = r.OptText();
  e.Service = r.Text();
  e.CreatedAt = r.Time();
  e.Revision = r.OptInt();
  if (auto st = r.Err(); !st) return Fail(st.error());
  return e;
}

}  // namespace

void to_json(nlohmann::json& j, const Deployment& d) {
  j = nlohmann::json::object();
  j["id"] = d.ID;
  json::SetOptional(j, "stackId", d.StackID);
  json::SetOptional(j, "composeFileId", d.ComposeFileID);
  j["serverId"] = d.ServerID;
  j["env"] = d.Env;
  j["phase"] = d.Phase;
  json::SetOptional(j, "createdBy", d.CreatedBy);
  json::SetOptional(j, "deployEnvironment", d.DeployEnvironment);
  // The key is left out when there are no tags, so readers of the JSON must treat a missing "tags"
  // as an empty list.
  if (!d.Tags.empty()) j["tags"] = d.Tags;
  sql::SetText(j, "changeRequest", d.ChangeRequest);
  sql::SetText(j, "notes", d.Notes);
  sql::SetText(j, "rollbackPlan", d.RollbackPlan);
  j["autoRollback"] = d.AutoRollback;
  j["scales"] = d.Scales;
  j["updateStrategy"] = d.UpdateStrategy;
  sql::SetText(j, "gitRef", d.GitRef);
  j["autoDeploy"] = d.AutoDeploy;
  j["healthStatus"] = d.HealthStatus;
  sql::SetText(j, "healthMessage", d.HealthMessage);
  sql::SetTime(j, "healthCheckedAt", d.HealthCheckedAt);
  j["currentRevision"] = d.CurrentRevision;
  json::SetOptional(j, "promotedFrom", d.PromotedFrom);
  j["createdAt"] = FormatRFC3339(d.CreatedAt);
  j["updatedAt"] = FormatRFC3339(d.UpdatedAt);
}

void to_json(nlohmann::json& j, const DeploymentSummary& d) {
  // The cast picks the Deployment overload; without it this function would call itself without
  // end. The call must also stay first, because it replaces `j` with a new object and would wipe
  // keys set earlier.
  to_json(j, static_cast<const Deployment&>(d));
  j["serverName"] = d.ServerName;
  j["sourceName"] = d.SourceName;
  json::SetOptional(j, "createdByEmail", d.CreatedByEmail);
  j["pendingRequests"] = d.PendingRequests;
  sql::SetText(j, "latestGitCommit", d.LatestGitCommit);
  sql::SetTime(j, "latestRevisionAt", d.LatestRevisionAt);
}

void to_json(nlohmann::json& j, const DeploymentEvent& e) {
  j = nlohmann::json::object();
  j["id"] = e.ID;
  j["deploymentId"] = e.DeploymentID;
  j["phase"] = e.Phase;
  j["message"] = e.Message;
  json::SetOptional(j, "triggeredBy", e.TriggeredBy);
  json::SetOptional(j, "triggeredByEmail", e.TriggeredByEmail);
  sql::SetText(j, "service", e.Service);
  j["createdAt"] = FormatRFC3339(e.CreatedAt);
  json::SetOptional(j, "revision", e.Revision);
}

// Inserts the row and returns the id the database gave it. An empty phase is stored as "pending"
// and an empty update strategy as "recreate"; an empty creator goes through NullIfEmpty. The
// current revision isn't set here, as revisions are recorded separately.
Result<std::string> DeploymentQueries::InsertDeployment(const Context& ctx,
                                                        const NewDeployment& in) {
  // Dumped to text because the statement casts these two parameters to jsonb, the form that
  // scanDeploymentInto later reads back as text.
  std::string env = json::Dump(nlohmann::json(in.Env));
  std::string scales = json::Dump(nlohmann::json(in.Scales));
  auto rows = exec(
      ctx,
      "INSERT INTO deployments (stack_id, compose_file_id, server_id, env, phase, created_by, "
      "deploy_environment, tags, change_request, notes, rollback_plan, auto_rollback, scales, "
      "update_strategy, git_ref, auto_deploy, promoted_from) "
      "VALUES ($1, $2, $3, $4::jsonb, $5, $6, $7, $8::text[], $9, $10, $11, $12, $13::jsonb, $14, "
      "$15, $16, $17) RETURNING id",
      in.StackID, in.ComposeFileID, in.ServerID, env, in.Phase.empty() ? "pending" : in.Phase,
      sql::NullIfEmpty(in.CreatedBy), in.Environment, sql::ArrayParam(in.Tags), in.ChangeRequest,
      in.Notes, in.RollbackPlan, in.AutoRollback, scales,
      in.UpdateStrategy.empty() ? "recreate" : in.UpdateStrategy, in.GitRef, in.AutoDeploy,
      in.PromotedFrom);
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Text(0);
}

Result<Deployment> DeploymentQueries::GetDeployment(const Context& ctx, std::string_view id) {
  auto rows = exec(
      ctx, fmt::format("SELECT {} FROM deployments d WHERE d.id = $1", kDeploymentColumns), id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  sql::RowReader r((*rows)[0]);
  Deployment d;
  if (auto st = scanDeploymentInto(r, d); !st) return Fail(st.error());
  return d;
}

// Builds the WHERE clause from the filters that are set and sends their values as parameters,
// never as part of the SQL text. Fragments and values grow together: with Environment and Phase
// set, they become $1 and $2 and the limit becomes $3.
Result<std::vector<DeploymentSummary>> DeploymentQueries::ListDeployments(
    const Context& ctx, const DeploymentFilter& f) {
  // A limit outside 1 to 500 falls back to 200 instead of being clamped: 500 stays 500, but 501
  // and 0 both give 200.
  int limit = f.Limit >= 1 && f.Limit <= 500 ? f.Limit : 200;
  pg::Params params;
  std::vector<std::string> where;
  // The value is appended before the fragment is formatted, so the new size is the value's
  // placeholder number, which counts from 1. Swapping the two steps would shift every number by
  // one.
  auto add = [&](std::string_view fragment, std::string value) {
    params.emplace_back(std::move(value));
    where.push_back(fmt::format(fmt::runtime(fragment), params.size()));
  };
  if (!f.Environment.empty()) add("d.deploy_environment = ${}", f.Environment);
  // The column is cast to text rather than the parameter to the column's type, so an id that isn't
  // well formed matches nothing instead of failing the query.
  if (!f.ServerID.empty()) add("d.server_id::text = ${}", f.ServerID);
  if (!f.ComposeFileID.empty()) add("d.compose_file_id::text = ${}", f.ComposeFileID);
  if (!f.Phase.empty()) add("d.phase = ${}", f.Phase);
  if (!f.Search.empty()) {
    // Added by hand because the fragment uses the same value twice: one parameter, with its number
    // repeated through {0}. The search ignores case and looks in the source name, the stack's
    // before the Compose file's, and in the change request.
    params.emplace_back(f.Search);
    where.push_back(fmt::format(
        "(COALESCE(st.name, cf.name, '') ILIKE '%' || ${0} || '%' OR d.change_request ILIKE "
        "'%' || ${0} || '%')",
        params.size()));
  }
  // Combined with the other conditions by AND, so asking for the phase "removed" finds rows only
  // when IncludeRemoved is set as well.
  if (!f.IncludeRemoved) where.push_back("d.phase <> 'removed'");
  // The LEFT JOINs keep a deployment in the list when its server, source, creator or current
  // revision has no row. One still at revision 0, for example, shows an empty commit and no
  // revision time. The subquery counts only requests that await approval or are scheduled.
  std::string q = fmt::format(
      "SELECT {}, COALESCE(NULLIF(srv.hostname, ''), srv.name, ''), COALESCE(st.name, cf.name, "
      "''), u.email, "
      "(SELECT count(*) FROM deployment_requests r WHERE r.deployment_id = d.id AND r.status IN "
      "('pending_approval', 'scheduled')), COALESCE(rv.git_commit, ''), rv.created_at "
      "FROM deployments d "
      "LEFT JOIN servers srv ON srv.id = d.server_id "
      "LEFT JOIN stacks st ON st.id = d.stack_id "
      "LEFT JOIN compose_files cf ON cf.id = d.compose_file_id "
      "LEFT JOIN users u ON u.id = d.created_by "
      "LEFT JOIN deployment_revisions rv ON rv.deployment_id = d.id AND rv.revision = "
      "d.current_revision",
      kDeploymentColumns);
  if (!where.empty()) q += " WHERE " + fmt::format("{}", fmt::join(where, " AND "));
  // The limit goes in last, after the filters have taken their numbers. The id in the ordering
  // settles ties, so rows created at the same moment keep a fixed order between calls.
  params.emplace_back(std::to_string(limit));
  q += fmt::format(" ORDER BY d.created_at DESC, d.id LIMIT ${}", params.size());
  auto rows = query(ctx, q, params);
  if (!rows) return Fail(rows.error());
  std::vector<DeploymentSummary> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    DeploymentSummary d;
    // Fills the Deployment part of the summary and leaves the reader at column 25, where the extra
    // columns of this query begin. They need their own Err check below, since the one inside the
    // scan ran before they were read.
    if (auto st = scanDeploymentInto(r, d); !st) return Fail(st.error());
    d.ServerName = r.Text();
    d.SourceName = r.Text();
    d.CreatedByEmail = r.OptText();
    d.PendingRequests = r.Int();
    d.LatestGitCommit = r.Text();
    d.LatestRevisionAt = r.OptTime();
    if (auto st = r.Err(); !st) return Fail(st.error());
    out.push_back(std::move(d));
  }
  return out;
}

// Deployments of one Compose file that follow its changes on their own. Those in the phases
// "removed" and "rejected" are left out even if their auto_deploy flag is still set.
Result<std::vector<Deployment>> DeploymentQueries::ListAutoDeployDeployments(
    const Context& ctx, std::string_view compose_file_id) {
  return deploymentList(
      exec(ctx,
           fmt::format("SELECT {} FROM deployments d WHERE d.compose_file_id = $1 AND "
                       "d.auto_deploy AND d.phase NOT IN ('removed', 'rejected')",
                       kDeploymentColumns),
           compose_file_id));
}

// Returns true for the call that stored the commit and false when it was already there: a
// conflicting insert returns no row, so `claimed` is empty. Of several calls racing with the same
// commit, one gets true. The same statement trims old claims. Its parts share one snapshot, so the
// DELETE doesn't see the new row: it keeps the 99 newest earlier claims, and the new one makes
// 100. PostgreSQL runs `pruned` although the final SELECT never mentions it.
Result<bool> DeploymentQueries::ClaimPushCommit(const Context& ctx,
                                                std::string_view deployment_id,
                                                std::string_view ref, std::string_view commit) {
  auto rows = exec(ctx,
                   "WITH claimed AS (INSERT INTO deployment_push_commits (deployment_id, ref, "
                   "commit_sha) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING RETURNING 1), "
                   "pruned AS (DELETE FROM deployment_push_commits WHERE deployment_id = $1 AND "
                   "(ref, commit_sha) NOT IN (SELECT ref, commit_sha FROM deployment_push_commits "
                   "WHERE deployment_id = $1 ORDER BY applied_at DESC LIMIT 99)) "
                   "SELECT EXISTS (SELECT 1 FROM claimed)",
                   deployment_id, ref, commit);
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Bool(0);
}

// Gives a claim back, so that a later ClaimPushCommit for the same ref and commit returns true
// again. Releasing a claim that doesn't exist succeeds too.
Status DeploymentQueries::ReleasePushCommit(const Context& ctx, std::string_view deployment_id,
                                            std::string_view ref, std::string_view commit) {
  auto rows = exec(ctx,
                   "DELETE FROM deployment_push_commits WHERE deployment_id = $1 AND ref = $2 AND "
                   "commit_sha = $3",
                   deployment_id, ref, commit);
  if (!rows) return Fail(rows.error());
  return Ok();
}

// Finds the Compose text and source name for a deployment. A stack wins over a Compose file and
// returns its current text at once; only the Compose file path goes on to look at the current
// revision. A source that no longer exists gives ErrNotFound, while a deployment with neither id
// set gives a separate error.
Result<DeploymentSource> DeploymentQueries::ResolveDeploymentSource(const Context& ctx,
                                                                    const Deployment& d) {
  if (d.StackID) {
    auto rows = exec(ctx, "SELECT name, compose_yaml FROM stacks WHERE id = $1", *d.StackID);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(ErrNotFound);
    return DeploymentSource{(*rows)[0].Text(0), (*rows)[0].Text(1)};
  }
  if (!d.ComposeFileID) {
    return Failf("deployment has no source (neither stack_id nor compose_file_id is set)");
  }
  // A Compose file marked as deleted still has its row, so the deleted_at condition is what makes
  // it count as not found.
  auto file =
      exec(ctx, "SELECT name, content FROM compose_files WHERE id = $1 AND deleted_at IS NULL",
           *d.ComposeFileID);
  if (!file) return Fail(file.error());
  if (file->empty()) return Fail(ErrNotFound);
  DeploymentSource src{(*file)[0].Text(0), (*file)[0].Text(1)};
  // Numbers start at 1, so 0 means no revision was recorded and there can be no pinned text to
  // look up.
  if (d.CurrentRevision <= 0) return src;
  // A revision whose build sections were pinned to built tags runs its own text.
  auto pinned = exec(ctx,
                     "SELECT compose_content FROM deployment_revisions WHERE deployment_id = $1 "
                     "AND revision = $2 AND source_content <> ''",
                     d.ID, d.CurrentRevision);
  if (!pinned) return Fail(pinned.error());
  // Only the text is replaced; the name stays the Compose file's. No row here means the current
  // revision has no separate source text, and the file's present content is used.
  if (!pinned->empty()) src.Compose = (*pinned)[0].Text(0);
  return src;
}

// False covers both an unknown deployment and one that belongs to another server; callers can't
// tell the two apart.
Result<bool> DeploymentQueries::DeploymentOnServer(const Context& ctx, std::string_view id,
                                                   std::string_view server_id) {
  auto rows =
      exec(ctx, "SELECT EXISTS (SELECT 1 FROM deployments WHERE id = $1 AND server_id = $2)", id,
           server_id);
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Bool(0);
}

// Overwrites the phase whatever it was before; which transitions are allowed has to be decided by
// the caller.
Status DeploymentQueries::UpdateDeploymentPhase(const Context& ctx, std::string_view id,
                                                std::string_view phase) {
  return sql::Done(
      exec(ctx, "UPDATE deployments SET phase = $2, updated_at = now() WHERE id = $1", id, phase));
}

// Deletes a deployment only if it has no current revision, no revision rows and no backups, and
// takes its events with it. FOR UPDATE takes the row lock under which revision numbers are
// allocated: if a rollout is being recorded, this waits, then finds current_revision no longer 0
// and deletes nothing.
Result<bool> DeploymentQueries::DeleteUnsentDeployment(const Context& ctx, std::string_view id) {
  // One statement: the foreign keys are checked once both deletes are done.
  auto rows = exec(ctx,
                   "WITH gone AS (SELECT id FROM deployments d WHERE d.id = $1 AND "
                   "d.current_revision = 0 AND NOT EXISTS (SELECT 1 FROM deployment_revisions r "
                   "WHERE r.deployment_id = d.id) AND NOT EXISTS (SELECT 1 FROM backups b WHERE "
                   "b.deployment_id = d.id) FOR UPDATE), "
                   "ev AS (DELETE FROM deployment_events WHERE deployment_id IN (SELECT id FROM "
                   "gone)) DELETE FROM deployments WHERE id IN (SELECT id FROM gone)",
                   id);
  if (!rows) return Fail(rows.error());
  // The affected count is that of the final DELETE, not of the events removed on the way. False
  // means the deployment is unknown or no longer qualifies.
  return rows->Affected() > 0;
}

// Writes all nine fields at once, so the caller must fill in the ones that should stay as they
// are; a default value in `m` overwrites the stored one. An empty strategy becomes "recreate", as
// on insert. Env, scales and phase aren't touched.
Status DeploymentQueries::UpdateDeploymentMetadata(const Context& ctx, std::string_view id,
                                                   const DeploymentMetadata& m) {
  return sql::Done(exec(
      ctx,
      "UPDATE deployments SET deploy_environment = $2, tags = $3::text[], change_request = $4, "
      "notes = $5, rollback_plan = $6, auto_rollback = $7, update_strategy = $8, auto_deploy = "
      "$9, git_ref = $10, updated_at = now() WHERE id = $1",
      id, m.Environment, sql::ArrayParam(m.Tags), m.ChangeRequest, m.Notes, m.RollbackPlan,
      m.AutoRollback, m.UpdateStrategy.empty() ? "recreate" : m.UpdateStrategy, m.AutoDeploy,
      m.GitRef));
}

// Replaces the whole map rather than merging: with {"web": 2, "db": 1} stored, passing {"web": 3}
// leaves no entry for "db".
Status DeploymentQueries::UpdateDeploymentScales(const Context& ctx, std::string_view id,
                                                 const std::map<std::string, int64_t>& scales) {
  return sql::Done(
      exec(ctx, "UPDATE deployments SET scales = $2::jsonb, updated_at = now() WHERE id = $1", id,
           json::Dump(nlohmann::json(scales))));
}

// Stamps the check time on each call, even when status and message are the same as before, so
// health_checked_at tells when health was last reported and not when it last changed.
Status DeploymentQueries::UpdateDeploymentHealth(const Context& ctx, std::string_view id,
                                                 std::string_view status,
                                                 std::string_view message) {
  return sql::Done(exec(ctx,
                        "UPDATE deployments SET health_status = $2, health_message = $3, "
                        "health_checked_at = now(), updated_at = now() WHERE id = $1",
                        id, status, message));
}

// An event for the deployment as a whole, with the user behind it. An empty `triggered_by` goes
// through NullIfEmpty, for events no user caused.
Result<DeploymentEvent> DeploymentQueries::AddDeploymentEvent(const Context& ctx,
                                                              std::string_view deployment_id,
                                                              std::string_view phase,
                                                              std::string_view message,
                                                              std::string_view triggered_by) {
  return scanEvent(exec(ctx,
                        std::string("INSERT INTO deployment_events (deployment_id, phase, message, "
                                    "triggered_by) VALUES ($1, $2, $3, $4)") +
                            std::string(kEventReturning),
                        deployment_id, phase, message, sql::NullIfEmpty(triggered_by)));
}

// Ties the event to one revision. No user is stored, so TriggeredBy relies on the column's
// default.
Result<DeploymentEvent> DeploymentQueries::AddRevisionDeploymentEvent(
    const Context& ctx, std::string_view deployment_id, int64_t revision, std::string_view phase,
    std::string_view message) {
  return scanEvent(exec(ctx,
                        std::string("INSERT INTO deployment_events (deployment_id, phase, message, "
                                    "revision) VALUES ($1, $2, $3, $4)") +
                            std::string(kEventReturning),
                        deployment_id, phase, message, revision));
}

// Names the service the event is about and sets neither user nor revision. Service and phase come
// in the opposite order to the other two inserts' leading columns, so the arguments must follow
// this column list.
Result<DeploymentEvent> DeploymentQueries::AddServiceDeploymentEvent(const Context& ctx,
                                                                     std::string_view deployment_id,
                                                                     std::string_view service,
                                                                     std::string_view phase,
                                                                     std::string_view message) {
  return scanEvent(exec(ctx,
                        std::string("INSERT INTO deployment_events (deployment_id, service, phase, "
                                    "message) VALUES ($1, $2, $3, $4)") +
                            std::string(kEventReturning),
                        deployment_id, service, phase, message));
}

// Returns the newest `limit` events, oldest first. The inner query picks from the newest end and
// the outer one turns the order round: with events 1 to 5 and a limit of 2, it picks 5 and 4 and
// returns 4, 5. Sorting ascending in a single query would return 1 and 2 instead. The id settles
// events with equal times.
Result<std::vector<DeploymentEvent>> DeploymentQueries::ListDeploymentEvents(
    const Context& ctx, std::string_view deployment_id, int limit) {
  // NULL limits nothing.
  std::optional<int64_t> cap;
  // Zero and negative limits leave `cap` empty, which returns all events of the deployment.
  if (limit > 0) cap = limit;
  auto rows = exec(ctx,
                   "SELECT * FROM (SELECT e.id, e.deployment_id, e.phase, COALESCE(e.message, ''), "
                   "e.triggered_by, u.email, e.service, e.created_at, e.revision "
                   "FROM deployment_events e "
                   "LEFT JOIN users u ON u.id = e.triggered_by WHERE e.deployment_id = $1 "
                   "ORDER BY e.created_at DESC, e.id DESC LIMIT $2) t ORDER BY created_at, id",
                   deployment_id, cap);
  if (!rows) return Fail(rows.error());
  std::vector<DeploymentEvent> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    // Read here and not through scanEvent, because this query has the user's email as an extra
    // column right after triggered_by.
    sql::RowReader r(row);
    DeploymentEvent e;
    e.ID = r.Int();
    e.DeploymentID = r.Text();
    e.Phase = r.Text();
    e.Message = r.Text();
    e.TriggeredBy = r.OptText();
    e.TriggeredByEmail = r.OptText();
    e.Service = r.Text();
    e.CreatedAt = r.Time();
    e.Revision = r.OptInt();
    if (auto st = r.Err(); !st) return Fail(st.error());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vl::store
