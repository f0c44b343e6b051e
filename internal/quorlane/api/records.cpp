/*
 * Builds the JSON objects that the API sends for store records, a fresh object for each call and
 * no state kept between calls. Some members are written whatever they hold, others are left out
 * when their value is absent, empty or zero, so clients have to cope with missing members. Times
 * go out through FormatRFC3339, and the lists of a container go through setList with one small
 * converter for each element type.
 */
#include "internal/quorlane/api/records.h"

#include "internal/shared/text/timefmt.h"

namespace vl::api {

OJson ToJSON(const store::ResourceSnapshot& s) {
  OJson j = OJson::object();
  j["cpuPercent"] = s.CPUPercent;
  j["memPercent"] = s.MemPercent;
  j["diskPercent"] = s.DiskPercent;
  if (s.TotalMemoryBytes) j["totalMemoryBytes"] = s.TotalMemoryBytes;
  if (s.NumCPUs) j["numCpus"] = s.NumCPUs;
  if (s.TotalDiskBytes) j["totalDiskBytes"] = s.TotalDiskBytes;
  // Absent and zero are treated alike: a used count of 0 gives no member, while a cpuPercent of 0
  // is still written as 0.
  if (s.UsedMemoryBytes && *s.UsedMemoryBytes) j["usedMemoryBytes"] = *s.UsedMemoryBytes;
  if (s.UsedDiskBytes && *s.UsedDiskBytes) j["usedDiskBytes"] = *s.UsedDiskBytes;
  return j;
}

OJson ToJSON(const store::Server& s) {
  OJson j = OJson::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["hostname"] = s.Hostname;
  j["os"] = s.OS;
  j["arch"] = s.Arch;
  j["agentVersion"] = s.AgentVersion;
  j["status"] = s.Status;
  if (s.LastHeartbeatAt) j["lastHeartbeatAt"] = FormatRFC3339(*s.LastHeartbeatAt);
  if (s.LastResources && !s.LastResources->empty()) {
    // The snapshot exactly as stored, member order included.
    auto parsed = OJson::parse(*s.LastResources, nullptr, false);
    // The parse runs without exceptions, so malformed text comes back as a discarded value. The
    // member is then left out and the rest of the server is still sent.
    if (!parsed.is_discarded()) j["lastResources"] = std::move(parsed);
  }
  j["createdAt"] = FormatRFC3339(s.CreatedAt);
  return j;
}

namespace {

OJson portJSON(const store::ContainerPort& p) {
  OJson j = OJson::object();
  if (!p.IP.empty()) j["ip"] = p.IP;
  j["privatePort"] = p.PrivatePort;
  // A public port of 0 leaves the member out; privatePort is written even when it is 0.
  if (p.PublicPort) j["publicPort"] = p.PublicPort;
  j["type"] = p.Type;
  return j;
}

OJson networkJSON(const store::ContainerNetwork& n) {
  OJson j = OJson::object();
  j["name"] = n.Name;
  if (!n.IPAddress.empty()) j["ipAddress"] = n.IPAddress;
  return j;
}

OJson mountJSON(const store::ContainerMount& m) {
  OJson j = OJson::object();
  j["type"] = m.Type;
  if (!m.Name.empty()) j["name"] = m.Name;
  j["source"] = m.Source;
  j["destination"] = m.Destination;
  j["readWrite"] = m.ReadWrite;
  return j;
}

// Sets the key only when there is something to list, so an empty vector gives no member at all
// instead of []. f turns one element into its JSON value.
template <class T, class F>
void setList(OJson& j, const char* key, const std::vector<T>& v, F f) {
  if (v.empty()) return;
  OJson a = OJson::array();
  for (const auto& x : v) a.push_back(f(x));
  j[key] = std::move(a);
}

}  // namespace

OJson ToJSON(const store::ContainerState& c) {
  OJson j = OJson::object();
  j["containerId"] = c.ContainerID;
  j["name"] = c.Name;
  j["state"] = c.State;
  // This tests for presence, not for text: an ID that is present but empty is still written,
  // unlike an empty image below.
  if (c.DeploymentID) j["deploymentId"] = *c.DeploymentID;
  if (!c.Image.empty()) j["image"] = c.Image;
  if (!c.ImageID.empty()) j["imageId"] = c.ImageID;
  if (c.CreatedAt) j["createdAt"] = FormatRFC3339(*c.CreatedAt);
  if (!c.Status.empty()) j["status"] = c.Status;
  setList(j, "ports", c.Ports, portJSON);
  setList(j, "networks", c.Networks, networkJSON);
  setList(j, "mounts", c.Mounts, mountJSON);
  j["updatedAt"] = FormatRFC3339(c.UpdatedAt);
  return j;
}

OJson ToJSON(const store::MetricSample& s) {
  OJson j = OJson::object();
  j["recordedAt"] = FormatRFC3339(s.RecordedAt);
  j["cpuPercent"] = s.CPUPercent;
  j["memPercent"] = s.MemPercent;
  j["diskPercent"] = s.DiskPercent;
  return j;
}

OJson ToJSON(const store::ContainerResourceUsage& u) {
  OJson j = OJson::object();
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
  return j;
}

OJson ToJSON(const store::Stack& s) {
  OJson j = OJson::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["description"] = s.Description;
  j["category"] = s.Category;
  j["composeYaml"] = s.ComposeYAML;
  OJson env = OJson::object();  // map keys sorted, as the map holds them
  for (const auto& [k, v] : s.DefaultEnv) env[k] = v;
  j["defaultEnv"] = std::move(env);
  // It starts as an array so that a stack without parameters sends [] and not null. Unlike the
  // container lists, the member is always there.
  OJson params = OJson::array();
  for (const auto& p : s.Parameters) {
    // Every inner pair begins with a string, which makes the library read the braces as an object
    // and not as an array of arrays.
    params.push_back(
        OJson{{"key", p.Key}, {"label", p.Label}, {"default", p.Default}, {"secret", p.Secret}});
  }
  j["parameters"] = std::move(params);
  j["createdAt"] = FormatRFC3339(s.CreatedAt);
  return j;
}

// Fields are copied one by one, so a field added to the store's user stays out of responses until
// it is written here.
OJson ToUserResponse(const store::User& u) {
  OJson j = OJson::object();
  j["id"] = u.ID;
  j["email"] = u.Email;
  j["role"] = u.Role;
  j["createdAt"] = FormatRFC3339(u.CreatedAt);
  return j;
}

}  // namespace vl::api
