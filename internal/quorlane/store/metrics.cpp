/*
 * Stores and loads server metrics, container metrics and each server's container list in
 * PostgreSQL, and converts the matching structs to JSON. The port, network and mount converters
 * have a second job: inventoryRows writes the jsonb list columns with them and decodeList reads
 * those columns back, so a renamed key also changes stored data. Rows are read strictly by
 * position, so a SELECT list and the reads that follow it must change together. Alert screening
 * takes two steps: ListAlertCandidates narrows the fleet using pre-summed buckets, and
 * ListContainerMetricSamplesOf then loads raw samples for chosen containers.
 */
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

// An empty IP and a public port of 0 are left out of the object. from_json fills the same defaults
// in for missing keys, so a port without a host binding survives the round trip as 0.
void to_json(Json& j, const ContainerPort& p) {
  j = Json::object();
  if (!p.IP.empty()) j["ip"] = p.IP;
  j["privatePort"] = p.PrivatePort;
  if (p.PublicPort) j["publicPort"] = p.PublicPort;
  j["type"] = p.Type;
}
// Missing keys fall back to the default given here, but a key that is present with the wrong JSON
// type makes nlohmann's value() throw. The numeric defaults need the explicit uint16_t, since a
// bare 0 would make value() return int.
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

// Leaves the key out altogether for an empty list, so consumers must read a missing key as "none".
// The elements are converted by the to_json overloads of their own type.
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

// Must stay in the exact order in which readUsage consumes columns. The names carry no table
// prefix, so a query that joins another table must not bring in a column of the same name;
// ListContainerMetricSamplesOf calls its joined columns s and c for that reason.
constexpr std::string_view kUsageColumns =
    "container_id, recorded_at, cpu_percent, mem_usage_bytes, mem_limit_bytes, mem_percent, "
    "net_rx_bytes, "
    "net_tx_bytes, block_read_bytes, block_write_bytes, pids";

// Consumes eleven columns from the reader's current position, so a caller that selects something
// in front of them must step past it first. It reports nothing itself: the caller has to check
// r.Err() before using u.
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
  // The column name is wrapped into the error so that a failed row tells which of its lists could
  // not be decoded.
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
  // Stops at the first list that fails. Row can be any type with Ports, Networks and Mounts
  // members; here it is ContainerState or FleetContainer.
  if (auto st = decodeList(ports, c.Ports, "ports"); !st) return st;
  if (auto st = decodeList(networks, c.Networks, "networks"); !st) return st;
  return decodeList(mounts, c.Mounts, "mounts");
}

// Inserts a whole inventory with one statement and two parameters, however long the list is.
// jsonb_to_recordset matches the object keys to the names in the AS x(...) list, so the keys
// written by inventoryRows must equal these names; a key that does not match yields NULL in its
// column, not an error.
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

// Builds the JSON array that kInsertInventory expands, one object per container. The keys are
// column names in snake case, unlike the camel-case keys to_json produces for the same struct.
std::string inventoryRows(const std::vector<ContainerState>& list) {
  Json rows = Json::array();
  for (const auto& c : list) {
    Json r = Json::object();
    r["container_id"] = c.ContainerID;
    r["name"] = c.Name;
    r["state"] = c.State;
    // JSON null arrives as SQL NULL. An empty string would not do here, because it cannot be cast
    // to uuid; the same holds for created_at and timestamptz below.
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

// Replaces the list by deleting all the server's rows and inserting the new ones. It has to run
// inside a transaction, as ReplaceContainers does, or a failed insert would leave the server with
// no containers on record.
Status replaceInventory(pg::Conn& c, const Context& ctx, std::string_view server_id,
                        const std::vector<ContainerState>& list) {
  auto d = c.Exec(ctx, "DELETE FROM server_containers WHERE server_id = $1", server_id);
  if (!d) return Fail(d.error());
  // The heartbeat writers no longer know these rows: their next renewal
  // replaces them instead.
  auto u = c.Exec(ctx, "UPDATE servers SET inventory_rows = NULL WHERE id = $1", server_id);
  if (!u) return Fail(u.error());
  // An empty list is a valid inventory: the old rows are already gone and the renewal marker is
  // reset, so nothing is left to do.
  if (list.empty()) return Ok();
  auto i = c.Exec(ctx, kInsertInventory, server_id, inventoryRows(list));
  if (!i) return Fail(i.error());
  return Ok();
}

// Column order is the order of reads in ListContainersFiltered, and that method's filter fragments
// rely on the aliases sc and d. The LEFT JOINs keep containers without a deployment, with NULL in
// the deployment, stack and owner columns. A deployment's stack id wins over its compose file id.
// GREATEST skips NULLs, so the last column is the row's own updated_at until the server has a
// renewal time, then the later one: a row updated at 10:00 on a server renewed at 10:05 reports
// 10:05.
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
  // The first sample stored for a server and instant wins. Sending the same instant again changes
  // nothing and still returns success, so a repeated report is harmless.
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
  // The lower bound is inclusive: a sample taken exactly at `since` is returned.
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
    // The individual reads return plain values, so a bad column shows up only here. One unreadable
    // row fails the whole call instead of giving back a shortened list; the other list methods do
    // the same.
    if (auto st = r.Err(); !st) return Fail(st.error());
    out.push_back(s);
  }
  return out;
}

Status MetricQueries::PruneMetricSamplesOlderThan(const Context& ctx,
                                                  std::chrono::system_clock::time_point cutoff) {
  // Strictly older than the cut-off: a sample exactly at `cutoff` stays.
  auto rows =
      exec(ctx, "DELETE FROM server_metric_samples WHERE recorded_at < $1", sql::TimeParam(cutoff));
  if (!rows) return Fail(rows.error());
  return Ok();
}

Status MetricQueries::InsertContainerMetricSample(const Context& ctx, std::string_view server_id,
                                                  std::chrono::system_clock::time_point at,
                                                  const ContainerResourceUsage& u) {
  // The stored time is `at`; u.RecordedAt is not used. As with server samples, a second row for
  // the same server, container and instant is dropped silently.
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
  // Finds a row's group by hash instead of walking the ordered map for each of many rows. The
  // stored pointers stay valid because std::map never moves its elements when others are inserted.
  std::unordered_map<std::string, std::vector<ContainerResourceUsage>*> groups;
  std::string key;
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    // The group key is the server id, a bar and the container id, for example "s1|c9". The server
    // id is taken straight from column 0, and Skip then moves the reader on so that readUsage
    // starts at container_id.
    key.assign(row.Value(0).value_or(""));
    r.Skip();
    ContainerResourceUsage u;
    readUsage(r, u);
    if (auto st = r.Err(); !st) return Fail(st.error());
    key += '|';
    key += u.ContainerID;
    auto it = groups.find(key);
    // A key seen for the first time creates its empty vector in out and records the address; later
    // rows with that key only append.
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
  // For example, a bound 400 ns past a whole second would be rounded down to that second by the
  // server, and ">=" would then admit a sample taken exactly on it, although it lies before the
  // bound. Rounded up to 1 µs past, the bound excludes that sample as it should.
  auto us = std::chrono::ceil<std::chrono::microseconds>(t.time_since_epoch());
  return sql::TimeParam(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(us)));
}

// The candidates are found from the 5-minute buckets of
// container_metric_rollups alone: those wholly inside the window and before
// the cut-off through each container's row of their sums
// (container_metric_windows, moved to the window's span [$7, $8) first, in the
// same snapshot), the few at its edges one by one; a row counts as one
// bucket that starts at its anchor and lies wholly inside and before the
// cut-off. A bucket whose samples all lie on one side of the window's start
// ($1) and of the spike test's cut-off ($2) counts exactly; of a bucket that straddles one, any
// part may fall on either side, so the tests are asked whether they could hold for any such part:
// the lowest mean the baseline could have (every straddling sample at its bucket's minimum), the
// highest the recent part could have, the deviation the known part alone gives (adding samples
// never lowers the sum of squares about the mean) and, for the leak, the growth the fit could reach
// at most (slope² ≤ syy/sxx, with the straddling samples' spread added to syy). The sums lose up to
// n·ε of their squares to cancellation; kSumError covers it many times over, and the tests' own
// slack of 1e-6 stays. A container the exact tests can flag is therefore always kept; they then run
// on the kept containers' raw samples. Values beyond 1e100 (and NaN) mark their bucket odd and
// their container is always kept.
constexpr double kSumError = 1e-9;

// The spike test of one metric (prefix c, m or p) over the bucket aggregates.
std::string spikeCondition(std::string_view v, double minDelta, double minStdDev, bool pids) {
  // Puts the metric prefix into a fragment, so "{v}_sa" becomes "c_sa". Fragments that also carry
  // a number are formatted twice, which is why sd below writes {{v}}: the first pass leaves {v}
  // for this one.
  auto e = [&](std::string_view text) { return fmt::format(fmt::runtime(text), fmt::arg("v", v)); };
  // Lowest possible baseline mean. The mean moves steadily towards the added value, so only "none
  // added" and "all added at the minimum" need comparing. With na = 10, a sum of 200, u = 5 and a
  // minimum of 5, the choices are 20 and 225 / 15 = 15, so 15 is used.
  std::string lb =
      e("(CASE WHEN na > 0 AND u > 0 THEN least({v}_sa / na, ({v}_sa + u * {v}_lo) / (na + u)) "
        "WHEN na > 0 THEN {v}_sa / na ELSE {v}_lo END)");
  // The mirror image for the recent part: the highest mean, where only the kb samples of buckets
  // straddling the cut-off are open and each counts at its bucket's maximum.
  std::string ub = e(
      "(CASE WHEN nr > 0 AND kb > 0 THEN greatest({v}_sr / nr, ({v}_sr + kb * {v}_hi) / (nr + kb)) "
      "WHEN nr > 0 THEN {v}_sr / nr ELSE {v}_hi END)");
  // Smallest possible standard deviation: the squares come from the known samples alone, while the
  // divisor counts the open ones too. With na = 4, a sum of 40, squares of 500 and u = 1, that is
  // sqrt((500 - 400) / 4) = 5, less the tiny rounding allowance. greatest(..., 0) keeps sqrt from
  // getting a negative difference.
  std::string sd = e(fmt::format(
      "(CASE WHEN na > 0 AND na + u >= 2 THEN sqrt(greatest({{v}}_qa - {{v}}_sa * {{v}}_sa / na "
      "- {} * {{v}}_qa, 0) / (na + u - 1)) ELSE 0 END)",
      kSumError));
  // Only a measure of how large the values are, used to scale the rounding slack in the final
  // comparison. greatest(..., 1) avoids dividing by zero when a side has no samples.
  std::string rms = e("(sqrt({v}_qa / greatest(na, 1)) + sqrt({v}_qr / greatest(nr, 1)))");
  // The rise needed is the larger of minDelta and three deviations, with the deviation held at or
  // above minStdDev. For CPU (15 and 2), a deviation of 1 needs 15 points and one of 6 needs 18.
  // For pids, half the baseline also counts as a deviation, so a baseline of 40 needs a rise of 3
  // * 20 = 60.
  std::string need = fmt::format("greatest({}, 3 * greatest({}, {}){})", minDelta, sd, minStdDev,
                                 pids ? ", 0.5 * " + lb : "");
  // The open samples count towards the minimum of 30 baseline samples and 1 recent one, since they
  // may fall on that side. The slack lowers the requirement, so rounding errs towards keeping a
  // container. NULL bounds, as for a metric without data, come out as false.
  return fmt::format(
      "coalesce(na + u >= 30 AND nr + kb >= 1 AND {ub} - {lb} >= {need} "
      "- 1e-6 * (abs({ub}) + abs({lb}) + {sd} + {rms} + 1), false)",
      fmt::arg("ub", ub), fmt::arg("lb", lb), fmt::arg("need", need), fmt::arg("sd", sd),
      fmt::arg("rms", rms));
}

// Builds the text of the candidate query. CTE r collects the edge buckets and each container's
// summed row, a adds them up per container, b derives the centred sums for the line fit, and f
// decides the anomaly flag. The final SELECT keeps only containers still listed as running, and
// only if they are anomalous or have a fresh maximum above a limit. Parameters $1 to $3 are the
// window start, the recent cut-off and the fresh cut-off, $4 to $6 the limits, $7 and $8 the
// summed span.
std::string alertCandidatesQuery() {
  std::string metrics;
  for (std::string_view v : {"c", "m", "p"}) {
    // One set of columns per metric, named as spikeCondition expects: sa and qa are sum and
    // squares of the sure baseline, sr and qr those of the sure recent part, lo and hi the
    // extremes of the open buckets. The fresh maximum covers every bucket that reaches past $3, so
    // it may come from a slightly earlier sample and keep a container too many, not too few.
    metrics += fmt::format(
        "coalesce(sum({v}_sum) FILTER (WHERE whole AND before), 0) AS {v}_sa, "
        "coalesce(sum({v}_sq) FILTER (WHERE whole AND before), 0) AS {v}_qa, "
        "coalesce(sum({v}_sum) FILTER (WHERE after), 0) AS {v}_sr, "
        "coalesce(sum({v}_sq) FILTER (WHERE after), 0) AS {v}_qr, "
        "min({v}_min) FILTER (WHERE NOT (whole AND before) AND NOT after) AS {v}_lo, "
        "max({v}_max) FILTER (WHERE whole AND NOT before AND NOT after) AS {v}_hi, "
        "max({v}_max) FILTER (WHERE t_max >= $3::timestamptz) AS {v}_fresh,\n",
        fmt::arg("v", v));
  }
  // The leak test: c* over the buckets wholly in the window, e* over the one
  // that straddles its start.
  std::string g = fmt::format("{}", kSumError);
  // The first line sets the basics: 30 samples, an hour's span, a limit above zero and values that
  // are not all equal. The second group asks whether growth could reach a tenth of the lowest
  // limit; squared, that gives the 0.01. The third applies only with no straddling bucket, when
  // the fit is known: slope above zero, squared correlation of at least 0.8, and slope times span
  // of at least 0.1 of the limit. With a limit of 1000 over 3600 s, growth must reach 100.
  // Whenever a bound cannot be computed, the OR branches keep the container.
  std::string leak = fmt::format(
      "(n_all >= 30 AND span >= 3600 - 1e-3 AND lim_hi > 0 AND NOT flat"
      " AND (nc < 2 OR lim_lo <= 0 OR sxx_c - {g} * sxx_abs - 1e-6 <= 0"
      "      OR span * span * (syy_c + {g} * syy + CASE WHEN ke > 0 THEN ke * d * d ELSE 0 END)"
      "         >= 0.01 * lim_lo * lim_lo * (sxx_c - {g} * sxx_abs - 1e-6) * (1 - 1e-6))"
      " AND (ke > 0 OR nc < 2 OR sxx_c - {g} * sxx_abs - 1e-6 <= 0 OR syy_c - {g} * syy <= 0"
      "      OR (sxy_c + exy > 0"
      "          AND (abs(sxy_c) + exy) * (abs(sxy_c) + exy) * (1 + 1e-6)"
      "              >= 0.8 * (sxx_c - {g} * sxx_abs - 1e-6) * (syy_c - {g} * syy)"
      "          AND (lim_lo <= 0 OR (sxy_c + exy) * span * (1 + 1e-6)"
      "              >= 0.1 * lim_lo * (sxx_c - {g} * sxx_abs - 1e-6)))))",
      fmt::arg("g", g));
  // Bucket sums hold offsets from the bucket's own anchor, so CTE a shifts them by o, the anchor's
  // distance from the window start, without touching raw samples. For n = 2, o = 300 and offsets 0
  // and 60, the sum is 2 * 300 + 60 = 660 and the squares 180000 + 36000 + 3600 = 219600, which
  // equals 300² + 360². The two halves of the UNION ALL match by position, so a column added to
  // one must be added to the other. A leak test that yields NULL counts as true, unlike a spike
  // test.
  return fmt::format(R"(
WITH r AS (
  SELECT server_id, container_id, n::float8, t_min, t_max, c_sum, c_sq, c_min, c_max, m_sum, m_sq, m_min,
         m_max, p_sum, p_sq, p_min, p_max, x_sum, x_sq, y_sum, y_sq, xy_sum, y_min, y_max,
         lim_min, lim_max, odd, extract(epoch FROM bucket - $1::timestamptz)::float8 AS o,
         t_min >= $1::timestamptz AS whole, t_max < $2::timestamptz AS before,
         t_min >= $2::timestamptz AS after
    FROM container_metric_rollups
   WHERE ((bucket > $1::timestamptz - interval '5 minutes' AND bucket < $7::timestamptz)
          OR bucket >= $8::timestamptz)
     AND t_max >= $1::timestamptz
  UNION ALL
  SELECT server_id, container_id, n::float8, t_min, t_max, f_c_sum, f_c_sq, NULL, NULL, f_m_sum, f_m_sq,
         NULL, NULL, f_p_sum, f_p_sq, NULL, NULL, f_x_sum, f_x_sq, f_y_sum, f_y_sq, f_xy_sum, y_min,
         y_max, lim_min, lim_max, odd,
         (a * 300 + 946684800 - extract(epoch FROM $1::timestamptz))::float8, true, true, false
    FROM container_metric_windows),
a AS (
  SELECT server_id, container_id,
         coalesce(sum(n) FILTER (WHERE whole AND before), 0)::float8 AS na,
         coalesce(sum(n) FILTER (WHERE after), 0)::float8 AS nr,
         coalesce(sum(n) FILTER (WHERE whole AND NOT before AND NOT after), 0)::float8 AS kb,
         coalesce(sum(n) FILTER (WHERE NOT whole), 0)::float8 AS ke,
         {metrics}
         coalesce(sum(n) FILTER (WHERE whole), 0)::float8 AS nc,
         sum(n * o + x_sum) FILTER (WHERE whole) AS sx,
         sum(n * o * o + 2 * o * x_sum + x_sq) FILTER (WHERE whole) AS sxx,
         sum(n * o * o + 2 * abs(o) * x_sum + x_sq) FILTER (WHERE whole) AS sxx_abs,
         sum(y_sum) FILTER (WHERE whole) AS sy, sum(y_sq) FILTER (WHERE whole) AS syy,
         sum(o * y_sum + xy_sum) FILTER (WHERE whole) AS sxy,
         min(y_min) FILTER (WHERE NOT whole) AS ye_lo, max(y_max) FILTER (WHERE NOT whole) AS ye_hi,
         min(y_min) = max(y_max) AS flat,
         sum(n)::float8 AS n_all,
         extract(epoch FROM max(t_max) - greatest($1::timestamptz, min(t_min)))::float8 AS span,
         min(lim_min)::float8 AS lim_lo, max(lim_max)::float8 AS lim_hi, bool_or(odd) AS odd
    FROM r GROUP BY server_id, container_id),
b AS MATERIALIZED (
  SELECT *, kb + ke AS u,
         CASE WHEN nc > 0 THEN sxx - sx * sx / nc END AS sxx_c,
         CASE WHEN nc > 0 THEN syy - sy * sy / nc END AS syy_c,
         CASE WHEN nc > 0 THEN sxy - sx * sy / nc END AS sxy_c,
         {g} * sqrt(coalesce(sxx_abs, 0) * coalesce(syy, 0)) AS exy,
         CASE WHEN nc > 0 THEN greatest(abs(ye_hi - sy / nc), abs(ye_lo - sy / nc)) END AS d
    FROM a),
f AS (
  SELECT b.*,
         odd OR {cpu} OR {mem} OR {pids} OR coalesce({leak}, true) AS anomaly
    FROM b)
SELECT sc.server_id, s.name, sc.container_id, sc.name, f.anomaly
  FROM f
  JOIN server_containers sc
    ON sc.server_id = f.server_id AND sc.container_id = f.container_id AND sc.state = 'running'
  JOIN servers s ON s.id = sc.server_id
 WHERE f.anomaly OR f.c_fresh > $4::float8 OR f.m_fresh > $5::float8 OR f.p_fresh > $6::float8
 ORDER BY s.name, sc.name, sc.container_id)",
                     fmt::arg("metrics", metrics), fmt::arg("g", g),
                     fmt::arg("cpu", spikeCondition("c", 15, 2, false)),
                     fmt::arg("mem", spikeCondition("m", 10, 1, false)),
                     fmt::arg("pids", spikeCondition("p", 10, 1, true)), fmt::arg("leak", leak));
}

}  // namespace

Result<std::vector<AlertCandidate>> MetricQueries::ListAlertCandidates(
    const Context& ctx, const AlertCandidateQuery& q) {
  static const std::string query = alertCandidatesQuery();
  // Declared outside the transaction so that the result outlives it; the rows are decoded after
  // the transaction has ended. The value is set whenever the lambda returns Ok.
  std::optional<pg::Rows> rows;
  // The rows are moved forward and read in one snapshot, so that they and the
  // edge buckets read beside them hold the same samples.
  auto done = inTx(
      ctx,
      [&](pg::Conn& c) -> Status {
        // Memory enough to aggregate a large fleet's rows in one hash table; a
        // larger one spills to disk.
        auto iso = c.SimpleQuery(
            ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ; SET LOCAL work_mem = '64MB'");
        // PostgreSQL accepts a change of isolation level only before the transaction's first
        // query, so this step must stay ahead of the two below. Both settings end with the
        // transaction and do not leak into later use of the connection.
        if (!iso) return Fail(iso.error());
        // Moves the per-container sums to the new window and returns the span they now cover. It
        // must run before the main query, which uses that span to leave out the buckets already
        // contained in the sums; a different span would count buckets twice or miss them.
        auto span =
            c.Exec(ctx, "SELECT span_lo, span_hi FROM advance_container_metric_windows($1, $2)",
                   boundParam(q.Since), boundParam(q.RecentSince));
        if (!span) return Fail(span.error());
        // Exactly one row is required, because its two columns are read by index below.
        if (span->size() != 1) return Fail(Error("container metric windows: no span"));
        auto r = c.Exec(ctx, query, boundParam(q.Since), boundParam(q.RecentSince),
                        boundParam(q.FreshSince), q.MinCPU, q.MinMemory, q.MinPIDs,
                        (*span)[0].Text(0), (*span)[0].Text(1));
        if (!r) return Fail(r.error());
        rows = std::move(*r);
        return Ok();
      },
      Wrote::kAlertWindows);
  if (!done) return Fail(done.error());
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
  // A container without samples in the window gets no entry in the result, and an empty request
  // returns before any query is sent.
  std::map<std::string, std::vector<ContainerResourceUsage>> out;
  if (containers.empty()) return out;
  // Two parallel arrays that unnest pairs up by position: (s1, a) and (s2, b) give two rows, not
  // four combinations. Both must therefore have the same length and order. The pairs should be
  // distinct, because a repeated pair joins twice and returns its samples twice.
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
    // The rows arrive sorted by server and container, so the map is consulted only when the key
    // changes. Without that ORDER BY the result would still be grouped correctly, but with far
    // more lookups. The null check covers the first row.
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

Status MetricQueries::PruneContainerMetricRollupsOlderThan(
    const Context& ctx, std::chrono::system_clock::time_point cutoff) {
  // With a cut-off of 12:00, the bucket starting at 11:50 goes if its last sample is older than
  // 12:00, while the one starting at 11:55 is not below 11:55 and waits for a later pass.
  auto rows = exec(ctx,
                   "DELETE FROM container_metric_rollups WHERE bucket < $1::timestamptz - "
                   "interval '5 minutes' AND t_max < $1::timestamptz",
                   sql::TimeParam(cutoff));
  if (!rows) return Fail(rows.error());
  // Rows holding a pruned bucket could not subtract it: the next pass
  // rebuilds them all.
  auto span = exec(ctx, "DELETE FROM container_metric_window_span WHERE lo < $1::timestamptz",
                   sql::TimeParam(cutoff));
  if (!span) return Fail(span.error());
  return Ok();
}

Status MetricQueries::ReplaceContainers(const Context& ctx, std::string_view server_id,
                                        const std::vector<ContainerState>& containers) {
  // The transaction makes the delete, the marker reset and the insert take effect together, so
  // other connections see the old list or the new one, but not the gap between them.
  return inTx(ctx, [&](pg::Conn& c) { return replaceInventory(c, ctx, server_id, containers); });
}

Result<std::vector<ContainerState>> MetricQueries::ListContainers(const Context& ctx,
                                                                  std::string_view server_id) {
  // The jsonb columns are cast to text because decodeList parses text. Text columns that may be
  // NULL become empty strings, while deployment_id and created_at stay optional. The update time
  // is the later of the row's own and the server's renewal time.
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
    // Checked before the lists are decoded, so that text from a failed read is not parsed.
    if (auto st = r.Err(); !st) return Fail(st.error());
    if (auto st = decodeContainerLists(ports, networks, mounts, c); !st) return Fail(st.error());
    out.push_back(std::move(c));
  }
  return out;
}

// Builds the WHERE clause from the filter fields that are set, joined with AND; an empty field
// adds no condition, and a wholly empty filter returns the entire fleet.
Result<std::vector<FleetContainer>> MetricQueries::ListContainersFiltered(
    const Context& ctx, const ContainerFilter& f) {
  pg::Params params;
  std::vector<std::string> conds;
  // The value is pushed first, so params.size() is already its one-based placeholder number. With
  // only Name and Status set, the fragments end in $1 and $2. The values travel as parameters;
  // only fixed fragments enter the SQL text.
  auto add = [&](std::string_view fragment, pg::Param value) {
    params.push_back(std::move(value));
    conds.push_back(fmt::format(fmt::runtime(fragment), params.size()));
  };
  if (!f.Name.empty()) add("sc.name ILIKE '%' || ${} || '%'", f.Name);
  if (!f.Image.empty()) add("sc.image ILIKE '%' || ${} || '%'", f.Image);
  if (!f.ServerID.empty()) add("sc.server_id = ${}", f.ServerID);
  // The filter's Status is compared with the state column (such as 'running'), not with the status
  // text column.
  if (!f.Status.empty()) add("sc.state = ${}", f.Status);
  // Conditions on d drop containers that have no deployment: their columns are NULL after the LEFT
  // JOIN, and a comparison with NULL is not true. This also applies to the environment and tag
  // filters.
  if (!f.OwnerID.empty()) add("d.created_by = ${}", f.OwnerID);
  if (!f.Environment.empty()) add("d.deploy_environment = ${}", f.Environment);
  // && tests for overlap, so one shared tag is enough.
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

// Looks through the server's stored containers in name order and returns the first that publishes
// the port with the same protocol, whatever its state, so a stopped container counts too. The
// protocol comparison is case-sensitive. Pass a nonzero port, since unpublished ports are held as
// 0 and would match, and a nonempty server_id, since an empty one removes the filter and searches
// the whole fleet.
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
  // A default PortConflict means that no stored container holds the port; a failed lookup is
  // reported as an error above, not as "free".
  return PortConflict{};
}

}  // namespace vl::store
