// The container alert evaluator's candidates, found from the metric rollups.
#include "internal/quorlane/store/metrics.h"

#include <cmath>
#include <iterator>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

using Json = nlohmann::json;

namespace {

// The candidates of one slice of the fleet (the servers with ids in [$9, $10])
// are found from the 5-minute buckets of container_metric_rollups alone: those
// wholly inside the window and before the cut-off through each container's row
// of their sums (container_metric_windows, moved to the slice's span [$7, $8)
// first, in the same snapshot), the few at its edges one by one; a row counts as one
// bucket that starts at its anchor and lies wholly inside and before the
// cut-off. The samples from the slice's fill mark ($11) on, not in any bucket
// yet, are summed straight into at most two rows a container, one each side of
// the cut-off, anchored at the mark; each is read anew every pass, so they
// carry only what the tests read of such a row (no minimums: they never
// straddle a cut-off). A bucket whose samples all lie on one side of the window's start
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

// A window row's sums are integers at fixed scales, each bucket rounded once
// on its way in (migration 0054), so they differ from the buckets' own sums
// by at most half a unit of the scale a bucket: for n samples in the row,
// the percentages' sums and squares by n·2^-21 (kRowRounding covers twice
// that, and what it does to a mean and to the squares about it), the time
// sums by n·2^-13 s, their squares by n·3.74 s² from the seconds to the
// row's anchor (the squares about the mean by under n·11.3 s², kRowTimeSquares),
// and the times by bytes by n·0.5 and, through the time sums, by 1.22e-4 of
// the bytes' sum (kRowTimeBytes); bytes and process counts are whole and exact.
// A row whose buckets leave those ranges is wide and its container kept.
constexpr double kRowRounding = 1e-6;
constexpr double kRowTimeSquares = 16;
constexpr double kRowTimeBytes = 2e-4;

// The bounds the spike test of one metric (prefix c, m or p) needs, as
// columns {v}_lb, {v}_ub, {v}_sd and {v}_rms of the container's aggregates,
// computed once a container: u is the count of samples that may fall on
// either side of the cut-off.
std::string spikeBounds(std::string_view v, std::string_view u) {
  auto e = [&](std::string_view text) {
    return fmt::format(fmt::runtime(text), fmt::arg("v", v), fmt::arg("u", u));
  };
  return e("CASE WHEN na > 0 AND {u} > 0 THEN least({v}_sa / na, ({v}_sa + {u} * {v}_lo) / (na + "
           "{u})) WHEN na > 0 THEN {v}_sa / na ELSE {v}_lo END AS {v}_lb, "
           "CASE WHEN nr > 0 AND kb > 0 THEN greatest({v}_sr / nr, ({v}_sr + kb * {v}_hi) / (nr + "
           "kb)) WHEN nr > 0 THEN {v}_sr / nr ELSE {v}_hi END AS {v}_ub, ") +
         e(fmt::format(
             "CASE WHEN na > 0 AND na + {{u}} >= 2 THEN sqrt(greatest({{v}}_qa - {{v}}_sa * "
             "{{v}}_sa / na - {} * {{v}}_qa - {} * (na + abs({{v}}_sa)), 0) / (na + {{u}} - 1)) "
             "ELSE 0 END AS {{v}}_sd, ",
             kSumError, kRowRounding)) +
         e("sqrt({v}_qa / greatest(na, 1)) + sqrt({v}_qr / greatest(nr, 1)) AS {v}_rms");
}

// The spike test of one metric over those bounds.
std::string spikeCondition(std::string_view v, double minDelta, double minStdDev, bool pids) {
  auto e = [&](std::string_view text) { return fmt::format(fmt::runtime(text), fmt::arg("v", v)); };
  std::string need = fmt::format("greatest({}, 3 * greatest({}, {}){})", minDelta, e("{v}_sd"),
                                 minStdDev, pids ? e(", 0.5 * {v}_lb") : "");
  return fmt::format(
      "coalesce(na + u >= 30 AND nr + kb >= 1 AND {ub} - {lb} >= {need} "
      "- 1e-6 * (abs({ub}) + abs({lb}) + {sd} + {rms} + 1) - {row}, false)",
      fmt::arg("ub", e("{v}_ub")), fmt::arg("lb", e("{v}_lb")), fmt::arg("need", need),
      fmt::arg("row", kRowRounding), fmt::arg("sd", e("{v}_sd")), fmt::arg("rms", e("{v}_rms")));
}

std::string alertCandidatesQuery() {
  std::string metrics;
  for (std::string_view v : {"c", "m", "p"}) {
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
  std::string leak = fmt::format(
      "(n_all >= 30 AND span >= 3600 - 1e-3 AND lim_hi > 0 AND NOT flat"
      " AND (nc < 2 OR lim_lo <= 0 OR sxx_c - {g} * sxx_abs - 1e-6 - {xr} * nc <= 0"
      "      OR span * span * (syy_c + {g} * syy + CASE WHEN ke > 0 THEN ke * d * d ELSE 0 END)"
      "         >= 0.01 * lim_lo * lim_lo * (sxx_c - {g} * sxx_abs - 1e-6 - {xr} * nc) * (1 - "
      "1e-6))"
      " AND (ke > 0 OR nc < 2 OR sxx_c - {g} * sxx_abs - 1e-6 - {xr} * nc <= 0 OR syy_c - {g} * "
      "syy <= 0"
      "      OR (sxy_c + exy > 0"
      "          AND (abs(sxy_c) + exy) * (abs(sxy_c) + exy) * (1 + 1e-6)"
      "              >= 0.8 * (sxx_c - {g} * sxx_abs - 1e-6 - {xr} * nc) * (syy_c - {g} * syy)"
      "          AND (lim_lo <= 0 OR (sxy_c + exy) * span * (1 + 1e-6)"
      "              >= 0.1 * lim_lo * (sxx_c - {g} * sxx_abs - 1e-6 - {xr} * nc)))))",
      fmt::arg("g", g), fmt::arg("xr", kRowTimeSquares));
  return fmt::format(
      R"(
WITH r AS (
  SELECT server_id, container_id, n::float8, t_min, t_max, c_sum, c_sq, c_min, c_max, m_sum, m_sq, m_min,
         m_max, p_sum, p_sq, p_min, p_max, x_sum, x_sq, y_sum, y_sq, xy_sum, y_min, y_max,
         lim_min, lim_max, odd, date_part('epoch', bucket - $1::timestamptz) AS o,
         t_min >= $1::timestamptz AS whole, t_max < $2::timestamptz AS before,
         t_min >= $2::timestamptz AS after
    FROM container_metric_rollups
   WHERE server_id BETWEEN $9::uuid AND $10::uuid
     AND ((bucket > $1::timestamptz - interval '5 minutes' AND bucket < $7::timestamptz)
          OR bucket >= $8::timestamptz)
     AND bucket < $11::timestamptz AND t_max >= $1::timestamptz
  UNION ALL
  SELECT server_id, container_id, n::float8, t_min, t_max, c_sum, c_sq, NULL, c_max, m_sum, m_sq, NULL,
         m_max, p_sum, p_sq, NULL, p_max, x_sum, x_sq, y_sum, y_sq, xy_sum, y_min, y_max,
         lim_min, lim_max, odd, date_part('epoch', $11::timestamptz - $1::timestamptz), true,
         NOT after, after
    FROM (SELECT server_id, container_id, count(*) AS n, min(recorded_at) AS t_min,
                 max(recorded_at) AS t_max, sum(c) AS c_sum, sum(c * c) AS c_sq, max(c) AS c_max,
                 sum(m) AS m_sum, sum(m * m) AS m_sq, max(m) AS m_max, sum(p) AS p_sum,
                 sum(p * p) AS p_sq, max(p) AS p_max, sum(x) AS x_sum, sum(x * x) AS x_sq,
                 sum(y) AS y_sum, sum(y * y) AS y_sq, sum(x * y) AS xy_sum, min(y) AS y_min,
                 max(y) AS y_max, min(lim) AS lim_min, max(lim) AS lim_max, bool_or(odd) AS odd,
                 recorded_at >= $2::timestamptz AS after
            FROM (SELECT server_id, container_id, recorded_at,
                         container_metric_clamp(cpu_percent) AS c,
                         container_metric_clamp(mem_percent) AS m,
                         pids::float8 AS p,
                         date_part('epoch', recorded_at - $11::timestamptz) AS x,
                         mem_usage_bytes::float8 AS y, mem_limit_bytes AS lim,
                         container_metric_odd(cpu_percent, mem_percent) AS odd
                    FROM container_metric_samples
                   WHERE server_id BETWEEN $9::uuid AND $10::uuid
                     AND recorded_at >= $11::timestamptz AND recorded_at >= $1::timestamptz
                  -- A fence: each sample's values are worked out once, not once an aggregate.
                  OFFSET 0) s
           GROUP BY server_id, container_id, recorded_at >= $2::timestamptz) op
  UNION ALL
  SELECT server_id, container_id, n::float8, t_min, t_max, c1::float8 / 1048576,
         c2::float8 / 1048576, NULL, NULL, m1::float8 / 1048576, m2::float8 / 1048576, NULL, NULL,
         p1::float8, p2::float8, NULL, NULL, x1::float8 / 4096, x2::float8 / 4096, y1::float8,
         y2h::float8 * 4294967296 + y2l::float8, xy::float8, y_min, y_max, lim_min, lim_max,
         odd OR wide <> 0,
         (a * 300 + 946684800 - extract(epoch FROM $1::timestamptz))::float8, true, true, false
    FROM container_metric_windows
   WHERE server_id BETWEEN $9::uuid AND $10::uuid),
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
  SELECT *, kb + ke AS u, {bounds},
         CASE WHEN nc > 0 THEN sxx - sx * sx / nc END AS sxx_c,
         CASE WHEN nc > 0 THEN syy - sy * sy / nc END AS syy_c,
         CASE WHEN nc > 0 THEN sxy - sx * sy / nc END AS sxy_c,
         {g} * sqrt(coalesce(sxx_abs, 0) * coalesce(syy, 0)) + 0.5 * nc
           + {xyr} * abs(coalesce(sy, 0)) AS exy,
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
   AND sc.server_id BETWEEN $9::uuid AND $10::uuid
  JOIN servers s ON s.id = sc.server_id
 WHERE f.anomaly OR f.c_fresh > $4::float8 OR f.m_fresh > $5::float8 OR f.p_fresh > $6::float8
 ORDER BY s.name, sc.name, sc.container_id)",
      fmt::arg("metrics", metrics), fmt::arg("g", g), fmt::arg("xyr", kRowTimeBytes),
      fmt::arg("bounds", spikeBounds("c", "(kb + ke)") + ", " + spikeBounds("m", "(kb + ke)") +
                             ", " + spikeBounds("p", "(kb + ke)")),
      fmt::arg("cpu", spikeCondition("c", 15, 2, false)),
      fmt::arg("mem", spikeCondition("m", 10, 1, false)),
      fmt::arg("pids", spikeCondition("p", 10, 1, true)), fmt::arg("leak", leak));
}

// A bucket's upkeep (its fill once it has closed, and the move of the window
// rows when the window's edges cross its end) is spread over the passes of
// the bucket's five minutes, each slice keeping each part a few minutes
// behind the clock, so that no one pass fills or moves the rows of every
// slice. The statement reads any number of edge buckets and unfilled samples
// exactly, so which pass keeps a bucket changes what that pass costs, not
// what it answers. The two parts lag apart because they cost apart: a slice
// whose fill waits reads the closed bucket's samples raw at every pass until
// it fills, so the fills go in the first three passes from the close on (a
// third each, 0, 1 and 2 minutes late); a move that waits costs only one
// more edge bucket a container, so the moves go where the fills leave room:
// two fifths of the slices move in the first pass after the bucket's end
// (before the close), a fifth 3 minutes late (beside the last third of the
// fills) and two fifths 4 minutes late, none in the two passes between,
// which carry two thirds of the fills and most of the raw reads.
constexpr auto kRollupBucket = std::chrono::minutes(5);

std::chrono::minutes fillLag(int slice) {
  return std::chrono::minutes(slice % 3);
}

std::chrono::minutes moveLag(int slice) {
  static constexpr int kMinutes[] = {0, 4, 0, 4, 3};
  return std::chrono::minutes(kMinutes[slice % 5]);
}

// The start of the first bucket that begins at or after t.
sql::SysTime bucketAtOrAfter(sql::SysTime t) {
  // Buckets are counted from 2000-01-01, a whole number of them after the
  // epoch.
  auto since = t.time_since_epoch();
  auto start = sql::SysTime(since - since % kRollupBucket);
  if (since % kRollupBucket < sql::SysTime::duration::zero()) start -= kRollupBucket;
  return start < t ? start + kRollupBucket : start;
}

}  // namespace

AlertSliceRange AlertSliceBounds(int slice) {
  // The slices split the id's first byte evenly; 256 / kAlertSlices is whole.
  constexpr int kWidth = 256 / kAlertSlices;
  static_assert(kWidth * kAlertSlices == 256);
  int first = slice * kWidth, last = first + kWidth - 1;
  return {fmt::format("{:02x}000000-0000-0000-0000-000000000000", first),
          fmt::format("{:02x}ffffff-ffff-ffff-ffff-ffffffffffff", last)};
}

int AlertSliceOf(std::string_view server_id) {
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  if (server_id.size() < 2) return 0;
  int hi = hex(server_id[0]), lo = hex(server_id[1]);
  if (hi < 0 || lo < 0) return 0;
  return (hi * 16 + lo) / (256 / kAlertSlices);
}

Result<std::vector<AlertCandidate>> MetricQueries::ListAlertCandidates(
    const Context& ctx, const AlertCandidateQuery& q) {
  if (!q.Slice) {
    std::vector<AlertCandidate> all;
    for (int slice = 0; slice < kAlertSlices; ++slice) {
      AlertCandidateQuery one = q;
      one.Slice = slice;
      auto part = ListAlertCandidates(ctx, one);
      if (!part) return Fail(part.error());
      all.insert(all.end(), std::make_move_iterator(part->begin()),
                 std::make_move_iterator(part->end()));
    }
    return all;
  }
  if (*q.Slice < 0 || *q.Slice >= kAlertSlices)
    return Fail(Error(fmt::format("alert candidates: no slice {}", *q.Slice)));
  static const std::string query = alertCandidatesQuery();
  const auto range = AlertSliceBounds(*q.Slice);
  // The buckets closed by now, and due for this slice, are filled before the
  // snapshot the slice is read in; those after the mark are read from their
  // samples.
  auto filled = FillContainerMetricRollups(ctx, *q.Slice, q.CloseBefore, fillLag(*q.Slice));
  if (!filled) return Fail(filled.error());
  const auto lag = moveLag(*q.Slice);
  // The rows' span follows the window's edges as they stood `lag` ago, its
  // start rounded up a bucket further so that it never reaches before the
  // window's own: the rows step when that clock crosses a bucket's end.
  const sql::SysTime spanSince =
      lag.count() == 0 ? q.Since : bucketAtOrAfter(q.Since - lag) + kRollupBucket;
  const sql::SysTime spanRecent = std::min(q.RecentSince - lag, *filled);
  std::optional<pg::Rows> rows;
  // The slice's rows are moved forward and read in one snapshot, so that they
  // and the edge buckets read beside them hold the same samples.
  auto done = inTx(
      ctx,
      [&](pg::Conn& c) -> Status {
        // A slice's rows fit one hash table in this much memory, so nothing
        // spills to disk; parallel workers would take cores from the
        // heartbeat writers for a statement this size.
        auto iso =
            c.SimpleQuery(ctx,
                          "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ; SET LOCAL "
                          "work_mem = '64MB'; SET LOCAL max_parallel_workers_per_gather = 0");
        if (!iso) return Fail(iso.error());
        // The window rows hold filled buckets only.
        auto span = c.Exec(
            ctx, "SELECT span_lo, span_hi FROM advance_container_metric_windows($1, $2, $3, $4)",
            sql::CeilTimeParam(spanSince), sql::CeilTimeParam(spanRecent), range.FirstID,
            range.LastID);
        if (!span) return Fail(span.error());
        if (span->size() != 1) return Fail(Error("container metric windows: no span"));
        auto r = c.Exec(ctx, query, sql::CeilTimeParam(q.Since), sql::CeilTimeParam(q.RecentSince),
                        sql::CeilTimeParam(q.FreshSince), q.MinCPU, q.MinMemory, q.MinPIDs,
                        (*span)[0].Text(0), (*span)[0].Text(1), range.FirstID, range.LastID,
                        sql::TimeParam(*filled));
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

}  // namespace vl::store

namespace vl::store {

Result<std::chrono::system_clock::time_point> MetricQueries::FillContainerMetricRollups(
    const Context& ctx, int slice, std::optional<std::chrono::system_clock::time_point> before,
    std::chrono::minutes lag) {
  if (slice < 0 || slice >= kAlertSlices)
    return Fail(Error(fmt::format("container metric rollups: no slice {}", slice)));
  // A minute's grace for the samples of a bucket's last seconds still on
  // their way; later ones are counted by their writers. The close waits a
  // moment at most for the writers before it (they are short), and is
  // made by a later tick when it cannot.
  auto closed =
      before
          ? exec(ctx, "SELECT close_container_metric_buckets($1::timestamptz, interval '1 second')",
                 sql::TimeParam(*before))
          : exec(ctx,
                 "SELECT close_container_metric_buckets(now() - interval '1 minute', "
                 "interval '1 second')");
  if (!closed) return Fail(Wrap(closed.error(), "close container metric buckets"));
  const auto range = AlertSliceBounds(slice);
  if (lag.count() > 0) {
    // Left for a later pass while the slice is filled up to the close as
    // it stood `lag` ago.
    auto mark = exec(ctx,
                     "SELECT filled_before, filled_before >= date_bin('5 minutes', "
                     "coalesce($3::timestamptz, now() - interval '1 minute') - $4::interval, "
                     "TIMESTAMPTZ '2000-01-01 00:00:00+00') "
                     "FROM container_metric_filled WHERE first_id = $1 AND last_id = $2",
                     range.FirstID, range.LastID, sql::OptTimeParam(before),
                     fmt::format("{} minutes", lag.count()));
    if (!mark) return Fail(Wrap(mark.error(), "container metric rollups"));
    if (mark->size() != 1) return Fail(Error("container metric rollups: no fill mark"));
    if ((*mark)[0].Text(1) == "t") return sql::ParseTimestamp((*mark)[0].Text(0));
  }
  auto filled =
      exec(ctx, "SELECT fill_container_metric_rollups($1, $2)", range.FirstID, range.LastID);
  if (!filled) return Fail(Wrap(filled.error(), "fill container metric rollups"));
  if (filled->size() != 1) return Fail(Error("container metric rollups: no fill mark"));
  return sql::ParseTimestamp((*filled)[0].Text(0));
}

}  // namespace vl::store
