/*
 * Stores container image builds in the image_builds table and moves them through their states,
 * from insertion through progress updates to a final status. Every statement that changes a status
 * looks at the stored one first, so a build that has reached a final status keeps it whichever
 * report arrives later. Reads share one column list and one row scanner, and the log is fetched
 * only for a single build by id. Two recovery methods fail whatever work was still in progress,
 * changing builds or deployments together with their revisions in one transaction.
 */
#include "internal/quorlane/store/image_builds.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// Spliced into the SQL text as an IN list, so it can only ever hold constants. It must name the
// same statuses as IsFinalBuildStatus, or the database and the C++ callers would disagree on when
// a build is over.
constexpr std::string_view kFinal = "('succeeded', 'failed', 'cancelled', 'superseded')";

// scanImageBuild reads these columns by position, so a change here needs the same change there, in
// the same place. The text stops before FROM so that a query can append b.log, and each query must
// supply the aliases b and u.
constexpr std::string_view kBuildSelect =
    "SELECT b.id, b.deployment_id, b.revision, b.server_id, b.service, b.image_tag, "
    "b.git_repository_id, b.git_ref, b.git_commit, b.context_path, b.dockerfile, b.target, "
    "b.build_args::text, b.labels::text, b.no_cache, b.status, b.status_message, b.reused, "
    "b.image_id, b.log_seq, b.created_by, u.email, b.created_at, b.started_at, b.finished_at";

// Turns the text of a JSON column into a string map. Empty text gives an empty map, while
// malformed JSON, a non-object such as [] or a value that does not convert gives an error that
// carries the column name in `what`.
Result<std::map<std::string, std::string>> decodeMap(const std::string& text, const char* what) {
  std::map<std::string, std::string> out;
  if (text.empty()) return out;
  auto j = json::Parse(text);
  if (!j) return Fail(Wrap(j.error(), what));
  if (!j->is_object()) return Failf("{}: expected a JSON object", what);
  auto m = json::As<std::map<std::string, std::string>>(*j);
  if (!m) return Fail(Wrap(m.error(), what));
  return std::move(*m);
}

// Reads one row in the order of kBuildSelect. Pass with_log only when the query appended b.log as
// its last column; otherwise Log stays empty, which means it was not fetched, not that the build
// wrote nothing.
Result<ImageBuild> scanImageBuild(sql::RowReader& r, bool with_log) {
  ImageBuild b;
  b.ID = r.Text();
  b.DeploymentID = r.Text();
  b.Revision = r.Int();
  b.ServerID = r.Text();
  b.Service = r.Text();
  b.ImageTag = r.Text();
  b.GitRepositoryID = r.OptText();
  b.GitRef = r.Text();
  b.GitCommit = r.Text();
  b.ContextPath = r.Text();
  b.Dockerfile = r.Text();
  b.Target = r.Text();
  // The two JSON columns are kept as text for now: decoding waits until the reader has reported
  // that the whole row was read without error.
  std::string args = r.Text();
  std::string labels = r.Text();
  b.NoCache = r.Bool();
  b.Status = r.Text();
  b.StatusMessage = r.Text();
  b.Reused = r.Bool();
  b.ImageID = r.Text();
  b.LogSeq = r.Int();
  b.CreatedBy = r.OptText();
  b.CreatedByEmail = r.OptText();
  b.CreatedAt = r.Time();
  b.StartedAt = r.OptTime();
  b.FinishedAt = r.OptTime();
  if (with_log) b.Log = r.Text();
  // One check covers all the reads above, so none of the fields may be relied on before this
  // point.
  if (auto st = r.Err(); !st) return Fail(st.error());
  auto a = decodeMap(args, "build_args");
  if (!a) return Fail(a.error());
  b.BuildArgs = std::move(*a);
  for (const auto& [k, v] : b.BuildArgs) b.BuildArgNames.push_back(k);  // map keys are sorted
  auto l = decodeMap(labels, "labels");
  if (!l) return Fail(l.error());
  b.Labels = std::move(*l);
  return b;
}

}  // namespace

// The C++ twin of kFinal. An unknown or empty status counts as not final.
bool IsFinalBuildStatus(std::string_view s) {
  return s == "succeeded" || s == "failed" || s == "cancelled" || s == "superseded";
}

// Build arguments appear by name only; their values stay out of the JSON. A build that came from a
// list or tag query has an empty Log here, since those queries do not select it.
void to_json(nlohmann::json& j, const ImageBuild& b) {
  j = nlohmann::json::object();
  j["id"] = b.ID;
  j["deploymentId"] = b.DeploymentID;
  j["revision"] = b.Revision;
  j["serverId"] = b.ServerID;
  j["service"] = b.Service;
  j["imageTag"] = b.ImageTag;
  json::SetOptional(j, "gitRepositoryId", b.GitRepositoryID);
  j["gitRef"] = b.GitRef;
  j["gitCommit"] = b.GitCommit;
  j["contextPath"] = b.ContextPath;
  j["dockerfile"] = b.Dockerfile;
  sql::SetText(j, "target", b.Target);
  // Set to an array before the loop so that a build without arguments still yields [] rather than
  // a missing key.
  j["buildArgNames"] = nlohmann::json::array();
  for (const auto& n : b.BuildArgNames) j["buildArgNames"].push_back(n);
  if (!b.Labels.empty()) j["labels"] = b.Labels;
  j["noCache"] = b.NoCache;
  j["status"] = b.Status;
  sql::SetText(j, "statusMessage", b.StatusMessage);
  j["reused"] = b.Reused;
  sql::SetText(j, "imageId", b.ImageID);
  sql::SetText(j, "log", b.Log);
  j["logSeq"] = b.LogSeq;
  json::SetOptional(j, "createdBy", b.CreatedBy);
  json::SetOptional(j, "createdByEmail", b.CreatedByEmail);
  j["createdAt"] = FormatRFC3339(b.CreatedAt);
  sql::SetTime(j, "startedAt", b.StartedAt);
  sql::SetTime(j, "finishedAt", b.FinishedAt);
}

// Returns the id the database generated. The status is not among the inserted columns, so a new
// build starts with whatever the table defines. An empty repository id or creator is stored as
// NULL, which the scanner reads back as an absent optional.
Result<std::string> ImageBuildQueries::InsertImageBuild(const Context& ctx,
                                                        const NewImageBuild& b) {
  auto rows = exec(ctx,
                   "INSERT INTO image_builds (deployment_id, revision, server_id, service, "
                   "image_tag, git_repository_id, git_ref, git_commit, context_path, dockerfile, "
                   "target, build_args, labels, no_cache, created_by) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12::jsonb, $13::jsonb, "
                   "$14, $15) RETURNING id",
                   b.DeploymentID, b.Revision, b.ServerID, b.Service, b.ImageTag,
                   sql::NullIfEmpty(b.GitRepositoryID), b.GitRef, b.GitCommit, b.ContextPath,
                   b.Dockerfile, b.Target, json::Dump(nlohmann::json(b.BuildArgs)),
                   json::Dump(nlohmann::json(b.Labels)), b.NoCache, sql::NullIfEmpty(b.CreatedBy));
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Text(0);
}

// Merges a progress report into the row; empty text fields leave the stored value alone. With
// log_seq at 5, a repeated chunk 5 is skipped, chunk 7 is appended and raises log_seq to 7, and a
// late chunk 6 is then dropped. right() keeps the newest kBuildLogMaxChars characters. The report
// that makes a build final still writes its message, as the stored status was not yet final; later
// ones can add log, image id and the reused flag, but change neither status nor message.
Status ImageBuildQueries::UpdateImageBuild(const Context& ctx, std::string_view id,
                                           const BuildUpdate& u) {
  // Every expression sees the row as it was: the finality test looks at the
  // stored status, the log only grows by a chunk with a newer sequence number.
  auto rows =
      exec(ctx,
           fmt::format(
               "UPDATE image_builds SET "
               "status = CASE WHEN status IN {0} OR $2::text = '' THEN status ELSE $2::text END, "
               "status_message = CASE WHEN status IN {0} OR $3::text = '' THEN status_message "
               "ELSE $3::text END, "
               "log = CASE WHEN $4::text <> '' AND $5::bigint > log_seq "
               "THEN right(log || $4::text, {1}) ELSE log END, "
               "log_seq = GREATEST(log_seq, $5::bigint), "
               "image_id = CASE WHEN $6::text <> '' THEN $6::text ELSE image_id END, "
               "reused = reused OR $7::boolean, "
               "started_at = CASE WHEN started_at IS NULL AND $2::text IN ('cloning', 'building') "
               "THEN now() ELSE started_at END, "
               "finished_at = CASE WHEN finished_at IS NULL AND $2::text IN {0} "
               "THEN now() ELSE finished_at END "
               "WHERE id = $1",
               kFinal, kBuildLogMaxChars),
           id, u.Status, u.Message, u.Log, u.LogSeq, u.ImageID, u.Reused);
  // The number of rows matched is not looked at, so an id that does not exist also returns Ok.
  if (!rows) return Fail(rows.error());
  return Ok();
}

// Ends a build unless it has already ended. The test and the write are one statement, so of two
// competing callers just one gets true. False means either that the build was final already or
// that the id is unknown. Unlike UpdateImageBuild, it writes the message even when that is empty,
// and it does not check that `status` is a final one.
Result<bool> ImageBuildQueries::FinishImageBuild(const Context& ctx, std::string_view id,
                                                 std::string_view status,
                                                 std::string_view message) {
  auto rows = exec(ctx,
                   fmt::format("UPDATE image_builds SET status = $2, status_message = $3, "
                               "finished_at = COALESCE(finished_at, now()) "
                               "WHERE id = $1 AND status NOT IN {}",
                               kFinal),
                   id, status, message);
  if (!rows) return Fail(rows.error());
  return rows->Affected() == 1;
}

// Reads just the state columns, which spares a caller that polls a build from loading its log and
// maps.
Result<BuildState> ImageBuildQueries::GetImageBuildState(const Context& ctx, std::string_view id) {
  auto rows =
      exec(ctx, "SELECT status, status_message, reused FROM image_builds WHERE id = $1", id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  return BuildState{(*rows)[0].Text(0), (*rows)[0].Text(1), (*rows)[0].Bool(2)};
}

// Ends the active builds of older revisions only: called with revision 4, it supersedes a queued
// build of revision 3 and leaves those of revision 4 running. The result lists the builds this
// call changed, each with its server, so a repeated call returns an empty list.
Result<std::vector<ActiveBuild>> ImageBuildQueries::SupersedeActiveBuilds(
    const Context& ctx, std::string_view deployment_id, int64_t revision,
    std::string_view message) {
  auto rows = exec(ctx,
                   "UPDATE image_builds SET status = 'superseded', status_message = $3, "
                   "finished_at = COALESCE(finished_at, now()) "
                   "WHERE deployment_id = $1 AND revision < $2 "
                   "AND status IN ('queued', 'cloning', 'building') RETURNING id, server_id",
                   deployment_id, revision, message);
  if (!rows) return Fail(rows.error());
  std::vector<ActiveBuild> out;
  for (const auto& row : *rows) out.push_back({row.Text(0), row.Text(1)});
  return out;
}

// The updates have no filter by server, deployment or age: every active build in the table fails,
// including one that is still being worked on. Call it only when no build can be in progress.
Result<std::vector<InterruptedRollout>> ImageBuildQueries::FailInterruptedBuilds(
    const Context& ctx, std::string_view message) {
  std::vector<InterruptedRollout> out;
  auto st = inTx(ctx, [&](pg::Conn& c) -> Status {
    auto builds = c.Exec(ctx,
                         "UPDATE image_builds SET status = 'failed', status_message = $1, "
                         "finished_at = COALESCE(finished_at, now()) "
                         "WHERE status IN ('queued', 'cloning', 'building')",
                         message);
    if (!builds) return Fail(builds.error());
    // Chosen by phase alone, not by the builds failed above, so a deployment left in 'building'
    // without an active build is failed as well.
    auto deps = c.Exec(ctx,
                       "UPDATE deployments SET phase = 'failed', updated_at = now() "
                       "WHERE phase = 'building' RETURNING id, current_revision");
    if (!deps) return Fail(deps.error());
    for (const auto& row : *deps) {
      out.push_back({row.Text(0), row.Int(1)});
      // Runs on the transaction's connection, so a failure here also undoes the build and
      // deployment updates above.
      auto rev = c.Exec(ctx,
                        "UPDATE deployment_revisions SET status = 'failed', status_message = $3 "
                        "WHERE deployment_id = $1 AND revision = $2",
                        row.Text(0), row.Int(1), message);
      if (!rev) return Fail(rev.error());
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// Fails rollouts past the build step; phase 'building' is left to FailInterruptedBuilds. A
// deployment in 'running' with current revision 5 fails while revision 5 is 'dispatched' or
// 'running', and is left alone once that revision has another status. One in 'pending' that has no
// current revision yet fails too, and is returned with revision 0.
Result<std::vector<InterruptedRollout>> ImageBuildQueries::FailInterruptedRollouts(
    const Context& ctx, std::string_view message) {
  std::vector<InterruptedRollout> out;
  auto st = inTx(ctx, [&](pg::Conn& c) -> Status {
    // "running" too while the current revision has no final status: the
    // agent reports that phase before it verifies the containers.
    auto deps = c.Exec(
        ctx,
        "UPDATE deployments d SET phase = 'failed', updated_at = now() "
        "WHERE (d.phase IN ('pending', 'pulling', 'creating', 'verifying') "
        "       AND COALESCE(d.current_revision, 0) = 0) "
        "   OR (d.phase IN ('pending', 'pulling', 'creating', 'running', 'verifying') "
        "       AND EXISTS (SELECT 1 FROM deployment_revisions r WHERE r.deployment_id = d.id "
        "                   AND r.revision = d.current_revision "
        "                   AND r.status IN ('dispatched', 'running'))) "
        "RETURNING d.id, COALESCE(d.current_revision, 0)");
    if (!deps) return Fail(deps.error());
    for (const auto& row : *deps) {
      out.push_back({row.Text(0), row.Int(1)});
      // The status test keeps a revision that already has an outcome from being overwritten.
      // Matching no row is not an error, as happens for a deployment without a current revision.
      auto rev = c.Exec(ctx,
                        "UPDATE deployment_revisions SET status = 'failed', status_message = $3 "
                        "WHERE deployment_id = $1 AND revision = $2 "
                        "AND status IN ('dispatched', 'running')",
                        row.Text(0), row.Int(1), message);
      if (!rev) return Fail(rev.error());
    }
    return Ok();
  });
  // `out` was filled inside the transaction, so it is handed out only if that succeeded; on
  // failure the collected rows are dropped.
  if (!st) return Fail(st.error());
  return out;
}

// The one query that appends b.log, matched by `true` in the scanner call. The LEFT JOIN keeps a
// build without a creator, whose email is then absent.
Result<ImageBuild> ImageBuildQueries::GetImageBuild(const Context& ctx, std::string_view id) {
  return sql::ScanOne<ImageBuild>(
      exec(ctx,
           fmt::format("{}, b.log FROM image_builds b LEFT JOIN users u ON u.id = b.created_by "
                       "WHERE b.id = $1",
                       kBuildSelect),
           id),
      [](sql::RowReader& r) { return scanImageBuild(r, true); }, ErrNotFound);
}

Result<std::vector<ImageBuild>> ImageBuildQueries::ListDeploymentBuilds(
    const Context& ctx, std::string_view deployment_id, int64_t limit) {
  // Zero and negative limits mean the maximum, not an empty list; larger ones are cut down to it.
  if (limit <= 0 || limit > kBuildListMax) limit = kBuildListMax;
  return sql::ScanAll<ImageBuild>(
      exec(ctx,
           fmt::format("{} FROM image_builds b LEFT JOIN users u ON u.id = b.created_by "
                       "WHERE b.deployment_id = $1 ORDER BY b.created_at DESC, b.id LIMIT $2",
                       kBuildSelect),
           deployment_id, limit),
      [](sql::RowReader& r) { return scanImageBuild(r, false); });
}

// Searches by tag across all deployments and servers. The newest is judged by creation time, not
// by when the build finished, and the id settles a tie so that the answer stays the same between
// calls.
Result<ImageBuild> ImageBuildQueries::LatestBuildForTag(const Context& ctx,
                                                        std::string_view image_tag) {
  return sql::ScanOne<ImageBuild>(
      exec(ctx,
           fmt::format("{} FROM image_builds b LEFT JOIN users u ON u.id = b.created_by "
                       "WHERE b.image_tag = $1 AND b.status = 'succeeded' "
                       "ORDER BY b.created_at DESC, b.id LIMIT 1",
                       kBuildSelect),
           image_tag),
      [](sql::RowReader& r) { return scanImageBuild(r, false); }, ErrNotFound);
}

}  // namespace vl::store
