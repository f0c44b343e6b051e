// Stack deployment by recreate, single-service deployment and removal against
// the test engine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/container_ops.h"
#include "internal/agent/docker/images.h"
#include "internal/agent/docker/networks_volumes.h"
#include "internal/agent/docker/testing_stack.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/text/timefmt.h"

namespace vl::agent::docker {
namespace {

using nlohmann::json;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace ::agent::v1;
namespace dt = docker::testing;
using dt::Report;

// Swaps each LOOP placeholder for the test stack's idle command, so the documents in this file
// stay readable and share one command.
std::string fmtLoop(const std::string& yaml) {
  std::string out = yaml;
  // The search restarts at the beginning after a replacement, so this ends only while dt::kLoop
  // does not itself contain the text LOOP.
  for (size_t p; (p = out.find("LOOP")) != std::string::npos;) out.replace(p, 4, dt::kLoop);
  return out;
}

// db (health check, named volume, on back with an alias) <- init (one-shot,
// writes to the volume) <- api (on front with priority and back) <- web.
const std::string kChain = fmtLoop(R"(
services:
  web:
    image: busybox:latest
    command: LOOP
    restart: unless-stopped
    depends_on: [api]
  api:
    image: busybox:latest
    command: LOOP
    restart: always
    depends_on:
      init: {condition: service_completed_successfully}
    networks:
      back: {}
      front: {priority: 10, aliases: [backend]}
  init:
    image: busybox:latest
    command: ["sh", "-c", "echo done > /data/marker"]
    volumes: ["data:/data"]
    depends_on:
      db: {condition: service_healthy}
    networks: [back]
  db:
    image: busybox:latest
    command: ["sh", "-c", "trap 'exit 0' TERM; touch /tmp/ready; while true; do sleep 1; done"]
    restart: unless-stopped
    healthcheck: {test: ["CMD-SHELL", "test -f /tmp/ready"], interval: 1s, retries: 3}
    volumes: ["data:/data"]
    networks:
      back: {aliases: [database]}
volumes:
  data: {}
networks:
  front: {labels: {tier: front}}
)");

// Reads the aliases from a container's inspect document. The container must be attached to
// `network`: the document is const here, and looking up an absent key in a const json object is
// not allowed. Call it only with a network the container is known to be on.
std::vector<std::string> aliasesOn(const json& inspected, const std::string& network) {
  std::vector<std::string> out;
  const json& a = inspected["NetworkSettings"]["Networks"][network]["Aliases"];
  // The engine may give null instead of a list when an endpoint has no aliases; that yields an
  // empty vector.
  if (a.is_array())
    for (const auto& e : a) out.push_back(e.get<std::string>());
  return out;
}

// The documents name the services in reverse, web first, so a deployment that followed the
// document's order would fail here. Each service depends on the one before it in db, init, api,
// web, which leaves one possible start order. That is why the reports can be compared as an exact
// list although starts may run side by side.
TEST(StackDeployTest, DependencyChainDeploysInOrderAndRedeployReplacesEveryContainer) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  dt::Stack s(*c);
  const std::string& D = s.ID();

  // The 60 is the time allowed for verification in seconds; it comes back as "1m0s" in the
  // VERIFYING report below.
  auto st = s.Run(s.Command(kChain, "", 60));
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<Report> want = {{DEPLOY_PHASE_PULLING, "", ""}};
  // Pulls are reported per service and not per distinct image: four services sharing
  // busybox:latest give four pairs of reports.
  for (const char* svc : {"db", "init", "api", "web"}) {
    want.push_back({DEPLOY_PHASE_PULLING, svc, "pulling busybox:latest"});
    want.push_back({DEPLOY_PHASE_PULLING, svc, "image ready"});
  }
  want.push_back({DEPLOY_PHASE_CREATING, "", ""});
  // Every "creating" report comes before the first "started" one, so a container that cannot be
  // created is noticed before anything has been started.
  for (const char* svc : {"db", "init", "api", "web"})
    want.push_back({DEPLOY_PHASE_CREATING, svc, "creating"});
  for (const char* svc : {"db", "init", "api", "web"})
    want.push_back({DEPLOY_PHASE_RUNNING, svc, "started 1 container(s)"});
  want.push_back({DEPLOY_PHASE_RUNNING, "", ""});
  want.push_back({DEPLOY_PHASE_VERIFYING, "",
                  "waiting up to 1m0s for every container to be running and healthy"});
  want.push_back({DEPLOY_PHASE_HEALTHY, "", "all containers running and healthy"});
  EXPECT_EQ(s.reports, want);

  auto names = s.Containers();
  for (const char* svc : {"web", "api", "init", "db"})
    EXPECT_TRUE(names.contains("vl-" + D + "-" + svc)) << svc;
  // init has already exited by now and still counts, so the listing includes stopped containers.
  EXPECT_EQ(names.size(), 4u);

  // api is created on front (the higher priority) and joined to back.
  auto api = s.Inspect("/containers/vl-" + D + "-api/json");
  // The service name is an alias on both networks, while "backend" was declared for front alone
  // and is expected only there.
  EXPECT_THAT(aliasesOn(api, "vl-" + D + "-front"), AllOf(Contains("api"), Contains("backend")));
  EXPECT_THAT(aliasesOn(api, "vl-" + D + "-back"), Contains("api"));
  EXPECT_EQ(api["Config"]["Labels"]["vantorelwick.service"], "api");
  EXPECT_EQ(api["HostConfig"]["RestartPolicy"]["Name"], "always");
  auto db = s.Inspect("/containers/vl-" + D + "-db/json");
  EXPECT_THAT(aliasesOn(db, "vl-" + D + "-back"), Contains("database"));
  auto init = s.Inspect("/containers/vl-" + D + "-init/json");
  // init is a one-shot without a restart policy, so its exit with code 0 is compatible with the
  // HEALTHY outcome above.
  EXPECT_EQ(init["State"]["ExitCode"], 0);
  auto web = s.Inspect("/containers/vl-" + D + "-web/json");
  // web declares no networks and therefore lands on the deployment's default network, whose name
  // has no suffix after the id.
  EXPECT_TRUE(web["NetworkSettings"]["Networks"].contains("vl-" + D));

  auto front = s.Inspect("/networks/vl-" + D + "-front");
  // Labels from the document and the deployment's own labels have to be present together; removal
  // finds the network again through the latter.
  EXPECT_EQ(front["Labels"]["tier"], "front");
  EXPECT_EQ(front["Labels"]["vantorelwick.deployment_id"], D);
  auto vol = s.Inspect("/volumes/vl-" + D + "-data");
  EXPECT_EQ(vol["Labels"]["vantorelwick.stack"], "Test Stack");

  // A second run finds its networks and volume by name and replaces every
  // container, the unchanged ones included: new ids under the same names.
  std::string frontID = front["Id"];
  st = s.Run(s.Command(kChain, "Rolling", -1));  // not "rolling": recreate
  ASSERT_TRUE(st) << st.error().Message();
  // A wait of -1 skips verification, so the run ends with the whole stack's RUNNING report and
  // neither VERIFYING nor HEALTHY follows.
  EXPECT_EQ(s.reports.back(), (Report{DEPLOY_PHASE_RUNNING, "", ""}));
  for (const char* svc : {"db", "init", "api", "web"}) {
    EXPECT_THAT(s.reports, Contains(Report{DEPLOY_PHASE_CREATING, svc, "creating"}));
    EXPECT_THAT(s.reports, Contains(Report{DEPLOY_PHASE_RUNNING, svc, "started 1 container(s)"}));
  }
  EXPECT_EQ(s.Inspect("/networks/vl-" + D + "-front")["Id"], frontID);
  auto again = s.Containers();
  EXPECT_EQ(again.size(), 4u);
  for (const auto& [name, id] : again) {
    // This has to stop the test before the lookup below: operator[] on the map would insert an
    // empty id for an unknown name, and the comparison would then pass for the wrong reason.
    ASSERT_TRUE(names.contains(name)) << name;
    EXPECT_NE(names[name], id) << name;
  }
  EXPECT_EQ(s.Inspect("/containers/vl-" + D + "-db/json")["State"]["Status"], "running");
}

// Returns the raw json value; stamp() below turns it into a time. It addresses the first replica,
// whose container name carries no number.
json startedAt(dt::Stack& s, const std::string& service) {
  return s.Inspect("/containers/vl-" + s.ID() + "-" + service + "/json")["State"]["StartedAt"];
}

// A missing or unreadable time is recorded as a test failure, but the default time is returned so
// that the caller's remaining comparisons still run.
SysTime stamp(const json& text) {
  auto t = ParseRFC3339(text.is_string() ? text.get<std::string>() : "");
  EXPECT_TRUE(t) << text;
  return t ? *t : SysTime{};
}

// db becomes healthy only 8 s after it starts. api waits for that; worker
// (db started is enough) and cache (no dependencies) start without waiting
// for api's condition, although both sort after api.
TEST(StackDeployTest, ServicesStartOnceTheirOwnDependenciesAreMet) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  dt::Stack s(*c);
  // The health check allows 30 failures in a row at 1 s intervals, well above the roughly 8 that
  // occur before /tmp/ready exists. With a small retry count db would turn unhealthy first and
  // api's condition could never be met.
  auto st = s.Run(s.Command(fmtLoop(R"(
services:
  api:
    image: busybox:latest
    command: LOOP
    depends_on:
      db: {condition: service_healthy}
  cache:
    image: busybox:latest
    command: LOOP
  db:
    image: busybox:latest
    command: ["sh", "-c", "trap 'exit 0' TERM; sleep 8; touch /tmp/ready; while true; do sleep 1; done"]
    healthcheck: {test: ["CMD-SHELL", "test -f /tmp/ready"], interval: 1s, retries: 30}
  worker:
    image: busybox:latest
    command: LOOP
    depends_on: [db]
)"),
                            "", -1));
  ASSERT_TRUE(st) << st.error().Message();
  const SysTime db = stamp(startedAt(s, "db")), api = stamp(startedAt(s, "api"));
  const SysTime worker = stamp(startedAt(s, "worker")), cache = stamp(startedAt(s, "cache"));
  // db creates its marker file 8 s after starting, so a smaller gap would mean api was started
  // before db could have been healthy.
  EXPECT_GE(api - db, std::chrono::seconds(8));  // held back by its condition
  EXPECT_LT(worker, api);
  EXPECT_LT(cache, api);
  EXPECT_GE(worker, db);  // after its dependency
}

// What a deployed stack is, with its deployment's id written as "D" and
// nothing of when it was made: per container its image, command,
// environment, labels (the config digest covers the id, so it is left out),
// restart policy, mounts, networks with their aliases, state and exit code.
json stackResult(dt::Stack& s) {
  const std::string& D = s.ID();
  // Makes text from two deployments comparable: "vl-<id>-back" becomes "vl-D-back". A replacement
  // shortens the text, so the repeated search comes to an end.
  auto unID = [&](std::string text) {
    for (size_t p; (p = text.find(D)) != std::string::npos;) text.replace(p, D.size(), "D");
    return text;
  };
  json out = json::object();
  for (const auto& [name, id] : s.Containers()) {
    auto in = s.Inspect("/containers/" + id + "/json");
    json labels = json::object();
    // Compares the key's ending and not the full key, so the digest is dropped whatever namespace
    // stands before it.
    for (const auto& [k, v] : in["Config"]["Labels"].items())
      if (!k.ends_with("config-hash")) labels[k] = v;
    json networks = json::object();
    for (const auto& [net, _] : in["NetworkSettings"]["Networks"].items()) {
      auto aliases = aliasesOn(in, net);
      for (auto& a : aliases) a = unID(a);
      // The engine's own alias is the short id (12 digits); "db" is no id even
      // when the container's id begins with those two digits.
      std::erase_if(aliases,
                    [&](const std::string& a) { return a.size() >= 12 && id.starts_with(a); });
      // The order of aliases carries no meaning but would make two json arrays unequal, so it is
      // fixed here; the mounts below are sorted for the same reason.
      std::sort(aliases.begin(), aliases.end());
      networks[unID(net)] = aliases;
    }
    json mounts = json::array();
    // A named volume becomes an entry such as "vl-D-data:/data". The empty defaults cover mounts
    // for which the engine reports no name.
    for (const auto& m : in["Mounts"])
      mounts.push_back(unID(m.value("Name", "") + ":" + m.value("Destination", "")));
    std::sort(mounts.begin(), mounts.end());
    // Env and labels are dumped to text, cleaned of the id and parsed again, which reaches ids
    // anywhere inside them without walking the structure. The id contains nothing that needs
    // escaping in json as long as this is to match.
    out[unID(name)] = {
        {"image", in["Config"]["Image"]},
        {"cmd", in["Config"]["Cmd"]},
        {"env", json::parse(unID(in["Config"]["Env"].dump()))},
        {"labels", json::parse(unID(labels.dump()))},
        {"restart", in["HostConfig"]["RestartPolicy"]["Name"]},
        {"mounts", mounts},
        {"networks", networks},
        {"status", in["State"]["Status"]},
        {"exit", in["State"]["ExitCode"]},
    };
  }
  // The keys are cleaned container names such as "vl-D-api", so json equality of two results also
  // proves that both stacks have the same set of containers.
  return out;
}

// Services started wave by wave (each as soon as its own dependencies have
// started) and one after another in the stack's dependency order give the
// same stack: the same containers with the same configuration, networks,
// mounts and states, the same reports, and every service started after the
// services it depends on; one after another, in exactly that order.
TEST(StackDeployTest, WavesGiveTheStackTheDependencyOrderGives) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  const std::string yaml = fmtLoop(R"(
services:
  web:
    image: busybox:latest
    command: LOOP
    depends_on: [api, worker]
  api:
    image: busybox:latest
    command: LOOP
    environment: {ROLE: api}
    depends_on:
      db: {condition: service_healthy}
      cache: {condition: service_started}
      init: {condition: service_completed_successfully}
    networks:
      back: {}
      front: {aliases: [backend]}
  worker:
    image: busybox:latest
    command: LOOP
    environment: {ROLE: worker}
    depends_on: [db]
    networks: [back]
  init:
    image: busybox:latest
    command: ["sh", "-c", "echo done > /data/marker"]
    volumes: ["data:/data"]
    depends_on:
      db: {condition: service_healthy}
    networks: [back]
  cache:
    image: busybox:latest
    command: LOOP
    restart: always
  db:
    image: busybox:latest
    command: ["sh", "-c", "trap 'exit 0' TERM; touch /tmp/ready; while true; do sleep 1; done"]
    restart: unless-stopped
    healthcheck: {test: ["CMD-SHELL", "test -f /tmp/ready"], interval: 1s, retries: 30}
    volumes: ["data:/data"]
    networks:
      back: {aliases: [database]}
volumes:
  data: {}
networks:
  front: {labels: {tier: front}}
)");
  // The order is computed here with the functions the deployment itself is declared with, so the
  // expectation follows the document if services are added to it.
  auto project = parseCompose(yaml, {}, "Test Stack");
  ASSERT_TRUE(project) << project.error().Message();
  auto order = ServiceOrder(*project);
  ASSERT_TRUE(order) << order.error().Message();

  // Two deployments of one document live side by side on the engine. The names of their
  // containers, networks and volumes contain the deployment's id, which keeps them apart.
  dt::Stack literal(*c), waves(*c);
  // One start at a time is the reference. The run below leaves the tuning at its default, which
  // allows 8 starts side by side and so is enough for the 6 services.
  auto st = literal.Run(literal.Command(yaml, "", 60), DeployTuning{.ParallelStarts = 1});
  ASSERT_TRUE(st) << st.error().Message();
  // Both runs verify for up to 60 s, so containers have settled before their states are read;
  // without that, a health or exit state caught midway could differ by chance.
  st = waves.Run(waves.Command(yaml, "", 60));
  ASSERT_TRUE(st) << st.error().Message();

  EXPECT_EQ(stackResult(literal), stackResult(waves));
  EXPECT_EQ(stackResult(waves).size(), order->size());
  // Side by side starts may interleave the reports of different services, so only their content is
  // compared. The final report is checked separately below because an unordered match says nothing
  // about position.
  EXPECT_THAT(waves.reports, ::testing::UnorderedElementsAreArray(literal.reports));
  EXPECT_EQ(waves.reports.back(),
            (Report{DEPLOY_PHASE_HEALTHY, "", "all containers running and healthy"}));

  std::vector<std::string> literalStarts;
  // The whole stack's own RUNNING report has an empty service and would otherwise add a seventh
  // entry to the six service names.
  for (const auto& r : literal.reports)
    if (r.phase == DEPLOY_PHASE_RUNNING && !r.service.empty()) literalStarts.push_back(r.service);
  EXPECT_EQ(literalStarts, *order);
  for (dt::Stack* s : {&literal, &waves}) {
    for (const auto& name : *order) {
      // Names in `order` come from this project, so Find has a service to return. Only the
      // dependency's name matters here; its condition is ignored since a start must precede in any
      // case.
      for (const auto& [dep, _] : project->Find(name)->depends_on)
        EXPECT_LE(stamp(startedAt(*s, dep)), stamp(startedAt(*s, name)))
            << dep << " before " << name;
    }
  }
  // The default time lies before any real start, so the first service passes and later ones are
  // measured against their predecessor.
  SysTime last{};
  for (const auto& name : *order) {
    SysTime t = stamp(startedAt(literal, name));
    EXPECT_LE(last, t) << name << " in order";
    last = t;
  }
}

// One deployment redeployed step by step: each row's document against the
// containers the previous row left. Replicas whose configuration is what it
// was keep their container; the others are replaced.
// A recreate gives every replica a new container, changed or not; a rolling
// update replaces only the replicas whose configuration changed or that are
// not running.
TEST(StackDeployTest, RecreateReplacesEveryContainerRollingOnlyWhatChanged) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  dt::Stack s(*c);
  const std::string& D = s.ID();
  // Builds the document from the three things the rows vary: b's MODE, b's scale and c's network
  // list. Service a never changes, which makes it the probe for containers replaced without a
  // change of their own.
  auto doc = [](const std::string& bEnv, int bScale, const std::string& cNets) {
    return fmtLoop(
        "services:\n"
        "  a: {image: busybox:latest, command: LOOP}\n"
        "  b: {image: busybox:latest, command: LOOP, depends_on: [a], scale: " +
        std::to_string(bScale) + ", environment: {MODE: " + bEnv +
        "}}\n"
        "  c: {image: busybox:latest, command: LOOP, networks: " +
        cNets + "}\nnetworks:\n  back: {}\n");
  };
  // The first replica has no number in its name and the second ends in "-2", so scaling b from 1
  // to 2 adds a name and leaves the existing one valid.
  const std::string a = "vl-" + D + "-a", b = "vl-" + D + "-b", b2 = "vl-" + D + "-b-2",
                    cc = "vl-" + D + "-c";
  ASSERT_TRUE(s.Run(s.Command(doc("one", 1, "[default]"))));
  auto before = s.Containers();
  ASSERT_EQ(before.size(), 3u);

  // Rows build on each other and cannot be reordered or run alone: "rolling: same document"
  // expects nothing replaced only because the row before it deployed that document.
  struct Row {
    std::string name, yaml, strategy;
    std::set<std::string> replaced;  // the rest keep their ids (rolling)
    std::function<void()> prepare;
  } rows[] = {
      {"same document", doc("one", 1, "[default]"), "", {a, b, cc}, nullptr},
      {"environment of b", doc("two", 1, "[default]"), "", {a, b, cc}, nullptr},
      {"b scaled to 2", doc("two", 2, "[default]"), "", {a, b, b2, cc}, nullptr},
      {"c joins a network", doc("two", 2, "[default, back]"), "", {a, b, b2, cc}, nullptr},
      {"rolling: environment of b",
       doc("three", 2, "[default, back]"),
       "rolling",
       {b, b2},
       nullptr},
      {"rolling: same document", doc("three", 2, "[default, back]"), "rolling", {}, nullptr},
      {"rolling: a stopped behind our back",
       doc("three", 2, "[default, back]"),
       "rolling",
       {a},
       [&] { ASSERT_TRUE(postOK(Context::Background(), s.C(), "/containers/" + a + "/stop")); }},
      {"b back to 1", doc("three", 1, "[default, back]"), "", {a, b, cc}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An ASSERT inside `prepare` leaves only the lambda; the failure is recorded but this row
    // still goes on to deploy.
    if (row.prepare) row.prepare();
    auto st = s.Run(s.Command(row.yaml, row.strategy, -1));
    ASSERT_TRUE(st) << st.error().Message();
    auto after = s.Containers();
    for (const auto& [name, id] : after) {
      // No container may be left under an interim name once a run has succeeded, whichever
      // strategy was used.
      EXPECT_FALSE(name.find("-next-") != std::string::npos || name.ends_with("-prev")) << name;
      auto was = before.find(name);
      // A name without a predecessor must be announced by the row. In "b scaled to 2" the old map
      // holds a, b and c, so "-b-2" takes this branch and is found in the row's set.
      if (was == before.end()) {
        EXPECT_TRUE(row.replaced.contains(name)) << name << " is new";
      } else if (row.replaced.contains(name)) {
        EXPECT_NE(was->second, id) << name << " should have been replaced";
      } else {
        // Reached only in rolling rows, since the recreate rows list all the names they leave. In
        // "rolling: environment of b" it covers a and c.
        EXPECT_EQ(was->second, id) << name << " should have stayed";
      }
      EXPECT_EQ(s.Inspect("/containers/" + id + "/json")["State"]["Running"], true) << name;
    }
    // The next row is measured against this state and not against the first deployment.
    before = after;
  }
  // The loop looks only at containers that exist, so a second replica left untouched with its old
  // id would have passed there; it needs this check.
  EXPECT_FALSE(before.contains(b2));  // the surplus replica went
  EXPECT_EQ(before.size(), 3u);
}

TEST(StackDeployTest, FailuresBeforeTheSwitchLeaveTheRunningStack) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  dt::Stack s(*c);
  const std::string& D = s.ID();
  const std::string good =
      fmtLoop("services:\n  web:\n    image: busybox:latest\n    command: LOOP\n");
  ASSERT_TRUE(s.Run(s.Command(good)));
  auto before = s.Containers();
  ASSERT_EQ(before.size(), 1u);

  // `text` is matched as a prefix of the last report, because some messages end in details from
  // the parser or the engine. An empty `service` means the report is for the whole stack.
  struct Case {
    std::string name, yaml;
    DeployPhase phase;
    std::string service, text;
  } cases[] = {
      {"undefined dependency", "services:\n  web: {image: busybox:latest, depends_on: [db]}\n",
       DEPLOY_PHASE_FAILED, "", R"(service "web" depends on undefined service "db")"},
      {"cycle", "services:\n  a: {image: x, depends_on: [b]}\n  b: {image: x, depends_on: [a]}\n",
       DEPLOY_PHASE_FAILED, "", "dependency cycle: a -> b -> a"},
      // The service's failure, then the stack's: the rollout ends there.
      {"scale",
       "services:\n  web: {image: busybox:latest, scale: 2, ports: ['127.0.0.1:8080:80']}\n",
       DEPLOY_PHASE_FAILED, "",
       R"(service "web" publishes host port 8080, so it can't run more than one replica)"},
      {"reserved label",
       "services:\n  web: {image: busybox:latest, labels: {vantorelwick.deployment_id: x}}\n",
       DEPLOY_PHASE_FAILED, "", R"(service "web": label "vantorelwick.deployment_id" is reserved)"},
      {"parse", "services: [", DEPLOY_PHASE_FAILED, "", "failed to parse compose file: "},
      {"external network",
       fmtLoop("services:\n  web: {image: busybox:latest, command: LOOP, networks: [ext]}\n"
               "networks:\n  ext: {external: true, name: vl-missing-net}\n"),
       DEPLOY_PHASE_FAILED, "",
       R"(failed to create networks: external network "vl-missing-net" not found on this host: )"},
      {"bind mount",
       fmtLoop("services:\n  web: {image: busybox:latest, command: LOOP}\n"
               "  side: {image: busybox:latest, volumes: ['./d:/d']}\n"),
       DEPLOY_PHASE_FAILED, "",
       R"(failed to create container for service "side": unsupported volume type "bind" for "/d")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = s.Run(s.Command(tc.yaml));
    EXPECT_FALSE(st);
    ASSERT_FALSE(s.reports.empty());
    EXPECT_EQ(s.reports.back().phase, tc.phase);
    EXPECT_EQ(s.reports.back().service, tc.service);
    EXPECT_THAT(s.reports.back().message, StartsWith(tc.text));
    // The replica limit is reported twice, first for web and then for the stack. The size is
    // asserted first because size() - 2 is unsigned and would wrap with a single report.
    if (tc.name == "scale") {
      ASSERT_GE(s.reports.size(), 2u);
      EXPECT_EQ(s.reports[s.reports.size() - 2].service, "web");
    }
    // Nothing pulled before the plan was sound; the old container still runs.
    if (tc.name != "external network" && tc.name != "bind mount") {
      for (const auto& r : s.reports) EXPECT_NE(r.phase, DEPLOY_PHASE_PULLING);
    }
    // The map pairs names with ids, so this rejects a replaced container as well as a leftover
    // from the failed attempt. It does not show whether the container runs, hence the next check.
    EXPECT_EQ(s.Containers(), before);
    EXPECT_EQ(s.Inspect("/containers/vl-" + D + "-web/json")["State"]["Running"], true);
  }
}

// A start that fails once the old stack is gone (the host port is taken by a
// listener of this test) leaves no containers and networks, only the volume.
TEST(StackDeployTest, AFailedStartRemovesTheStackButKeepsItsVolumes) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  dt::Stack s(*c);
  const std::string& D = s.ID();
  // `extra` goes in at the end of web's mapping, so it must be indented by four spaces and end
  // with a newline, or the top-level volumes key after it would be read wrongly.
  auto yaml = [](const std::string& extra) {
    return fmtLoop(
        "services:\n  web:\n    image: busybox:latest\n    command: LOOP\n"
        "    volumes: [\"data:/data\"]\n" +
        extra + "volumes:\n  data: {}\n");
  };
  ASSERT_TRUE(s.Run(s.Command(yaml(""))));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, which lets the kernel choose a free one at bind; getsockname then tells
  // which. A fixed port could already be in use on the test machine.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The same address as in the port mapping below. The clash needs an engine that publishes ports
  // on this machine's own network.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  // The socket stays open until the test ends; closing it earlier would free the port and let the
  // container start.
  ScopeExit closeFd([fd] { ::close(fd); });

  auto st = s.Run(s.Command(yaml("    ports: [\"127.0.0.1:" + port + ":80\"]\n")));
  ASSERT_FALSE(st);
  EXPECT_EQ(s.reports.back().phase, DEPLOY_PHASE_FAILED);
  EXPECT_THAT(s.reports.back().message,
              StartsWith(R"(failed to start container for service "web": )"));
  EXPECT_TRUE(s.Containers().empty());
  // Inspect yields null for an object the engine does not have, which is how absence is tested in
  // this file.
  EXPECT_TRUE(s.Inspect("/networks/vl-" + D).is_null());
  EXPECT_FALSE(s.Inspect("/volumes/vl-" + D + "-data").is_null());
}

TEST(StackDeployTest, UnhealthyIsReportedNotReturned) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  dt::Stack s(*c);
  const std::string& D = s.ID();
  // Three ways of not being healthy in one stack: a check without output, a check with output, and
  // a process that ends. One retry at 1 s makes the checks fail well within the 20 s wait.
  auto st = s.Run(s.Command(fmtLoop(R"(
services:
  api:
    image: busybox:latest
    command: LOOP
    healthcheck: {test: ["CMD", "false"], interval: 1s, retries: 1}
  web:
    image: busybox:latest
    command: LOOP
    healthcheck: {test: ["CMD-SHELL", "echo not yet; exit 1"], interval: 1s, retries: 1}
  once:
    image: busybox:latest
    command: ["true"]
    restart: on-failure
)"),
                            "", 20));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_FALSE(s.reports.empty());
  const auto& last = s.reports.back();
  EXPECT_EQ(last.phase, DEPLOY_PHASE_UNHEALTHY);
  // Sorted by container name; a one-shot exit counts only without a restart policy.
  EXPECT_THAT(last.message, StartsWith("vl-" + D + "-api: healthcheck failing"));
  EXPECT_THAT(last.message, HasSubstr("; vl-" + D + "-once: container exited with code 0; "));
  // The check's output "not yet" is appended after a colon; api's check runs `false`, which prints
  // nothing.
  EXPECT_THAT(last.message, HasSubstr("; vl-" + D + "-web: healthcheck failing: not yet"));
}

TEST(StackDeployTest, ServiceDeployScalesAndUndeployKeepsWhatIsShared) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  dt::Stack s(*c);
  const std::string& D = s.ID();
  const std::string yaml = fmtLoop(R"(
services:
  web:
    image: busybox:latest
    command: LOOP
    networks: [back]
    volumes: ["data:/data"]
volumes:
  data: {}
)");
  auto ctx = Context::Background();
  // Three replicas from nothing, then a scale to one with replica 1 stopped.
  ASSERT_TRUE(DeployService(ctx, s.C(), D, "Test Stack", yaml, {}, "web", 3, false));
  auto three = s.Containers();
  EXPECT_EQ(three.size(), 3u);
  // Stopping replica 1 shows that scaling down goes by replica number and not by which containers
  // happen to run; otherwise a running replica might be kept in its place.
  ASSERT_TRUE(postOK(ctx, s.C(), "/containers/vl-" + D + "-web/stop", {{"t", "10"}}));
  ASSERT_TRUE(DeployService(ctx, s.C(), D, "Test Stack", yaml, {}, "web", 1, true));
  auto one = s.Containers();
  ASSERT_EQ(one.size(), 1u);
  // The same id as before: a scale-only call keeps the existing container and starts it again,
  // where a redeploy would have made a new one.
  EXPECT_EQ(one["vl-" + D + "-web"], three["vl-" + D + "-web"]);
  EXPECT_EQ(s.Inspect("/containers/vl-" + D + "-web/json")["State"]["Running"], true);
  // A redeploy replaces the replica.
  ASSERT_TRUE(DeployService(ctx, s.C(), D, "Test Stack", yaml, {}, "web", 0, false));
  // A requested count of 0 falls back to the document, which sets neither replicas nor scale, so
  // one replica results.
  EXPECT_NE(s.Containers()["vl-" + D + "-web"], one["vl-" + D + "-web"]);
  auto missing = DeployService(ctx, s.C(), D, "Test Stack", yaml, {}, "nope", 1, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(service "nope" not found in compose file)");

  // A running container of another deployment on the back network keeps it.
  Request create;
  create.method = "POST";
  create.path = "/containers/create";
  // The container is created without labels, so Undeploy cannot take it for part of the
  // deployment. Its sleep of 600 s only has to outlast the first Undeploy.
  create.query = {{"name", dt::UniqueName("vl-foreign")}};
  create.content_type = "application/json";
  create.body = json{{"Image", "busybox:latest"},
                     {"Cmd", {"sleep", "600"}},
                     {"HostConfig", {{"NetworkMode", "vl-" + D + "-back"}}}}
                    .dump();
  auto created = s.C().Do(ctx, create);
  ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "");
  std::string other = json::parse(created->body)["Id"];
  // Removes the container even when an assertion ends the test early. As a later local it is
  // destroyed before `s`, so the engine client it refers to is still there. After the explicit
  // removal below this request finds nothing, and its result is ignored.
  ScopeExit removeOther([&e = s.C(), other] {
    Request r;
    r.method = "DELETE";
    r.path = "/containers/" + other;
    r.query = {{"force", "1"}};
    (void)e.Do(Context::Background(), r);
  });
  // Creating the container is not enough: the engine counts a network as in use once a running
  // container is attached to it.
  ASSERT_TRUE(postOK(ctx, s.C(), "/containers/" + other + "/start"));
  // Succeeds although one network stays behind, because a network in use is skipped and not
  // treated as an error.
  ASSERT_TRUE(Undeploy(ctx, s.C(), D));
  EXPECT_TRUE(s.Containers().empty());
  EXPECT_TRUE(s.Inspect("/networks/vl-" + D).is_null());
  EXPECT_FALSE(s.Inspect("/networks/vl-" + D + "-back").is_null());
  EXPECT_FALSE(s.Inspect("/volumes/vl-" + D + "-data").is_null());
  Request kill;
  kill.method = "DELETE";
  kill.path = "/containers/" + other;
  kill.query = {{"force", "1"}};
  ASSERT_TRUE(s.C().Do(ctx, kill));
  // No containers of the deployment are left, yet a repeated call still finds the remaining
  // network and removes it now that nothing is attached.
  ASSERT_TRUE(Undeploy(ctx, s.C(), D));
  EXPECT_TRUE(s.Inspect("/networks/vl-" + D + "-back").is_null());
}

// Declares variables in the calling scope, so it has to stand as a statement of its own in the
// test body; the caller's semicolon ends the last declaration. An empty variable counts as unset.
#define REQUIRE_REGISTRY(var)                                              \
  const char* var##_env = std::getenv("VL_TEST_REGISTRY");                 \
  VL_SKIP_UNLESS(var##_env != nullptr && *var##_env != 0,                  \
                 "VL_TEST_REGISTRY is not set; no registry to test with"); \
  const std::string var = var##_env

TEST(StackDeployTest, ImagesArePulledFromTheRegistryWithRetries) {
  REQUIRE_DOCKER_HOST(host);
  REQUIRE_REGISTRY(registry);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  auto ctx = Context::Background();
  const std::string ref = registry + "/" + dt::UniqueName("vl-stack") + ":1";
  ASSERT_TRUE(PushImage(ctx, **c, "busybox:latest", ref, nullptr));
  // The push leaves the image tagged locally. Without removing that tag, the deployment could
  // succeed without having pulled anything; the next line confirms it is gone.
  ASSERT_TRUE(RemoveImage(ctx, **c, ref, false));
  ASSERT_FALSE(InspectImage(ctx, **c, ref).Found);

  dt::Stack s(*c);
  auto st = s.Run(s.Command(fmtLoop("services:\n  web: {image: " + ref + ", command: LOOP}\n")));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(InspectImage(ctx, **c, ref).Found);
  EXPECT_THAT(s.reports, Contains(Report{DEPLOY_PHASE_PULLING, "web", "pulling " + ref}));
  (void)Undeploy(ctx, **c, s.ID());
  (void)RemoveImage(ctx, **c, ref, true);

  // The repository name is new and nothing was pushed to it, so each attempt fails and the retries
  // run out.
  const std::string missing = registry + "/" + dt::UniqueName("vl-missing") + ":1";
  st = s.Run(s.Command("services:\n  web: {image: " + missing + "}\n"));
  ASSERT_FALSE(st);
  ASSERT_GE(s.reports.size(), 2u);
  // The reports name the service before the cause, while the returned error, checked last, begins
  // with the cause itself.
  const std::string prefix =
      "failed to pull image for service \"web\": pull failed after 3 attempts: ";
  EXPECT_EQ(s.reports[s.reports.size() - 2].service, "web");
  EXPECT_THAT(s.reports[s.reports.size() - 2].message, StartsWith(prefix));
  EXPECT_EQ(s.reports.back().service, "");
  EXPECT_THAT(s.reports.back().message, StartsWith(prefix));
  EXPECT_THAT(st.error().Message(), StartsWith("pull failed after 3 attempts: "));
}

}  // namespace
}  // namespace vl::agent::docker
