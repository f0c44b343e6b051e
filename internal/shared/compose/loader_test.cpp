/*
 * Checks how compose YAML turns into a Project, by feeding inline text to Load and comparing the
 * resulting fields or the exact error message. Three smaller parsers, ParsePortSpec,
 * ParseVolumeSpec and SplitCommand, are also called directly on single strings. Tests that expect
 * success mostly go through the load helper, which fixes the project name to "preview"; that is
 * where expected names such as "preview_front" come from. Tests that expect failure call Load
 * themselves, because they need the error object. Results hold either a value or an error, so a
 * check on the result normally comes before it is dereferenced.
 */
#include <gtest/gtest.h>

#include "internal/shared/compose/project.h"

namespace vl::compose {
namespace {

using namespace std::chrono_literals;

// Loads text that is expected to be valid. A failure is recorded with the loader's message, and an
// empty Project is returned so the caller still gets a value. The env argument supplies the
// variables for ${...} interpolation; without it the set is empty.
Project load(const std::string& text, Variables env = {}) {
  auto p = Load(text, {.project_name = "preview", .environment = std::move(env)});
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : Project{};
}

// Returns the single service of a project. The reference points into p, so p has to be a named
// variable that outlives it, not a temporary.
const Service& only(const Project& p) {
  // Static, so the fallback reference stays valid after the function returns when the project has
  // no services.
  static const Service none;
  EXPECT_EQ(p.services.size(), 1u);
  return p.services.empty() ? none : p.services[0];
}

// Ranges follow two rules. Equal-length ranges are paired port by port, so "8000-8001:80-81" gives
// 8000 to 80 and 8001 to 81. A published range in front of a single target stays one entry whose
// published text is "8000-8010". With no published part, "3000-3002/sctp" yields three targets and
// an empty published field.
TEST(LoadPorts, ShortForms) {
  struct Case {
    const char* spec;
    std::vector<ServicePort> ports;
  } cases[] = {
      {"80", {{.mode = "ingress", .target = 80, .protocol = "tcp"}}},
      {"8080:80", {{.mode = "ingress", .target = 80, .published = "8080", .protocol = "tcp"}}},
      {"127.0.0.1:8080:80/udp",
       {{.mode = "ingress",
         .host_ip = "127.0.0.1",
         .target = 80,
         .published = "8080",
         .protocol = "udp"}}},
      {"[::1]:8080:80",
       {{.mode = "ingress",
         .host_ip = "::1",
         .target = 80,
         .published = "8080",
         .protocol = "tcp"}}},
      {"127.0.0.1::80",
       {{.mode = "ingress", .host_ip = "127.0.0.1", .target = 80, .protocol = "tcp"}}},
      {"8000-8001:80-81",
       {{.mode = "ingress", .target = 80, .published = "8000", .protocol = "tcp"},
        {.mode = "ingress", .target = 81, .published = "8001", .protocol = "tcp"}}},
      {"8000-8010:80",
       {{.mode = "ingress", .target = 80, .published = "8000-8010", .protocol = "tcp"}}},
      {"3000-3002/sctp",
       {{.mode = "ingress", .target = 3000, .protocol = "sctp"},
        {.mode = "ingress", .target = 3001, .protocol = "sctp"},
        {.mode = "ingress", .target = 3002, .protocol = "sctp"}}},
  };
  for (const auto& c : cases) {
    auto p = ParsePortSpec(c.spec);
    // The assertion leaves the test at the first spec that fails to parse, which keeps the
    // dereference below from running on an error.
    ASSERT_TRUE(p) << c.spec << ": " << p.error().Message();
    EXPECT_EQ(*p, c.ports) << c.spec;
  }
  // Specs that must be refused, with the full message expected. In "8000-8002:80-81" three
  // published ports face two targets, so they cannot be paired, and the message names the
  // container range first.
  struct Bad {
    const char* spec;
    const char* error;
  } bad[] = {
      {"99999:80", "invalid hostPort: 99999"},
      {"8080:80-79", "invalid containerPort: 80-79"},
      {"8000-8002:80-81",
       "invalid ranges specified for container and host Ports: 80-81 and 8000-8002"},
      {"1.2.3.999:80:80", "invalid IP address: 1.2.3.999"},
      {"80/xyz", "invalid proto: xyz"},
      {"8080:", "no port specified: 8080:<empty>"},
      {"web", "invalid containerPort: web"},
  };
  for (const auto& b : bad) {
    auto p = ParsePortSpec(b.spec);
    ASSERT_FALSE(p) << b.spec;
    EXPECT_EQ(p.error().Message(), b.error);
  }
}

TEST(LoadPorts, LongFormsAndErrorsInContext) {
  auto p = load(
      "services:\n  web:\n    image: x\n    ports:\n      - 8080:80\n      - 9000\n"
      "      - target: '443'\n        published: 8443\n        protocol: udp\n"
      "        host_ip: 0.0.0.0\n        mode: host\n      - {target: 53, published: 5300-5301}\n");
  const auto& ports = only(p).ports;
  ASSERT_EQ(ports.size(), 4u);
  // Unquoted 8080:80 is read as a port spec string here, not as a number.
  EXPECT_EQ(ports[0].published, "8080");
  // A bare YAML number in the list is taken as a target port.
  EXPECT_EQ(ports[1].target, 9000u);
  // Types are converted in both directions: the quoted target '443' becomes a number, while the
  // unquoted published 8443 becomes text.
  EXPECT_EQ(ports[2], (ServicePort{.mode = "host",
                                   .host_ip = "0.0.0.0",
                                   .target = 443,
                                   .published = "8443",
                                   .protocol = "udp"}));
  // The long form keeps a published range as text and produces one entry, matching the short form
  // with a single target.
  EXPECT_EQ(ports[3].published, "5300-5301");
  // The long form leaves an omitted protocol empty, whereas the short form fills in "tcp". Code
  // comparing ports from both forms has to allow for this.
  EXPECT_EQ(ports[3].protocol, "");

  // The error path ends in the zero-based list index: '1:2' at index 0 is accepted, and '99999:80'
  // at index 1 is reported.
  auto bad = Load("services:\n  web:\n    ports: ['1:2', '99999:80']\n", {.project_name = "p"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "services.web.ports.1: invalid hostPort: 99999");
  auto noTarget = Load("services:\n  web:\n    ports: [{published: 80}]\n", {.project_name = "p"});
  ASSERT_FALSE(noTarget);
  EXPECT_EQ(noTarget.error().Message(), "services.web.ports.0: target is required");
}

TEST(LoadVolumes, ShortAndLongForms) {
  auto p = load(
      "services:\n  web:\n    image: x\n    volumes:\n"
      "      - data:/data\n      - ./site:/site:ro\n      - /cache\n      - ~/x:/x:z,rshared\n"
      "      - ${DATA}:/d\n      - logs:/logs:nocopy\n"
      "      - {type: bind, source: ./conf, target: /conf, read_only: true}\n"
      "      - {type: volume, source: data, target: /v, volume: {nocopy: true, subpath: sub}}\n"
      "      - {type: tmpfs, target: /t, tmpfs: {size: 64m}}\n",
      {{"DATA", "/srv/data"}});
  const auto& v = only(p).volumes;
  ASSERT_EQ(v.size(), 9u);
  // A source without a path prefix is a named volume, while "./site" and "~/x" below are read as
  // host paths and become binds.
  EXPECT_EQ(v[0], (ServiceVolume{.type = "volume", .source = "data", .target = "/data"}));
  // The short bind form sets bind_create_host_path; the long bind form at index 6 leaves that
  // field at its default.
  EXPECT_EQ(v[1], (ServiceVolume{.type = "bind",
                                 .source = "./site",
                                 .target = "/site",
                                 .read_only = true,
                                 .bind_create_host_path = true}));
  // A lone path is the target inside the container, so the source stays empty.
  EXPECT_EQ(v[2], (ServiceVolume{.type = "volume", .target = "/cache"}));
  EXPECT_EQ(v[3].type, "bind");
  // Comma-separated options are spread over separate fields: from "z,rshared", z goes to the
  // SELinux field and rshared to propagation.
  EXPECT_EQ(v[3].bind_selinux, "z");
  EXPECT_EQ(v[3].bind_propagation, "rshared");
  // Interpolation has to happen before the source is classified: ${DATA} becomes /srv/data, and
  // its leading slash makes this a bind.
  EXPECT_TRUE(v[4].IsBind());
  EXPECT_EQ(v[4].source, "/srv/data");
  EXPECT_TRUE(v[5].volume_nocopy);
  EXPECT_EQ(v[6], (ServiceVolume{
                      .type = "bind", .source = "./conf", .target = "/conf", .read_only = true}));
  EXPECT_EQ(v[7].volume_subpath, "sub");
  // Size suffixes are binary, so 64m is 64 * 1048576 = 67108864 bytes.
  EXPECT_EQ(v[8].tmpfs_size, 64 << 20);

  // An empty source, a fourth field and an empty target between colons are each refused.
  for (const char* bad : {":/data", "a:b:c:d", "a::b"}) {
    EXPECT_FALSE(ParseVolumeSpec(bad)) << bad;
  }
  auto noType =
      Load("services:\n  w:\n    volumes: [{source: a, target: /a}]\n", {.project_name = "p"});
  ASSERT_FALSE(noType);
  EXPECT_EQ(noType.error().Message(), "services.w.volumes.0: type is required");
}

TEST(LoadService, EnvironmentCommandDependsOnHealthcheck) {
  auto p = load(
      "services:\n"
      "  web:\n"
      "    image: nginx\n"
      "    environment: [A=1, B==2, FROM_ENV, UNSET, 'C=']\n"
      "    command: sh -c 'echo \"hi there\"' \\$$HOME\n"
      "    entrypoint: [/bin/run, 5]\n"
      "    depends_on: [db]\n"
      "    restart: unless-stopped\n"
      "    network_mode: host\n"
      "    healthcheck:\n"
      "      test: curl -f localhost\n"
      "      interval: 1m30s\n"
      "      timeout: 500ms\n"
      "      retries: 3\n"
      "  db:\n"
      "    image: pg\n"
      "    environment: {N: 5, T: true, E: null, FROM_ENV: ~}\n"
      "    depends_on:\n"
      "      cache: {condition: service_healthy, required: false}\n"
      "      other: {}\n"
      "    healthcheck: {test: [CMD, pg_isready], disable: true, start_period: 10s}\n",
      {{"FROM_ENV", "env"}});
  // Services keep the order of the file: web comes first although db sorts before it. The index
  // lookups below depend on that.
  ASSERT_EQ(p.services.size(), 2u);
  const Service& web = p.services[0];
  using Env = std::map<std::string, std::optional<std::string>>;
  // List entries split at the first '=', so "B==2" gives B the value "=2". A name without '='
  // takes its value from the supplied environment, or stays nullopt when it is not there; 'C=' is
  // different, being set to an empty string.
  EXPECT_EQ(
      web.environment,
      (Env{{"A", "1"}, {"B", "=2"}, {"C", ""}, {"FROM_ENV", "env"}, {"UNSET", std::nullopt}}));
  // Two passes act on the last word. Interpolation first turns \$$HOME into \$HOME, then word
  // splitting drops the backslash and leaves the literal $HOME.
  EXPECT_EQ(*web.command, (std::vector<std::string>{"sh", "-c", "echo \"hi there\"", "$HOME"}));
  // The list form is taken word by word without shell splitting, and the number 5 becomes text.
  EXPECT_EQ(*web.entrypoint, (std::vector<std::string>{"/bin/run", "5"}));
  // The list form of depends_on carries no options, so it gets the defaults: service_started, and
  // required.
  EXPECT_EQ(web.depends_on.at("db").condition, "service_started");
  EXPECT_TRUE(web.depends_on.at("db").required);
  EXPECT_EQ(web.restart, "unless-stopped");
  EXPECT_EQ(web.network_mode, "host");
  EXPECT_TRUE(web.networks.empty());  // network_mode: no default network
  ASSERT_TRUE(web.healthcheck);
  // A test given as a plain string is wrapped with CMD-SHELL and kept whole, not split into words.
  EXPECT_EQ(web.healthcheck->test, (std::vector<std::string>{"CMD-SHELL", "curl -f localhost"}));
  EXPECT_EQ(web.healthcheck->interval, 90s);
  EXPECT_EQ(web.healthcheck->timeout, 500ms);
  EXPECT_EQ(web.healthcheck->retries, 3u);
  // Durations left out stay unset, so a reader can tell them apart from zero.
  EXPECT_FALSE(web.healthcheck->start_period);

  const Service& db = p.services[1];
  // In the mapping form a null value, written null or ~, acts like a bare name in a list: FROM_ENV
  // is resolved from the environment and E stays unset. Numbers and booleans are stored as text.
  EXPECT_EQ(db.environment,
            (Env{{"E", std::nullopt}, {"FROM_ENV", "env"}, {"N", "5"}, {"T", "true"}}));
  EXPECT_EQ(db.depends_on.at("cache").condition, "service_healthy");
  EXPECT_FALSE(db.depends_on.at("cache").required);
  // An empty mapping gives the same default condition as the list form.
  EXPECT_EQ(db.depends_on.at("other").condition, "service_started");
  // Setting disable does not discard the other healthcheck fields; start_period is still parsed.
  EXPECT_TRUE(db.healthcheck->disable);
  EXPECT_EQ(db.healthcheck->start_period, 10s);
  EXPECT_FALSE(db.command);
}

TEST(LoadService, DeployResourcesAndReplicas) {
  auto p = load(
      "services:\n"
      "  a:\n"
      "    image: x\n"
      "    scale: 2\n"
      "    deploy:\n"
      "      replicas: ${N}\n"
      "      resources:\n"
      "        limits: {cpus: '0.1', memory: 512m}\n"
      "        reservations: {cpus: 2, memory: 1g}\n"
      "  b:\n"
      "    image: x\n"
      "    deploy: {resources: {limits: {memory: 1024, cpus: 1.5}}}\n",
      {{"N", "3"}});
  const Service& a = p.services[0];
  // scale and deploy.replicas are stored separately, here 2 and 3. The loader neither merges them
  // nor rejects the mismatch.
  EXPECT_EQ(a.scale, 2);
  ASSERT_TRUE(a.deploy);
  // The interpolated text "3" is accepted where an integer is wanted.
  EXPECT_EQ(a.deploy->replicas, 3);
  ASSERT_TRUE(a.deploy->limits);
  // 512m is 512 * 1048576 bytes, and 1g below is 1024 * 1024 * 1024.
  EXPECT_EQ(a.deploy->limits->memory_bytes, 536870912);
  EXPECT_EQ(a.deploy->reservations->memory_bytes, 1073741824);
  EXPECT_EQ(a.deploy->reservations->cpus, 2.0f);
  // Single precision: 0.1 is held as 0.100000001490116..., so the preview's
  // widened figure is 100000001 billionths, not 100000000.
  EXPECT_EQ(static_cast<int64_t>(static_cast<double>(a.deploy->limits->cpus) * 1e9), 100000001);
  const Service& b = p.services[1];
  // A number without a suffix counts bytes.
  EXPECT_EQ(b.deploy->limits->memory_bytes, 1024);
  EXPECT_EQ(b.deploy->limits->cpus, 1.5f);
  EXPECT_FALSE(b.deploy->reservations);
  EXPECT_FALSE(b.scale);

  auto bad = Load("services:\n  a:\n    deploy: {resources: {limits: {memory: lots}}}\n",
                  {.project_name = "p"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "services.a.deploy.resources.limits.memory: invalid size: lots");
}

TEST(LoadNetworks, ServiceAndTopLevel) {
  auto p = load(
      "services:\n"
      "  a:\n"
      "    image: x\n"
      "    networks:\n"
      "      front: {priority: 10, aliases: [web, www], ipv4_address: 10.0.0.5}\n"
      "      back:\n"
      "  b: {image: x, networks: [back, undeclared]}\n"
      "  c: {image: x}\n"
      "networks:\n"
      "  front:\n"
      "    driver: bridge\n"
      "    ipam: {driver: default, config: [{subnet: 10.0.0.0/24, gateway: 10.0.0.1}]}\n"
      "  back: {internal: true, labels: [team=x]}\n"
      "  ext: {external: true}\n"
      "  legacy: {external: {name: shared-net}}\n"
      "  named: {name: custom, driver_opts: {mtu: 1400}}\n");
  const Service& a = p.services[0];
  ASSERT_TRUE(a.networks.at("front"));
  EXPECT_EQ(a.networks.at("front")->priority, 10);
  EXPECT_EQ(a.networks.at("front")->aliases, (std::vector<std::string>{"web", "www"}));
  EXPECT_EQ(a.networks.at("front")->ipv4_address, "10.0.0.5");
  // The key "back" is present but has no options, so the optional is empty. Membership has to be
  // tested by key, not by whether the value is set.
  EXPECT_FALSE(a.networks.at("back"));
  // A network that is missing from the top-level section is kept on the service and does not fail
  // the load.
  EXPECT_TRUE(p.services[1].networks.contains("undeclared"));
  EXPECT_EQ(p.services[2].networks.size(), 1u);
  // A service that lists no networks joins "default", which also appears among the project's
  // networks further down, although the file does not declare it.
  EXPECT_TRUE(p.services[2].networks.contains("default"));

  EXPECT_EQ(p.networks.at("front").name, "preview_front");
  EXPECT_EQ(p.networks.at("front").ipam_driver, "default");
  ASSERT_EQ(p.networks.at("front").ipam_config.size(), 1u);
  EXPECT_EQ(p.networks.at("front").ipam_config[0].gateway, "10.0.0.1");
  EXPECT_TRUE(p.networks.at("back").internal);
  EXPECT_EQ(p.networks.at("back").labels.at("team"), "x");
  EXPECT_TRUE(p.networks.at("ext").external);
  // External resources exist outside the project, so their names take no "preview_" prefix. A name
  // inside the external mapping, or an explicit name key, is likewise used as written.
  EXPECT_EQ(p.networks.at("ext").name, "ext");
  EXPECT_EQ(p.networks.at("legacy").name, "shared-net");
  EXPECT_EQ(p.networks.at("named").name, "custom");
  EXPECT_EQ(p.networks.at("named").driver_opts.at("mtu"), "1400");
  EXPECT_EQ(p.networks.at("default").name, "preview_default");
}

TEST(LoadProject, VolumesNameProfilesAndMerges) {
  auto p = load(
      "name: ignored\n"
      "x-common: &common\n"
      "  restart: always\n"
      "  environment: {A: '1'}\n"
      "  image: base\n"
      "x-more: &more {labels: {m: '1'}}\n"
      "services:\n"
      "  web:\n"
      "    <<: [*common, *more]\n"
      "    image: web\n"
      "    x-note: ${UNSET:?never interpolated}\n"
      "  debug:\n"
      "    image: x\n"
      "    profiles: [debug]\n"
      "volumes:\n"
      "  data:\n"
      "  ext: {external: true}\n"
      "  local: {driver: local, driver_opts: {type: none}}\n");
  // The project name passed in the options wins over the file's own name key.
  EXPECT_EQ(p.name, "preview");
  // The debug service is left out because it belongs to a profile and none is requested, leaving
  // web alone. That web loads at all also shows that x- keys are not interpolated, since
  // ${UNSET:?...} would otherwise be an error.
  const Service& web = only(p);
  EXPECT_EQ(web.image, "web");  // explicit keys win over merged ones
  EXPECT_EQ(web.restart, "always");
  EXPECT_EQ(web.environment.at("A"), "1");
  // The label comes from the second mapping in the merge list, so every entry of the list is
  // merged.
  EXPECT_EQ(web.labels.at("m"), "1");
  EXPECT_EQ(p.volumes.at("data").name, "preview_data");
  EXPECT_TRUE(p.volumes.at("ext").external);
  EXPECT_EQ(p.volumes.at("ext").name, "ext");
  EXPECT_EQ(p.volumes.at("local").driver, "local");
  // Compares addresses: Find returns a pointer to the element inside the project, not to a copy.
  EXPECT_EQ(p.Find("web"), &web);
  EXPECT_EQ(p.Find("debug"), nullptr);

  // With no name in the options, the file's name key is used.
  auto named = Load("name: mine\nservices: {}\n", {});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "mine");
}

TEST(LoadProject, BuildSections) {
  auto p = load(
      "services:\n  a: {build: ./app}\n  b: {build: {dockerfile: D, args: [X=1, Y], "
      "labels: {l: v}, no_cache: true}}\n  c: {build: }\n");
  ASSERT_EQ(p.services.size(), 3u);
  // A build given as a string is shorthand for its context.
  EXPECT_EQ(p.services[0].build->context, "./app");
  EXPECT_EQ(p.services[0].image, "");
  const Build& b = *p.services[1].build;
  EXPECT_EQ(b.context, ".");
  EXPECT_EQ(b.dockerfile, "D");
  EXPECT_EQ(b.args.at("X"), "1");
  // Like an environment entry, an argument without '=' keeps its key with an unset value.
  EXPECT_FALSE(b.args.at("Y"));
  EXPECT_TRUE(b.no_cache);
  // An empty build key still yields a build section with context ".", unlike an empty service,
  // which is refused.
  EXPECT_EQ(p.services[2].build->context, ".");
}

// Messages are compared whole, so the key path and wording are part of what is fixed here. The
// port limit applies to the service's list as a whole: '0-65535' covers 65536 ports, and three of
// them make 196608. Volume names are checked even when the volume is external.
TEST(LoadProject, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty compose file"},
      {"- a\n", "top-level object must be a mapping"},
      {"services:\n  web:\n    image: ${TAG:?set TAG}\n",
       "error while interpolating services.web.image: required variable TAG is missing a value: "
       "set TAG"},
      {"services:\n  web:\n    image: price$\n",
       R"(error while interpolating services.web.image: invalid template: "price$")"},
      {"services:\n  web:\n    imag: x\n", "services.web additional property imag is not allowed"},
      {"servics: {}\n", "additional property servics is not allowed"},
      {"services:\n  web:\n", "services.web must be a mapping"},
      {"services:\n  web: {ports: 80}\n", "services.web.ports must be a list"},
      {"services:\n  web: {scale: many}\n", "services.web.scale must be an integer"},
      {"services:\n  web: {healthcheck: {interval: 30}}\n",
       "services.web.healthcheck.interval: time: missing unit in duration \"30\""},
      {"services:\n  web: {command: \"echo 'x\"}\n",
       "services.web.command: invalid command line string: unclosed quote"},
      {"services:\n  web: {extends: base}\n",
       "services.web.extends: extends is not supported: write the service out"},
      {"services:\n  web: {<<: 5}\n",
       "services.web: a merge key (<<) must name a mapping or a list of mappings"},
      {"networks: {n: {drivr: x}}\n", "networks.n additional property drivr is not allowed"},
      {"services: [a]\n", "services must be a mapping"},
      {"services:\n  web: {image: x, ports: ['0-65535', '0-65535', '0-65535']}\n",
       "services.web.ports: more than 65536 ports"},
      // Names the engine refuses fail here, not on the agent.
      {"services:\n  \"a/b\": {image: x}\n",
       "\"a/b\": service names must contain only letters, digits, '.', '_', and '-'"},
      {"services:\n  \"my web\": {image: x}\n",
       "\"my web\": service names must contain only letters, digits, '.', '_', and '-'"},
      {"services:\n  \"w\\\"eb\": {image: x}\n",
       "\"w\\\"eb\": service names must contain only letters, digits, '.', '_', and '-'"},
      {"services:\n  \"caf\u00e9\": {image: x}\n",
       "\"caf\u00e9\": service names must contain only letters, digits, '.', '_', and '-'"},
      {"volumes: {data: {name: ../../containers}}\n",
       "volume \"data\": name \"../../containers\" is not a valid volume name (a letter or digit, "
       "then letters, digits, '.', '_' or '-')"},
      {"volumes: {data: {external: true, name: ..}}\n",
       "volume \"data\": name \"..\" is not a valid volume name (a letter or digit, then "
       "letters, digits, '.', '_' or '-')"},
  };
  for (const auto& c : cases) {
    // The project name is supplied so that a missing name cannot be the error reported.
    auto p = Load(c.text, {.project_name = "p"});
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().Message(), c.error) << c.text;
  }
  // A project name is required, so the load fails when neither the options nor the file provides
  // one.
  EXPECT_EQ(Load("services: {}\n", {}).error().Message(), "project name must not be empty");
}

TEST(LoadProject, AliasExpansionIsBounded) {
  std::string text = "x-a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level is a list of ten aliases to the level before. The first list holds 10 values, so
  // x-a5 already stands for 10^6 and x-a8 for 10^9, from only a few hundred characters of text.
  // The limit therefore has to count expanded values, not input size.
  for (int i = 1; i < 9; i++) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "x-a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 9; k++) text += ", " + prev;
    text += "]\n";
  }
  auto p = Load(text, {.project_name = "p"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "compose file expands to more than 250000 values");

  // Few values, but each a copy of one long text: 2,000 copies of 64 KiB.
  std::string wide = "x-s: &s \"" + std::string(64 * 1024, 'x') + "\"\nx-l: &l [*s";
  for (int k = 0; k < 99; k++) wide += ", *s";
  wide += "]\nx-m: [*l";
  for (int k = 0; k < 19; k++) wide += ", *l";
  wide += "]\nservices: {web: {image: nginx}}\n";
  p = Load(wide, {.project_name = "p"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "compose file expands to more than 64 MiB");
}

TEST(SplitCommand, Words) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {"  a   b  ", {"a", "b"}},
      {"sh -c 'echo $HOME'", {"sh", "-c", "echo $HOME"}},
      {R"(echo "a \"b\" \n" c\ d)", {"echo", "a \"b\" \\n", "c d"}},
      {"a''b \"\"", {"ab", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(*SplitCommand(c.in), c.out) << c.in;
  // A final backslash has no character left to escape, which is an error and not a literal
  // backslash.
  EXPECT_FALSE(SplitCommand("trailing\\"));
}

}  // namespace
}  // namespace vl::compose
