#pragma once
// What the agent-side benchmarks share: a heartbeat of realistic size and a
// process's figures from /proc.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/v1/agent.pb.h"
#include "internal/shared/text/ids.h"

namespace vl::bench {

namespace v1 = agent::v1;

// A heartbeat with `containers` running containers (one port, network and
// mount each) and their statistics, as a busy host sends every period.
inline v1::Heartbeat makeHeartbeat(const std::string& server_id, int containers) {
  v1::Heartbeat hb;
  hb.set_server_id(server_id);
  auto* r = hb.mutable_resources();
  r->set_cpu_percent(23.5);
  r->set_mem_percent(61.2);
  r->set_disk_percent(48.0);
  r->set_total_memory_bytes(16ull << 30);
  r->set_num_cpus(8);
  r->set_total_disk_bytes(512ull << 30);
  r->set_used_memory_bytes(10ull << 30);
  r->set_used_disk_bytes(245ull << 30);
  hb.set_containers_included(true);
  hb.set_container_stats_included(true);
  for (int i = 0; i < containers; ++i) {
    std::string id = RandomHex(32);
    auto* c = hb.add_containers();
    c->set_id(id);
    c->set_name("stack_service_" + std::to_string(i));
    c->set_state("running");
    c->set_image("registry.example.com/team/service-" + std::to_string(i) + ":1.4.2");
    c->set_image_id("sha256:" + RandomHex(32));
    c->set_created_unix(1760000000 + i);
    c->set_status("Up 3 days (healthy)");
    auto* p = c->add_ports();
    p->set_ip("0.0.0.0");
    p->set_private_port(8080);
    p->set_public_port(static_cast<uint32_t>(20000 + i));
    p->set_type("tcp");
    auto* n = c->add_networks();
    n->set_name("stack_default");
    n->set_ip_address("172.18.0." + std::to_string(2 + i));
    auto* m = c->add_mounts();
    m->set_type("volume");
    m->set_name("stack_data_" + std::to_string(i));
    m->set_source("/var/lib/docker/volumes/stack_data_" + std::to_string(i) + "/_data");
    m->set_destination("/data");
    m->set_read_write(true);
    auto* u = hb.add_container_stats();
    u->set_container_id(id);
    u->set_cpu_percent(1.5 + i);
    u->set_mem_usage_bytes(200ll << 20);
    u->set_mem_limit_bytes(1ll << 30);
    u->set_mem_percent(19.5);
    u->set_net_rx_bytes(123456789);
    u->set_net_tx_bytes(98765432);
    u->set_block_read_bytes(5555555);
    u->set_block_write_bytes(4444444);
    u->set_pids(12);
  }
  return hb;
}

// A field of /proc/<pid>/status in its unit (kB for the Vm* fields); -1 when absent.
inline long procStatus(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

}  // namespace vl::bench
