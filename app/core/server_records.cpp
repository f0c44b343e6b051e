/*
 * Decodes the server's JSON answers into the records the screens use. Each fromJson wraps one
 * object in a Reader, fills a new record member by member and hands it to finish, which returns
 * the record or the decode error. Nested records and lists go through the same Reader, so an error
 * deep inside fails the whole outer record. Some members are read only to be checked, and the port
 * list is the one part reshaped after decoding.
 */
#include "app/core/server_records.h"

#include <algorithm>

#include "app/core/json_read.h"

namespace vl::app {

// The three percentages are required. A missing total reads as 0, while a missing used figure
// stays empty, so "not reported" remains distinct from a real 0.
Result<ResourceSnapshot> ResourceSnapshot::fromJson(const Json& j) {
  Reader r(j);
  ResourceSnapshot s;
  s.cpuPercent = r.real("cpuPercent");
  s.memPercent = r.real("memPercent");
  s.diskPercent = r.real("diskPercent");
  s.totalMemoryBytes = r.integer("totalMemoryBytes", 0);
  s.totalDiskBytes = r.integer("totalDiskBytes", 0);
  s.usedMemoryBytes = r.optInteger("usedMemoryBytes");
  s.usedDiskBytes = r.optInteger("usedDiskBytes");
  return r.finish(std::move(s));
}

Result<Server> Server::fromJson(const Json& j) {
  Reader r(j);
  Server s;
  s.id = r.text("id");
  s.name = r.text("name");
  s.hostname = r.text("hostname");
  s.os = r.text("os");
  s.arch = r.text("arch");
  s.agentVersion = r.text("agentVersion");
  s.status = r.text("status");
  s.lastHeartbeatAt = r.optTime("lastHeartbeatAt");
  s.lastResources = r.optRecord<ResourceSnapshot>("lastResources");
  // The time is checked but not kept: a server whose createdAt is missing or unreadable fails to
  // decode, though Server has no member for it.
  r.time("createdAt");
  return r.finish(std::move(s));
}

Result<ContainerPort> ContainerPort::fromJson(const Json& j) {
  Reader r(j);
  ContainerPort p;
  p.ip = r.text("ip", "");
  p.privatePort = r.integer("privatePort", 0);
  p.publicPort = r.integer("publicPort", 0);
  p.type = r.text("type", "");
  // Seeds the list so that even an unmerged port has its own address first, also when that address
  // is empty.
  p.hostIps = {p.ip};
  return r.finish(std::move(p));
}

std::vector<ContainerPort> mergePortAddresses(std::vector<ContainerPort> ports) {
  std::vector<ContainerPort> out;
  for (ContainerPort& p : ports) {
    auto same = std::find_if(out.begin(), out.end(), [&](const ContainerPort& o) {
      return o.privatePort == p.privatePort && o.publicPort == p.publicPort && o.type == p.type;
    });
    if (same == out.end()) {
      // Ports not built by fromJson may come with no hostIps; the merged entry must still list its
      // own address.
      if (p.hostIps.empty()) p.hostIps = {p.ip};
      out.push_back(std::move(p));
      continue;
    }
    // An address already held is skipped, so a repeated listing adds nothing. The loop does not
    // grow out, which keeps the iterator valid.
    for (const std::string& ip : p.hostIps.empty() ? std::vector<std::string>{p.ip} : p.hostIps)
      if (std::find(same->hostIps.begin(), same->hostIps.end(), ip) == same->hostIps.end())
        same->hostIps.push_back(ip);
  }
  return out;
}

std::string portAddress(const std::string& ip, int64_t port) {
  const std::string host = ip.empty() ? "0.0.0.0" : ip;
  // A colon marks an IPv6 address, which needs brackets to keep it apart from the port: "::" with
  // 30080 gives "[::]:30080".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<ContainerNetworkInfo> ContainerNetworkInfo::fromJson(const Json& j) {
  Reader r(j);
  ContainerNetworkInfo n;
  n.name = r.text("name", "");
  n.ipAddress = r.text("ipAddress", "");
  return r.finish(std::move(n));
}

Result<ContainerMountInfo> ContainerMountInfo::fromJson(const Json& j) {
  Reader r(j);
  ContainerMountInfo m;
  // Read for its check alone: a missing type passes, but one that is not a string fails the mount.
  r.optText("type");
  m.name = r.text("name", "");
  m.source = r.text("source", "");
  m.destination = r.text("destination", "");
  m.readWrite = r.flag("readWrite", false);
  return r.finish(std::move(m));
}

Result<ContainerInfo> ContainerInfo::fromJson(const Json& j) {
  Reader r(j);
  ContainerInfo c;
  c.containerId = r.text("containerId");
  c.name = r.text("name");
  c.state = r.text("state");
  c.deploymentId = r.optText("deploymentId");
  c.image = r.optText("image");
  c.imageId = r.optText("imageId");
  c.createdAt = r.optTime("createdAt");
  c.status = r.optText("status");
  c.ports = mergePortAddresses(r.list<ContainerPort>("ports"));
  c.networks = r.list<ContainerNetworkInfo>("networks");
  c.mounts = r.list<ContainerMountInfo>("mounts");
  return r.finish(std::move(c));
}

Result<ServerDetail> ServerDetail::fromJson(const Json& j) {
  Reader r(j);
  ServerDetail d;
  // The server's members sit beside "containers" in the same object, not under a key of their own.
  d.server = r.self<Server>();
  // Unlike the lists inside a container, this one must be present; an empty array is accepted,
  // null is not.
  d.containers = r.requiredList<ContainerInfo>("containers");
  return r.finish(std::move(d));
}

Result<MetricSample> MetricSample::fromJson(const Json& j) {
  Reader r(j);
  MetricSample m;
  m.recordedAt = r.time("recordedAt");
  m.cpuPercent = r.real("cpuPercent");
  m.memPercent = r.real("memPercent");
  m.diskPercent = r.real("diskPercent");
  return r.finish(std::move(m));
}

Result<ContainerResourceUsage> ContainerResourceUsage::fromJson(const Json& j) {
  Reader r(j);
  ContainerResourceUsage u;
  u.containerId = r.text("containerId");
  // Must be a valid time, yet is not stored.
  r.time("recordedAt");
  u.cpuPercent = r.real("cpuPercent");
  u.memUsageBytes = r.integer("memUsageBytes");
  u.memLimitBytes = r.integer("memLimitBytes");
  u.memPercent = r.real("memPercent");
  u.netRxBytes = r.integer("netRxBytes");
  u.netTxBytes = r.integer("netTxBytes");
  u.blockReadBytes = r.integer("blockReadBytes");
  u.blockWriteBytes = r.integer("blockWriteBytes");
  u.pids = r.integer("pids");
  return r.finish(std::move(u));
}

Result<ServerUpdate> ServerUpdate::fromJson(const Json& j) {
  Reader r(j);
  ServerUpdate u;
  u.resources = r.record<ResourceSnapshot>("resources");
  u.containers = r.requiredList<ContainerInfo>("containers");
  u.containerStats = r.list<ContainerResourceUsage>("containerStats");
  u.updatedAt = r.time("updatedAt");
  return r.finish(std::move(u));
}

Result<AppUser> AppUser::fromJson(const Json& j) {
  Reader r(j);
  AppUser u;
  u.id = r.text("id");
  u.email = r.text("email");
  u.role = r.text("role");
  u.createdAt = r.time("createdAt");
  return r.finish(std::move(u));
}

}  // namespace vl::app
