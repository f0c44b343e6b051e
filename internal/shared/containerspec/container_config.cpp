/*
 * Converts a container configuration between the program's own struct and its protobuf message,
 * field by field in both directions. ToProto cannot fail, whereas FromProto returns an error if a
 * port does not fit the struct's 16-bit type. A new field has to be added to both functions, or it
 * is lost on the way.
 */
#include "internal/shared/containerspec/container_config.h"

#include <limits>

#include "agent/v1/agent.pb.h"

namespace vl::containerspec {

namespace {

// Protobuf has no 16-bit integers, so the range is checked before the cast, which would otherwise
// wrap 65536 to 0. Zero itself is accepted.
Result<uint16_t> port(uint32_t v, const char* which) {
  if (v > std::numeric_limits<uint16_t>::max())
    return Failf("{} port {} is out of range (0 to 65535)", which, v);
  return static_cast<uint16_t>(v);
}

}  // namespace

::agent::v1::ContainerConfig ToProto(const ContainerConfig& c) {
  ::agent::v1::ContainerConfig p;
  p.set_image(c.Image);
  p.set_name(c.Name);
  for (const auto& a : c.Command) p.add_command(a);
  for (const auto& e : c.Env) p.add_env(e);
  for (const auto& port : c.Ports) {
    auto* s = p.add_ports();
    s->set_container_port(port.ContainerPort);
    s->set_host_port(port.HostPort);
    s->set_protocol(port.Protocol);
  }
  for (const auto& v : c.Volumes) {
    auto* s = p.add_volumes();
    s->set_volume_name(v.VolumeName);
    s->set_target(v.Target);
    s->set_read_only(v.ReadOnly);
  }
  p.set_restart_policy_name(c.RestartPolicyName);
  p.set_restart_policy_max_retry_count(c.RestartPolicyMaxRetryCount);
  for (const auto& [k, v] : c.Labels) (*p.mutable_labels())[k] = v;
  p.set_nano_cpus(c.NanoCPUs);
  p.set_memory_limit_bytes(c.MemoryLimitBytes);
  p.set_memory_reservation_bytes(c.MemoryReservationBytes);
  p.set_pids_limit(c.PidsLimit);
  return p;
}

Result<ContainerConfig> FromProto(const ::agent::v1::ContainerConfig& m) {
  ContainerConfig c;
  c.Image = m.image();
  c.Name = m.name();
  c.Command.assign(m.command().begin(), m.command().end());
  c.Env.assign(m.env().begin(), m.env().end());
  for (const auto& p : m.ports()) {
    // The first bad port ends the conversion, and the caller gets its error, never a partly filled
    // configuration.
    auto container = port(p.container_port(), "container");
    if (!container) return Fail(container.error());
    auto host = port(p.host_port(), "host");
    if (!host) return Fail(host.error());
    c.Ports.push_back({*container, *host, p.protocol()});
  }
  for (const auto& v : m.volumes())
    c.Volumes.push_back({v.volume_name(), v.target(), v.read_only()});
  c.RestartPolicyName = m.restart_policy_name();
  c.RestartPolicyMaxRetryCount = m.restart_policy_max_retry_count();
  // Protobuf maps have no defined iteration order, which does not matter here because each label
  // is assigned by key.
  for (const auto& [k, v] : m.labels()) c.Labels[k] = v;
  c.NanoCPUs = m.nano_cpus();
  c.MemoryLimitBytes = m.memory_limit_bytes();
  c.MemoryReservationBytes = m.memory_reservation_bytes();
  c.PidsLimit = m.pids_limit();
  return c;
}

}  // namespace vl::containerspec
