/*
 * These tests pin down what Parse reports for a given text: the exact JSON, the wording and order
 * of errors, the warnings, the draft values and the editability verdict. Many are tables of small
 * YAML fragments appended to a fixed head, so a fragment's indentation decides whether it lands
 * inside the service or at the top level. Several tests also run Load on the same text and
 * compare, which ties validation to what a deployment accepts. The last ones call ParseMemory and
 * the JSON draft reader directly.
 */
#include <gtest/gtest.h>

#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/compose_json.h"
#include "internal/shared/compose/project.h"

namespace vl::compose {
namespace {

using Lines = std::vector<std::string>;

// Compares whole JSON strings, so field order and the choice between null, an empty list and an
// absent field are fixed too. The last case shows that shape errors are gathered from all
// services, that refused services still appear in serviceNames, and that the good service "web"
// yields no record once another one fails.
TEST(Parse, ExactJsonOfEarlyFailures) {
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      {"  \n\t\n",
       R"({"valid":false,"errors":["compose file is empty"],"serviceNames":null,"visualEditable":false})"},
      {"# nothing\n# here\n",
       R"({"valid":false,"errors":["compose file is empty"],"serviceNames":null,"visualEditable":false})"},
      {"- a\n- b\n",
       R"({"valid":false,"errors":["top-level document must be a mapping, e.g. 'services: ...'"],"serviceNames":null,"visualEditable":false})"},
      {"version: '3'\n",
       R"({"valid":false,"errors":["compose file must define a top-level 'services' section"],"serviceNames":null,"visualEditable":false})"},
      {"services:\n",
       R"({"valid":false,"errors":["'services' must be a non-empty mapping of service name to definition"],"serviceNames":null,"visualEditable":false})"},
      {"services: {}\n",
       R"({"valid":false,"errors":["'services' must be a non-empty mapping of service name to definition"],"serviceNames":null,"visualEditable":false})"},
      {"services:\n  web:\n    image: nginx\n  bad: nginx\n  worse: [1]\n",
       R"({"valid":false,"errors":["service \"bad\" must be a mapping","service \"worse\" must be a mapping"],"serviceNames":["web","bad","worse"],"visualEditable":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseResultJson(Parse(c.text)), c.json) << c.text;
}

// The flow list is never closed. Only the start of the message is compared, because the rest is
// the YAML reader's own wording.
TEST(Parse, InvalidYamlCarriesTheReadersMessage) {
  auto r = Parse("services: [a, b\n");
  // Stops the test here when there is no error, since the next line indexes the list.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("invalid YAML: line ")) << r.errors[0];
  EXPECT_TRUE(r.service_names.empty());
}

TEST(Parse, ExactJsonOfAValidFile) {
  // Fields the service does not set are absent from its record, not written as empty or zero.
  EXPECT_EQ(
      ParseResultJson(Parse("services:\n  web:\n    image: nginx\n")),
      R"({"valid":true,"errors":null,"serviceNames":["web"],"visualEditable":true,"services":[{"name":"web","image":"nginx"}]})");

  // Uses every key the visual editor knows, so the file must stay editable while each value is
  // converted.
  const char* full =
      "version: '3.8'\n"
      "services:\n"
      "  web:\n"
      "    image: nginx:1.27\n"
      "    command: [sh, -c, echo ok]\n"
      "    ports: [\"8080:80\"]\n"
      "    environment:\n"
      "      DEBUG: true\n"
      "      B: 2\n"
      "    volumes: [data:/data]\n"
      "    restart: unless-stopped\n"
      "    deploy:\n"
      "      resources:\n"
      "        limits: {cpus: '0.5', memory: 512m}\n"
      "        reservations: {cpus: 1, memory: 256m}\n"
      "    healthcheck:\n"
      "      test: [CMD-SHELL, pg_isready]\n"
      "      interval: 1m30s\n"
      "      timeout: 1500ms\n"
      "      start_period: 10s\n"
      "      retries: 3\n"
      "volumes:\n"
      "  data: {}\n";
  // The conversions: cpus 0.5 becomes 500000000 billionths, 512m is 512 * 1048576 = 536870912
  // bytes, 1m30s is 90 seconds, and 1500ms is cut to 1. The environment comes out as B before
  // DEBUG because it is held in a sorted map.
  EXPECT_EQ(
      ParseResultJson(Parse(full)),
      R"({"valid":true,"errors":null,"serviceNames":["web"],"visualEditable":true,"services":[{"name":"web","image":"nginx:1.27","command":"sh -c echo ok","ports":["8080:80"],"environment":{"B":"2","DEBUG":"true"},"volumes":["data:/data"],"restart":"unless-stopped","nanoCpus":500000000,"memoryLimitBytes":536870912,"memoryReservationBytes":268435456,"healthCheckTest":"pg_isready","healthCheckIntervalSeconds":90,"healthCheckTimeoutSeconds":1,"healthCheckRetries":3,"healthCheckStartPeriodSeconds":10}]})");
}

// Every file that validates loads for a deployment: what the loader refuses is a
// validation error in the loader's own words.
TEST(Parse, RefusesWhatTheLoaderRefuses) {
  // Each body continues the "web" service, hence its four spaces of indentation; the "extra" key
  // further down has none and so lands at the top level.
  const std::string head = "services:\n  web:\n    image: nginx\n";
  const char* bodies[] = {
      "    ports: [\"abc:def\"]\n",
      "    ports: [\"99999:80\"]\n",
      "    ports:\n      - published: 8080\n",
      "    restart: sometimes\n",
      "    restart: on-failure:many\n",
      "    scale: many\n",
      "    scale: 51\n",
      "    deploy: {replicas: 60}\n",
      "    healthcheck: {interval: 30}\n",
      "    command: \"echo 'x\"\n",
      "    extends: base\n",
      "    imag: x\n",
      "    volumes: [\"a:b:c:d\"]\n",
      "    deploy: {resources: {limits: {memory: lots}}}\n",
      "    environment: [1, [2]]\n",
      "    image: price$\n",
  };
  for (const char* body : bodies) {
    std::string text = head + body;
    auto loaded = Load(text, {.project_name = "validate"});
    // The expected message is taken from the loader itself, not written out here. "scale: 51" and
    // "replicas: 60" need the second step, as the limit of 50 is enforced by CheckReplicaCounts
    // and not by Load.
    Status refused = loaded ? CheckReplicaCounts(*loaded) : Status(std::unexpected(loaded.error()));
    // Guards the table: a body that the loader accepts has no error to read below, so the test
    // must stop.
    ASSERT_FALSE(refused) << text;
    ParseResult r = Parse(text);
    EXPECT_FALSE(r.valid) << text;
    EXPECT_FALSE(r.visual_editable) << text;
    EXPECT_EQ(r.errors, std::vector<std::string>{refused.error().Message()}) << text;
    EXPECT_EQ(r.service_names, std::vector<std::string>{"web"}) << text;
  }
  // Top-level keys too; a key refused is not also said to be ignored.
  ParseResult top = Parse(head + "extra: 1\n");
  EXPECT_EQ(top.errors, std::vector<std::string>{"additional property extra is not allowed"});
  EXPECT_TRUE(top.warnings.empty());

  // Policies the engine knows stay valid.
  for (const char* p : {"no", "\"no\"", "always", "unless-stopped", "on-failure", "on-failure:3"}) {
    EXPECT_TRUE(Parse(head + "    restart: " + p + "\n").valid) << p;
  }
}

// A value that needs a variable is the deployment's to check, with the variables it brings;
// the rest of the file is still checked.
TEST(Parse, ValuesThatNeedVariablesAreLeftToTheDeployment) {
  // IMAGE is marked as required and is never supplied to Parse, so each valid result below also
  // shows that a missing required variable does not fail validation.
  const std::string head = "services:\n  web:\n    image: ${IMAGE:?set IMAGE}\n";
  for (const char* body : {"    ports: [\"${PORT}:80\"]\n", "    restart: ${RESTART:-always}\n",
                           "    scale: $REPLICAS\n", "    environment: {A: \"${A}\"}\n"}) {
    EXPECT_TRUE(Parse(head + body).valid) << body;
  }
  // The first port depends on a variable and is passed over; the second does not and is refused.
  // The error still says ports.1, so the index counts the entries as written, not those that are
  // left after skipping.
  ParseResult r = Parse(head + "    ports: [\"${PORT}:80\", \"abc:def\"]\n");
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.errors, std::vector<std::string>{"services.web.ports.1: invalid containerPort: def"});
  // With the variables given, the same values are checked.
  auto bad = Load(head + "    ports: [\"${PORT}:80\"]\n",
                  {.project_name = "p", .environment = {{"IMAGE", "x"}, {"PORT", "x"}}});
  EXPECT_FALSE(bad);
}

// The findings are those of the document the deployment loads: merge keys and aliases
// applied, one verdict per key, the loader's own refusals.
TEST(Parse, ReadsTheDocumentAsTheLoaderDoes) {
  // The order of this table matters: the checks after the loop use cases[1], the one with merged
  // lists, by its index.
  struct Case {
    const char* name;
    const char* text;
    Lines errors;  // empty: valid
    Lines warnings;
  } cases[] = {
      {"a merge key brings image, command and restart policy",
       "x-base: &base {image: busybox, command: [sleep, '1'], restart: unless-stopped}\n"
       "services:\n  a: {<<: *base}\n",
       {},
       {}},
      {"merged lists: explicit entries win, then the earlier mapping",
       "x-a: &a {image: first, restart: always}\nx-b: &b {image: second, ports: ['80']}\n"
       "services:\n  a:\n    <<: [*a, *b]\n    restart: \"no\"\n",
       {},
       {}},
      {"a service that is an alias", "x-svc: &svc {image: x}\nservices:\n  a: *svc\n", {}, {}},
      {"a quoted \"<<\" is a key of its own",
       "services:\n  a:\n    image: x\n    \"<<\": {restart: always}\n",
       {"services.a additional property << is not allowed"},
       {}},
      {"a volume source holding a default with a colon",
       "services:\n  a:\n    image: x\n    volumes: [\"${DIR:-/srv}/x:/data\"]\n",
       {},
       {"service \"a\" mounts host path \"${DIR:-/srv}/x\" \xE2\x80\x94 bind mounts aren't "
        "supported, use a named volume"}},
      {"service hooks the loader refuses draw no ignored warning",
       "services:\n  a:\n    image: x\n    pre_start: [{command: echo}]\n",
       {"services.a additional property pre_start is not allowed"},
       {}},
      {"an include-only file",
       "include:\n  - other.yaml\n",
       {std::string(kIncludeNotSupported)},
       {}},
      {"include beside services",
       "include: [other.yaml]\nservices:\n  a: {image: x}\n",
       {std::string(kIncludeNotSupported)},
       {}},
  };
  for (const auto& c : cases) {
    ParseResult r = Parse(c.text);
    EXPECT_EQ(r.valid, c.errors.empty()) << c.name;
    EXPECT_EQ(r.errors, c.errors) << c.name;
    EXPECT_EQ(r.warnings, c.warnings) << c.name;
    // The remaining checks concern only accepted files. The refused ones have already had their
    // exact errors compared.
    if (!r.valid) continue;
    // What validation accepted, the deployment's loader loads.
    auto p = Load(c.text, {.project_name = "p"});
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    // The editor would lose an alias or a merge key.
    EXPECT_EQ(r.visual_editable, std::string_view(c.text).find('*') == std::string_view::npos)
        << c.name;
  }
  // The editor's records are those of the merged services.
  ParseResult merged = Parse(cases[1].text);
  ASSERT_EQ(merged.services.size(), 1u);
  // The image is in both merged mappings, so the earlier one, *a, wins. The service's own restart
  // beats the "always" from *a, and ports, which only *b has, still come through.
  EXPECT_EQ(merged.services[0].image, "first");
  EXPECT_EQ(merged.services[0].restart, "no");
  EXPECT_EQ(merged.services[0].ports, Lines{"80"});
}

// An undefined dependency is found by Validate, after the drafts are built, so the record for
// "web" and the warning about "privileged" remain beside the error. A service of the wrong shape,
// as in the next test, loses both.
TEST(Parse, DependencyErrorsKeepRecordsAndWarnings) {
  auto r =
      Parse("services:\n  web:\n    image: nginx\n    depends_on: [db]\n    privileged: true\n");
  EXPECT_EQ(
      ParseResultJson(r),
      R"({"valid":false,"errors":["service \"web\" depends on undefined service \"db\""],"serviceNames":["web"],"visualEditable":false,"services":[{"name":"web","image":"nginx"}],"warnings":["service \"web\": \"privileged\" not supported and will be ignored at deploy time"]})");
}

// The unknown key "foo" in the good service would be a finding of its own, but the shape error in
// "bad" ends the parse before Validate runs.
TEST(Parse, NoWarningsWhenAServiceIsNotAMapping) {
  auto r = Parse("services:\n  good:\n    build: .\n    foo: 1\n  bad: nginx\n");
  EXPECT_TRUE(r.services.empty());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.service_names, (std::vector<std::string>{"good", "bad"}));
}

// Only the name with the space is reported; the valid service beside it adds no error. The name is
// quoted in the message, which makes the space visible.
TEST(Parse, ServiceNamesTheEngineRefuses) {
  auto r = Parse("services:\n  \"a b\": {image: x}\n  ok: {image: x}\n");
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.errors, (std::vector<std::string>{
                          "\"a b\": service names must contain only letters, digits, '.', '_', "
                          "and '-'"}));
}

// Each case is one service body; whether the file stays visually editable, and whether
// it is valid at all (a shape the deployment's loader refuses is not).
TEST(Parse, VisualEditability) {
  // The two flags separate three outcomes: editable and valid, valid but holding something the
  // editor cannot show, such as [CMD, pg_isready] or a label, and invalid. No row is editable but
  // invalid, since Parse sets editability only on a valid file.
  struct Case {
    const char* body;
    bool visual;
    bool valid;
  } cases[] = {
      {"    command: [sh, -c, echo ok]\n", true, true},
      {"    command: [sh, [x]]\n", false, false},
      {"    healthcheck:\n      test: [NONE]\n", true, true},
      {"    healthcheck:\n      test: [CMD, pg_isready]\n", false, true},
      {"    healthcheck:\n      test: ok\n      disable: true\n", false, true},
      {"    healthcheck:\n      interval: 30\n", false, false},
      {"    healthcheck:\n      retries: three\n", false, false},
      {"    healthcheck: yes\n", false, false},
      {"    deploy:\n      resources:\n        reservations: {cpus: 1, memory: 256m}\n", true,
       true},
      {"    deploy:\n      replicas: 2\n", false, true},
      {"    deploy:\n      resources:\n        limits: {pids: 10}\n", false, true},
      {"    deploy:\n      resources:\n        limits: {memory: lots}\n", false, false},
      {"    deploy:\n      resources:\n        limits: {cpus: [1]}\n", false, false},
      {"    environment:\n      A:\n", false, true},
      {"    environment: [A=1, B]\n", false, true},
      {"    environment: [A=1, B==x]\n", true, true},
      {"    environment: A=1\n", false, false},
      {"    ports:\n      - target: 80\n        published: 8080\n", false, true},
      {"    volumes: [data:/data]\n", true, true},
      {"    volumes: data\n", false, false},
      {"    image: [x]\n", false, false},
      {"    labels: {a: b}\n", false, true},
      {"    <<: {restart: always}\n", false, true},
      {"    x-meta: 1\n", false, true},
  };
  for (const auto& c : cases) {
    // The volume is declared in every case so that the body mounting data:/data does not refer to
    // an undeclared one. An empty declaration does not affect editability.
    std::string text =
        std::string("services:\n  web:\n    image: nginx\n") + c.body + "volumes:\n  data: {}\n";
    auto r = Parse(text);
    EXPECT_EQ(r.valid, c.valid) << c.body;
    EXPECT_EQ(r.visual_editable, c.visual) << c.body;
  }
}

// The service is the same plain one throughout, so a false verdict comes from the top-level part
// alone. Only editability is compared, and a file that is invalid also counts as not editable.
TEST(Parse, TopLevelVisualRules) {
  struct Case {
    const char* top;
    bool visual;
  } cases[] = {
      {"volumes:\n  data: {}\n", true},
      {"volumes:\n  data:\n", true},
      {"volumes:\n  data: {driver: local}\n", false},
      {"volumes:\n  data: [x]\n", false},
      {"volumes: [data]\n", false},
      {"x-common: 1\n", false},
      {"name: app\n", false},
      {"networks: {}\n", false},
  };
  for (const auto& c : cases) {
    auto r = Parse(std::string("services:\n  web:\n    image: nginx\n") + c.top);
    EXPECT_EQ(r.visual_editable, c.visual) << c.top;
  }
}

TEST(Parse, DraftValues) {
  auto r = Parse(
      "services:\n"
      "  a:\n"
      "    image: x\n"
      "    deploy: {resources: {limits: {cpus: 2, memory: 1.5g}}}\n"
      "    environment: {DEBUG: true, N: 08}\n"
      "    healthcheck: {test: 'curl -f localhost', interval: 1h0m1s, timeout: 0}\n"
      "    image: y\n");
  // A failed parse could leave no drafts at all, so the size is asserted before the reference to
  // the first one is taken.
  ASSERT_EQ(r.services.size(), 1u);
  const auto& d = r.services[0];
  EXPECT_EQ(d.image, "y");  // a repeated key overwrites
  EXPECT_EQ(d.nano_cpus, 2000000000);
  EXPECT_EQ(d.memory_limit_bytes, 1610612736);
  // Values keep the text they were written with: 08 is not turned into the number 8, nor true into
  // a boolean.
  EXPECT_EQ(d.environment, (std::map<std::string, std::string>{{"DEBUG", "true"}, {"N", "08"}}));
  EXPECT_EQ(d.health_check_test, "curl -f localhost");
  // 1h0m1s is 3600 + 0 + 1 seconds.
  EXPECT_EQ(d.health_check_interval_seconds, 3601);
  EXPECT_EQ(d.health_check_timeout_seconds, 0);
}

// The units are powers of 1024 in either case, with or without "b" or "iB": 2k is 2048 and 1P is
// 1024^5. The refused texts cover a sign, a missing number, an unknown unit, text after the unit,
// a space with no unit after it, and a second decimal point.
TEST(Parse, MemoryValues) {
  struct Case {
    const char* text;
    std::optional<int64_t> bytes;
  } cases[] = {
      {"512m", 536870912},
      {"512MB", 536870912},
      {"512MiB", 536870912},
      {"512 m", 536870912},
      {"1.5g", 1610612736},
      {"100", 100},
      {"100b", 100},
      {"2k", 2048},
      {"1t", 1099511627776},
      {"1P", 1125899906842624},
      {"-1m", std::nullopt},
      {"m", std::nullopt},
      {"12x", std::nullopt},
      {"1mb2", std::nullopt},
      {"", std::nullopt},
      {"512 ", std::nullopt},
      {"1.5.1g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMemory(c.text), c.bytes) << c.text;
}

// A record may leave out fields, as this one has no command or volumes. A field of the wrong type
// fails the whole record, and the message names the field and the type that was expected.
TEST(DraftJson, ReadsRenderRequestRecords) {
  auto j = json::Json::parse(
      R"({"name":"web","image":"nginx","ports":["80:80"],"environment":{"A":"1"},"nanoCpus":5,"healthCheckRetries":2})");
  auto d = ServiceDraftFromJson(j);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "web");
  EXPECT_EQ(d->ports, std::vector<std::string>{"80:80"});
  EXPECT_EQ(d->environment.at("A"), "1");
  EXPECT_EQ(d->nano_cpus, 5);
  EXPECT_EQ(d->health_check_retries, 2);
  auto bad = ServiceDraftFromJson(json::Json::parse(R"({"name":5})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "field \"name\": expected string");
}

}  // namespace
}  // namespace vl::compose
