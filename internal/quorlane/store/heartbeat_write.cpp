// The heartbeat write: several heartbeats of different servers in one
// transaction, each table written by one statement over arrays (unnest), so
// PostgreSQL parses no JSON for samples and the cost per heartbeat is a few
// rows, not a few statements. The container samples, the bulk of it, travel
// as binary arrays: no number is formatted here or parsed there.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/quorlane/store/metrics.h"
#include "internal/quorlane/store/server_rows.h"
#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

using Json = nlohmann::json;

// One PostgreSQL array literal ("{...}") built element by element. Texts are
// quoted, so any character but NUL travels unchanged; NUL cannot be sent in a
// text parameter at all and marks the builder bad.
class ArrayText {
 public:
  ArrayText() { out_.push_back('{'); }
  void Null() {
    sep();
    out_.append(std::string_view("NULL"));
  }
  void Text(std::string_view s) {
    sep();
    if (s.find('\0') != std::string_view::npos) bad_ = true;
    out_ += '"';
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '"' || s[i] == '\\') {
        out_.append(s, start, i - start);
        out_ += '\\';
        start = i;
      }
    }
    out_.append(s, start, s.size() - start);
    out_ += '"';
  }
  // Text as the JSON encoder would write it: invalid UTF-8 replaced.
  void SafeText(const std::string& s) { Text(json::SanitizeUTF8(s)); }
  void OptText(const std::optional<std::string>& s) {
    if (s)
      SafeText(*s);
    else
      Null();
  }
  void Int(int64_t v) {
    sep();
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }
  // The text forms PostgreSQL's float8 input reads, non-finite values included.
  void Double(double v) {
    sep();
    if (std::isnan(v))
      out_.append(std::string_view("NaN"));
    else if (std::isinf(v))
      out_.append(std::string_view(v > 0 ? "Infinity" : "-Infinity"));
    else
      fmt::format_to(std::back_inserter(out_), "{}", v);
  }
  void Time(std::chrono::system_clock::time_point t) {
    sep();
    const std::string text = FormatRFC3339(t);
    out_.append(text.data(), text.size());
  }
  bool Bad() const { return bad_; }
  std::string Take() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void sep() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
  bool bad_ = false;
};

template <class T>
void jsonList(ArrayText& a, const std::vector<T>& v) {
  // Empty lists are stored as NULL, not as [].
  if (v.empty())
    a.Null();
  else
    a.Text(json::Dump(Json(v)));
}

// k per server: 0 no inventory reported, 1 unchanged (the writer stored this
// very list last), 2 replaced. An inventory is renewed here, on the server's
// row, not on its container rows. p is the row count the writer vouches is
// stored (NULL: none); when the stored count is another, the writer's
// knowledge is stale and every listed row is compared, which the second
// column answers. The rest is the server row as stored, for the list kept in
// memory.
constexpr std::string_view kUpdateServers =
    "UPDATE servers s SET status = 'online', last_heartbeat_at = now(), last_resources = x.r, "
    "inventory_rows = CASE WHEN x.k = 0 THEN s.inventory_rows ELSE x.c END, "
    "inventory_renewed_at = CASE WHEN x.k = 0 THEN s.inventory_renewed_at ELSE now() END "
    "FROM (SELECT u.*, o.inventory_rows AS had "
    "FROM unnest($1::uuid[], $2::jsonb[], $3::int4[], $4::int4[], $5::int4[]) WITH ORDINALITY "
    "AS u(id, r, k, c, p, n) JOIN servers o ON o.id = u.id) x "
    "WHERE s.id = x.id AND s.removed_at IS NULL "
    "RETURNING x.n, x.p IS NOT NULL AND x.had IS DISTINCT FROM x.p, "
    "s.id, s.status, s.last_heartbeat_at, s.last_resources::text";

constexpr std::string_view kInsertHostSamples =
    "INSERT INTO server_metric_samples (server_id, recorded_at, cpu_percent, mem_percent, "
    "disk_percent) "
    "SELECT * FROM unnest($1::uuid[], $2::timestamptz[], $3::float8[], $4::float8[], "
    "$5::float8[]) "
    "ON CONFLICT (server_id, recorded_at) DO NOTHING";

// A list that names a container twice is replaced as such, so that it fails
// on the key as the replacement does.
constexpr std::string_view kDeleteInventory =
    "DELETE FROM server_containers WHERE server_id = ANY($1::uuid[])";

constexpr std::string_view kInsertInventory =
    "INSERT INTO server_containers (server_id, container_id, name, state, deployment_id, image, "
    "image_id, created_at, status, ports, networks, mounts) "
    "SELECT * FROM unnest($1::uuid[], $2::text[], $3::text[], $4::text[], $5::uuid[], "
    "$6::text[], $7::text[], $8::timestamptz[], $9::text[], $10::jsonb[], $11::jsonb[], "
    "$12::jsonb[])";

// Otherwise a replacement is written as a difference: the rows of containers no longer listed are
// deleted, the listed ones inserted or, where stored otherwise, updated. Rows
// stored as listed are left alone (readers take their time from the server
// row's renewal, which every replacement sets), so the inventory reads as the
// full replacement's.
constexpr std::string_view kDeleteGoneContainers =
    "DELETE FROM server_containers sc WHERE sc.server_id = ANY($1::uuid[]) AND NOT EXISTS "
    "(SELECT 1 FROM unnest($2::uuid[], $3::text[]) AS k(s, c) "
    "WHERE k.s = sc.server_id AND k.c = sc.container_id)";

constexpr std::string_view kUpsertContainers =
    "INSERT INTO server_containers AS sc (server_id, container_id, name, state, deployment_id, "
    "image, image_id, created_at, status, ports, networks, mounts) "
    "SELECT * FROM unnest($1::uuid[], $2::text[], $3::text[], $4::text[], $5::uuid[], "
    "$6::text[], $7::text[], $8::timestamptz[], $9::text[], $10::jsonb[], $11::jsonb[], "
    "$12::jsonb[]) "
    "ON CONFLICT (server_id, container_id) DO UPDATE SET name = EXCLUDED.name, "
    "state = EXCLUDED.state, deployment_id = EXCLUDED.deployment_id, image = EXCLUDED.image, "
    "image_id = EXCLUDED.image_id, created_at = EXCLUDED.created_at, status = EXCLUDED.status, "
    "ports = EXCLUDED.ports, networks = EXCLUDED.networks, mounts = EXCLUDED.mounts, "
    "updated_at = now() "
    "WHERE (sc.name, sc.state, sc.deployment_id, sc.image, sc.image_id, sc.created_at, "
    "sc.status, sc.ports::text, sc.networks::text, sc.mounts::text) IS DISTINCT FROM "
    "(EXCLUDED.name, EXCLUDED.state, EXCLUDED.deployment_id, EXCLUDED.image, EXCLUDED.image_id, "
    "EXCLUDED.created_at, EXCLUDED.status, EXCLUDED.ports::text, EXCLUDED.networks::text, "
    "EXCLUDED.mounts::text)";

// The arrays unnested in the select list, side by side: unlike unnest in FROM,
// which first copies every row into a tuple store, this streams them (the
// arrays are of one length, so both give the same rows).
constexpr std::string_view kInsertUsage =
    "INSERT INTO container_metric_samples (server_id, container_id, recorded_at, cpu_percent, "
    "mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, net_tx_bytes, "
    "block_read_bytes, block_write_bytes, pids) "
    "SELECT unnest($1::uuid[]), unnest($2::text[]), unnest($3::timestamptz[]), "
    "unnest($4::float8[]), unnest($5::int8[]), unnest($6::int8[]), unnest($7::float8[]), "
    "unnest($8::int8[]), unnest($9::int8[]), unnest($10::int8[]), unnest($11::int8[]), "
    "unnest($12::int8[]) "
    "ON CONFLICT (server_id, container_id, recorded_at) DO NOTHING";

const Error kNulInText("a text of the heartbeat contains a NUL byte");
const Error kBadServerID("the heartbeat's server id is not a UUID");

// The writer told which listed containers are stored as they are.
bool knowsRows(const HeartbeatWrite& hb) {
  return hb.Containers && hb.StoredRows && hb.StoredRows->size() == hb.Containers->size();
}

Status run(pg::Conn& c, const Context& ctx, std::string_view sql, const pg::Params& p) {
  auto r = c.ExecPreparedParams(ctx, sql, p);
  if (!r) return Fail(r.error());
  return Ok();
}

// What of a heartbeat's inventory is written.
struct InventoryPart {
  size_t hb;
  bool all;  // every listed row and the removal of the rest; else the writer's difference
};

// Whether two containers of the list would be stored under one key.
bool namesAnIdTwice(const std::vector<ContainerState>& list) {
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& c : list) ids.push_back(json::SanitizeUTF8(c.ContainerID));
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

// The inventory rows of one statement, a column each.
struct InventoryColumns {
  ArrayText sid, cid, name, state, dep, image, imageId, created, status, ports, nets, mounts;
  size_t rows = 0;

  void Add(const std::string& server, const ContainerState& ct) {
    sid.Text(server);
    cid.SafeText(ct.ContainerID);
    name.SafeText(ct.Name);
    state.SafeText(ct.State);
    dep.OptText(ct.DeploymentID);
    image.SafeText(ct.Image);
    imageId.SafeText(ct.ImageID);
    if (ct.CreatedAt)
      created.Time(*ct.CreatedAt);
    else
      created.Null();
    status.SafeText(ct.Status);
    jsonList(ports, ct.Ports);
    jsonList(nets, ct.Networks);
    jsonList(mounts, ct.Mounts);
    ++rows;
  }
  bool Bad() const {
    for (const ArrayText* a : {&cid, &name, &state, &dep, &image, &imageId, &status})
      if (a->Bad()) return true;
    return false;
  }
  pg::Params Take() {
    return {sid.Take(),    cid.Take(),   name.Take(),    state.Take(),
            dep.Take(),    image.Take(), imageId.Take(), created.Take(),
            status.Take(), ports.Take(), nets.Take(),    mounts.Take()};
  }
};

// Applies the inventories of `parts` (indexes into hbs).
Status replaceInventories(pg::Conn& c, const Context& ctx,
                          const std::vector<const HeartbeatWrite*>& hbs,
                          const std::vector<InventoryPart>& parts) {
  ArrayText goneOf, keptSid, keptCid, replacedOf;
  InventoryColumns changed, replaced;
  size_t gone = 0, replacedServers = 0;
  for (const InventoryPart& part : parts) {
    const HeartbeatWrite& hb = *hbs[part.hb];
    const std::vector<ContainerState>& list = *hb.Containers;
    if (namesAnIdTwice(list)) {
      replacedOf.Text(hb.ServerID);
      ++replacedServers;
      for (const auto& ct : list) replaced.Add(hb.ServerID, ct);
      continue;
    }
    if (part.all || hb.RowsGone) {
      goneOf.Text(hb.ServerID);
      ++gone;
      for (const auto& ct : list) {
        keptSid.Text(hb.ServerID);
        keptCid.SafeText(ct.ContainerID);
      }
    }
    for (size_t i = 0; i < list.size(); ++i)
      if (part.all || !(*hb.StoredRows)[i]) changed.Add(hb.ServerID, list[i]);
  }
  if (keptCid.Bad() || changed.Bad() || replaced.Bad()) return Fail(kNulInText);
  if (gone > 0) {
    if (auto s =
            run(c, ctx, kDeleteGoneContainers, {goneOf.Take(), keptSid.Take(), keptCid.Take()});
        !s)
      return s;
  }
  if (changed.rows > 0) {
    if (auto s = run(c, ctx, kUpsertContainers, changed.Take()); !s) return s;
  }
  if (replacedServers > 0) {
    if (auto s = run(c, ctx, kDeleteInventory, {replacedOf.Take()}); !s) return s;
    if (auto s = run(c, ctx, kInsertInventory, replaced.Take()); !s) return s;
  }
  return Ok();
}

}  // namespace

std::vector<Result<bool>> MetricQueries::WriteHeartbeats(
    const Context& ctx, const std::vector<const HeartbeatWrite*>& in) {
  std::vector<Result<bool>> out(in.size(), false);
  // Encode everything before the transaction, so it holds its locks briefly. A
  // heartbeat that cannot be encoded fails alone.
  std::vector<const HeartbeatWrite*> hbs;
  std::vector<size_t> pos;  // index in `in` of each of hbs
  ArrayText ids, snaps, kinds, counts, vouched;
  for (size_t i = 0; i < in.size(); ++i) {
    auto snapshot = EncodeSnapshot(in[i]->Snapshot);
    if (!snapshot) {
      out[i] = Fail(snapshot.error());
      continue;
    }
    hbs.push_back(in[i]);
    pos.push_back(i);
    ids.Text(in[i]->ServerID);
    snaps.Text(*snapshot);
    const auto& inv = in[i]->Containers;
    kinds.Int(!inv ? 0 : in[i]->InventoryUnchanged ? 1 : 2);
    if (inv)
      counts.Int(static_cast<int64_t>(inv->size()));
    else
      counts.Null();
    if (inv && in[i]->InventoryUnchanged)
      vouched.Int(static_cast<int64_t>(inv->size()));
    else if (inv && knowsRows(*in[i]))
      vouched.Int(static_cast<int64_t>(in[i]->PreviousRows));
    else
      vouched.Null();
  }
  if (hbs.empty()) return out;
  if (ids.Bad()) {
    for (size_t p : pos) out[p] = Fail(kNulInText);
    return out;
  }
  const std::string idList = ids.Take();

  std::vector<bool> recorded(hbs.size(), false);
  std::vector<HeartbeatRow> stored;  // the server rows as committed, for the kept list
  const bool inventories =
      std::any_of(hbs.begin(), hbs.end(), [](const HeartbeatWrite* h) { return !!h->Containers; });
  auto write = [&](pg::Conn& c) -> Status {
    auto u = c.ExecPrepared(ctx, kUpdateServers, idList, snaps.Take(), kinds.Take(), counts.Take(),
                            vouched.Take());
    if (!u) return Fail(u.error());
    std::vector<bool> stale(hbs.size(), false);
    stored.clear();
    stored.reserve(u->size());
    for (const auto& row : *u) {
      auto n = row.OptInt(0);
      if (n && *n >= 1 && static_cast<size_t>(*n) <= hbs.size()) {
        recorded[static_cast<size_t>(*n) - 1] = true;
        stale[static_cast<size_t>(*n) - 1] = row.Bool(1);
      }
      // Read as ListServers reads them, so the kept list shows the same bytes.
      sql::RowReader r(row);
      r.Skip();
      r.Skip();
      HeartbeatRow& h = stored.emplace_back();
      h.ID = r.Text();
      h.Status = r.Text();
      h.LastHeartbeatAt = r.OptTime();
      h.LastResources = r.OptText();
      if (auto e = r.Err(); !e) return e;
    }
    // Only heartbeats of known, active servers store anything else.
    ArrayText hsId, hsAt, hsCpu, hsMem, hsDisk;
    std::vector<InventoryPart> replace;
    using B = pg::BinaryArray;
    B uId(B::Type::kUUID), uCid(B::Type::kText), uAt(B::Type::kTimestampTz), uCpu(B::Type::kFloat8),
        uMu(B::Type::kInt8), uMl(B::Type::kInt8), uMp(B::Type::kFloat8), uRx(B::Type::kInt8),
        uTx(B::Type::kInt8), uBr(B::Type::kInt8), uBw(B::Type::kInt8), uP(B::Type::kInt8);
    size_t hostRows = 0;
    for (size_t k = 0; k < hbs.size(); ++k) {
      if (!recorded[k]) continue;
      const HeartbeatWrite& hb = *hbs[k];
      for (const auto& s : hb.HostSamples) {
        hsId.Text(hb.ServerID);
        hsAt.Time(s.RecordedAt);
        hsCpu.Double(s.Snapshot.CPUPercent);
        hsMem.Double(s.Snapshot.MemPercent);
        hsDisk.Double(s.Snapshot.DiskPercent);
        ++hostRows;
      }
      // An unchanged inventory was renewed with the server's row above.
      if (hb.Containers && (!hb.InventoryUnchanged || stale[k]))
        replace.push_back({k, stale[k] || (!hb.InventoryUnchanged && !knowsRows(hb))});
      for (const auto& s : hb.ContainerSamples) {
        uId.UUID(hb.ServerID);
        uCid.Text(json::SanitizeUTF8(s.ContainerID));
        uAt.TimestampTz(hb.ContainerSampleTime);
        uCpu.Float8(s.CPUPercent);
        uMu.Int8(s.MemUsageBytes);
        uMl.Int8(s.MemLimitBytes);
        uMp.Float8(s.MemPercent);
        uRx.Int8(s.NetRxBytes);
        uTx.Int8(s.NetTxBytes);
        uBr.Int8(s.BlockReadBytes);
        uBw.Int8(s.BlockWriteBytes);
        uP.Int8(s.PIDs);
      }
    }
    if (hostRows > 0) {
      if (auto s = run(c, ctx, kInsertHostSamples,
                       {hsId.Take(), hsAt.Take(), hsCpu.Take(), hsMem.Take(), hsDisk.Take()});
          !s)
        return s;
    }
    if (auto s = replaceInventories(c, ctx, hbs, replace); !s) return s;
    if (uId.size() > 0) {
      if (uCid.Bad()) return Fail(kNulInText);
      if (uId.Bad()) return Fail(kBadServerID);
      auto r = c.ExecPreparedFormats(
          ctx, kInsertUsage,
          {uId.Take(), uCid.Take(), uAt.Take(), uCpu.Take(), uMu.Take(), uMl.Take(), uMp.Take(),
           uRx.Take(), uTx.Take(), uBr.Take(), uBw.Take(), uP.Take()},
          std::vector<bool>(12, true));
      if (!r) return Fail(r.error());
    }
    return Ok();
  };
  auto st = inTx(ctx, write, inventories ? Wrote::kHeartbeatsWithInventories : Wrote::kHeartbeats);
  // Only what has committed reaches the kept list.
  if (st && !stored.empty()) server_rows_->Apply(stored);
  for (size_t k = 0; k < hbs.size(); ++k) {
    if (st)
      out[pos[k]] = static_cast<bool>(recorded[k]);
    else
      out[pos[k]] = Fail(st.error());
  }
  return out;
}

Result<bool> MetricQueries::WriteHeartbeat(const Context& ctx, const HeartbeatWrite& hb) {
  return std::move(WriteHeartbeats(ctx, {&hb}).front());
}

}  // namespace vl::store
