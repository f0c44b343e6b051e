#include "internal/quorlane/store/metrics.h"

#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

using Json = nlohmann::json;

void to_json(Json& j, const MetricSample& s) {
  j = Json{{"recordedAt", FormatRFC3339(s.RecordedAt)},
           {"cpuPercent", s.CPUPercent},
           {"memPercent", s.MemPercent},
           {"diskPercent", s.DiskPercent}};
}

void to_json(Json& j, const ContainerResourceUsage& u) {
  j = Json::object();
  j["containerId"] = u.ContainerID;
  j["recordedAt"] = FormatRFC3339(u.RecordedAt);
  j["cpuPercent"] = u.CPUPercent;
  j["memUsageBytes"] = u.MemUsageBytes;
  j["memLimitBytes"] = u.MemLimitBytes;
  j["memPercent"] = u.MemPercent;
  j["netRxBytes"] = u.NetRxBytes;
  j["netTxBytes"] = u.NetTxBytes;
  j["blockReadBytes"] = u.BlockReadBytes;
  j["blockWriteBytes"] = u.BlockWriteBytes;
  j["pids"] = u.PIDs;
}

void to_json(Json& j, const ContainerPort& p) {
  j = Json::object();
  if (!p.IP.empty()) j["ip"] = p.IP;
  j["privatePort"] = p.PrivatePort;
  if (p.PublicPort) j["publicPort"] = p.PublicPort;
  j["type"] = p.Type;
}
void from_json(const Json& j, ContainerPort& p) {
  p.IP = j.value("ip", "");
  p.PrivatePort = j.value<uint16_t>("privatePort", 0);
  p.PublicPort = j.value<uint16_t>("publicPort", 0);
  p.Type = j.value("type", "");
}
void to_json(Json& j, const ContainerNetwork& n) {
  j = Json::object();
  j["name"] = n.Name;
  if (!n.IPAddress.empty()) j["ipAddress"] = n.IPAddress;
}
void from_json(const Json& j, ContainerNetwork& n) {
  n.Name = j.value("name", "");
  n.IPAddress = j.value("ipAddress", "");
}
void to_json(Json& j, const ContainerMount& m) {
  j = Json::object();
  j["type"] = m.Type;
  if (!m.Name.empty()) j["name"] = m.Name;
  j["source"] = m.Source;
  j["destination"] = m.Destination;
  j["readWrite"] = m.ReadWrite;
}
void from_json(const Json& j, ContainerMount& m) {
  m.Type = j.value("type", "");
  m.Name = j.value("name", "");
  m.Source = j.value("source", "");
  m.Destination = j.value("destination", "");
  m.ReadWrite = j.value("readWrite", false);
}

namespace {

template <class T>
void setList(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(Json& j, const ContainerState& c) {
  j = Json::object();
  j["containerId"] = c.ContainerID;
  j["name"] = c.Name;
  j["state"] = c.State;
  vl::json::SetOptional(j, "deploymentId", c.DeploymentID);
  if (!c.Image.empty()) j["image"] = c.Image;
  if (!c.ImageID.empty()) j["imageId"] = c.ImageID;
  if (c.CreatedAt) j["createdAt"] = FormatRFC3339(*c.CreatedAt);
  if (!c.Status.empty()) j["status"] = c.Status;
  setList(j, "ports", c.Ports);
  setList(j, "networks", c.Networks);
  setList(j, "mounts", c.Mounts);
  j["updatedAt"] = FormatRFC3339(c.UpdatedAt);
}

void to_json(Json& j, const FleetContainer& c) {
  j = Json::object();
  j["serverId"] = c.ServerID;
  j["serverName"] = c.ServerName;
  j["containerId"] = c.ContainerID;
  j["name"] = c.Name;
  j["state"] = c.State;
  if (!c.Status.empty()) j["status"] = c.Status;
  if (!c.Image.empty()) j["image"] = c.Image;
  if (!c.ImageID.empty()) j["imageId"] = c.ImageID;
  if (c.CreatedAt) j["createdAt"] = FormatRFC3339(*c.CreatedAt);
  setList(j, "ports", c.Ports);
  setList(j, "networks", c.Networks);
  setList(j, "mounts", c.Mounts);
  vl::json::SetOptional(j, "deploymentId", c.DeploymentID);
  vl::json::SetOptional(j, "stackId", c.StackID);
  vl::json::SetOptional(j, "stackName", c.StackName);
  vl::json::SetOptional(j, "ownerId", c.OwnerID);
  vl::json::SetOptional(j, "ownerEmail", c.OwnerEmail);
  vl::json::SetOptional(j, "environment", c.Environment);
  setList(j, "tags", c.Tags);
  j["updatedAt"] = FormatRFC3339(c.UpdatedAt);
}

namespace {

constexpr std::string_view kUsageColumns =
    "container_id, recorded_at, cpu_percent, mem_usage_bytes, mem_limit_bytes, mem_percent, "
    "net_rx_bytes, "
    "net_tx_bytes, block_read_bytes, block_write_bytes, pids";

void readUsage(sql::RowReader& r, ContainerResourceUsage& u) {
  u.ContainerID = r.Text();
  u.RecordedAt = r.Time();
  u.CPUPercent = r.Double();
  u.MemUsageBytes = r.Int();
  u.MemLimitBytes = r.Int();
  u.MemPercent = r.Double();
  u.NetRxBytes = r.Int();
  u.NetTxBytes = r.Int();
  u.BlockReadBytes = r.Int();
  u.BlockWriteBytes = r.Int();
  u.PIDs = r.Int();
}

// A JSON column into its list; NULL or empty leaves the list empty.
template <class T>
Status decodeList(const std::optional<std::string>& text, std::vector<T>& out,
                  std::string_view column) {
  if (!text || text->empty()) return Ok();
  auto j = vl::json::Parse(*text);
  if (!j) return Fail(Wrap(j.error(), column));
  auto v = vl::json::As<std::vector<T>>(*j);
  if (!v) return Fail(Wrap(v.error(), column));
  out = std::move(*v);
  return Ok();
}

// The three JSON list columns every container row carries.
template <class Row>
Status decodeContainerLists(const std::optional<std::string>& ports,
                            const std::optional<std::string>& networks,
                            const std::optional<std::string>& mounts, Row& c) {
  if (auto st = decodeList(ports, c.Ports, "ports"); !st) return st;
  if (auto st = decodeList(networks, c.Networks, "networks"); !st) return st;
  return decodeList(mounts, c.Mounts, "mounts");
}

constexpr std::string_view kInsertInventory =
    "INSERT INTO server_containers (server_id, container_id, name, state, deployment_id, image, "
    "image_id, "
    "created_at, status, ports, networks, mounts) "
    "SELECT $1, x.container_id, x.name, x.state, x.deployment_id, x.image, x.image_id, "
    "x.created_at, x.status, "
    "x.ports, x.networks, x.mounts "
    "FROM jsonb_to_recordset($2::jsonb) AS x(container_id text, name text, state text, "
    "deployment_id uuid, "
    "image text, image_id text, created_at timestamptz, status text, ports jsonb, networks jsonb, "
    "mounts jsonb)";

std::string inventoryRows(const std::vector<ContainerState>& list) {
  Json rows = Json::array();
  for (const auto& c : list) {
    Json r = Json::object();
    r["container_id"] = c.ContainerID;
    r["name"] = c.Name;
    r["state"] = c.State;
    r["deployment_id"] = c.DeploymentID ? Json(*c.DeploymentID) : Json(nullptr);
    r["image"] = c.Image;
    r["image_id"] = c.ImageID;
    r["created_at"] = c.CreatedAt ? Json(FormatRFC3339(*c.CreatedAt)) : Json(nullptr);
    r["status"] = c.Status;
    // Empty lists are stored as NULL, not as [].
    r["ports"] = c.Ports.empty() ? Json(nullptr) : Json(c.Ports);
    r["networks"] = c.Networks.empty() ? Json(nullptr) : Json(c.Networks);
    r["mounts"] = c.Mounts.empty() ? Json(nullptr) : Json(c.Mounts);
    rows.push_back(std::move(r));
  }
  return vl::json::Dump(rows);
}

Status replaceInventory(pg::Conn& c, const Context& ctx, std::string_view server_id,
                        const std::vector<ContainerState>& list) {
  auto d = c.Exec(ctx, "DELETE FROM server_containers WHERE server_id = $1", server_id);
  if (!d) return Fail(d.error());
  // The heartbeat writers no longer know these rows: their next renewal
  // replaces them instead.
  auto u = c.Exec(ctx, "UPDATE servers SET inventory_rows = NULL WHERE id = $1", server_id);
  if (!u) return Fail(u.error());
  if (list.empty()) return Ok();
  auto i = c.Exec(ctx, kInsertInventory, server_id, inventoryRows(list));
  if (!i) return Fail(i.error());
  return Ok();
}

constexpr std::string_view kFleetSelect =
    "SELECT sc.server_id, s.name, sc.container_id, sc.name, sc.state, COALESCE(sc.status, ''), "
    "COALESCE(sc.image, ''), COALESCE(sc.image_id, ''), sc.created_at, sc.ports::text, "
    "sc.networks::text, "
    "sc.mounts::text, sc.deployment_id, COALESCE(d.stack_id, d.compose_file_id), COALESCE(st.name, "
    "cf.name), "
    "d.created_by, u.email, d.deploy_environment, d.tags, "
    "GREATEST(sc.updated_at, s.inventory_renewed_at) "
    "FROM server_containers sc "
    "JOIN servers s ON s.id = sc.server_id "
    "LEFT JOIN deployments d ON d.id = sc.deployment_id "
    "LEFT JOIN stacks st ON st.id = d.stack_id "
    "LEFT JOIN compose_files cf ON cf.id = d.compose_file_id "
    "LEFT JOIN users u ON u.id = d.created_by";

}  // namespace

Status MetricQueries::InsertMetricSample(const Context& ctx, std::string_view server_id,
                                         std::chrono::system_clock::time_point at,
                                         const ResourceSnapshot& s) {
  auto rows =
      exec(ctx,
           "INSERT INTO server_metric_samples (server_id, recorded_at, cpu_percent, mem_percent, "
           "disk_percent) VALUES ($1, $2, $3, $4, $5) "
           "ON CONFLICT (server_id, recorded_at) DO NOTHING",
           server_id, sql::TimeParam(at), s.CPUPercent, s.MemPercent, s.DiskPercent);
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<std::vector<MetricSample>> MetricQueries::ListMetricSamples(
    const Context& ctx, std::string_view server_id, std::chrono::system_clock::time_point since) {
  auto rows =
      exec(ctx,
           "SELECT recorded_at, cpu_percent, mem_percent, disk_percent FROM server_metric_samples "
           "WHERE server_id = $1 AND recorded_at >= $2 ORDER BY recorded_at, id",
           server_id, sql::TimeParam(since));
  if (!rows) return Fail(rows.error());
  std::vector<MetricSample> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    MetricSample s;
    s.RecordedAt = r.Time();
    s.CPUPercent = r.Double();
    s.MemPercent = r.Double();
    s.DiskPercent = r.Double();
    if (auto st = r.Err(); !st) return Fail(st.error());
    out.push_back(s);
  }
  return out;
}

Status MetricQueries::PruneMetricSamplesOlderThan(const Context& ctx,
                                                  std::chrono::system_clock::time_point cutoff) {
  auto rows =
      exec(ctx, "DELETE FROM server_metric_samples WHERE recorded_at < $1", sql::TimeParam(cutoff));
  if (!rows) return Fail(rows.error());
  return Ok();
}

Status MetricQueries::InsertContainerMetricSample(const Context& ctx, std::string_view server_id,
                                                  std::chrono::system_clock::time_point at,
                                                  const ContainerResourceUsage& u) {
  auto rows = exec(
      ctx,
      "INSERT INTO container_metric_samples (server_id, container_id, recorded_at, cpu_percent, "
      "mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, net_tx_bytes, "
      "block_read_bytes, "
      "block_write_bytes, pids) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) "
      "ON CONFLICT (server_id, container_id, recorded_at) DO NOTHING",
      server_id, u.ContainerID, sql::TimeParam(at), u.CPUPercent, u.MemUsageBytes, u.MemLimitBytes,
      u.MemPercent, u.NetRxBytes, u.NetTxBytes, u.BlockReadBytes, u.BlockWriteBytes, u.PIDs);
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<std::vector<ContainerResourceUsage>> MetricQueries::ListContainerMetricSamples(
    const Context& ctx, std::string_view server_id, std::string_view container_id,
    std::chrono::system_clock::time_point since) {
  auto rows =
      exec(ctx,
           fmt::format(
               "SELECT {} FROM container_metric_samples WHERE server_id = $1 AND container_id = $2 "
               "AND recorded_at >= $3 ORDER BY recorded_at",
               kUsageColumns),
           server_id, container_id, sql::TimeParam(since));
  if (!rows) return Fail(rows.error());
  std::vector<ContainerResourceUsage> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    ContainerResourceUsage u;
    readUsage(r, u);
    if (auto st = r.Err(); !st) return Fail(st.error());
    out.push_back(std::move(u));
  }
  return out;
}

Result<std::map<std::string, std::vector<ContainerResourceUsage>>>
MetricQueries::ListContainerMetricSamplesSince(const Context& ctx,
                                               std::chrono::system_clock::time_point since) {
  // In time order along the recorded_at index, which follows the table's
  // append order: ordering by container instead walks the heap at random and
  // costs several times as much for a fleet's window (540,000 rows for 1,000
  // containers). Appending in time order keeps each group oldest first.
  auto rows =
      exec(ctx,
           fmt::format("SELECT server_id, {} FROM container_metric_samples WHERE recorded_at >= $1 "
                       "ORDER BY recorded_at",
                       kUsageColumns),
           sql::TimeParam(since));
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::vector<ContainerResourceUsage>> out;
  std::unordered_map<std::string, std::vector<ContainerResourceUsage>*> groups;
  std::string key;
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    key.assign(row.Value(0).value_or(""));
    r.Skip();
    ContainerResourceUsage u;
    readUsage(r, u);
    if (auto st = r.Err(); !st) return Fail(st.error());
    key += '|';
    key += u.ContainerID;
    auto it = groups.find(key);
    if (it == groups.end()) it = groups.emplace(key, &out[key]).first;
    it->second->push_back(std::move(u));
  }
  return out;
}

namespace {

// PostgreSQL keeps microseconds and rounds finer times to the nearest one; a
// bound rounded up keeps "at or after" and "before" exactly as the nanosecond
// bound has them for stored (whole-microsecond) times.
std::string boundParam(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::ceil<std::chrono::microseconds>(t.time_since_epoch());
  return sql::TimeParam(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(us)));
}

// Per container of the window: the spike test's means and deviations (cpu,
// memory and pids before and after $2), the leak test's fit of usage over
// time, and the highest value of each metric since $3. Values beyond 1e100
// (and NaN) would overflow the sums; they are clamped and their containers
// always kept. The filter is the tests' own conditions with a small slack, so
// it keeps every container the exact tests can flag, whatever the rounding of
// the sums; the exact tests then run on the kept ones only.
constexpr std::string_view kAlertCandidates = R"(
WITH w AS (
  SELECT m.server_id, m.container_id, m.recorded_at,
         extract(epoch FROM m.recorded_at - $1::timestamptz)::float8 AS x,
         least(greatest(m.cpu_percent, -1e100), 1e100) AS c,
         least(greatest(m.mem_percent, -1e100), 1e100) AS mp,
         m.pids::float8 AS p, m.mem_usage_bytes::float8 AS y, m.mem_limit_bytes AS lim,
         NOT (abs(m.cpu_percent) < 1e100 AND abs(m.mem_percent) < 1e100) AS odd,
         m.recorded_at < $2::timestamptz AS b
    FROM container_metric_samples m
   WHERE m.recorded_at >= $1::timestamptz),
a AS (
  SELECT server_id, container_id, count(*) AS n,
         count(*) FILTER (WHERE b) AS nb, count(*) FILTER (WHERE NOT b) AS nr,
         avg(c) FILTER (WHERE b) AS cb, coalesce(stddev_samp(c) FILTER (WHERE b), 0) AS cs,
         avg(c) FILTER (WHERE NOT b) AS cr,
         avg(mp) FILTER (WHERE b) AS mb, coalesce(stddev_samp(mp) FILTER (WHERE b), 0) AS ms,
         avg(mp) FILTER (WHERE NOT b) AS mr,
         avg(p) FILTER (WHERE b) AS pb, coalesce(stddev_samp(p) FILTER (WHERE b), 0) AS ps,
         avg(p) FILTER (WHERE NOT b) AS pr,
         regr_slope(y, x) AS slope, regr_r2(y, x) AS r2, max(x) - min(x) AS span,
         min(lim) AS min_lim, max(lim) AS max_lim,
         max(c) FILTER (WHERE recorded_at >= $3::timestamptz) AS c2,
         max(mp) FILTER (WHERE recorded_at >= $3::timestamptz) AS m2,
         max(p) FILTER (WHERE recorded_at >= $3::timestamptz) AS p2,
         bool_or(odd) AS odd
    FROM w GROUP BY server_id, container_id),
f AS (
  SELECT a.*,
         a.odd
         OR (a.nb >= 30 AND a.nr >= 1 AND (
              a.cr - a.cb >= greatest(15, 3 * greatest(a.cs, 2))
                             - 1e-6 * (abs(a.cb) + abs(a.cr) + a.cs + 1)
           OR a.mr - a.mb >= greatest(10, 3 * greatest(a.ms, 1))
                             - 1e-6 * (abs(a.mb) + abs(a.mr) + a.ms + 1)
           OR a.pr - a.pb >= greatest(10, 0.5 * a.pb, 3 * greatest(a.ps, 1))
                             - 1e-6 * (abs(a.pb) + abs(a.pr) + a.ps + 1)))
         OR (a.n >= 30 AND a.span >= 3600 - 1e-3 AND a.max_lim > 0
             AND coalesce(a.r2, 1) >= 0.8 - 1e-6
             AND a.span * a.slope * (1 + 1e-6 * sign(a.slope)) + 1 >= 0.1 * a.min_lim) AS anomaly
    FROM a)
SELECT sc.server_id, s.name, sc.container_id, sc.name, f.anomaly
  FROM f
  JOIN server_containers sc
    ON sc.server_id = f.server_id AND sc.container_id = f.container_id AND sc.state = 'running'
  JOIN servers s ON s.id = sc.server_id
 WHERE f.anomaly OR f.c2 > $4::float8 OR f.m2 > $5::float8 OR f.p2 > $6::float8
 ORDER BY s.name, sc.name, sc.container_id)";

}  // namespace

Result<std::vector<AlertCandidate>> MetricQueries::ListAlertCandidates(
    const Context& ctx, const AlertCandidateQuery& q) {
  auto rows = exec(ctx, kAlertCandidates, boundParam(q.Since), boundParam(q.RecentSince),
                   boundParam(q.FreshSince), q.MinCPU, q.MinMemory, q.MinPIDs);
  if (!rows) return Fail(rows.error());
  std::vector<AlertCandidate> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    AlertCandidate c;
    c.ServerID = r.Text();
    c.ServerName = r.Text();
    c.ContainerID = r.Text();
    c.Name = r.Text();
    c.Anomaly = r.Bool();
    if (auto st = r.Err(); !st) return Fail(st.error());
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::map<std::string, std::vector<ContainerResourceUsage>>>
MetricQueries::ListContainerMetricSamplesOf(
    const Context& ctx, const std::vector<std::pair<std::string, std::string>>& containers,
    std::chrono::system_clock::time_point since) {
  std::map<std::string, std::vector<ContainerResourceUsage>> out;
  if (containers.empty()) return out;
  std::vector<std::string> servers, ids;
  servers.reserve(containers.size());
  ids.reserve(containers.size());
  for (const auto& [s, c] : containers) {
    servers.push_back(s);
    ids.push_back(c);
  }
  auto rows = exec(
      ctx,
      fmt::format("SELECT m.server_id, {} FROM container_metric_samples m "
                  "JOIN unnest($1::uuid[], $2::text[]) AS k(s, c) "
                  "ON m.server_id = k.s AND m.container_id = k.c "
                  "WHERE m.recorded_at >= $3 ORDER BY m.server_id, m.container_id, m.recorded_at",
                  kUsageColumns),
      sql::ArrayParam(servers), sql::ArrayParam(ids), boundParam(since));
  if (!rows) return Fail(rows.error());
  std::string key;
  std::vector<ContainerResourceUsage>* group = nullptr;
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    std::string k = row.Value(0).value_or("");
    r.Skip();
    ContainerResourceUsage u;
    readUsage(r, u);
    if (auto st = r.Err(); !st) return Fail(st.error());
    k += '|';
    k += u.ContainerID;
    if (!group || k != key) {
      key = std::move(k);
      group = &out[key];
    }
    group->push_back(std::move(u));
  }
  return out;
}

Status MetricQueries::PruneContainerMetricSamplesOlderThan(
    const Context& ctx, std::chrono::system_clock::time_point cutoff) {
  auto rows = exec(ctx, "DELETE FROM container_metric_samples WHERE recorded_at < $1",
                   sql::TimeParam(cutoff));
  if (!rows) return Fail(rows.error());
  return Ok();
}

Status MetricQueries::ReplaceContainers(const Context& ctx, std::string_view server_id,
                                        const std::vector<ContainerState>& containers) {
  return inTx(ctx, [&](pg::Conn& c) { return replaceInventory(c, ctx, server_id, containers); });
}

Result<std::vector<ContainerState>> MetricQueries::ListContainers(const Context& ctx,
                                                                  std::string_view server_id) {
  auto rows = exec(
      ctx,
      "SELECT container_id, name, state, deployment_id, COALESCE(image, ''), COALESCE(image_id, "
      "''), "
      "created_at, COALESCE(status, ''), ports::text, networks::text, mounts::text, "
      "GREATEST(updated_at, (SELECT inventory_renewed_at FROM servers WHERE id = $1)) "
      "FROM server_containers WHERE server_id = $1 ORDER BY name, container_id",
      server_id);
  if (!rows) return Fail(rows.error());
  std::vector<ContainerState> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    ContainerState c;
    c.ContainerID = r.Text();
    c.Name = r.Text();
    c.State = r.Text();
    c.DeploymentID = r.OptText();
    c.Image = r.Text();
    c.ImageID = r.Text();
    c.CreatedAt = r.OptTime();
    c.Status = r.Text();
    auto ports = r.OptText();
    auto networks = r.OptText();
    auto mounts = r.OptText();
    c.UpdatedAt = r.Time();
    if (auto st = r.Err(); !st) return Fail(st.error());
    if (auto st = decodeContainerLists(ports, networks, mounts, c); !st) return Fail(st.error());
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<FleetContainer>> MetricQueries::ListContainersFiltered(
    const Context& ctx, const ContainerFilter& f) {
  pg::Params params;
  std::vector<std::string> conds;
  auto add = [&](std::string_view fragment, pg::Param value) {
    params.push_back(std::move(value));
    conds.push_back(fmt::format(fmt::runtime(fragment), params.size()));
  };
  if (!f.Name.empty()) add("sc.name ILIKE '%' || ${} || '%'", f.Name);
  if (!f.Image.empty()) add("sc.image ILIKE '%' || ${} || '%'", f.Image);
  if (!f.ServerID.empty()) add("sc.server_id = ${}", f.ServerID);
  if (!f.Status.empty()) add("sc.state = ${}", f.Status);
  if (!f.OwnerID.empty()) add("d.created_by = ${}", f.OwnerID);
  if (!f.Environment.empty()) add("d.deploy_environment = ${}", f.Environment);
  if (!f.Tags.empty()) add("d.tags && ${}::text[]", sql::ArrayParam(f.Tags));
  if (!f.DeploymentID.empty()) add("sc.deployment_id = ${}", f.DeploymentID);
  std::string q(kFleetSelect);
  if (!conds.empty()) q += " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));
  q += " ORDER BY s.name, sc.name, sc.container_id";
  auto rows = query(ctx, q, params);
  if (!rows) return Fail(rows.error());
  std::vector<FleetContainer> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    FleetContainer c;
    c.ServerID = r.Text();
    c.ServerName = r.Text();
    c.ContainerID = r.Text();
    c.Name = r.Text();
    c.State = r.Text();
    c.Status = r.Text();
    c.Image = r.Text();
    c.ImageID = r.Text();
    c.CreatedAt = r.OptTime();
    auto ports = r.OptText();
    auto networks = r.OptText();
    auto mounts = r.OptText();
    c.DeploymentID = r.OptText();
    c.StackID = r.OptText();
    c.StackName = r.OptText();
    c.OwnerID = r.OptText();
    c.OwnerEmail = r.OptText();
    c.Environment = r.OptText();
    c.Tags = r.TextArray();
    c.UpdatedAt = r.Time();
    if (auto st = r.Err(); !st) return Fail(st.error());
    if (auto st = decodeContainerLists(ports, networks, mounts, c); !st) return Fail(st.error());
    out.push_back(std::move(c));
  }
  return out;
}

Result<PortConflict> MetricQueries::FindPortConflict(const Context& ctx, std::string_view server_id,
                                                     uint16_t port, std::string_view protocol) {
  ContainerFilter f;
  f.ServerID = server_id;
  auto list = ListContainersFiltered(ctx, f);
  if (!list) return Fail(list.error());
  for (const auto& c : *list) {
    for (const auto& p : c.Ports) {
      if (p.PublicPort == port && p.Type == protocol) return PortConflict{c.ContainerID, true};
    }
  }
  return PortConflict{};
}

}  // namespace vl::store
