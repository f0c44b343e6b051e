// What a stack deployment works out before it touches the engine: project
// name, start order, replica counts, the scale check, network order, reserved
// labels and the container settings of a replica.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/stack.h"

namespace vl::agent::docker {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// A document that doesn't parse marks the test as failed and gives an empty project, so the test
// body goes on instead of reading a missing result.
compose::Project load(const std::string& yaml, const Env& env = {}) {
  auto p = parseCompose(yaml, env, "Test Stack");
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  return p ? *p : compose::Project{};
}

// The cases show the rules: letters become lower case, a run of other characters becomes one dash,
// dashes and underscores are trimmed at the ends but underscores inside stay. If nothing is left,
// as with "___", the name is "stack".
TEST(StackPlanTest, ProjectNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My App!", "my-app"},           {"___", "stack"},       {"", "stack"}, {"-a__b-", "a__b"},
      {"Shop  API v2", "shop-api-v2"}, {"db.prod", "db-prod"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeProjectName(c.in), c.want) << c.in;
  // The sanitised name wins over the document's own.
  auto p = parseCompose("name: other\nservices:\n  a:\n    image: busybox\n", {}, "My App!");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "my-app");
}

// Compares the exact order, not just a valid one: queue and cache don't depend on each other and
// must still come out sorted by name. In the first cycle the message also shows the way in from a,
// though a isn't part of the cycle.
TEST(StackPlanTest, ServiceOrder) {
  struct Case {
    std::string yaml;
    std::vector<std::string> order;
    std::string err;
  } cases[] = {
      {R"(services:
  web: {image: x, depends_on: [api]}
  api: {image: x, depends_on: [db]}
  db: {image: x}
)",
       {"db", "api", "web"},
       ""},
      {"services:\n  queue: {image: x}\n  cache: {image: x}\n", {"cache", "queue"}, ""},
      {R"(services:
  a: {image: x, depends_on: [b]}
  b: {image: x, depends_on: [c]}
  c: {image: x, depends_on: [b]}
)",
       {},
       "dependency cycle: a -> b -> c -> b"},
      {"services:\n  a: {image: x, depends_on: [a]}\n", {}, "dependency cycle: a -> a"},
      {"services:\n  web: {image: x, depends_on: [db]}\n",
       {},
       R"(service "web" depends on undefined service "db")"},
  };
  for (const auto& c : cases) {
    auto order = ServiceOrder(load(c.yaml));
    // An empty `err` marks the cases that must succeed; the others are compared with the full
    // message.
    if (c.err.empty()) {
      ASSERT_TRUE(order) << order.error().Message();
      EXPECT_EQ(*order, c.order);
    } else {
      ASSERT_FALSE(order);
      EXPECT_EQ(order.error().Message(), c.err);
    }
  }
}

TEST(StackPlanTest, ReplicaCountsAndScaleCheck) {
  auto p = load(R"(services:
  both: {image: x, deploy: {replicas: 2}, scale: 5}
  scaled: {image: x, scale: 0}
  plain: {image: x}
  web: {image: x, ports: ["8080:80"]}
  range: {image: x, ports: ["8080-8082:80"]}
  exposed: {image: x, ports: ["80"]}
)");
  // The second argument is the requested count, and only a positive one overrides the project.
  // Without it deploy.replicas (2) goes before scale (5), and a scale of 0 as well as no setting
  // at all end up as 1.
  EXPECT_EQ(DesiredReplicas(*p.Find("both"), 0), 2);
  EXPECT_EQ(DesiredReplicas(*p.Find("both"), 4), 4);
  EXPECT_EQ(DesiredReplicas(*p.Find("scaled"), 0), 1);
  EXPECT_EQ(DesiredReplicas(*p.Find("plain"), -3), 1);
  // A fixed host port can be held by one container only, so 3 replicas of web are refused and 1 is
  // fine. The range 8080-8082 has a port for each of 3 replicas, and with a bare "80" no host port
  // is fixed.
  auto st = checkScalable(*p.Find("web"), 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            R"(service "web" publishes host port 8080, so it can't run more than one replica)");
  EXPECT_TRUE(checkScalable(*p.Find("web"), 1));
  EXPECT_TRUE(checkScalable(*p.Find("range"), 3));
  EXPECT_TRUE(checkScalable(*p.Find("exposed"), 3));
}

// Reserved labels tie engine objects to their deployment, and cleanup finds networks by them, so a
// project may set them neither on a service nor on a network. Ordinary labels such as a: b pass.
TEST(StackPlanTest, ReservedLabelsAreRefused) {
  auto svc = load(R"(services:
  web:
    image: x
    labels: {vantorelwick.deployment_id: other, app.tier: front}
)");
  auto st = checkReservedLabels(svc);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              HasSubstr(R"(service "web": label "vantorelwick.deployment_id")"));
  auto net = load(R"(services:
  web: {image: x, networks: [back]}
networks:
  back: {labels: {vantorelwick.deployment_id: other}}
)");
  EXPECT_FALSE(checkReservedLabels(net));
  EXPECT_TRUE(checkReservedLabels(load("services:\n  web: {image: x, labels: {a: b}}\n")));
}

// One service sets nearly everything containerBody translates, so a single body can be checked
// field by field. The requests hold pointers into `p`, `nets` and `vols`, which therefore have to
// outlive them.
TEST(StackPlanTest, NetworkOrderAndContainerSettings) {
  auto p = load(R"(services:
  web:
    image: busybox:latest
    command: ["sleep", "60"]
    environment: {A: "1", BARE: null}
    labels: {app: web, vantorelwick.replica: "9"}
    ports: ["127.0.0.1:8080:80/udp", "81"]
    volumes: ["data:/data:ro"]
    restart: on-failure:3
    healthcheck: {test: ["CMD", "true"], interval: 2s, start_interval: 1s, retries: 3}
    deploy: {resources: {limits: {cpus: "0.5", memory: 64M}, reservations: {memory: 32M}}}
    networks:
      back: {}
      front: {priority: 10, aliases: [www], ipv4_address: 10.5.0.5}
  same:
    image: x
    networks: [front, back]
  bind:
    image: x
    volumes: ["./data:/data"]
volumes:
  data: {}
)");
  // front goes first through its priority of 10. The service "same" lists front before back
  // without priorities, so only the names decide and the order in the document doesn't count.
  EXPECT_EQ(serviceNetworks(*p.Find("web")), (std::vector<std::string>{"front", "back"}));
  EXPECT_EQ(serviceNetworks(*p.Find("same")), (std::vector<std::string>{"back", "front"}));
  NameMap nets = {{"front", "vl-D-front"}, {"back", "vl-D-back"}};
  NameMap vols = {{"data", "vl-D-data"}};
  // Replica 2 is chosen to differ from the 9 in the service's own label, so the check below shows
  // which of the two was kept.
  ReplicaRequest req{2, p.Find("web"), &nets, &vols, ""};

  auto body = containerBody("D", "Test Stack", req, "front", "vl-D-front", "1.45");
  ASSERT_TRUE(body) << body.error().Message();
  const json& b = *body;
  EXPECT_EQ(b["Image"], "busybox:latest");
  EXPECT_EQ(b["Cmd"], json::array({"sleep", "60"}));
  EXPECT_EQ(b["Env"], json::array({"A=1", "BARE"}));
  EXPECT_EQ(b["Labels"]["app"], "web");
  EXPECT_EQ(b["Labels"]["vantorelwick.replica"], "2");  // the deployment's labels win
  EXPECT_EQ(b["Labels"]["vantorelwick.stack"], "Test Stack");
  EXPECT_TRUE(b["ExposedPorts"].contains("80/udp"));
  EXPECT_TRUE(b["ExposedPorts"].contains("81/tcp"));
  // The whole object is compared, which also proves that port 81 is absent: it has no host port,
  // so it is exposed but not bound.
  EXPECT_EQ(b["HostConfig"]["PortBindings"],
            json::parse(R"({"80/udp":[{"HostIp":"127.0.0.1","HostPort":"8080"}]})"));
  EXPECT_EQ(
      b["HostConfig"]["Mounts"],
      json::parse(R"([{"Type":"volume","Source":"vl-D-data","Target":"/data","ReadOnly":true}])"));
  // "on-failure:3" is honoured as written, retry count included.
  EXPECT_EQ(b["HostConfig"]["RestartPolicy"]["Name"], "on-failure");
  EXPECT_EQ(b["HostConfig"]["RestartPolicy"]["MaximumRetryCount"], 3);
  // Half a CPU is 0.5 * 1e9 billionths, and 64M is read in binary units as 64 * 1048576 bytes.
  EXPECT_EQ(b["HostConfig"]["NanoCpus"], 500000000);
  EXPECT_EQ(b["HostConfig"]["Memory"], 64 << 20);
  EXPECT_EQ(b["HostConfig"]["MemoryReservation"], 32 << 20);
  // Durations arrive in nanoseconds: 2 s and 1 s.
  EXPECT_EQ(b["Healthcheck"]["Interval"], 2000000000);
  EXPECT_EQ(b["Healthcheck"]["StartInterval"], 1000000000);
  // Only the network passed to containerBody is expected here. The unset IPv6 address still
  // appears, as an empty string, because the IPv4 one is set.
  EXPECT_EQ(b["NetworkingConfig"]["EndpointsConfig"]["vl-D-front"],
            json::parse(R"({"Aliases":["web","www"],
                            "IPAMConfig":{"IPv4Address":"10.5.0.5","IPv6Address":""}})"));

  // Engines below API 1.44 know no start interval.
  auto old = containerBody("D", "s", req, "front", "vl-D-front", "1.40");
  ASSERT_TRUE(old);
  EXPECT_FALSE((*old)["Healthcheck"].contains("StartInterval"));

  // The document itself parses, and the host path is refused only when the body is built. That
  // `nets` has no "default" entry doesn't matter, as containerBody gets the network as arguments.
  ReplicaRequest bindReq{1, p.Find("bind"), &nets, &vols, ""};
  auto bind = containerBody("D", "s", bindReq, "default", "vl-D", "1.45");
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().Message(),
            R"(unsupported volume type "bind" for "/data" (only named volumes are supported))");
}

// The log has two entries, so reading the older one would show up as "old". Output is trimmed,
// blank output gives no text at all rather than a lone colon, and 300 characters are cut to 200
// plus dots.
TEST(StackPlanTest, HealthOutput) {
  auto state = [](const std::string& out) {
    return json{{"Health", {{"Log", json::array({{{"Output", "old"}}, {{"Output", out}}})}}}};
  };
  EXPECT_EQ(lastHealthOutput(state("  not ready\n")), ": not ready");
  EXPECT_EQ(lastHealthOutput(state(" \n")), "");
  EXPECT_EQ(lastHealthOutput(json::object()), "");
  std::string longOut(300, 'x');
  EXPECT_EQ(lastHealthOutput(state(longOut)), ": " + std::string(200, 'x') + "...");
}

}  // namespace
}  // namespace vl::agent::docker
