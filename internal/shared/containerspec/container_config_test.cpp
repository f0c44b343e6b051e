// The conversion to and from the protocol's message: every field across and
// back, and the edges of the port and retry-count widths.
#include "internal/shared/containerspec/container_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "agent/v1/agent.pb.h"

namespace vl::containerspec {
namespace {

// Each member gets a value other than its default, so a field that either conversion drops makes
// the final comparison fail. A member added to ContainerConfig needs such a value here too, or its
// loss would go unnoticed.
TEST(ContainerConfigTest, EveryFieldCrossesTheWireAndBack) {
  ContainerConfig c{.Image = "nginx:1",
                    .Name = "web",
                    .Command = {"nginx", "-g", "daemon off;"},
                    .Env = {"A=1", "B="},
                    .Ports = {{80, 8080, "tcp"}, {53, 0, "udp"}, {443, 443, ""}},
                    .Volumes = {{"data", "/data", true}, {"logs", "/var/log", false}},
                    .RestartPolicyName = "on-failure",
                    .RestartPolicyMaxRetryCount = 5,
                    .Labels = {{"team", "a"}, {"vantorelwick.managed", "false"}},
                    .NanoCPUs = 1'500'000'000,
                    .MemoryLimitBytes = int64_t{1} << 33,
                    .MemoryReservationBytes = 64 << 20,
                    .PidsLimit = -1};
  auto p = ToProto(c);
  // Stops the test on a wrong count, because the checks below index entries 0 and 2.
  ASSERT_EQ(p.ports_size(), 3);
  EXPECT_EQ(p.ports(0).container_port(), 80u);
  EXPECT_EQ(p.ports(0).host_port(), 8080u);
  EXPECT_EQ(p.ports(2).protocol(), "");  // left for the agent to read as "tcp"
  EXPECT_EQ(p.volumes(0).read_only(), true);
  // 1 << 33 is 8589934592, which needs more than 32 bits: a conversion that narrowed it would
  // yield 0 here.
  EXPECT_EQ(p.memory_limit_bytes(), int64_t{1} << 33);
  EXPECT_EQ(p.labels().at("vantorelwick.managed"), "false");
  auto back = FromProto(p);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);

  // A message with nothing set is valid and must equal a default-constructed record, so the
  // conversion may not demand any field.
  auto empty = FromProto(::agent::v1::ContainerConfig{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ContainerConfig{});
}

// Builds raw messages instead of starting from the record, whose 16-bit ports could not hold a
// value such as 65536.
TEST(ContainerConfigTest, PortAndRetryEdges) {
  constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
  struct Case {
    uint32_t container, host;
    int32_t retries;
    const char* error;  // nullptr: taken unchanged
  } cases[] = {
      {0, 0, 0, nullptr},
      {1, 65535, 0, nullptr},
      {65535, 65535, std::numeric_limits<int32_t>::max(), nullptr},
      {80, 0, -1, nullptr},  // the engine refuses a negative count, not the conversion
      {80, 0, std::numeric_limits<int32_t>::min(), nullptr},
      {65536, 80, 0, "container port 65536 is out of range (0 to 65535)"},
      {80, 65536, 0, "host port 65536 is out of range (0 to 65535)"},
      {80, kU32Max, 0, "host port 4294967295 is out of range (0 to 65535)"},
      {kU32Max, kU32Max, 0, "container port 4294967295 is out of range (0 to 65535)"},
  };
  for (const auto& c : cases) {
    ::agent::v1::ContainerConfig m;
    m.set_image("busybox");
    auto* ok = m.add_ports();  // a valid entry first: a later bad one still fails the whole
    ok->set_container_port(22);
    auto* p = m.add_ports();
    p->set_container_port(c.container);
    p->set_host_port(c.host);
    m.set_restart_policy_name("on-failure");
    m.set_restart_policy_max_retry_count(c.retries);
    auto got = FromProto(m);
    if (c.error) {
      ASSERT_FALSE(got) << c.container << "/" << c.host;
      // The text is compared whole. The row with both ports out of range expects the container
      // port's message, so that port has to be checked before the host port.
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // The valid entry comes first and the row's own entry second, so order must be kept and index
    // 1 must exist before it is read.
    ASSERT_EQ(got->Ports.size(), 2u);
    EXPECT_EQ(got->Ports[1].ContainerPort, c.container);
    EXPECT_EQ(got->Ports[1].HostPort, c.host);
    EXPECT_EQ(got->RestartPolicyMaxRetryCount, c.retries);
    // The way back has to widen each port unchanged and keep the sign of a negative retry count.
    auto again = ToProto(*got);
    EXPECT_EQ(again.ports(1).container_port(), c.container);
    EXPECT_EQ(again.ports(1).host_port(), c.host);
    EXPECT_EQ(again.restart_policy_max_retry_count(), c.retries);
  }
}

}  // namespace
}  // namespace vl::containerspec
