/*
 * Stores deployment requests in PostgreSQL, reads them back with joined names, and renders them as
 * JSON. Reads share one SELECT, whose column order the row scanner follows position by position.
 * Most status changes put the status they start from in their WHERE clause, so the number of
 * changed rows tells the caller whether it won. To run a request, a caller first claims it, which
 * already sets "executed", then does the work and records the outcome with the finishing update.
 */
#include "internal/quorlane/store/deployment_requests.h"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// scanRequest reads these 20 columns by position, so a change here needs the same change there.
// The LEFT JOINs keep a request whose user, stack, compose file or server row is absent, and
// COALESCE turns a missing name into '' for the fields read as plain text. A stack name goes
// before a compose file name, and a non-empty hostname before the server's name. The trailing
// space lets callers append WHERE or ORDER BY directly.
constexpr std::string_view kRequestSelect =
    "SELECT q.id, q.deployment_id, q.action, q.params::text, q.status, q.reason, q.requested_by, "
    "ru.email, q.requested_at, q.decided_by, du.email, q.decided_at, q.decision_comment, "
    "q.scheduled_for, q.executed_at, q.result_message, COALESCE(st.name, cf.name, ''), "
    "COALESCE(NULLIF(srv.hostname, ''), srv.name, ''), d.deploy_environment, d.change_request "
    "FROM deployment_requests q JOIN deployments d ON d.id = q.deployment_id "
    "LEFT JOIN users ru ON ru.id = q.requested_by LEFT JOIN users du ON du.id = q.decided_by "
    "LEFT JOIN stacks st ON st.id = d.stack_id LEFT JOIN compose_files cf ON cf.id = "
    "d.compose_file_id LEFT JOIN servers srv ON srv.id = d.server_id ";

// Each read takes the next column, so the order of these statements is the mapping. Read errors
// are checked once, after the last column, before the request is handed out.
Result<DeploymentRequest> scanRequest(const pg::Rows::Row& row) {
  sql::RowReader r(row);
  DeploymentRequest q;
  q.ID = r.Text();
  q.DeploymentID = r.Text();
  q.Action = r.Text();
  q.Params = r.Text();
  q.Status = r.Text();
  q.Reason = r.Text();
  q.RequestedBy = r.OptText();
  q.RequestedByEmail = r.OptText();
  q.RequestedAt = r.Time();
  q.DecidedBy = r.OptText();
  q.DecidedByEmail = r.OptText();
  q.DecidedAt = r.OptTime();
  q.DecisionComment = r.Text();
  q.ScheduledFor = r.OptTime();
  q.ExecutedAt = r.OptTime();
  q.ResultMessage = r.Text();
  q.SourceName = r.Text();
  q.ServerName = r.Text();
  q.Environment = r.OptText();
  q.ChangeRequest = r.Text();
  if (auto st = r.Err(); !st) return Fail(st.error());
  return q;
}

// Takes the query result as it comes, error included, so callers can pass exec or query straight
// in. One row that fails to scan fails the whole list; no partial list is returned.
Result<std::vector<DeploymentRequest>> requestList(Result<pg::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<DeploymentRequest> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto q = scanRequest(row);
    if (!q) return Fail(q.error());
    out.push_back(std::move(*q));
  }
  return out;
}

// Turns the row count of an update by id into won or lost. False covers both an unknown id and a
// request in another status; only a failed statement is an error.
Result<bool> changed(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  return rows->Affected() == 1;
}

}  // namespace

void to_json(nlohmann::json& j, const DeploymentRequest& r) {
  j = nlohmann::json::object();
  j["id"] = r.ID;
  j["deploymentId"] = r.DeploymentID;
  j["action"] = r.Action;
  // Stored text that doesn't parse becomes null instead of failing the whole response, and the key
  // is present either way.
  j["params"] = json::Parse(r.Params).value_or(nlohmann::json(nullptr));
  j["status"] = r.Status;
  // An empty text leaves its key out, as does an unset time further down, so readers must treat a
  // missing key as "none".
  sql::SetText(j, "reason", r.Reason);
  json::SetOptional(j, "requestedBy", r.RequestedBy);
  json::SetOptional(j, "requestedByEmail", r.RequestedByEmail);
  j["requestedAt"] = FormatRFC3339(r.RequestedAt);
  json::SetOptional(j, "decidedBy", r.DecidedBy);
  json::SetOptional(j, "decidedByEmail", r.DecidedByEmail);
  sql::SetTime(j, "decidedAt", r.DecidedAt);
  sql::SetText(j, "decisionComment", r.DecisionComment);
  sql::SetTime(j, "scheduledFor", r.ScheduledFor);
  sql::SetTime(j, "executedAt", r.ExecutedAt);
  sql::SetText(j, "resultMessage", r.ResultMessage);
  sql::SetText(j, "sourceName", r.SourceName);
  sql::SetText(j, "serverName", r.ServerName);
  json::SetOptional(j, "environment", r.Environment);
  sql::SetText(j, "changeRequest", r.ChangeRequest);
}

Result<std::string> DeploymentRequestQueries::CreateDeploymentRequest(
    const Context& ctx, std::string_view deployment_id, std::string_view action,
    const nlohmann::json& params, std::string_view status, std::string_view reason,
    std::string_view requested_by,
    const std::optional<std::chrono::system_clock::time_point>& scheduled_for) {
  // The initial status is the caller's choice and isn't checked here. An empty requester is stored
  // as NULL, which the LEFT JOIN on users then reads back as no requester and no email.
  auto rows = exec(ctx,
                   "INSERT INTO deployment_requests (deployment_id, action, params, status, "
                   "reason, requested_by, scheduled_for) VALUES ($1, $2, $3::jsonb, $4, $5, $6, "
                   "$7) RETURNING id",
                   deployment_id, action, json::Dump(params), status, reason,
                   sql::NullIfEmpty(requested_by), sql::OptTimeParam(scheduled_for));
  if (!rows) return Fail(rows.error());
  // An INSERT of one row with RETURNING gives exactly one row on success, so there is no empty
  // check.
  return (*rows)[0].Text(0);
}

Result<DeploymentRequest> DeploymentRequestQueries::GetDeploymentRequest(const Context& ctx,
                                                                         std::string_view id) {
  auto rows = exec(ctx, std::string(kRequestSelect) + "WHERE q.id = $1", id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  return scanRequest((*rows)[0]);
}

Result<std::vector<DeploymentRequest>> DeploymentRequestQueries::ListDeploymentRequests(
    const Context& ctx, std::string_view status, std::string_view deployment_id) {
  pg::Params params;
  std::vector<std::string> where;
  if (!status.empty()) {
    // The value is added before its placeholder is formatted, so size() is already its 1-based
    // number: a deployment filter alone becomes $1, but $2 when a status precedes it.
    params.emplace_back(std::string(status));
    where.push_back(fmt::format("q.status = ${}", params.size()));
  }
  if (!deployment_id.empty()) {
    // Comparing as text lets a malformed id match nothing instead of failing on a cast.
    params.emplace_back(std::string(deployment_id));
    where.push_back(fmt::format("q.deployment_id::text = ${}", params.size()));
  }
  std::string q(kRequestSelect);
  if (!where.empty()) q += fmt::format("WHERE {} ", fmt::join(where, " AND "));
  // The id breaks ties between equal request times, so the cut at 500 rows is the same on each
  // call.
  q += "ORDER BY q.requested_at DESC, q.id LIMIT 500";
  return requestList(query(ctx, q, params));
}

// Concurrent deciders queue on the row lock; under PostgreSQL's default isolation the later one
// rechecks the status, matches nothing and gets false. This holds only if `status` differs from
// "pending_approval", else the request stays open to another decision. `scheduled_for` is written
// even when unset, which clears an earlier time.
Result<bool> DeploymentRequestQueries::DecideDeploymentRequest(
    const Context& ctx, std::string_view id, std::string_view status, std::string_view decided_by,
    std::string_view comment,
    const std::optional<std::chrono::system_clock::time_point>& scheduled_for) {
  return changed(exec(ctx,
                      "UPDATE deployment_requests SET status = $2, decided_by = $3, decided_at = "
                      "now(), decision_comment = $4, scheduled_for = $5 WHERE id = $1 AND status "
                      "= 'pending_approval'",
                      id, status, sql::NullIfEmpty(decided_by), comment,
                      sql::OptTimeParam(scheduled_for)));
}

// Cancelling a scheduled request overwrites who decided it, when and with what comment, so the
// approval's own values are lost. The scheduled time stays in the row.
Result<bool> DeploymentRequestQueries::CancelDeploymentRequest(const Context& ctx,
                                                               std::string_view id,
                                                               std::string_view cancelled_by,
                                                               std::string_view comment) {
  return changed(exec(ctx,
                      "UPDATE deployment_requests SET status = 'cancelled', decided_by = $2, "
                      "decided_at = now(), decision_comment = $3 WHERE id = $1 AND status IN "
                      "('pending_approval', 'scheduled')",
                      id, sql::NullIfEmpty(cancelled_by), comment));
}

// Unlike a single cancellation, this leaves decided_by alone: a scheduled request keeps its
// approver's id and a pending one normally has none. Zero cancelled requests is a normal result.
Result<int64_t> DeploymentRequestQueries::CancelOpenDeploymentRequests(
    const Context& ctx, std::string_view deployment_id, std::string_view comment) {
  auto rows = exec(ctx,
                   "UPDATE deployment_requests SET status = 'cancelled', decided_at = now(), "
                   "decision_comment = $2 WHERE deployment_id = $1 AND status IN "
                   "('pending_approval', 'scheduled')",
                   deployment_id, comment);
  if (!rows) return Fail(rows.error());
  return static_cast<int64_t>(rows->Affected());
}

// The status moves to "executed" before the work starts, which is what shuts out a second claim, a
// cancellation and the due list. `expected` must not contain "executed", or a claimed request
// could be claimed again; an empty list matches nothing.
Result<bool> DeploymentRequestQueries::ClaimDeploymentRequest(
    const Context& ctx, std::string_view id, const std::vector<std::string>& expected) {
  return changed(exec(ctx,
                      "UPDATE deployment_requests SET status = 'executed', executed_at = now() "
                      "WHERE id = $1 AND status = ANY($2::text[])",
                      id, sql::ArrayParam(expected)));
}

// There is no check of the current status, so only the caller whose claim succeeded should call
// this. The claim's executed_at is left as it was, and an unknown id still returns Ok.
Status DeploymentRequestQueries::FinishDeploymentRequest(const Context& ctx, std::string_view id,
                                                         bool failed,
                                                         std::string_view result_message) {
  auto rows =
      exec(ctx, "UPDATE deployment_requests SET status = $2, result_message = $3 WHERE id = $1", id,
           failed ? "failed" : "executed", result_message);
  if (!rows) return Fail(rows.error());
  return Ok();
}

// A scheduled request without a time is never due, since a NULL comparison doesn't match. Listing
// reserves nothing: each request must still be claimed before it is run, as it may have been
// cancelled or claimed since.
Result<std::vector<DeploymentRequest>> DeploymentRequestQueries::ListDueScheduledRequests(
    const Context& ctx, std::chrono::system_clock::time_point now) {
  return requestList(exec(ctx,
                          std::string(kRequestSelect) +
                              "WHERE q.status = 'scheduled' AND q.scheduled_for <= $1 ORDER BY "
                              "q.scheduled_for, q.id",
                          sql::TimeParam(now)));
}

// Ok only means that the statement ran. A request that has left "scheduled" keeps its time, and
// the caller isn't told.
Status DeploymentRequestQueries::RescheduleDeploymentRequest(
    const Context& ctx, std::string_view id, std::chrono::system_clock::time_point scheduled_for) {
  auto rows = exec(ctx,
                   "UPDATE deployment_requests SET scheduled_for = $2 WHERE id = $1 AND status = "
                   "'scheduled'",
                   id, sql::TimeParam(scheduled_for));
  if (!rows) return Fail(rows.error());
  return Ok();
}

// Counts the same two statuses that CancelOpenDeploymentRequests cancels; keep the two lists
// alike. count(*) yields one row even when nothing matches.
Result<int64_t> DeploymentRequestQueries::CountOpenRequests(const Context& ctx,
                                                            std::string_view deployment_id) {
  auto rows = exec(ctx,
                   "SELECT count(*) FROM deployment_requests WHERE deployment_id = $1 AND status "
                   "IN ('pending_approval', 'scheduled')",
                   deployment_id);
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Int(0);
}

}  // namespace vl::store
