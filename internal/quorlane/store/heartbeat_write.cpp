// The heartbeat write: several heartbeats of different servers in one
// transaction, each table written by one statement over arrays (unnest), so
// PostgreSQL parses no JSON for samples and the cost per heartbeat is a few
// rows, not a few statements. The container samples, the bulk of it, travel
// as binary arrays: no number is formatted here or parsed there.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/quorlane/store/change_feed.h"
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

// The server rows, the host samples and the container samples in one
// statement (one round trip for the lot). k per server: 0 no inventory
// reported, 1 unchanged (the writer stored this very list last), 2 replaced.
// An inventory is renewed here, on the server's row, not on its container
// rows. p is the row count the writer vouches is stored (NULL: none); when the
// stored count is another, the writer's knowledge is stale and every listed
// row is compared, which the second column answers. Samples name their
// heartbeat by its place in the server arrays, and only those of heartbeats
// whose server row was updated (known, active servers) are stored; the
// filter keeps their order. `bare` says that a server whose inventory is to be
// replaced has no stored row at all (its first inventory): it is inserted as
// it is, with no rows to compare. The rest of s is the server row as stored,
// for the list kept in memory.
constexpr std::string_view kWriteHeartbeatsHead =
    "WITH s AS (UPDATE servers s SET status = 'online', last_heartbeat_at = now(), "
    "last_resources = x.r, "
    "inventory_rows = CASE WHEN x.k = 0 THEN s.inventory_rows ELSE x.c END, "
    "inventory_renewed_at = CASE WHEN x.k = 0 THEN s.inventory_renewed_at ELSE now() END "
    "FROM (SELECT u.*, o.inventory_rows AS had "
    "FROM unnest($1::uuid[], $2::jsonb[], $3::int4[], $4::int4[], $5::int4[]) WITH ORDINALITY "
    "AS u(id, r, k, c, p, n) JOIN servers o ON o.id = u.id) x "
    "WHERE s.id = x.id AND s.removed_at IS NULL "
    "RETURNING x.n, x.p IS NOT NULL AND x.had IS DISTINCT FROM x.p AS stale, s.id, s.status, "
    "s.last_heartbeat_at, s.last_resources::text AS last_resources, "
    // Whether nothing is stored yet is asked of a function that probes the
    // inventory's key: asked here, it shared this statement's plan, kept per
    // connection, and a plan made while a new fleet's inventory was empty
    // read the whole table for every batch.
    "CASE WHEN x.k = 2 THEN NOT server_inventory_stored(s.id) ELSE false END AS bare), "
    "h AS (INSERT INTO server_metric_samples (server_id, recorded_at, cpu_percent, mem_percent, "
    "disk_percent) "
    "SELECT ($1::uuid[])[v.n], v.at, v.cpu, v.mem, v.disk "
    "FROM unnest($6::int8[], $7::timestamptz[], $8::float8[], $9::float8[], $10::float8[]) "
    "AS v(n, at, cpu, mem, disk) WHERE v.n = ANY ((SELECT array_agg(n) FROM s)::int8[]) "
    "ON CONFLICT (server_id, recorded_at) DO NOTHING RETURNING server_id, recorded_at), "
    // A heartbeat's container samples are new when none of its server is
    // stored at their time and, where the heartbeat carries a host sample of
    // that time, that one was stored now: a writer of the same heartbeat at
    // the same moment is waited for on the host sample's unique key. A replay
    // is skipped whole. The bound that follows the head (kBatchServers)
    // names the batch's servers so that the samples' partitions they are not
    // in are dropped when the executor starts (their scans were set up for
    // all of them at every execution). OFFSET 0 keeps the check a probe per
    // heartbeat: as a join, a range of servers made a hash of every sample in
    // it look cheaper.
    "f AS (SELECT k.n FROM unnest($1::uuid[], $23::timestamptz[], $24::bool[]) WITH ORDINALITY "
    "AS k(id, at, paired, n) WHERE k.n = ANY ((SELECT array_agg(n) FROM s)::int8[]) "
    "AND NOT EXISTS (SELECT 1 FROM container_metric_samples m "
    "WHERE m.server_id = k.id AND m.recorded_at = k.at AND ";
constexpr std::string_view kWriteHeartbeatsTail =
    " OFFSET 0) "
    "AND (NOT k.paired OR EXISTS (SELECT 1 FROM h WHERE h.server_id = k.id "
    "AND h.recorded_at = k.at))), "
    // The container sample arrays unnested in the select list, side by side:
    // unlike unnest in FROM, which first copies every row into a tuple store,
    // this streams them (the arrays are of one length, so both give the same
    // rows).
    "c AS (INSERT INTO container_metric_samples (server_id, container_id, recorded_at, "
    "cpu_percent, mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, net_tx_bytes, "
    "block_read_bytes, block_write_bytes, pids) "
    "SELECT ($1::uuid[])[v.n], v.cid, v.at, v.cpu, v.mu, v.ml, v.mp, v.rx, v.tx, v.br, v.bw, v.p "
    "FROM (SELECT unnest($11::int8[]) AS n, unnest($12::text[]) AS cid, "
    "unnest($13::timestamptz[]) AS at, unnest($14::float8[]) AS cpu, unnest($15::int8[]) AS mu, "
    "unnest($16::int8[]) AS ml, unnest($17::float8[]) AS mp, unnest($18::int8[]) AS rx, "
    "unnest($19::int8[]) AS tx, unnest($20::int8[]) AS br, unnest($21::int8[]) AS bw, "
    "unnest($22::int8[]) AS p) v WHERE v.n = ANY ((SELECT array_agg(n) FROM f)::int8[])) "
    "SELECT n, stale, id, status, last_heartbeat_at, last_resources, bare FROM s";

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

// Otherwise a replacement is written as a difference, in one statement: the
// rows of containers no longer listed are deleted, the listed ones inserted or,
// where stored otherwise, updated. Rows stored as listed are left alone, and
// are kept out of the INSERT altogether: a conflicting row that its update's
// WHERE leaves unchanged is still locked, and that lock is written to the WAL
// and dirties the row's page. Readers take their time from the server row's
// renewal, which every replacement sets, so the inventory reads as the full
// replacement's. The conflict clause stays for rows written meanwhile by
// another transaction. The delete and the insert touch different rows (the
// unlisted and the listed ones), so one snapshot serves both.
constexpr std::string_view kWriteInventoryDifference =
    "WITH l AS (SELECT * FROM unnest($1::uuid[], $2::text[], $3::text[], $4::text[], "
    "$5::uuid[], $6::text[], $7::text[], $8::timestamptz[], $9::text[], $10::jsonb[], "
    "$11::jsonb[], $12::jsonb[]) AS l(server_id, container_id, name, state, deployment_id, "
    "image, image_id, created_at, status, ports, networks, mounts)), "
    "d AS (DELETE FROM server_containers sc WHERE sc.server_id = ANY($13::uuid[]) AND NOT EXISTS "
    "(SELECT 1 FROM unnest($14::uuid[], $15::text[]) AS k(s, c) "
    "WHERE k.s = sc.server_id AND k.c = sc.container_id) RETURNING 1), "
    "u AS (INSERT INTO server_containers AS sc (server_id, container_id, name, state, "
    "deployment_id, image, image_id, created_at, status, ports, networks, mounts) "
    "SELECT * FROM l WHERE NOT EXISTS (SELECT 1 FROM server_containers o "
    "WHERE o.server_id = l.server_id AND o.container_id = l.container_id "
    "AND (o.name, o.state, o.deployment_id, o.image, o.image_id, o.created_at, o.status, "
    "o.ports::text, o.networks::text, o.mounts::text) IS NOT DISTINCT FROM "
    "(l.name, l.state, l.deployment_id, l.image, l.image_id, l.created_at, l.status, "
    "l.ports::text, l.networks::text, l.mounts::text)) "
    "ON CONFLICT (server_id, container_id) DO UPDATE SET name = EXCLUDED.name, "
    "state = EXCLUDED.state, deployment_id = EXCLUDED.deployment_id, image = EXCLUDED.image, "
    "image_id = EXCLUDED.image_id, created_at = EXCLUDED.created_at, status = EXCLUDED.status, "
    "ports = EXCLUDED.ports, networks = EXCLUDED.networks, mounts = EXCLUDED.mounts, "
    "updated_at = now() "
    "WHERE (sc.name, sc.state, sc.deployment_id, sc.image, sc.image_id, sc.created_at, "
    "sc.status, sc.ports::text, sc.networks::text, sc.mounts::text) IS DISTINCT FROM "
    "(EXCLUDED.name, EXCLUDED.state, EXCLUDED.deployment_id, EXCLUDED.image, EXCLUDED.image_id, "
    "EXCLUDED.created_at, EXCLUDED.status, EXCLUDED.ports::text, EXCLUDED.networks::text, "
    "EXCLUDED.mounts::text) RETURNING 1) "
    "SELECT (SELECT count(*) FROM d) + (SELECT count(*) FROM u)";

const Error kNulInText("a text of the heartbeat contains a NUL byte");

// The statement's parameters from this one to kLastBinary are the binary
// sample arrays.
constexpr size_t kFirstBinary = 10;
constexpr size_t kLastBinary = 21;
// Room of an array kept for the next batch: a batch of 16 heartbeats of 50
// containers needs about 10 KB an array; far larger room is let go.
constexpr size_t kRoomKept = size_t{1} << 20;

// The calling thread's room for the sample arrays, kept between batches: a
// writer thread sends a batch's arrays again and again, and building them in
// fresh strings each time made the allocator the largest cost of the write.
std::vector<std::string>& arrayRoom() {
  thread_local std::vector<std::string> room;
  return room;
}

// The writer told which listed containers are stored as they are.
bool knowsRows(const HeartbeatWrite& hb) {
  return hb.Containers && hb.StoredRows && hb.StoredRows->size() == hb.Containers->size();
}

// A server id as PostgreSQL orders uuids: its 32 hex digits, lower case.
std::string uuidOrder(std::string_view id) {
  std::string key;
  key.reserve(32);
  for (char ch : id) {
    if (std::isxdigit(static_cast<unsigned char>(ch)))
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return key;
}

// The servers a batch's replay check names, one parameter each from $25: a
// list of equalities, which prunes the samples' partitions to those of the
// batch's servers (a list of constants would, a parameter array would not)
// and stays out of the probe's index condition (an array there would be
// searched element by element). A writer's batches fit it; a larger batch
// names the range of its server ids instead, $25 to $26, which prunes to the
// partitions between them.
constexpr size_t kBatchServers = 16;

// The heartbeat statement for a batch of `servers` distinct servers.
const std::string& writeHeartbeats(size_t servers) {
  static const std::string listed = [] {
    std::string bound = "(";
    for (size_t i = 0; i < kBatchServers; ++i)
      fmt::format_to(std::back_inserter(bound), "{}m.server_id = ${}::uuid", i ? " OR " : "",
                     25 + i);
    bound += ')';
    return fmt::format("{}{}{}", kWriteHeartbeatsHead, bound, kWriteHeartbeatsTail);
  }();
  static const std::string ranged = fmt::format("{}m.server_id BETWEEN $25::uuid AND $26::uuid{}",
                                                kWriteHeartbeatsHead, kWriteHeartbeatsTail);
  return servers <= kBatchServers ? listed : ranged;
}

// The lowest and the highest server id of a batch, as written.
std::pair<std::string, std::string> idBounds(const std::vector<const HeartbeatWrite*>& hbs) {
  const HeartbeatWrite* lo = hbs.front();
  const HeartbeatWrite* hi = hbs.front();
  std::string loKey = uuidOrder(lo->ServerID), hiKey = loKey;
  for (const HeartbeatWrite* hb : hbs) {
    std::string key = uuidOrder(hb->ServerID);
    if (key < loKey) {
      lo = hb;
      loKey = key;
    }
    if (key > hiKey) {
      hi = hb;
      hiKey = std::move(key);
    }
  }
  return {lo->ServerID, hi->ServerID};
}

// Runs an inventory statement; `changed` counts the rows it wrote.
Status run(pg::Conn& c, const Context& ctx, std::string_view sql, const pg::Params& p,
           int64_t& changed) {
  auto r = c.ExecPreparedParams(ctx, sql, p);
  if (!r) return Fail(r.error());
  changed += r->Affected();
  return Ok();
}

// What of a heartbeat's inventory is written.
struct InventoryPart {
  size_t hb;
  bool all;   // every listed row and the removal of the rest; else the writer's difference
  bool bare;  // nothing is stored: every listed row is inserted as it is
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

// Applies the inventories of `parts` (indexes into hbs); `changed` counts the
// rows written.
Status replaceInventories(pg::Conn& c, const Context& ctx,
                          const std::vector<const HeartbeatWrite*>& hbs,
                          const std::vector<InventoryPart>& parts, int64_t& changed) {
  ArrayText goneOf, keptSid, keptCid, replacedOf;
  InventoryColumns changedRows, replaced, fresh;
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
    if (part.all && part.bare) {
      // A first inventory: nothing to compare, nothing to remove.
      for (const auto& ct : list) fresh.Add(hb.ServerID, ct);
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
      if (part.all || !(*hb.StoredRows)[i]) changedRows.Add(hb.ServerID, list[i]);
  }
  if (keptCid.Bad() || changedRows.Bad() || replaced.Bad() || fresh.Bad()) return Fail(kNulInText);
  if (gone > 0 || changedRows.rows > 0) {
    pg::Params p = changedRows.Take();
    p.push_back(goneOf.Take());
    p.push_back(keptSid.Take());
    p.push_back(keptCid.Take());
    auto r = c.ExecPreparedParams(ctx, kWriteInventoryDifference, p);
    if (!r) return Fail(r.error());
    if (r->size() == 1) changed += (*r)[0].OptInt(0).value_or(0);
  }
  if (fresh.rows > 0) {
    if (auto s = run(c, ctx, kInsertInventory, fresh.Take(), changed); !s) return s;
  }
  if (replacedServers > 0) {
    if (auto s = run(c, ctx, kDeleteInventory, {replacedOf.Take()}, changed); !s) return s;
    if (auto s = run(c, ctx, kInsertInventory, replaced.Take(), changed); !s) return s;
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
  const std::string idList = ids.Take(), snapList = snaps.Take(), kindList = kinds.Take(),
                    countList = counts.Take(), vouchedList = vouched.Take();
  // The servers the replay check names: the batch's, or the range of them.
  std::vector<std::string> named;
  for (const HeartbeatWrite* hb : hbs)
    if (std::find(named.begin(), named.end(), hb->ServerID) == named.end())
      named.push_back(hb->ServerID);
  const std::string& statement = writeHeartbeats(named.size());
  if (named.size() <= kBatchServers) {
    named.resize(kBatchServers, named.front());  // a repeat prunes nothing more
  } else {
    auto [lowest, highest] = idBounds(hbs);
    named = {std::move(lowest), std::move(highest)};
  }

  // The samples of every heartbeat, each naming its heartbeat by its place;
  // only those of recorded ones are stored.
  ArrayText hsN, hsAt, hsCpu, hsMem, hsDisk;
  using B = pg::BinaryArray;
  std::vector<std::string>& room = arrayRoom();
  auto r = [&room] {
    std::string s;
    if (!room.empty()) {
      s = std::move(room.back());
      room.pop_back();
    }
    return s;
  };
  B uN(B::Type::kInt8, r()), uCid(B::Type::kText, r()), uAt(B::Type::kTimestampTz, r()),
      uCpu(B::Type::kFloat8, r()), uMu(B::Type::kInt8, r()), uMl(B::Type::kInt8, r()),
      uMp(B::Type::kFloat8, r()), uRx(B::Type::kInt8, r()), uTx(B::Type::kInt8, r()),
      uBr(B::Type::kInt8, r()), uBw(B::Type::kInt8, r()), uP(B::Type::kInt8, r());
  {
    // Sized up front: a batch's arrays run to hundreds of kilobytes, and
    // growing them step by step copied them again and again.
    size_t n = 0, idBytes = 0;
    for (const HeartbeatWrite* hb : hbs) {
      n += hb->ContainerSamples.size();
      for (const auto& s : hb->ContainerSamples) idBytes += 4 + s.ContainerID.size();
    }
    for (B* a : {&uN, &uAt, &uCpu, &uMu, &uMl, &uMp, &uRx, &uTx, &uBr, &uBw, &uP})
      a->Reserve(12 * n);
    uCid.Reserve(idBytes);
  }
  std::vector<bool> nulInSamples(hbs.size(), false);
  // Per heartbeat: its container samples' time, and whether it carries a host
  // sample of that time (which then tells a replay).
  ArrayText cAt, paired;
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> sanitized;
  for (size_t k = 0; k < hbs.size(); ++k) {
    const HeartbeatWrite& hb = *hbs[k];
    const auto n = static_cast<int64_t>(k + 1);
    bool pairs = false;
    for (const auto& s : hb.HostSamples) {
      hsN.Int(n);
      hsAt.Time(s.RecordedAt);
      hsCpu.Double(s.Snapshot.CPUPercent);
      hsMem.Double(s.Snapshot.MemPercent);
      hsDisk.Double(s.Snapshot.DiskPercent);
      pairs = pairs || s.RecordedAt == hb.ContainerSampleTime;
    }
    cAt.Time(hb.ContainerSampleTime);
    paired.Text(pairs ? "t" : "f");
    // A NUL cannot be sent; it fails the batch only if the server is recorded.
    nulInSamples[k] = std::any_of(hb.ContainerSamples.begin(), hb.ContainerSamples.end(),
                                  [](const ContainerResourceUsage& s) {
                                    return s.ContainerID.find('\0') != std::string::npos;
                                  });
    if (nulInSamples[k]) continue;
    // A container named twice is stored once, as listed first.
    seen.clear();
    sanitized.clear();
    sanitized.reserve(hb.ContainerSamples.size());  // the views of `seen` stay valid
    for (const auto& s : hb.ContainerSamples) {
      std::string_view id = s.ContainerID;
      if (!std::all_of(id.begin(), id.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        sanitized.push_back(json::SanitizeUTF8(s.ContainerID));
        id = sanitized.back();
      }
      if (!seen.insert(id).second) continue;
      uN.Int8(n);
      uCid.Text(id);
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
  pg::Params params = {idList,     snapList,    kindList,     countList,    vouchedList,
                       hsN.Take(), hsAt.Take(), hsCpu.Take(), hsMem.Take(), hsDisk.Take(),
                       uN.Take(),  uCid.Take(), uAt.Take(),   uCpu.Take(),  uMu.Take(),
                       uMl.Take(), uMp.Take(),  uRx.Take(),   uTx.Take(),   uBr.Take(),
                       uBw.Take(), uP.Take(),   cAt.Take(),   paired.Take()};
  for (std::string& id : named) params.emplace_back(std::move(id));
  std::vector<bool> binary(params.size(), false);
  std::fill(binary.begin() + kFirstBinary, binary.begin() + kLastBinary + 1, true);

  std::vector<bool> recorded;
  std::vector<HeartbeatRow> stored;  // the server rows as committed, for the kept list
  int64_t inventoryRows = 0;         // inventory rows the transaction wrote
  const bool inventories =
      std::any_of(hbs.begin(), hbs.end(), [](const HeartbeatWrite* h) { return !!h->Containers; });
  auto write = [&](pg::Conn& c) -> Status {
    recorded.assign(hbs.size(), false);
    inventoryRows = 0;
    auto u = c.ExecPreparedFormats(ctx, statement, params, binary);
    if (!u) return Fail(u.error());
    std::vector<bool> stale(hbs.size(), false), bare(hbs.size(), false);
    stored.clear();
    stored.reserve(u->size());
    for (const auto& row : *u) {
      auto n = row.OptInt(0);
      if (n && *n >= 1 && static_cast<size_t>(*n) <= hbs.size()) {
        recorded[static_cast<size_t>(*n) - 1] = true;
        stale[static_cast<size_t>(*n) - 1] = row.Bool(1);
        bare[static_cast<size_t>(*n) - 1] = row.Bool(6);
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
    std::vector<InventoryPart> replace;
    for (size_t k = 0; k < hbs.size(); ++k) {
      if (!recorded[k]) continue;
      if (nulInSamples[k]) return Fail(kNulInText);
      const HeartbeatWrite& hb = *hbs[k];
      // An unchanged inventory was renewed with the server's row above.
      if (hb.Containers && (!hb.InventoryUnchanged || stale[k]))
        replace.push_back({k, stale[k] || (!hb.InventoryUnchanged && !knowsRows(hb)), bare[k]});
    }
    // The inventory statements' plans do depend on the lists' lengths.
    if (!replace.empty()) {
      if (auto g = c.SimpleQuery(ctx, "SET LOCAL plan_cache_mode = auto"); !g)
        return Fail(g.error());
    }
    return replaceInventories(c, ctx, hbs, replace, inventoryRows);
  };
  const Wrote what = inventories ? Wrote::kHeartbeatsWithInventories : Wrote::kHeartbeats;
  // Planned once per connection: a custom plan per batch cost about as much as
  // running it, and this statement's plan does not depend on the arrays' lengths.
  // What the batch changes is announced after it commits, not by its triggers,
  // so that its commit takes no notify lock. Both travel with the BEGIN.
  auto st = inTx(ctx, write, what,
                 "SET LOCAL plan_cache_mode = force_generic_plan; "
                 "SET LOCAL vl.rows_changed = 'later'");
  // The arrays' room back to this thread for its next batch.
  for (size_t i = kFirstBinary; i <= kLastBinary; ++i)
    if (params[i] && params[i]->capacity() <= kRoomKept) room.push_back(std::move(*params[i]));
  // Only what has committed reaches the kept list, and other processes.
  if (st && !stored.empty()) server_rows_->Apply(stored);
  if (st && inventoryRows > 0 && announcer_) announcer_->Announce();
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
