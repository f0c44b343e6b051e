// The deployment preview: services, resource risk, host ports, image checks
// against the test registry, and the volume, variable and network warnings.
#include <gtest/gtest.h>

#include "internal/quorlane/engine/engine_testing.h"
#include "internal/quorlane/registryclient/registryclient.h"
#include "internal/quorlane/registryclient/testsupport/registry_testing.h"
#include "internal/shared/text/ids.h"

namespace vl::api::testing {
// The engine's fixture drives these routes.
using namespace vl::engine;
using namespace vl::engine::testing;

namespace {

using json = nlohmann::json;

// Every test here previews as a viewer, not an admin, against a server row with no agent
// connected. What the preview knows about that server is therefore only what a test writes into
// the store: its last resource snapshot and its containers.
class PreviewTest : public EngineTest {
 protected:
  // The base fills in its own dependencies first, then the registry client is added. Deps takes a
  // pointer to the fixture's member, so the client has to live as long as the server under test
  // uses it.
  void AdjustDeps(Deps& d) override {
    EngineTest::AdjustDeps(d);
    d.registry = &registry_;
  }
  void SetUp() override {
    EngineTest::SetUp();
    // A fatal assertion or a skip in the base SetUp returns from that function only. Without this
    // check the logins below would run against a half-built fixture and bury the real cause.
    if (IsSkipped() || HasFatalFailure()) return;
    viewer_ = NewLoggedIn("viewer@example.com", "viewer");
    server_ = NewServer("edge");  // amd64
  }

  // Posts the body as the viewer and parses the answer whatever its status, so it suits only
  // answers that are JSON. Refusals in plain text go through Do directly. The status check is an
  // EXPECT because a fatal assertion can't be used in a function that returns a value.
  json Preview(const json& body, int status = 200) {
    auto r = Do("POST", "/api/deployments/preview", viewer_.token, body.dump());
    EXPECT_EQ(r.status, status) << r.body;
    return JSON(r);
  }

  registryclient::Client registry_;
  User viewer_;
  std::string server_;
};

TEST_F(PreviewTest, ChecksTheTargetServer) {
  VL_REQUIRE_REGISTRY(reg);
  registryclient::testing::Pusher pusher(reg);
  std::string repo = "preview-" + RandomHex(6);
  // Pushed for arm64 only, while the server is amd64: the image is found, yet it can't run there.
  // That separates "available" from "archCompatible" in the checks below.
  ASSERT_TRUE(pusher.Image(repo, "1.0", "arm64"));
  ASSERT_TRUE(st_->CreateRegistry(ctx_, "local", "http://" + reg, "", ""));
  std::string image = reg + "/" + repo + ":1.0";
  // Each service has its own part: "web" carries the port, volume, variable, limit and network
  // cases, "copy" shares its image, "built" has a build section and so gets no image check, and
  // "gone" names a tag that was never pushed.
  std::string text =
      "services:\n"
      "  web:\n"
      "    image: " +
      image +
      "\n"
      "    ports: [\"8080:80\", \"9000/udp\"]\n"
      "    volumes: [\"a:/data\", \"b:/data:ro\"]\n"
      "    environment: {PASS: \"${DB_PASS}\", PORT: \"${DB_PORT:-5432}\"}\n"
      "    deploy: {resources: {limits: {cpus: \"0.5\", memory: 800M}}}\n"
      "    networks: [mesh, ghost]\n"
      "  copy:\n"
      "    image: " +
      image +
      "\n"
      "  built:\n"
      "    image: x\n"
      "    build: .\n"
      "  gone:\n"
      "    image: " +
      reg + "/" + repo +
      ":missing\n"
      "networks:\n"
      "  mesh: {driver: overlay}\n"
      "volumes: {a: {}, b: {}}\n";
  auto file = NewComposeFile("shop", text);
  // 1 GiB total, 10% used: 900+ MiB available, so 800 MiB is enough but "medium".
  Sql("UPDATE servers SET last_resources = '{\"cpuPercent\":50,\"memPercent\":12.1,"
      "\"diskPercent\":10,\"totalMemoryBytes\":1073741824,\"numCpus\":2}' WHERE id = '" +
      server_ + "'");
  store::ContainerState held{
      .ContainerID = std::string(64, 'b'), .Name = "other", .State = "running"};
  // Host port 8080/tcp is taken by a container that belongs to no deployment. It clashes with
  // web's "8080:80"; web's "9000/udp" fixes no host port, so it can't clash.
  held.Ports = {{.PrivatePort = 80, .PublicPort = 8080, .Type = "tcp"}};
  ASSERT_TRUE(st_->ReplaceContainers(ctx_, server_, {held}));

  auto j = Preview({{"composeFileId", file}, {"serverId", server_}});
  EXPECT_EQ(j["name"], "shop");
  // Services come back sorted by name, not in the order of the text: built, copy, gone, web. That
  // is why "web", written first, is read at index 3.
  ASSERT_EQ(j["services"].size(), 4u);
  EXPECT_EQ(j["services"][0]["name"], "built");
  // The text gives this service the image "x", but a service that is built reports an empty image
  // and the build flag instead.
  EXPECT_EQ(j["services"][0]["image"], "");
  EXPECT_EQ(j["services"][0]["build"], true);
  auto web = j["services"][3];
  // The inner parentheses keep the macro from splitting its arguments at the comma between the
  // braces. A port without a protocol is reported as tcp, and one without a host port keeps only
  // the container side.
  EXPECT_EQ(web["ports"], (json{"8080:80/tcp", "9000/udp"}));
  EXPECT_EQ(web["volumes"], (json{"a:/data", "b:/data:ro"}));
  EXPECT_EQ(web["environmentCount"], 2);
  // CPU limits are counted in billionths of a CPU: 0.5 gives 500000000. The "M" in 800M is binary,
  // so the limit is 800 * 1048576 = 838860800 bytes.
  EXPECT_EQ(web["nanoCpus"], 500000000);
  EXPECT_EQ(web["memoryLimitBytes"], 800 << 20);
  auto rc = j["resourceCheck"];
  // At 12.1% used, 1024 MiB leaves about 900 MiB, and the 800 MiB limit fits with about 100 MiB to
  // spare. Two CPUs at 50% leave one free, against the half CPU asked for.
  EXPECT_EQ(rc["sufficientMemory"], true);
  EXPECT_EQ(rc["sufficientCpu"], true);
  EXPECT_EQ(rc["riskScore"], "medium");
  EXPECT_EQ(j["portConflicts"], (json::array({{{"service", "web"},
                                               {"hostPort", 8080},
                                               {"protocol", "tcp"},
                                               {"containerId", held.ContainerID}}})));
  auto checks = j["imageChecks"];
  // Three checks for four services, again sorted by name: copy, gone, web. The size is asserted
  // fatally because the lines below index into the array.
  ASSERT_EQ(checks.size(), 3u) << checks;
  EXPECT_EQ(checks[0]["service"], "copy");
  EXPECT_EQ(checks[0]["available"], true);
  // A single string in braces makes a one-element JSON array, not a plain string, so this compares
  // with ["arm64"].
  EXPECT_EQ(checks[0]["platforms"], json{"arm64"});
  EXPECT_EQ(checks[0]["archCompatible"], false);
  EXPECT_EQ(checks[1]["service"], "gone");
  EXPECT_EQ(checks[1]["available"], false);
  // Only the presence of an error is checked for the tag that doesn't exist; its wording is left
  // open.
  EXPECT_TRUE(checks[1].contains("error"));
  // Volumes "a" and "b" both mount at /data, and ":ro" doesn't set them apart. The two mounts give
  // one warning for the shared path, not one each.
  EXPECT_EQ(j["volumeWarnings"],
            (json::array({{{"service", "web"},
                           {"target", "/data"},
                           {"message",
                            "mount path is used by more than one volume on this "
                            "service"}}})));
  // DB_PASS has neither a value nor a default, so it is reported. DB_PORT falls back to 5432 and
  // is left out.
  EXPECT_EQ(j["missingSecrets"], json{"DB_PASS"});
  EXPECT_FALSE(j.contains("deploymentRefusals")) << j["deploymentRefusals"];
  EXPECT_EQ(j["networkWarnings"],
            (json{"network \"mesh\" uses driver \"overlay\", which isn't supported on a "
                  "standalone Docker host (use bridge)",
                  "service \"web\" references network \"ghost\", which isn't declared"}));
}

// A viewer names the images (variables included): lookups reach loopback and
// private networks only for a recorded registry, and no byte of a peer's
// answer comes back in a check.
TEST_F(PreviewTest, ImageLookupsKeepToTheAddressRulesAndEchoNoPeerBytes) {
  // Answers each request with a 404 whose message holds a marker string. The end of the test
  // searches the preview for that marker.
  registryclient::testing::FakeServer peer([](httpserver::Request&, httpserver::Response& w) {
    w.status = 404;
    w.headers.Set("Content-Type", "application/json");
    w.body = R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"peer-secret-bytes"}]})";
  });
  const std::string recorded = "localhost:" + peer.Port();
  ASSERT_TRUE(st_->CreateRegistry(ctx_, "own-" + RandomHex(4), "http://" + recorded, "", ""));
  const std::string refused =
      "the image's registry is at an address that is not allowed (only a recorded registry "
      "may be on loopback or a private network)";
  // The prefixes a- to d- keep the cases in name order. The answer is sorted by service name, so
  // checks[i] belongs to cases[i]; a new case has to keep that order.
  struct Case {
    const char* service;
    std::string image;
    std::string error;
  } cases[] = {
      // Refused before any connection is made: nothing is sent there.
      {"a-private10", "10.255.255.1:5000/app:1", refused},
      {"b-private192", "192.168.255.1:5000/app:1", refused},
      {"c-loopback", "127.0.0.1:" + peer.Port() + "/app:1", refused},
      {"d-recorded", recorded + "/app:1", "image not found in its registry (status 404)"},
  };
  std::string text = "services:\n";
  json env = json::object();
  int n = 0;
  for (const auto& c : cases) {
    // Each image arrives through its own variable, so the address rules have to hold for the
    // substituted text. The second case writes "image: ${IMG1}" and sends IMG1 as the 192.168
    // address.
    std::string var = "IMG" + std::to_string(n++);
    text += std::string("  ") + c.service + ":\n    image: ${" + var + "}\n";
    env[var] = c.image;
  }
  auto j = Preview(
      {{"composeFileId", NewComposeFile("probe", text)}, {"serverId", server_}, {"env", env}});
  auto checks = j["imageChecks"];
  ASSERT_EQ(checks.size(), std::size(cases)) << j;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].service);
    EXPECT_EQ(checks[i]["service"], cases[i].service);
    EXPECT_EQ(checks[i]["available"], false);
    // A check without an "error" key reads as an empty string here and fails the comparison with
    // the case named by the trace, instead of throwing.
    EXPECT_EQ(checks[i].value("error", ""), cases[i].error);
  }
  // The whole answer is searched, so the marker can't hide in a field that the loop doesn't look
  // at.
  EXPECT_EQ(j.dump().find("peer-secret-bytes"), std::string::npos) << j;
}

// What a viewer can point the preview at, nested 100,000 deep: a registry's
// manifest list, the Compose text, the request itself. Each is bad input, and
// the server goes on answering.
TEST_F(PreviewTest, DeepAnswersAndDocumentsAreBadInputNotACrash) {
  // Opening and closing brackets balance, so this is valid JSON and only its depth can get it
  // refused.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The handler holds `deep` by reference. That works because `deep` is declared before the server
  // and is destroyed after it.
  registryclient::testing::FakeServer registry([&](httpserver::Request&, httpserver::Response& w) {
    w.headers.Set("Content-Type", "application/vnd.oci.image.index.v1+json");
    w.headers.Set("Docker-Content-Digest", "sha256:" + std::string(64, 'd'));
    // Apart from the nested value of "manifests" this is an ordinary image index, so the client
    // gets as far as parsing it.
    w.body = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
             R"("manifests":)" +
             deep + "}";
  });
  const std::string host = "localhost:" + registry.Port();
  ASSERT_TRUE(st_->CreateRegistry(ctx_, "deep-" + RandomHex(4), "http://" + host, "", ""));
  auto file = NewComposeFile("deep", "services:\n  web:\n    image: ${IMG}\n");
  // Preview expects 200 here: an unreadable registry answer fails that one image check, not the
  // whole request.
  auto j = Preview(
      {{"composeFileId", file}, {"serverId", server_}, {"env", {{"IMG", host + "/app:1"}}}});
  ASSERT_EQ(j["imageChecks"].size(), 1u) << j;
  EXPECT_EQ(j["imageChecks"][0]["available"], false);
  EXPECT_EQ(j["imageChecks"][0].value("error", ""), "the registry's answer could not be read");

  // These brackets are never closed, which would be a syntax error too. The message about nesting
  // shows that the depth limit is met before the parser reaches the end of the text.
  auto yaml = NewComposeFile("deep-yaml", "services: " + std::string(100'000, '['));
  auto bad =
      Do("POST", "/api/deployments/preview", viewer_.token, json{{"composeFileId", yaml}}.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("nesting deeper than 100 levels"), std::string::npos) << bad.body;

  // The file id is a real one, which leaves the nested "env" as the only thing wrong with the
  // request. The answer is the plain-text refusal for a malformed body.
  auto body = Do("POST", "/api/deployments/preview", viewer_.token,
                 R"({"composeFileId":")" + file + R"(","env":)" + deep + "}");
  EXPECT_EQ(body.status, 400);
  EXPECT_EQ(body.body, "invalid request body\n");
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
}

// The server's own root in a container is the highest risk the preview knows, however the
// source is spelled or brought in by a variable; a source with a colon of its own keeps the
// mount path it was given.
TEST_F(PreviewTest, HostRootMountsAreHighRisk) {
  // Usage is kept low and the services set no limits, so an ordinary mount scores "low". A "high"
  // below can then come only from the mount.
  Sql("UPDATE servers SET last_resources = '{\"cpuPercent\":5,\"memPercent\":5,"
      "\"diskPercent\":10,\"totalMemoryBytes\":1073741824,\"numCpus\":2}' WHERE id = '" +
      server_ + "'");
  const std::string root =
      "mounts the server's root filesystem: the container can read and change every file on the "
      "server";
  struct Case {
    std::string volume;
    json warnings;
    std::string risk;
  };
  // "//./" is another spelling of "/". In "${HOSTROOT:-/}:/host" the first colon belongs to the
  // variable's default, so a split there would lose the target; HOSTROOT is unset and the source
  // becomes "/". A lone "/data" names no host path.
  for (const auto& c : std::vector<Case>{
           {"/:/host", json::array({{{"service", "web"}, {"target", "/host"}, {"message", root}}}),
            "high"},
           {"//./:/host:ro",
            json::array({{{"service", "web"}, {"target", "/host"}, {"message", root}}}), "high"},
           {"${HOSTROOT:-/}:/host",
            json::array({{{"service", "web"}, {"target", "/host"}, {"message", root}}}), "high"},
           {"/srv/data:/data", nullptr, "low"},
           {"/data", nullptr, "low"},
       }) {
    auto file = NewComposeFile("m-" + RandomHex(4),
                               "services:\n  web:\n    image: nginx\n"
                               "    volumes: [\"" +
                                   c.volume + "\"]\n");
    auto j = Preview({{"composeFileId", file}, {"serverId", server_}});
    // The key is absent when there is nothing to warn about. The default then yields a JSON null,
    // which equals the nullptr in the last two cases.
    EXPECT_EQ(j.value("volumeWarnings", json()), c.warnings) << c.volume;
    EXPECT_EQ(j["resourceCheck"]["riskScore"], c.risk) << c.volume;
  }
}

// What the agent will refuse is listed in its own words, with or without a server; a service
// without an image is not looked up, its check fails with the agent's reason.
TEST_F(PreviewTest, WhatTheAgentRefusesIsListed) {
  // "bound" resolves to the host path /srv/x, while its second volume, "data:/ok", is declared and
  // accepted. "scratch" breaks two rules, and "wide" asks for two replicas on one fixed host port.
  auto file = NewComposeFile(
      "refused",
      "services:\n"
      "  blank:\n    image: \"\"\n"
      "  bound:\n    image: nginx\n    volumes: [\"${DIR:-/srv}/x:/data\", "
      "\"data:/ok\"]\n"
      "  scratch:\n    image: nginx\n    volumes: [{type: tmpfs, target: /t}, /cache]\n"
      "  wide:\n    image: nginx\n    scale: 2\n    ports: [\"8080:80\"]\n"
      "volumes: {data: {}}\n");
  // Ordered by service name, then by the volume's place in its service. "scratch" appears twice
  // because the first refusal doesn't end the check of that service.
  const json want = json::array(
      {{{"service", "blank"}, {"check", "image"}, {"message", "the service names no image"}},
       {{"service", "bound"},
        {"check", "volumes"},
        {"message",
         R"(unsupported volume type "bind" for "/data" (only named volumes are supported))"}},
       {{"service", "scratch"},
        {"check", "volumes"},
        {"message",
         R"(unsupported volume type "tmpfs" for "/t" (only named volumes are supported))"}},
       {{"service", "scratch"},
        {"check", "volumes"},
        {"message", R"(volume "" not declared in the compose file's top-level volumes section)"}},
       {{"service", "wide"},
        {"check", "ports"},
        {"message",
         R"(service "wide" publishes host port 8080, so it can't run more than one replica)"}}});
  EXPECT_EQ(Preview({{"composeFileId", file}})["deploymentRefusals"], want);
  auto j = Preview({{"composeFileId", file}, {"serverId", server_}});
  EXPECT_EQ(j["deploymentRefusals"], want);
  ASSERT_EQ(j["imageChecks"][0]["service"], "blank") << j["imageChecks"];
  EXPECT_EQ(j["imageChecks"][0]["available"], false);
  EXPECT_EQ(j["imageChecks"][0]["error"], "the service names no image");
  // The list shows the source after substitution, /srv/x, and still includes the volume that the
  // agent will refuse.
  EXPECT_EQ(j["services"][1]["volumes"], (json{"/srv/x:/data", "data:/ok"}));
}

// Covers what the preview leaves out when it has nothing to check against, and how it answers
// unusable requests. Parts that don't apply are absent from the answer, not null or empty.
TEST_F(PreviewTest, WithoutAServerAndRefusals) {
  auto file = NewComposeFile("plain", "services:\n  web:\n    image: nginx\n");
  auto j = Preview({{"composeFileId", file}});
  EXPECT_FALSE(j.contains("resourceCheck"));
  EXPECT_FALSE(j.contains("portConflicts"));
  EXPECT_FALSE(j.contains("imageChecks"));
  EXPECT_FALSE(j.contains("missingSecrets"));

  // Without a usable snapshot there is no resource check.
  j = Preview({{"composeFileId", file}, {"serverId", server_}});
  EXPECT_FALSE(j.contains("resourceCheck"));

  auto r = Do("POST", "/api/deployments/preview", viewer_.token,
              json{{"composeFileId", file}, {"stackId", "x"}}.dump());
  EXPECT_EQ(r.body, "exactly one of stackId/composeFileId is required\n");
  r = Do("POST", "/api/deployments/preview", viewer_.token,
         json{{"composeFileId", "00000000-0000-0000-0000-000000000000"}}.dump());
  EXPECT_EQ(r.status, 404);
  // One default of 60 KB once overflowed the handler's stack in the variable scan.
  auto big = NewComposeFile("big",
                            "services:\n  web:\n    image: nginx\n    environment:\n"
                            "      A: \"${A:-" +
                                std::string(60 * 1024, 'x') + "}\"\n      B: \"$B\"\n");
  j = Preview({{"composeFileId", big}});
  // A's long default counts as a value, and the scan still goes on to find $B after it.
  EXPECT_EQ(j["missingSecrets"], json{"B"});

  auto bad = NewComposeFile("bad", "services: [\n");
  j = Preview({{"composeFileId", bad}}, 400);
  // A file that doesn't parse answers with a JSON error, not plain text. Searching backwards from
  // position 0 tests for the prefix only, so the parser's own detail may change freely.
  EXPECT_EQ(j["error"].get<std::string>().rfind("failed to parse compose file: ", 0), 0u);
}

}  // namespace
}  // namespace vl::api::testing
