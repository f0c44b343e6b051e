// Host and container metric samples: writes, reads and pruning.
#include "internal/quorlane/store/metrics.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

using Json = nlohmann::json;

namespace {

// readUsage takes the columns in this order. Queries that also need the server put server_id in
// front and must step past it before calling readUsage.
constexpr std::string_view kUsageColumns =
    "container_id, recorded_at, cpu_percent, mem_usage_bytes, mem_limit_bytes, mem_percent, "
    "net_rx_bytes, "
    "net_tx_bytes, block_read_bytes, block_write_bytes, pids";

// Does not look at the reader's error state; each caller checks r.Err() after this returns and
// before it keeps the struct.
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

}  // namespace

Status MetricQueries::InsertMetricSample(const Context& ctx, std::string_view server_id,
                                         std::chrono::system_clock::time_point at,
                                         const ResourceSnapshot& s) {
  // A second sample for the same server and time is dropped and the first one stays. The call
  // still returns Ok, so the caller cannot tell the two cases apart.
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
  // The lower bound is inclusive while pruning deletes strictly older rows: a sample taken exactly
  // at 12:00 is listed for a since of 12:00 and survives a cutoff of 12:00.
  auto rows =
      exec(ctx,
           "SELECT recorded_at, cpu_percent, mem_percent, disk_percent FROM server_metric_samples "
           "WHERE server_id = $1 AND recorded_at >= $2 ORDER BY recorded_at",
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
  // The SELECT yields its one row only if no sample exists for this server, container and time;
  // otherwise nothing is inserted and the result is still Ok. $1, $2 and $3 serve both as inserted
  // values and as the key that is looked up.
  auto rows = exec(
      ctx,
      "INSERT INTO container_metric_samples (server_id, container_id, recorded_at, cpu_percent, "
      "mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, net_tx_bytes, "
      "block_read_bytes, block_write_bytes, pids) "
      "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12 WHERE NOT EXISTS "
      "(SELECT 1 FROM container_metric_samples WHERE server_id = $1 AND recorded_at = $3 "
      "AND container_id = $2)",
      server_id, u.ContainerID, sql::TimeParam(at), u.CPUPercent, u.MemUsageBytes, u.MemLimitBytes,
      u.MemPercent, u.NetRxBytes, u.NetTxBytes, u.BlockReadBytes, u.BlockWriteBytes, u.PIDs);
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<std::vector<ContainerResourceUsage>> MetricQueries::ListContainerMetricSamples(
    const Context& ctx, std::string_view server_id, std::string_view container_id,
    std::chrono::system_clock::time_point since) {
  // Returns one container's samples oldest first, with the same inclusive lower bound as
  // ListMetricSamples. No match gives an empty vector, not an error.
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

// Groups the samples of all servers under keys of the form server|container. A container without
// samples in the window has no entry, so callers must not expect one for each container they know.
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
  // Rows of different containers are interleaved, so each row needs a lookup; this hash index
  // spares the ordered map that work. It may keep pointers into out because a std::map does not
  // move its elements when others are inserted.
  std::unordered_map<std::string, std::vector<ContainerResourceUsage>*> groups;
  std::string key;
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    // The server id is taken straight from the row, and the Skip below moves the reader past that
    // column so that readUsage starts at container_id. The key string is reused from row to row.
    key.assign(row.Value(0).value_or(""));
    r.Skip();
    ContainerResourceUsage u;
    readUsage(r, u);
    if (auto st = r.Err(); !st) return Fail(st.error());
    key += '|';
    key += u.ContainerID;
    auto it = groups.find(key);
    // out[key] creates the empty vector on first sight of a container. The index stores its own
    // copy of the key, since the buffer is overwritten by the next row.
    if (it == groups.end()) it = groups.emplace(key, &out[key]).first;
    it->second->push_back(std::move(u));
  }
  return out;
}

Result<std::map<std::string, std::vector<ContainerResourceUsage>>>
MetricQueries::ListContainerMetricSamplesOf(
    const Context& ctx, const std::vector<std::pair<std::string, std::string>>& containers,
    std::chrono::system_clock::time_point since) {
  std::map<std::string, std::vector<ContainerResourceUsage>> out;
  // Nothing was asked for, so the database is not queried.
  if (containers.empty()) return out;
  std::vector<std::string> servers, ids;
  servers.reserve(containers.size());
  ids.reserve(containers.size());
  // Splits the pairs into two arrays that must stay parallel, because unnest joins them again by
  // index. Pairs (A,x), (A,y), (B,x) become servers A,A,B and ids x,y,x.
  for (const auto& [s, c] : containers) {
    servers.push_back(s);
    ids.push_back(c);
  }
  // Samples are keyed by server and time: each server's are read once, and
  // the containers asked for kept.
  std::vector<std::string> distinct = servers;
  // std::unique drops only neighbouring duplicates, hence the sort: A,A,B becomes A,B. It works on
  // a copy because sorting servers itself would break its pairing with ids.
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // The row comparison with IN is a membership test, so a pair given twice does not return its
  // samples twice. Ordering by server, container and time brings each group out in one run, oldest
  // first, which the loop below depends on.
  auto rows = exec(ctx,
                   fmt::format("SELECT m.server_id, {} FROM container_metric_samples m "
                               "WHERE m.server_id = ANY($4::uuid[]) AND m.recorded_at >= $3 "
                               "AND (m.server_id, m.container_id) IN "
                               "(SELECT * FROM unnest($1::uuid[], $2::text[])) "
                               "ORDER BY m.server_id, m.container_id, m.recorded_at",
                               kUsageColumns),
                   sql::ArrayParam(servers), sql::ArrayParam(ids), sql::CeilTimeParam(since),
                   sql::ArrayParam(distinct));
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
    // The map is touched only when the key changes: rows A|x, A|x, A|y cost two lookups, not
    // three. The null check covers the first row, when there is no group yet.
    if (!group || k != key) {
      key = std::move(k);
      group = &out[key];
    }
    group->push_back(std::move(u));
  }
  return out;
}

// A sample recorded exactly at the cutoff is kept, as in PruneMetricSamplesOlderThan.
Status MetricQueries::PruneContainerMetricSamplesOlderThan(
    const Context& ctx, std::chrono::system_clock::time_point cutoff) {
  auto rows = exec(ctx, "DELETE FROM container_metric_samples WHERE recorded_at < $1",
                   sql::TimeParam(cutoff));
  if (!rows) return Fail(rows.error());
  return Ok();
}

// Prunes the rollups first and then the two tables of derived bookkeeping. A failed step returns
// at once and the later ones are not run.
Status MetricQueries::PruneContainerMetricRollupsOlderThan(
    const Context& ctx, std::chrono::system_clock::time_point cutoff) {
  // Both conditions must hold. With a cutoff of 12:00, a bucket of 11:50 whose t_max is 11:54
  // goes; a bucket of 11:55 stays because it is not before 11:55, and one of 11:50 with a t_max of
  // 12:00 stays as well.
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
  // The closes every slice is filled past are read no more; the newest stays.
  auto closes = exec(ctx,
                     "DELETE FROM container_metric_closes WHERE hi < $1::timestamptz "
                     "AND hi <= (SELECT min(filled_before) FROM container_metric_filled) "
                     "AND hi < (SELECT max(hi) FROM container_metric_closes)",
                     sql::TimeParam(cutoff));
  if (!closes) return Fail(closes.error());
  return Ok();
}

}  // namespace vl::store
