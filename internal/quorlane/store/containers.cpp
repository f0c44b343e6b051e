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

namespace {

// The fleet list's statement for a filter, and its parameters; `servers`,
// when given, limits it to those servers (an array parameter of their ids).
std::pair<std::string, pg::Params> fleetQuery(const ContainerFilter& f,
                                              const std::vector<std::string>* servers) {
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
  if (servers) add("sc.server_id = ANY(${}::uuid[])", sql::ArrayParam(*servers));
  std::string q(kFleetSelect);
  if (!conds.empty()) q += " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));
  q += " ORDER BY s.name, sc.name, sc.container_id";
  return {std::move(q), std::move(params)};
}

Status readFleetRows(const pg::Rows& rows, std::vector<FleetContainer>& out) {
  out.reserve(out.size() + rows.size());
  for (const auto& row : rows) {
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
    if (auto st = r.Err(); !st) return st;
    if (auto st = decodeContainerLists(ports, networks, mounts, c); !st) return st;
    out.push_back(std::move(c));
  }
  return Ok();
}

}  // namespace

Result<std::vector<FleetContainer>> MetricQueries::ListContainersFiltered(
    const Context& ctx, const ContainerFilter& f) {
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
  auto servers = f.ServerID.empty()
                     ? exec(c, "SELECT id, name FROM servers ORDER BY name, id")
                     : exec(c, "SELECT id, name FROM servers WHERE id = $1", f.ServerID);
  cancel();
  if (!servers) return Fail(servers.error());
  FleetReader r;
  r.q_ = this;
  r.filter_ = f;
  r.opts_ = opts;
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
  while (r.at_ < n) {
    out.clear();
    ids.clear();
    size_t end = std::min(n, r.at_ + r.group_);
    // Whoever shares the last one's name comes along.
    const std::string& last = servers[end - 1].second;
    while (end < n && servers[end].second == last) ++end;
    for (size_t i = r.at_; i < end; ++i) ids.push_back(servers[i].first);
    auto [q, params] = fleetQuery(r.filter_, &ids);
    auto [c, cancel] = Context::WithTimeout(ctx, r.opts_.statement_timeout);
    auto rows = query(c, q, params);
    cancel();
    if (!rows) return Fail(rows.error());
    if (auto st = readFleetRows(*rows, out); !st) return Fail(st.error());
    r.read_servers_ += end - r.at_;
    r.read_rows_ += out.size();
    r.at_ = end;
    // The next group: about `batch_rows` rows at the rows per server seen so far.
    size_t per_server = r.read_rows_ / r.read_servers_;
    r.group_ = per_server == 0
                   ? r.opts_.max_servers
                   : std::clamp<size_t>(r.opts_.batch_rows / per_server, 1, r.opts_.max_servers);
    if (!out.empty()) return true;
  }
  out.clear();
  return false;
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
