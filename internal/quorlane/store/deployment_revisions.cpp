/*
 * Keeps the numbered revisions of a deployment and the pointer to its current one. Recording a
 * revision allocates the next number, stores the content and moves the pointer in one claimed
 * step; later calls report its status, by number or through the pointer. Other queries find an
 * earlier revision to return to, and pick out unhealthy deployments for automatic rollback, where
 * a flag on the revision lets one caller take each attempt. Database settings are stored beside a
 * revision and can be copied back to the deployment's database instances.
 */
#include "internal/quorlane/store/deployment_revisions.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// The 20 values of a revision; the list leaves out the bulky texts and env.
constexpr std::string_view kFullColumns =
    "r.id, r.deployment_id, r.revision, r.action, r.compose_content, r.env::text, "
    "r.scales::text, r.compose_version, r.git_ref, r.git_commit, r.source_content, "
    "r.change_summary, r.strategy, r.status, r.status_message, r.auto_rollback_attempted, "
    "r.created_by, u.email, r.created_at, r.updated_at";
// Holds the same 20 positions as the full list, because scanRevision reads both. The placeholders
// match how each column is read: '' for plain text, NULL for the optional env. A listed revision
// therefore has empty content and no env even when the stored row has them.
constexpr std::string_view kListColumns =
    "r.id, r.deployment_id, r.revision, r.action, '', NULL, r.scales::text, r.compose_version, "
    "r.git_ref, r.git_commit, '', r.change_summary, r.strategy, r.status, r.status_message, "
    "r.auto_rollback_attempted, r.created_by, u.email, r.created_at, r.updated_at";
// The spaces at both ends matter: callers format the columns directly before this and WHERE
// directly after it. The LEFT JOIN keeps revisions without a known creator.
constexpr std::string_view kFrom =
    " FROM deployment_revisions r LEFT JOIN users u ON u.id = r.created_by ";

// Columns are taken strictly in order, so env and scales are held as text until all reads are
// done. Only after the error check are they parsed as JSON; a value that doesn't parse or has the
// wrong shape fails the row, with the column's name added to the error.
Result<DeploymentRevision> scanRevision(const pg::Rows::Row& row) {
  sql::RowReader r(row);
  DeploymentRevision v;
  v.ID = r.Text();
  v.DeploymentID = r.Text();
  v.Revision = r.Int();
  v.Action = r.Text();
  v.ComposeContent = r.Text();
  auto env = r.OptText();
  auto scales = r.OptText();
  v.ComposeVersion = r.OptInt();
  v.GitRef = r.Text();
  v.GitCommit = r.Text();
  v.SourceContent = r.Text();
  v.ChangeSummary = r.Text();
  v.Strategy = r.Text();
  v.Status = r.Text();
  v.StatusMessage = r.Text();
  v.AutoRollbackAttempted = r.Bool();
  v.CreatedBy = r.OptText();
  v.CreatedByEmail = r.OptText();
  v.CreatedAt = r.Time();
  v.UpdatedAt = r.Time();
  if (auto st = r.Err(); !st) return Fail(st.error());
  // A NULL env leaves the field unset, which is also what rows from the short column list give.
  if (env) {
    auto j = json::Parse(*env);
    if (!j) return Fail(Wrap(j.error(), "env"));
    auto m = json::As<std::map<std::string, std::string>>(*j);
    if (!m) return Fail(Wrap(m.error(), "env"));
    v.Env = std::move(*m);
  }
  // NULL, empty text and JSON null all leave the scales at their default; only an actual value has
  // to convert to a map of integers.
  if (scales && !scales->empty()) {
    auto j = json::Parse(*scales);
    if (!j) return Fail(Wrap(j.error(), "scales"));
    if (!j->is_null()) {
      auto m = json::As<std::map<std::string, int64_t>>(*j);
      if (!m) return Fail(Wrap(m.error(), "scales"));
      v.Scales = std::move(*m);
    }
  }
  return v;
}

// Shared by the single-row reads: an error passes through, no row becomes ErrNotFound, and
// otherwise the first row is scanned.
Result<DeploymentRevision> oneRevision(Result<pg::Rows> rows) {
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  return scanRevision((*rows)[0]);
}

}  // namespace

void to_json(nlohmann::json& j, const DeploymentRevision& r) {
  j = nlohmann::json::object();
  j["id"] = r.ID;
  j["deploymentId"] = r.DeploymentID;
  j["revision"] = r.Revision;
  j["action"] = r.Action;
  sql::SetText(j, "composeContent", r.ComposeContent);
  // An unset and an empty env look the same to the reader, as both leave the key out. The scales
  // below are written in either case.
  if (r.Env && !r.Env->empty()) j["env"] = *r.Env;
  j["scales"] = r.Scales;
  json::SetOptional(j, "composeVersion", r.ComposeVersion);
  sql::SetText(j, "gitRef", r.GitRef);
  sql::SetText(j, "gitCommit", r.GitCommit);
  sql::SetText(j, "sourceContent", r.SourceContent);
  sql::SetText(j, "changeSummary", r.ChangeSummary);
  j["strategy"] = r.Strategy;
  j["status"] = r.Status;
  sql::SetText(j, "statusMessage", r.StatusMessage);
  j["autoRollbackAttempted"] = r.AutoRollbackAttempted;
  json::SetOptional(j, "createdBy", r.CreatedBy);
  json::SetOptional(j, "createdByEmail", r.CreatedByEmail);
  j["createdAt"] = FormatRFC3339(r.CreatedAt);
  j["updatedAt"] = FormatRFC3339(r.UpdatedAt);
}

// An empty string stands both for a revision that doesn't exist and for one without stored
// settings; a caller that must tell them apart needs another query.
Result<std::string> RevisionQueries::RevisionDatabaseConfig(const Context& ctx,
                                                            std::string_view deployment_id,
                                                            int64_t revision) {
  auto rows = exec(ctx,
                   "SELECT COALESCE(database_config::text, '') FROM deployment_revisions WHERE "
                   "deployment_id = $1 AND revision = $2",
                   deployment_id, revision);
  if (!rows) return Fail(rows.error());
  return rows->empty() ? std::string() : (*rows)[0].Text(0);
}

// The IS NULL condition makes this write-once: the first settings stay, and a later call succeeds
// without changing them. Settings already given to RecordRevision are kept in the same way.
Status RevisionQueries::StampRevisionDatabaseConfig(const Context& ctx,
                                                    std::string_view deployment_id,
                                                    int64_t revision, std::string_view config) {
  return sql::Done(exec(ctx,
                        "UPDATE deployment_revisions SET database_config = $3::jsonb WHERE "
                        "deployment_id = $1 AND revision = $2 AND database_config IS NULL",
                        deployment_id, revision, config));
}

// Copies version, memory, CPUs and storage from the revision's JSON to the deployment's database
// instances, so a stored "memoryMb" of 512 sets memory_mb to 512. A key missing from the JSON
// gives NULL for its column. False means that nothing was updated, either because the revision has
// no settings or because the deployment has no instance.
Result<bool> RevisionQueries::ApplyRevisionDatabaseConfig(const Context& ctx,
                                                          std::string_view deployment_id,
                                                          int64_t revision) {
  auto rows = exec(ctx,
                   "UPDATE database_instances i SET version = c->>'version', memory_mb = "
                   "(c->>'memoryMb')::int, cpus = (c->>'cpus')::numeric, storage_gb = "
                   "(c->>'storageGb')::int FROM (SELECT database_config AS c FROM "
                   "deployment_revisions WHERE deployment_id = $1 AND revision = $2 AND "
                   "database_config IS NOT NULL) r WHERE i.deployment_id = $1",
                   deployment_id, revision);
  if (!rows) return Fail(rows.error());
  return rows->Affected() > 0;
}

// Returns the text of the nearest earlier revision that got as far as running, preferring its
// source content and using the compose content when that is empty. "unhealthy" counts here, unlike
// in LastGoodRevision, since the question is what ran and not what ran well.
Result<std::string> RevisionQueries::LastRunningSourceBefore(const Context& ctx,
                                                             std::string_view deployment_id,
                                                             int64_t revision) {
  auto rows = exec(ctx,
                   "SELECT CASE WHEN source_content <> '' THEN source_content ELSE "
                   "compose_content END FROM deployment_revisions WHERE deployment_id = $1 AND "
                   "revision < $2 AND status IN ('healthy', 'unhealthy', 'running') ORDER BY "
                   "revision DESC LIMIT 1",
                   deployment_id, revision);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  return (*rows)[0].Text(0);
}

Result<int64_t> RevisionQueries::RecordRevision(const Context& ctx, const NewRevision& in) {
  std::string env = json::Dump(nlohmann::json(in.Env));
  std::string scales = json::Dump(nlohmann::json(in.Scales));
  // Set inside the callback and returned only when the callback succeeded.
  int64_t number = 0;
  // A rollout starts with its revision: only in this process's term.
  auto st = inClaim(ctx, [&](pg::Conn& c) -> Status {
    // The row lock serialises allocations for one deployment.
    auto lock = c.Exec(ctx, "SELECT id FROM deployments WHERE id = $1 FOR UPDATE", in.DeploymentID);
    // The lock lasts only as long as its transaction, so the statements below must stay in this
    // callback and use the same connection `c`.
    if (!lock) return Fail(lock.error());
    // The locking SELECT also proves that the deployment exists, so an unknown id ends here before
    // any write.
    if (lock->empty()) return Fail(ErrNotFound);
    // The first revision gets 1. The maximum is used rather than current_revision because
    // RevertToPreviousRevision can move that back: with revisions 1 to 4 and 3 current, the next
    // is 5, not a second 4. Without the lock, two callers could both read 4 and both try to insert
    // 5.
    auto next = c.Exec(ctx,
                       "SELECT COALESCE(MAX(revision), 0) + 1 FROM deployment_revisions WHERE "
                       "deployment_id = $1",
                       in.DeploymentID);
    if (!next) return Fail(next.error());
    number = (*next)[0].Int(0);
    // The status isn't given, so it starts at the table's default. An empty strategy becomes
    // "recreate", and empty database settings become NULL, which leaves them open for
    // StampRevisionDatabaseConfig.
    auto ins = c.Exec(
        ctx,
        "INSERT INTO deployment_revisions (deployment_id, revision, action, compose_content, env, "
        "scales, compose_version, git_ref, git_commit, source_content, change_summary, strategy, "
        "created_by, database_config) VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb, $7, $8, $9, "
        "$10, $11, $12, $13, $14::jsonb)",
        in.DeploymentID, number, in.Action, in.ComposeContent, env, scales, in.ComposeVersion,
        in.GitRef, in.GitCommit, in.SourceContent, in.ChangeSummary,
        in.Strategy.empty() ? "recreate" : in.Strategy, sql::NullIfEmpty(in.CreatedBy),
        sql::NullIfEmpty(in.DatabaseConfig));
    if (!ins) return Fail(ins.error());
    // Health is reset together with the pointer. Otherwise the new revision would inherit the last
    // one's verdict, and an old "unhealthy" would still count in the rollback queries below.
    auto upd = c.Exec(ctx,
                      "UPDATE deployments SET current_revision = $2, health_status = 'unknown', "
                      "health_message = '', health_checked_at = NULL, updated_at = now() "
                      "WHERE id = $1",
                      in.DeploymentID, number);
    if (!upd) return Fail(upd.error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  return number;
}

Status RevisionQueries::UpdateRevisionStatus(const Context& ctx, std::string_view deployment_id,
                                             int64_t revision, std::string_view status,
                                             std::string_view message) {
  // Numbers start at 1, so 0 is free to mean whichever revision is current.
  if (revision == 0) return UpdateCurrentRevisionStatus(ctx, deployment_id, status, message);
  return sql::Done(
      exec(ctx,
           "UPDATE deployment_revisions SET status = $3, status_message = $4, updated_at "
           "= now() WHERE deployment_id = $1 AND revision = $2",
           deployment_id, revision, status, message));
}

// The current revision is looked up by the update itself. If a newer rollout has begun in the
// meantime, the status lands on that one, so a caller that means a particular revision should pass
// its number to UpdateRevisionStatus.
Status RevisionQueries::UpdateCurrentRevisionStatus(const Context& ctx,
                                                    std::string_view deployment_id,
                                                    std::string_view status,
                                                    std::string_view message) {
  return sql::Done(
      exec(ctx,
           "UPDATE deployment_revisions r SET status = $2, status_message = $3, "
           "updated_at = now() FROM deployments d WHERE d.id = $1 AND r.deployment_id = "
           "d.id AND r.revision = d.current_revision",
           deployment_id, status, message));
}

Result<bool> RevisionQueries::IsCurrentRevision(const Context& ctx, std::string_view deployment_id,
                                                int64_t revision) {
  // As in UpdateRevisionStatus, 0 means the current revision, so this is true by definition; the
  // deployment isn't looked up, nor its existence checked.
  if (revision == 0) return true;
  auto rows = exec(ctx, "SELECT current_revision FROM deployments WHERE id = $1", deployment_id);
  if (!rows) return Fail(rows.error());
  // A missing deployment is an error here and not false, so it can't be mistaken for a revision
  // that has been superseded.
  if (rows->empty()) return Failf("no rows in result set");
  return (*rows)[0].Int(0) == revision;
}

// Reads the full column list, so this is the way to get the content and env that
// ListDeploymentRevisions leaves out.
Result<DeploymentRevision> RevisionQueries::GetDeploymentRevision(const Context& ctx,
                                                                  std::string_view deployment_id,
                                                                  int64_t revision) {
  return oneRevision(exec(
      ctx,
      fmt::format("SELECT {}{}WHERE r.deployment_id = $1 AND r.revision = $2", kFullColumns, kFrom),
      deployment_id, revision));
}

Result<std::vector<DeploymentRevision>> RevisionQueries::ListDeploymentRevisions(
    const Context& ctx, std::string_view deployment_id) {
  auto rows = exec(ctx,
                   fmt::format("SELECT {}{}WHERE r.deployment_id = $1 ORDER BY r.revision DESC",
                               kListColumns, kFrom),
                   deployment_id);
  if (!rows) return Fail(rows.error());
  std::vector<DeploymentRevision> out;
  out.reserve(rows->size());
  // One revision that can't be scanned, for instance because its scales don't parse, fails the
  // whole list.
  for (const auto& row : *rows) {
    auto v = scanRevision(row);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Any healthy revision goes before any that is merely "running", since true sorts first in
// descending order; the number decides only within each group. With 3 healthy, 5 running and
// `before` 6, the result is 3. `before` itself is excluded.
Result<DeploymentRevision> RevisionQueries::LastGoodRevision(const Context& ctx,
                                                             std::string_view deployment_id,
                                                             int64_t before) {
  return oneRevision(
      exec(ctx,
           fmt::format("SELECT {}{}WHERE r.deployment_id = $1 AND r.revision < $2 AND r.status IN "
                       "('healthy', 'running') ORDER BY (r.status = 'healthy') DESC, r.revision "
                       "DESC LIMIT 1",
                       kFullColumns, kFrom),
           deployment_id, before));
}

// Moves only the deployment's pointer, phase and health; the revisions stay as they are. The
// nearest earlier one that ran is chosen, even if unhealthy: with 7 current, 6 in none of the
// three statuses and 5 unhealthy, 5 becomes current and its status and message become the
// deployment's health. A revision that is just "running" gives "unknown". Without a candidate
// nothing changes and the call still succeeds.
Status RevisionQueries::RevertToPreviousRevision(const Context& ctx,
                                                 std::string_view deployment_id) {
  return sql::Done(
      exec(ctx,
           "UPDATE deployments d SET current_revision = p.revision, phase = 'running', "
           "health_status = CASE WHEN p.status IN ('healthy', 'unhealthy') THEN p.status ELSE "
           "'unknown' END, health_message = p.status_message, updated_at = now() "
           "FROM (SELECT r.revision, r.status, r.status_message FROM deployment_revisions r "
           "JOIN deployments cur ON cur.id = r.deployment_id WHERE r.deployment_id = $1 AND "
           "r.revision < cur.current_revision AND r.status IN ('healthy', 'unhealthy', 'running') "
           "ORDER BY r.revision DESC LIMIT 1) p WHERE d.id = $1",
           deployment_id));
}

// Lists deployments whose current revision is due for a first rollback attempt. Reading takes
// nothing, so the caller has to win MarkAutoRollbackAttempted for a revision before acting on it.
Result<std::vector<UnhealthyRevisionForAutoRollback>> RevisionQueries::ListPendingAutoRollbacks(
    const Context& ctx) {
  auto rows = exec(ctx,
                   "SELECT d.id, d.current_revision FROM deployments d JOIN deployment_revisions "
                   "r ON r.deployment_id = d.id AND r.revision = d.current_revision WHERE "
                   // The rollout's own verdict: a container that stopped later
                   // is no reason to put an older revision back.
                   "d.auto_rollback AND d.health_status = 'unhealthy' AND r.status = 'unhealthy' "
                   "AND NOT r.auto_rollback_attempted");
  if (!rows) return Fail(rows.error());
  std::vector<UnhealthyRevisionForAutoRollback> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back({row.Text(0), row.Int(1)});
  return out;
}

// Finds attempts that were marked but led to no new revision. RecordRevision gives each rollout a
// higher number, so a marked revision 4 that is current and has no 5 after it means the attempt
// stopped in between. The NOT EXISTS also leaves out a marked revision that became current again
// after a later one. Unlike the pending list, this doesn't look at the revision's own status.
Result<std::vector<UnhealthyRevisionForAutoRollback>> RevisionQueries::ListInterruptedAutoRollbacks(
    const Context& ctx) {
  auto rows = exec(ctx,
                   "SELECT d.id, d.current_revision FROM deployments d JOIN deployment_revisions "
                   "r ON r.deployment_id = d.id AND r.revision = d.current_revision WHERE "
                   "d.auto_rollback AND d.health_status = 'unhealthy' AND "
                   "r.auto_rollback_attempted AND NOT EXISTS (SELECT 1 FROM deployment_revisions "
                   "l WHERE l.deployment_id = d.id AND l.revision > r.revision)");
  if (!rows) return Fail(rows.error());
  std::vector<UnhealthyRevisionForAutoRollback> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back({row.Text(0), row.Int(1)});
  return out;
}

// The condition on the flag makes this a compare-and-set: of several callers one gets true and
// should do the rollback, the others get false, as does an unknown revision. Nothing here clears
// the flag, so an attempt that breaks off after this point can be found again only through
// ListInterruptedAutoRollbacks.
Result<bool> RevisionQueries::MarkAutoRollbackAttempted(const Context& ctx,
                                                        std::string_view deployment_id,
                                                        int64_t revision) {
  auto rows = exec(ctx,
                   "UPDATE deployment_revisions SET auto_rollback_attempted = true WHERE "
                   "deployment_id = $1 AND revision = $2 AND NOT auto_rollback_attempted",
                   deployment_id, revision);
  if (!rows) return Fail(rows.error());
  return rows->Affected() == 1;
}

}  // namespace vl::store
