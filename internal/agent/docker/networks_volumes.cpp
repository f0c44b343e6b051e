/*
 * Lists, creates, connects and removes networks and named volumes through the engine's HTTP
 * interface. Requests with a body go through one helper that also accepts an empty answer, and the
 * deletions through another that looks at the status alone. Volume listing, inspection and
 * unforced removal rely on a map from volume name to container ids, built afresh from the
 * container list for each call. Volume names are checked before they are put in a path. Nothing is
 * cached, so each answer shows the engine at the time of the call.
 */
#include "internal/agent/docker/networks_volumes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/container_ops.h"
#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/images.h"
#include "internal/shared/compose/project.h"
#include "internal/shared/json/json.h"
#include "internal/shared/json/lenient.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::docker {

using nlohmann::json;

namespace {

using vl::json::lenient::at;
using vl::json::lenient::text;
// Labels may be null or absent in the engine's answers; that gives an empty map. Values that
// aren't strings are passed over, since get<std::string>() would throw on them.
std::map<std::string, std::string> labelMap(const json& v) {
  std::map<std::string, std::string> out;
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

// For calls whose answer body doesn't matter: a transport error and a bad status both come back as
// a failed Status.
Status doRequest(const Context& ctx, Client& c, Request r) {
  auto resp = c.Do(ctx, r);
  if (!resp) return Fail(resp.error());
  return CheckStatus(*resp);
}

Result<json> postJSON(const Context& ctx, Client& c, const std::string& path, const json& body) {
  Request r;
  r.method = "POST";
  r.path = path;
  // The replace handler turns invalid UTF-8 in a name or label into the replacement character; the
  // default one would throw out of dump().
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  r.content_type = "application/json";
  auto resp = c.Do(ctx, r);
  if (!resp) return Fail(resp.error());
  if (auto st = CheckStatus(*resp); !st) return Fail(st.error());
  // Some calls, such as connecting a network, succeed with no body. An empty object stands in for
  // it, because empty text is not valid JSON and would turn the success into a parse error.
  if (resp->body.empty()) return json::object();
  return vl::json::Parse(resp->body);
}

}  // namespace

Result<std::vector<NetworkSummary>> ListNetworks(const Context& ctx, Client& c) {
  auto j = GetJSON(ctx, c, "/networks");
  if (!j) return Fail(j.error());
  if (!j->is_array()) return Failf("unexpected network list from the engine");
  std::vector<NetworkSummary> out;
  for (const auto& n : *j) {
    NetworkSummary s;
    s.ID = text(n, "Id");
    s.Name = text(n, "Name");
    s.Driver = text(n, "Driver");
    s.Scope = text(n, "Scope");
    // The type is tested before the read because get<bool>() throws on anything but a boolean; a
    // missing field reads as false.
    s.Internal = at(n, "Internal").is_boolean() && at(n, "Internal").get<bool>();
    s.Labels = labelMap(at(n, "Labels"));
    if (const json& cs = at(n, "Containers"); cs.is_object())
      for (auto it = cs.begin(); it != cs.end(); ++it) s.ContainerIDs.push_back(it.key());
    out.push_back(std::move(s));
  }
  // The engine's list leaves each network's containers out (API 1.28 and
  // later); its inspection has them. A network gone meanwhile keeps none.
  for (auto& s : out) {
    // One extra request per network still without containers, so the cost grows with the length of
    // the list. An entry with no id has no path to ask for.
    if (!s.ContainerIDs.empty() || s.ID.empty()) continue;
    auto in = GetJSON(ctx, c, "/networks/" + EscapePathSegment(s.ID));
    if (!in) continue;
    if (const json& cs = at(*in, "Containers"); cs.is_object())
      for (auto it = cs.begin(); it != cs.end(); ++it) s.ContainerIDs.push_back(it.key());
  }
  return out;
}

Result<std::string> CreateNetwork(const Context& ctx, Client& c, const std::string& name,
                                  const std::string& driver, bool internal,
                                  const std::map<std::string, std::string>& labels) {
  json body = {{"Name", name}, {"Internal", internal}, {"Labels", labels}};
  // Left out when empty, so that the engine chooses its own default driver.
  if (!driver.empty()) body["Driver"] = driver;
  auto j = postJSON(ctx, c, "/networks/create", body);
  if (!j) return Fail(j.error());
  return text(*j, "Id");
}

Status RemoveNetwork(const Context& ctx, Client& c, const std::string& id) {
  Request r;
  r.method = "DELETE";
  r.path = "/networks/" + EscapePathSegment(id);
  auto st = doRequest(ctx, c, r);
  // The engine's 404 is reworded to name the id the caller gave; other errors pass through as they
  // are.
  if (!st && st.error().Is(ErrNotFound)) return Fail(Error("no such network: " + id));
  return st;
}

Status ConnectNetwork(const Context& ctx, Client& c, const std::string& network,
                      const std::string& container) {
  auto j = postJSON(ctx, c, "/networks/" + EscapePathSegment(network) + "/connect",
                    {{"Container", container}});
  // The parsed answer is dropped; only success or failure goes back to the caller.
  if (!j) return Fail(j.error());
  return Ok();
}

Status DisconnectNetwork(const Context& ctx, Client& c, const std::string& network,
                         const std::string& container, bool force) {
  // With force the engine detaches the container's endpoint even when it can't do so in the normal
  // way.
  auto j = postJSON(ctx, c, "/networks/" + EscapePathSegment(network) + "/disconnect",
                    {{"Container", container}, {"Force", force}});
  if (!j) return Fail(j.error());
  return Ok();
}

Result<VolumeUsage> volumeUsage(const Context& ctx, Client& c) {
  // Stopped containers are asked for too, because they still hold their volumes.
  auto j = GetJSON(ctx, c, "/containers/json", {{"all", "1"}});
  if (!j) return Fail(j.error());
  VolumeUsage out;
  if (!j->is_array()) return out;
  for (const auto& ct : *j) {
    // A file helper of the agent's own is no user: another file operation
    // that overlaps it must not read the volume as in use.
    if (at(ct, "Labels").is_object() && at(ct, "Labels").contains(kLabelVolumeHelper)) continue;
    const json& mounts = at(ct, "Mounts");
    if (!mounts.is_array()) continue;
    for (const auto& m : mounts)
      if (text(m, "Type") == "volume" && !text(m, "Name").empty())
        out[text(m, "Name")].push_back(text(ct, "Id"));
  }
  return out;
}

VolumeSummary summarizeVolume(const json& v, const VolumeUsage& usage) {
  VolumeSummary s;
  s.Name = text(v, "Name");
  s.Driver = text(v, "Driver");
  s.Mountpoint = text(v, "Mountpoint");
  s.Labels = labelMap(at(v, "Labels"));
  const json& size = at(at(v, "UsageData"), "Size");
  // The engine gives -1 for a size it hasn't worked out, and UsageData may be absent altogether.
  // Both leave SizeBytes at 0, which can therefore mean unknown as well as empty.
  if (size.is_number_integer() && size.get<int64_t>() >= 0) s.SizeBytes = size.get<int64_t>();
  if (auto it = usage.find(s.Name); it != usage.end()) s.InUseBy = it->second;
  s.CreatedUnix = parseImageCreated(text(v, "CreatedAt"));
  return s;
}

Result<std::vector<VolumeSummary>> ListVolumes(const Context& ctx, Client& c) {
  auto j = GetJSON(ctx, c, "/volumes");
  if (!j) return Fail(j.error());
  // Fetched once for the whole list and looked up per volume, instead of asking for the containers
  // again each time. If it fails the listing fails, so no volume is shown as unused by mistake.
  auto usage = volumeUsage(ctx, c);
  if (!usage) return Fail(usage.error());
  std::vector<VolumeSummary> out;
  // The engine can send null here when there are no volumes, which gives an empty list and no
  // error.
  if (const json& vs = at(*j, "Volumes"); vs.is_array())
    for (const auto& v : vs)
      if (v.is_object() && !v.empty()) out.push_back(summarizeVolume(v, *usage));
  return out;
}

Status CheckVolumeName(const std::string& name) {
  if (compose::IsVolumeName(name)) return Ok();
  return Failf("invalid volume name {}: a letter or digit, then letters, digits, '.', '_' or '-'",
               Quote(name));
}

VolumeInspection InspectVolume(const Context& ctx, Client& c, const std::string& name) {
  VolumeInspection in;
  // The check comes before the name is put in a path; a refused name is reported in the record,
  // like any other failure.
  if (auto st = CheckVolumeName(name); !st) {
    in.ErrorMessage = st.error().Message();
    return in;
  }
  auto j = GetJSON(ctx, c, "/volumes/" + EscapePathSegment(name));
  if (!j) {
    in.ErrorMessage = j.error().Message();
    return in;
  }
  auto usage = volumeUsage(ctx, c);
  if (!usage) {
    // Found stays false here although the volume exists: the record is either complete or an
    // error.
    in.ErrorMessage = usage.error().Message();
    return in;
  }
  in.Found = true;
  in.Volume = summarizeVolume(*j, *usage);
  return in;
}

Status CreateVolume(const Context& ctx, Client& c, const std::string& name,
                    const std::string& driver, const std::map<std::string, std::string>& labels) {
  if (auto st = CheckVolumeName(name); !st) return st;
  // The engine's create call succeeds for a name that already exists and returns that volume, so
  // an existing one has to be detected by a lookup first.
  auto got = GetJSON(ctx, c, "/volumes/" + EscapePathSegment(name));
  if (got) return Failf("volume {} already exists", Quote(name));
  // Only not-found means the name is free. After any other error that is unknown, so nothing is
  // created.
  if (!got.error().Is(ErrNotFound)) return Fail(got.error());
  json body = {{"Name", name}, {"Labels", labels}};
  if (!driver.empty()) body["Driver"] = driver;
  auto j = postJSON(ctx, c, "/volumes/create", body);
  if (!j) return Fail(j.error());
  return Ok();
}

Status RemoveVolume(const Context& ctx, Client& c, const std::string& name, bool force) {
  if (auto st = CheckVolumeName(name); !st) return st;
  // Without force, the users are looked up first so that the refusal can name them: containers a1
  // and b2 appear as [a1 b2]. With force this step is skipped and the engine alone decides.
  if (!force) {
    auto usage = volumeUsage(ctx, c);
    if (!usage) return Fail(usage.error());
    if (auto it = usage->find(name); it != usage->end() && !it->second.empty())
      return Failf("volume {} is in use by container(s) [{}]", Quote(name),
                   fmt::join(it->second, " "));
  }
  Request r;
  r.method = "DELETE";
  r.path = "/volumes/" + EscapePathSegment(name);
  if (force) r.query = {{"force", "1"}};
  auto st = doRequest(ctx, c, r);
  if (!st && st.error().Is(ErrNotFound)) return Fail(Error("no such volume: " + name));
  return st;
}

}  // namespace vl::agent::docker
