/*
 * Runs the SQL for servers and their enrollment tokens, and converts servers and resource
 * snapshots to JSON. GetServer and ListServers share one column list and one scanner, so both fill
 * the same fields. CurrentServers and KeptServers go to the rows kept in memory instead.
 * Retirement and enrollment need several statements, so they run in inTx, where a failure returned
 * from the body undoes the earlier steps.
 */
#include "internal/quorlane/store/servers.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/server_rows.h"
#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// scanServer reads these by position, so a change here needs the same change there. The COALESCE
// columns fill plain strings, where NULL and '' look alike; last_heartbeat_at and last_resources
// keep their NULL and are read as optionals.
constexpr std::string_view kServerColumns =
    "id, name, COALESCE(hostname, ''), COALESCE(os, ''), COALESCE(arch, ''), "
    "COALESCE(agent_version, ''), "
    "status, last_heartbeat_at, last_resources::text, created_at";

// Each read takes the next column, in the order of kServerColumns. Errors are checked once, after
// the last read, so a partly filled Server is never returned.
Result<Server> scanServer(const pg::Rows::Row& row) {
  sql::RowReader r(row);
  Server s;
  s.ID = r.Text();
  s.Name = r.Text();
  s.Hostname = r.Text();
  s.OS = r.Text();
  s.Arch = r.Text();
  s.AgentVersion = r.Text();
  s.Status = r.Text();
  s.LastHeartbeatAt = r.OptTime();
  s.LastResources = r.OptText();
  s.CreatedAt = r.Time();
  if (auto st = r.Err(); !st) return Fail(st.error());
  return s;
}

// Test and write are one statement. When two callers race at PostgreSQL's default isolation, the
// second waits for the row lock, then finds consumed_at set and changes no row. Callers must
// therefore look at Affected(): a refused token is not an SQL error.
constexpr std::string_view kConsume =
    "UPDATE enrollment_tokens SET consumed_at = now() "
    "WHERE token_hash = $1 AND consumed_at IS NULL AND expires_at > now()";
// $1 fills both name and hostname, so eight columns take six parameters and the literal status.
constexpr std::string_view kCreateServer =
    "INSERT INTO servers (name, hostname, os, arch, agent_version, agent_token_hash, status, "
    "enrolled_by) "
    "VALUES ($1, $1, $2, $3, $4, $5, 'online', $6) RETURNING id";
constexpr std::string_view kLink =
    "UPDATE enrollment_tokens SET server_id = $2 WHERE token_hash = $1";

}  // namespace

// Percentages are written even when 0, while a total of 0 is left out. from_json reads a missing
// total as 0, so nothing is lost: numCpus 0 is omitted and comes back as 0.
void to_json(nlohmann::json& j, const ResourceSnapshot& s) {
  j = nlohmann::json::object();
  j["cpuPercent"] = s.CPUPercent;
  j["memPercent"] = s.MemPercent;
  j["diskPercent"] = s.DiskPercent;
  if (s.TotalMemoryBytes) j["totalMemoryBytes"] = s.TotalMemoryBytes;
  if (s.NumCPUs) j["numCpus"] = s.NumCPUs;
  if (s.TotalDiskBytes) j["totalDiskBytes"] = s.TotalDiskBytes;
  json::SetOptional(j, "usedMemoryBytes", s.UsedMemoryBytes);
  json::SetOptional(j, "usedDiskBytes", s.UsedDiskBytes);
}

// Resets the target first, so a reused snapshot keeps no value from an earlier parse when a key is
// missing.
void from_json(const nlohmann::json& j, ResourceSnapshot& s) {
  s = ResourceSnapshot{};
  s.CPUPercent = j.value("cpuPercent", 0.0);
  s.MemPercent = j.value("memPercent", 0.0);
  s.DiskPercent = j.value("diskPercent", 0.0);
  s.TotalMemoryBytes = j.value<uint64_t>("totalMemoryBytes", 0);
  s.NumCPUs = j.value<uint32_t>("numCpus", 0);
  s.TotalDiskBytes = j.value<uint64_t>("totalDiskBytes", 0);
  // An explicit null counts as not reported; get<uint64_t>() would throw on it.
  if (auto it = j.find("usedMemoryBytes"); it != j.end() && !it->is_null())
    s.UsedMemoryBytes = it->get<uint64_t>();
  if (auto it = j.find("usedDiskBytes"); it != j.end() && !it->is_null())
    s.UsedDiskBytes = it->get<uint64_t>();
}

Result<std::string> EncodeSnapshot(const ResourceSnapshot& s) {
  for (double v : {s.CPUPercent, s.MemPercent, s.DiskPercent}) {
    // The JSON encoder would quietly write null for these.
    if (!std::isfinite(v)) return Failf("json: unsupported value: {}", v);
  }
  return json::Dump(nlohmann::json(s));
}

// The heartbeat fields appear only when there is something to show. A server that has never sent
// one has neither key.
void to_json(nlohmann::json& j, const Server& s) {
  j = nlohmann::json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["hostname"] = s.Hostname;
  j["os"] = s.OS;
  j["arch"] = s.Arch;
  j["agentVersion"] = s.AgentVersion;
  j["status"] = s.Status;
  if (s.LastHeartbeatAt) j["lastHeartbeatAt"] = FormatRFC3339(*s.LastHeartbeatAt);
  if (s.LastResources && !s.LastResources->empty()) {
    // The column is JSON text; parsing it nests an object rather than an escaped string. Text that
    // does not parse drops the key and the rest is still written.
    auto parsed = json::Parse(*s.LastResources);
    if (parsed) j["lastResources"] = std::move(*parsed);
  }
  j["createdAt"] = FormatRFC3339(s.CreatedAt);
}

Result<std::string> ServerQueries::CreateServer(const Context& ctx, std::string_view hostname,
                                                std::string_view os, std::string_view arch,
                                                std::string_view agent_version,
                                                std::string_view agent_token_hash,
                                                const std::optional<std::string>& enrolled_by) {
  auto rows =
      exec(ctx, kCreateServer, hostname, os, arch, agent_version, agent_token_hash, enrolled_by);
  if (!rows) return Fail(rows.error());
  // A successful single-row INSERT with RETURNING gives exactly one row, so index 0 exists.
  return (*rows)[0].Text(0);
}

Result<std::string> ServerQueries::GetAgentTokenHash(const Context& ctx,
                                                     std::string_view server_id) {
  // Filtering on removed_at makes a retired server look unknown, so its token hash is no longer
  // handed out.
  auto rows = exec(ctx, "SELECT agent_token_hash FROM servers WHERE id = $1 AND removed_at IS NULL",
                   server_id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  return (*rows)[0].Text(0);
}

Status ServerQueries::RecordHeartbeat(const Context& ctx, std::string_view server_id,
                                      const ResourceSnapshot& snapshot) {
  // Encoding comes before the UPDATE, so a snapshot that cannot be encoded leaves the stored
  // heartbeat as it was.
  auto js = EncodeSnapshot(snapshot);
  if (!js) return Fail(js.error());
  auto rows = exec(
      ctx,
      "UPDATE servers SET status = 'online', last_heartbeat_at = now(), last_resources = $2::jsonb "
      "WHERE id = $1 AND removed_at IS NULL",
      server_id, *js);
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<Server> ServerQueries::GetServer(const Context& ctx, std::string_view server_id) {
  auto rows =
      exec(ctx, fmt::format("SELECT {} FROM servers WHERE id = $1", kServerColumns), server_id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  return scanServer((*rows)[0]);
}

Result<std::vector<Server>> ServerQueries::ListServers(const Context& ctx) {
  // Formatted once, on the first call, so execPrepared gets the same text each time. The id breaks
  // ties between equal created_at values and keeps the order stable.
  static const std::string q =
      fmt::format("SELECT {} FROM servers WHERE removed_at IS NULL ORDER BY created_at DESC, id",
                  kServerColumns);
  auto rows = execPrepared(ctx, q);
  if (!rows) return Fail(rows.error());
  std::vector<Server> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto s = scanServer(row);
    // One unreadable row fails the whole list, so callers never take a partial list for a complete
    // one.
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<ServerListView> ServerQueries::CurrentServers(const Context& ctx) {
  // May wait for a read that another caller has started, or run one itself.
  return server_rows_->Get(ctx);
}

std::optional<ServerListView> ServerQueries::KeptServers() const {
  return server_rows_->Kept();
}

Status ServerQueries::RetireServer(const Context& ctx, std::string_view server_id) {
  return inTx(ctx, [&](pg::Conn& c) -> Status {
    // Goes first because it decides who retires the server: a concurrent second call matches no
    // row and ends with ErrNotFound before any delete.
    auto r = c.Exec(ctx,
                    "UPDATE servers SET removed_at = now(), status = 'removed' WHERE id = $1 AND "
                    "removed_at IS NULL",
                    server_id);
    if (!r) return Fail(r.error());
    if (r->Affected() == 0) return Fail(ErrNotFound);
    // The servers row stays, only marked, so no cascade could clear these tables. A table name
    // cannot be a bound parameter, hence the formatting of fixed names.
    for (std::string_view table :
         {"server_containers", "server_metric_samples", "container_metric_samples",
          "container_metric_rollups", "container_metric_windows", "container_metric_late",
          "container_schedules"}) {
      auto d = c.Exec(ctx, fmt::format("DELETE FROM {} WHERE server_id = $1", table), server_id);
      if (!d) return Fail(d.error());
    }
    return Ok();
  });
}

Result<std::string> ServerQueries::CreateEnrollmentToken(
    const Context& ctx, std::string_view token_hash, std::string_view created_by,
    std::chrono::system_clock::time_point expires_at) {
  auto rows =
      exec(ctx,
           "INSERT INTO enrollment_tokens (token_hash, created_by, expires_at) VALUES ($1, $2, $3) "
           "RETURNING id",
           token_hash, created_by, sql::TimeParam(expires_at));
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Text(0);
}

Status ServerQueries::ConsumeEnrollmentToken(const Context& ctx, std::string_view token_hash) {
  auto rows = exec(ctx, kConsume, token_hash);
  if (!rows) return Fail(rows.error());
  // Unknown, consumed and expired tokens all end here with the same error.
  if (rows->Affected() == 0) return Fail(ErrEnrollmentTokenInvalid);
  return Ok();
}

Result<bool> ServerQueries::EnrollmentTokenUsable(const Context& ctx, std::string_view token_hash) {
  // Must keep the same conditions as kConsume. The answer can be outdated at once, as another
  // caller may take the token; only the consuming UPDATE decides.
  auto rows = exec(ctx,
                   "SELECT 1 FROM enrollment_tokens WHERE token_hash = $1 AND consumed_at IS NULL "
                   "AND expires_at > now()",
                   token_hash);
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

Result<std::string> ServerQueries::EnrollServer(const Context& ctx, std::string_view token_hash,
                                                const EnrollingAgent& agent) {
  // Declared outside because the transaction body returns only a Status.
  std::string id;
  auto st = inTx(ctx, [&](pg::Conn& c) -> Status {
    auto r = c.Exec(ctx, kConsume, token_hash);
    if (!r) return Fail(r.error());
    if (r->Affected() == 0) return Fail(ErrEnrollmentTokenInvalid);
    auto s = c.Exec(ctx, kCreateServer, agent.Hostname, agent.OS, agent.Arch, agent.AgentVersion,
                    agent.AgentTokenHash, std::nullopt);
    // From here on the token was accepted, so the error also carries ErrEnrollServerNotPersisted,
    // which the refusal above does not.
    if (!s) return Fail(Error(s.error()).Also(ErrEnrollServerNotPersisted));
    id = (*s)[0].Text(0);
    // Needs the id of the new row, so it comes last. The token row exists, since this transaction
    // has just updated it.
    auto l = c.Exec(ctx, kLink, token_hash, id);
    if (!l) return Fail(Error(l.error()).Also(ErrEnrollServerNotPersisted));
    return Ok();
  });
  // Checked before id is used: id may already be set when a later step fails.
  if (!st) return Fail(st.error());
  return id;
}

}  // namespace vl::store
