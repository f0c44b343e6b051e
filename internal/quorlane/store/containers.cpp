// The stored container inventory: the stored form of its lists, its replacement,
// the fleet-wide list and the host port conflict check.
#include "internal/quorlane/store/metrics.h"

#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

using Json = nlohmann::json;

// An empty address and a public port of 0 are left out; from_json turns the missing keys back into
// the same values, so a port survives the round trip. The key names are also spelled out in
// readFlat below and have to change together.
void to_json(Json& j, const ContainerPort& p) {
  j = Json::object();
  if (!p.IP.empty()) j["ip"] = p.IP;
  j["privatePort"] = p.PrivatePort;
  if (p.PublicPort) j["publicPort"] = p.PublicPort;
  j["type"] = p.Type;
}
// The defaults stand in for missing keys only. A key that is present with an unfit type, such as a
// null, makes nlohmann throw instead of falling back.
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
// Type, source, destination and the write flag are written even when empty or false; only an empty
// name is left out.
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

// A quick reader of the inventory's list columns as PostgreSQL writes them: an
// array of flat objects whose values are texts, whole numbers or booleans.
// Anything else (nesting, null, a fraction, a number out of its type's range)
// makes it give up, and the general parser reads the text instead, so the two
// agree on every input. The fleet list reads three of these per container.
class FlatReader {
 public:
  // Keeps a view of the text, so the text must outlive the reader. The position only moves
  // forward, which makes a reader good for one read() call.
  explicit FlatReader(std::string_view t) : t_(t) {}

  // Calls `member(key, value)` for each member of each object, `next()` before
  // each object; false when the text is not of the simple kind.
  template <class Next, class Member>
  bool read(Next next, Member member) {
    // A single pass with two nested loops, the outer one over objects and the inner one over
    // members. A false at any point ends the read, but calls already made to next and member are
    // not undone, so the caller has to discard what it collected.
    blanks();
    if (!eat('[')) return false;
    blanks();
    if (eat(']')) return end();
    for (;;) {
      blanks();
      if (!eat('{')) return false;
      // Runs before the first member, so member can write into the entry just added. An empty
      // object {} still adds an entry with default values.
      next();
      blanks();
      if (!eat('}')) {
        for (;;) {
          blanks();
          std::string key;
          if (!string(key)) return false;
          blanks();
          if (!eat(':')) return false;
          blanks();
          Value v;
          // The member callback can also end the read, for example when a known key holds the
          // wrong kind of value.
          if (!value(v) || !member(key, v)) return false;
          blanks();
          // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is
          // refused, as JSON requires.
          if (eat('}')) break;
          if (!eat(',')) return false;
        }
      }
      blanks();
      if (eat(']')) return end();
      if (!eat(',')) return false;
    }
  }

  // Only the field that belongs to the kind means anything; the others keep their defaults.
  struct Value {
    enum class Kind { text, number, boolean } kind = Kind::text;
    std::string text;
    uint64_t number = 0;
    bool boolean = false;
  };

 private:
  // Anything but blanks after the closing bracket makes the whole read fail.
  bool end() {
    blanks();
    return i_ == t_.size();
  }
  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r'))
      ++i_;
  }
  // Moves on only when the character matches, so a failed try leaves the position for the next
  // one.
  bool eat(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Plain strings only: an escape is left to the general parser.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    size_t from = i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      // Control characters are not allowed raw in JSON strings, and bytes from 0x80 up belong to
      // multi-byte UTF-8, which is not validated here.
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++i_;
    }
    // The text ended before the closing quote.
    if (i_ == t_.size()) return false;
    out.assign(t_.substr(from, i_ - from));
    ++i_;
    return true;
  }
  bool value(Value& v) {
    if (i_ < t_.size() && t_[i_] == '"') {
      v.kind = Value::Kind::text;
      return string(v.text);
    }
    // The position never passes the end of the text, so substr cannot throw and merely returns a
    // shorter piece near the end. Trailing letters as in "truex" are caught by read(), which
    // expects a comma or a closing brace next.
    if (t_.substr(i_, 4) == "true") {
      i_ += 4;
      v.kind = Value::Kind::boolean;
      v.boolean = true;
      return true;
    }
    if (t_.substr(i_, 5) == "false") {
      i_ += 5;
      v.kind = Value::Kind::boolean;
      v.boolean = false;
      return true;
    }
    size_t from = i_;
    uint64_t n = 0;
    // Six digits are enough for a port and cannot overflow. "8080" builds up as 8, 80, 808, 8080.
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9' && i_ - from < 6)
      n = n * 10 + static_cast<uint64_t>(t_[i_++] - '0');
    // No digit at all means a null, a minus sign or a nested value. A leading zero as in "08" is
    // not valid JSON, while a lone "0" is.
    if (i_ == from || (t_[from] == '0' && i_ - from > 1)) return false;
    // Refuses what the digit loop left unread: a seventh digit, or the rest of 80.5 or 1e3.
    // Without this the number would be cut short.
    if (i_ < t_.size() &&
        ((t_[i_] >= '0' && t_[i_] <= '9') || t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E'))
      return false;
    v.kind = Value::Kind::number;
    v.number = n;
    return true;
  }

  std::string_view t_;
  // Index of the next unread character, at most the length of the text.
  size_t i_ = 0;
};

using FlatValue = FlatReader::Value;

bool asText(const FlatValue& v, std::string& out) {
  if (v.kind != FlatValue::Kind::text) return false;
  out = v.text;
  return true;
}
// The reader lets through numbers up to 999999, so the range is checked before narrowing; 70000
// would otherwise become 4464.
bool asPort(const FlatValue& v, uint16_t& out) {
  if (v.kind != FlatValue::Kind::number || v.number > 65535) return false;
  out = static_cast<uint16_t>(v.number);
  return true;
}

// Each overload maps the keys of one list type onto the entry that next() has just appended. On
// false, out may hold some of the entries.
bool readFlat(std::string_view text, std::vector<ContainerPort>& out) {
  return FlatReader(text).read([&] { out.emplace_back(); },
                               [&](const std::string& k, const FlatValue& v) {
                                 ContainerPort& p = out.back();
                                 if (k == "ip") return asText(v, p.IP);
                                 if (k == "privatePort") return asPort(v, p.PrivatePort);
                                 if (k == "publicPort") return asPort(v, p.PublicPort);
                                 if (k == "type") return asText(v, p.Type);
                                 // Unknown keys are skipped, as from_json does, so an added key
                                 // does not force the slower path.
                                 return true;
                               });
}
bool readFlat(std::string_view text, std::vector<ContainerNetwork>& out) {
  return FlatReader(text).read([&] { out.emplace_back(); },
                               [&](const std::string& k, const FlatValue& v) {
                                 ContainerNetwork& n = out.back();
                                 if (k == "name") return asText(v, n.Name);
                                 if (k == "ipAddress") return asText(v, n.IPAddress);
                                 return true;
                               });
}
bool readFlat(std::string_view text, std::vector<ContainerMount>& out) {
  return FlatReader(text).read([&] { out.emplace_back(); },
                               [&](const std::string& k, const FlatValue& v) {
                                 ContainerMount& m = out.back();
                                 if (k == "type") return asText(v, m.Type);
                                 if (k == "name") return asText(v, m.Name);
                                 if (k == "source") return asText(v, m.Source);
                                 if (k == "destination") return asText(v, m.Destination);
                                 if (k == "readWrite") {
                                   // A text or number here is left for the general parser to
                                   // judge.
                                   if (v.kind != FlatValue::Kind::boolean) return false;
                                   m.ReadWrite = v.boolean;
                                 }
                                 return true;
                               });
}

// A JSON column into its list; NULL or empty leaves the list empty.
template <class T>
Status decodeList(const std::optional<std::string>& text, std::vector<T>& out,
                  std::string_view column) {
  if (!text || text->empty()) return Ok();
  // Filled separately, so entries from an abandoned quick read never mix with those of the general
  // parser.
  std::vector<T> quick;
  if (readFlat(*text, quick)) {
    out = std::move(quick);
    return Ok();
  }
  // Reached only when the quick reader gave up. Errors from here on carry the column name, and out
  // is left as it was.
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

// Inserts a whole inventory in one statement: $1 is the server id shared by the rows, $2 a JSON
// array with one object per container. jsonb_to_recordset pairs keys with columns by name, so the
// names in AS x(...) must equal the keys that inventoryRows writes; a key that does not match
// would come out as NULL.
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
    // A JSON null becomes SQL NULL in the record set, so a container without a deployment gets no
    // reference.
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

// Needs the caller's transaction: between the delete and the insert the server has no rows, and a
// failure in between must bring the old ones back. The delete comes first, so containers kept from
// the previous list do not meet their own old rows on insert.
Status replaceInventory(pg::Conn& c, const Context& ctx, std::string_view server_id,
                        const std::vector<ContainerState>& list) {
  auto d = c.Exec(ctx, "DELETE FROM server_containers WHERE server_id = $1", server_id);
  if (!d) return Fail(d.error());
  // The heartbeat writers no longer know these rows: their next renewal
  // replaces them instead.
  auto u = c.Exec(ctx, "UPDATE servers SET inventory_rows = NULL WHERE id = $1", server_id);
  if (!u) return Fail(u.error());
  // A server without containers is a valid inventory; the delete above has already produced it.
  if (list.empty()) return Ok();
  auto i = c.Exec(ctx, kInsertInventory, server_id, inventoryRows(list));
  if (!i) return Fail(i.error());
  return Ok();
}

// The select list is read by position in readFleetRows, so both must keep the same order. The
// deployment, stack, compose file and user are left joins, which keeps containers that were not
// deployed from here, with those columns NULL. GREATEST skips NULLs in PostgreSQL, so a server
// whose inventory was never renewed shows the row's own update time.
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

// Delete and insert commit together, so other sessions see either the old inventory or the new
// one.
Status MetricQueries::ReplaceContainers(const Context& ctx, std::string_view server_id,
                                        const std::vector<ContainerState>& containers) {
  return inTx(ctx, [&](pg::Conn& c) { return replaceInventory(c, ctx, server_id, containers); });
}

Result<std::vector<ContainerState>> MetricQueries::ListContainers(const Context& ctx,
                                                                  std::string_view server_id) {
  // The container id breaks ties between equal names and keeps the order stable. The update time
  // is the later of the row's own and the server's renewal, because a renewal recorded on the
  // server leaves the container rows untouched.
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
    // Each read takes the next column, so these lines have to follow the order of the select list.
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
    // One check after the last read covers the whole row, before its lists are decoded.
    if (auto st = r.Err(); !st) return Fail(st.error());
    // One list that cannot be decoded fails the whole call; no partial inventory is returned.
    if (auto st = decodeContainerLists(ports, networks, mounts, c); !st) return Fail(st.error());
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// The fleet list's statement for a filter, and its parameters; `servers`,
// when given, limits it to those servers (an array parameter of their ids).
std::pair<std::string, pg::Params> fleetQuery(const ContainerFilter& f,
                                              const std::vector<std::string>* servers) {
  pg::Params params;
  std::vector<std::string> conds;
  // The value is pushed first, so the new size is its number, counted from 1 as PostgreSQL does. A
  // filter with a name and a server gives sc.name ILIKE '%' || $1 || '%' and sc.server_id = $2.
  // The values travel as parameters; only the fixed fragments become part of the SQL text.
  auto add = [&](std::string_view fragment, pg::Param value) {
    params.push_back(std::move(value));
    conds.push_back(fmt::format(fmt::runtime(fragment), params.size()));
  };
  if (!f.Name.empty()) add("sc.name ILIKE '%' || ${} || '%'", f.Name);
  if (!f.Image.empty()) add("sc.image ILIKE '%' || ${} || '%'", f.Image);
  if (!f.ServerID.empty()) add("sc.server_id = ${}", f.ServerID);
  if (!f.Status.empty()) add("sc.state = ${}", f.Status);
  // Conditions on d drop containers without a deployment, since a comparison with NULL is not
  // true; the left join then acts like an inner one.
  if (!f.OwnerID.empty()) add("d.created_by = ${}", f.OwnerID);
  if (!f.Environment.empty()) add("d.deploy_environment = ${}", f.Environment);
  // Overlap: one shared tag is enough, the container need not carry them all.
  if (!f.Tags.empty()) add("d.tags && ${}::text[]", sql::ArrayParam(f.Tags));
  if (!f.DeploymentID.empty()) add("sc.deployment_id = ${}", f.DeploymentID);
  if (servers) {
    // Both sides by their keys, so that each group reads its servers by index
    // instead of scanning them all.
    add("sc.server_id = ANY(${}::uuid[])", sql::ArrayParam(*servers));
    // Uses the number of the array pushed just above, so no second parameter is added. A call to
    // add() between the two would make this point at the wrong value.
    conds.push_back(fmt::format("s.id = ANY(${}::uuid[])", params.size()));
  }
  std::string q(kFleetSelect);
  if (!conds.empty()) q += " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));
  // The server name leads the order; nextFleetBatch depends on this when it cuts the list into
  // groups of servers.
  q += " ORDER BY s.name, sc.name, sc.container_id";
  return {std::move(q), std::move(params)};
}

// Appends to out and does not clear it. On an error the rows read before it stay there, so callers
// give up the result.
Status readFleetRows(const pg::Rows& rows, std::vector<FleetContainer>& out) {
  out.reserve(out.size() + rows.size());
  for (const auto& row : rows) {
    sql::RowReader r(row);
    FleetContainer c;
    // The reads follow the column order of kFleetSelect; a column added there needs its read at
    // the same place here.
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
    if (auto st = r.Err(); !st) return st;
    if (auto st = decodeContainerLists(ports, networks, mounts, c); !st) return st;
    out.push_back(std::move(c));
  }
  return Ok();
}

}  // namespace

Result<std::vector<FleetContainer>> MetricQueries::ListContainersFiltered(
    const Context& ctx, const ContainerFilter& f) {
  // No server list, so the filter alone decides and the whole result is read in one statement.
  auto [q, params] = fleetQuery(f, nullptr);
  auto rows = query(ctx, q, params);
  if (!rows) return Fail(rows.error());
  std::vector<FleetContainer> out;
  if (auto st = readFleetRows(*rows, out); !st) return Fail(st.error());
  return out;
}

Result<FleetReader> MetricQueries::ReadContainersFiltered(const Context& ctx,
                                                          const ContainerFilter& f,
                                                          const FleetReadOptions& opts) const {
  auto [c, cancel] = Context::WithTimeout(ctx, opts.statement_timeout);
  // Name order matches the leading sort key of the fleet query, so groups taken in turn give one
  // continuous order. The server list is fixed here, and a server added later does not show up in
  // this reader.
  auto servers = f.ServerID.empty()
                     ? exec(c, "SELECT id, name FROM servers ORDER BY name, id")
                     : exec(c, "SELECT id, name FROM servers WHERE id = $1", f.ServerID);
  cancel();
  if (!servers) return Fail(servers.error());
  FleetReader r;
  // The reader calls back through this pointer, so this object must outlive it.
  r.q_ = this;
  r.filter_ = f;
  r.opts_ = opts;
  // At least one server per group; with 0 the first batch would not advance.
  r.group_ = std::max<size_t>(opts.first_servers, 1);
  r.servers_.reserve(servers->size());
  for (const auto& row : *servers) r.servers_.emplace_back(row.Text(0), row.Text(1));
  return r;
}

Result<bool> FleetReader::Next(const Context& ctx, std::vector<FleetContainer>& out) {
  return q_->nextFleetBatch(ctx, *this, out);
}

Result<bool> MetricQueries::nextFleetBatch(const Context& ctx, FleetReader& r,
                                           std::vector<FleetContainer>& out) const {
  const auto& servers = r.servers_;
  const size_t n = servers.size();
  std::vector<std::string> ids;
  // Repeats until a group yields rows, so an empty stretch of servers is not mistaken for the end
  // of the list.
  while (r.at_ < n) {
    out.clear();
    ids.clear();
    // Rows are sorted by server name and then container name, so the containers of servers with
    // equal names interleave. Splitting such servers over two batches would break the order. With
    // names a, b, b, c and a group of 2, the end moves from 2 to 3 and both b servers are read
    // together.
    size_t end = std::min(n, r.at_ + r.group_);
    // Whoever shares the last one's name comes along.
    const std::string& last = servers[end - 1].second;
    while (end < n && servers[end].second == last) ++end;
    for (size_t i = r.at_; i < end; ++i) ids.push_back(servers[i].first);
    auto [q, params] = fleetQuery(r.filter_, &ids);
    auto [c, cancel] = Context::WithTimeout(ctx, r.opts_.statement_timeout);
    auto rows = query(c, q, params);
    cancel();
    // The position has not moved yet, so after an error another call reads the same group again.
    if (!rows) return Fail(rows.error());
    if (auto st = readFleetRows(*rows, out); !st) return Fail(st.error());
    // Totals over the whole reader, not just this batch. The group held at least one server, so
    // the division below has no zero divisor.
    r.read_servers_ += end - r.at_;
    r.read_rows_ += out.size();
    r.at_ = end;
    // The next group: about `batch_rows` rows at the rows per server seen so far.
    size_t per_server = r.read_rows_ / r.read_servers_;
    // With 5000 rows from 50 servers the rate is 100 rows per server, and a batch_rows of 2000
    // gives 20 servers next. A rate that rounds down to 0 would divide by zero, so the group goes
    // straight to the maximum. A quotient of 0 is raised to 1. max_servers must be at least 1, as
    // std::clamp needs an upper bound that is not below the lower.
    r.group_ = per_server == 0
                   ? r.opts_.max_servers
                   : std::clamp<size_t>(r.opts_.batch_rows / per_server, 1, r.opts_.max_servers);
    if (!out.empty()) return true;
  }
  // False means that the servers are used up, and out is empty then; a batch that returns true
  // holds at least one row.
  out.clear();
  return false;
}

// Checks the stored inventory, so it knows only what the last replacement recorded. The
// container's state is not considered, and a stopped one with the port counts too.
Result<PortConflict> MetricQueries::FindPortConflict(const Context& ctx, std::string_view server_id,
                                                     uint16_t port, std::string_view protocol) {
  ContainerFilter f;
  f.ServerID = server_id;
  auto list = ListContainersFiltered(ctx, f);
  if (!list) return Fail(list.error());
  for (const auto& c : *list) {
    for (const auto& p : c.Ports) {
      // The bound address is not compared, so the same port on two host addresses counts as a
      // conflict. Ports that are not published hold 0, so the port asked for must not be 0. The
      // first match in name order is returned.
      if (p.PublicPort == port && p.Type == protocol) return PortConflict{c.ContainerID, true};
    }
  }
  return PortConflict{};
}

}  // namespace vl::store
