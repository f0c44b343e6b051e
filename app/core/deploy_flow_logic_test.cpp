/*
 * Pins the exact texts, outcomes and order that the deploy rules produce. Most tests are tables:
 * each case gives an input and its full expected output, and SCOPED_TRACE names the failing case.
 * The helpers image() and resources() build records with fixed values, so the strings expected
 * further down depend on the numbers set in them. The preview table runs rows, verdict and confirm
 * label on the same input, which shows where they agree and where they follow different rules.
 */
#include "app/core/deploy_flow_logic.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vl::app {
namespace {

using O = CheckOutcome;
using T = LineTone;

// The platform list is the same whatever arch says, so only the flag decides whether an image
// counts as built for another architecture.
DeploymentImageCheck image(std::string service, bool available, bool arch = true) {
  DeploymentImageCheck c;
  c.service = std::move(service);
  // Must read c.service, since the parameter was moved from on the line before.
  c.image = "reg.local/" + c.service + ":1";
  c.available = available;
  c.archCompatible = arch;
  c.error = available ? "" : "manifest unknown";
  c.platforms = {"linux/arm64", "linux/s390x"};
  return c;
}

// Both sufficiency flags default to true and the requested amounts are left at their defaults, so
// a plain call stands for a stack without limits. The capacity figures appear again as text in
// ResourceSummaryLines; change them together.
DeploymentResourceCheck resources(std::string risk, bool memory = true, bool cpu = true) {
  DeploymentResourceCheck r;
  r.riskScore = std::move(risk);
  r.sufficientMemory = memory;
  r.sufficientCpu = cpu;
  r.serverTotalCpus = 8;
  r.serverTotalMemoryBytes = 16LL << 30;
  r.serverAvailableMemoryBytes = 4LL << 30;
  r.serverAvailableCpuCores = 3.5;
  r.serverDiskPercentUsed = 41.6;
  return r;
}

// The six rows, the verdict and the confirm label together: each fixture is
// one way a preview can come back.
TEST(DeployPreview, ChecksVerdictAndConfirmLabel) {
  // outcomes and details are matched to the rows by index, so each case must list six of both.
  struct Case {
    const char* name;
    DeploymentPreview preview;
    std::vector<O> outcomes;
    std::vector<std::string> details;
    std::string verdict, label;
  };
  // Starts from an empty preview and lets the case set only the fields it is about, all within one
  // expression so that it fits in the table.
  auto with = [](auto f) {
    DeploymentPreview p;
    f(p);
    return p;
  };
  std::vector<Case> cases = {
      {"nothing reported",
       {},
       {O::skipped, O::pass, O::skipped, O::pass, O::pass, O::pass},
       {"Server hasn't reported its capacity yet", "No conflicts", "Not checked", "Valid",
        "All set", "Valid"},
       "All checks passed",
       "Deploy"},
      {"clean with low risk",
       with([](auto& p) {
         // The only case here with every row passed: the resource and images rows are skipped
         // unless the preview holds their checks.
         p.resourceCheck = resources("low");
         p.imageChecks = {image("web", true)};
       }),
       {O::pass, O::pass, O::pass, O::pass, O::pass, O::pass},
       {"Low risk", "No conflicts", "All available", "Valid", "All set", "Valid"},
       "All checks passed",
       "Deploy"},
      {"high risk though sufficient",
       with([](auto& p) { p.resourceCheck = resources("high"); }),
       {O::fail, O::pass, O::skipped, O::pass, O::pass, O::pass},
       {"High risk", "No conflicts", "Not checked", "Valid", "All set", "Valid"},
       "1 check(s) failed",
       "Deploy anyway"},
      {"short of memory at low risk: the button follows the risk",
       with([](auto& p) { p.resourceCheck = resources("low", false); }),
       {O::fail, O::pass, O::skipped, O::pass, O::pass, O::pass},
       {"Not enough capacity", "No conflicts", "Not checked", "Valid", "All set", "Valid"},
       "1 check(s) failed",
       "Deploy"},
      {"medium risk, other architecture, volume and network warnings",
       with([](auto& p) {
         // Four rows warn: resources, images, volumes and networks. The two network messages make
         // one row, so the verdict says 4 and not 5.
         p.resourceCheck = resources("medium");
         p.imageChecks = {image("web", true), image("db", true, false)};
         p.volumeWarnings = {{"db", "/data", "host path missing"}};
         p.networkWarnings = {"a", "b"};
       }),
       {O::warn, O::pass, O::warn, O::warn, O::pass, O::warn},
       {"Medium risk", "No conflicts", "1 not built for this server", "1 issue(s)", "All set",
        "2 issue(s)"},
       "Passed with 4 warning(s)",
       "Deploy anyway"},
      {"port conflict alone",
       with([](auto& p) {
         // Conflicts are not validation issues, so "Deploy anyway" comes from
         // previewConfirmLabel's own test of the list.
         p.portConflicts = {{"web", 8080, "tcp", "abc"}};
       }),
       {O::skipped, O::fail, O::skipped, O::pass, O::pass, O::pass},
       {"Server hasn't reported its capacity yet", "1 already in use", "Not checked", "Valid",
        "All set", "Valid"},
       "1 check(s) failed",
       "Deploy anyway"},
      {"two failures and a warning: the warning is not counted",
       with([](auto& p) {
         // The image of "x" is built for another architecture, but with two unavailable ones the
         // row fails and shows only those.
         p.imageChecks = {image("web", false), image("db", false), image("x", true, false)};
         p.missingSecrets = {"TOKEN"};
         p.networkWarnings = {"n"};
       }),
       {O::skipped, O::pass, O::fail, O::pass, O::fail, O::warn},
       {"Server hasn't reported its capacity yet", "No conflicts", "2 unavailable", "Valid",
        "1 missing", "1 issue(s)"},
       "2 check(s) failed",
       "Deploy anyway"},
      {"what the agent refuses fails its row, with no server asked",
       with([](auto& p) {
         // Without image checks the images row would be skipped; the refusal alone turns it into
         // "1 unavailable". The volume refusal and the volume warning on the same path are both
         // counted in one failed row.
         p.refusals = {{"a", "image", "the service names no image"},
                       {"b", "ports", "service \"b\" publishes host port 80, so ..."},
                       {"b", "volumes", "unsupported volume type \"bind\" for \"/d\" ..."}};
         p.volumeWarnings = {{"b", "/d", "mounts the server's root filesystem"}};
       }),
       {O::skipped, O::fail, O::fail, O::fail, O::pass, O::pass},
       {"Server hasn't reported its capacity yet", "1 will fail", "1 unavailable",
        "1 will fail, 1 issue(s)", "All set", "Valid"},
       "3 check(s) failed",
       "Deploy anyway"},
      {"no image, checked on a server: one service, counted once",
       with([](auto& p) {
         // Service "a" has a failed check and a refusal and counts once. Service "b" has a port
         // conflict and a port refusal, and these are counted side by side.
         p.imageChecks = {image("a", false), image("b", true)};
         p.refusals = {{"a", "image", "the service names no image"}};
         p.portConflicts = {{"b", 8080, "tcp", "abc"}};
         p.refusals.push_back({"b", "ports", "m"});
       }),
       {O::skipped, O::fail, O::fail, O::pass, O::pass, O::pass},
       {"Server hasn't reported its capacity yet", "1 already in use, 1 will fail", "1 unavailable",
        "Valid", "All set", "Valid"},
       "2 check(s) failed",
       "Deploy anyway"},
      {"an image the policy refuses: the create is refused, not offered as a deploy",
       with([](auto& p) {
         // All else passes, so the failed images row and the label can only come from the policy
         // refusal.
         p.resourceCheck = resources("low");
         p.imageChecks = {image("web", true)};
         p.imagePolicyRefusals = {
             {"web", "reg.local/web:1", "image not approved: reg.local/web:1"}};
       }),
       {O::pass, O::pass, O::fail, O::pass, O::pass, O::pass},
       {"Low risk", "No conflicts", "1 not approved", "Valid", "All set", "Valid"},
       "1 check(s) failed",
       "Deploy (refused by image policy)"},
      {"policy refusal beside an unavailable image, no server's checks",
       with([](auto& p) {
         // An agent refusal alone would give "Deploy anyway"; the policy refusal is tested first
         // and takes the label.
         p.refusals = {{"a", "image", "the service names no image"}};
         p.imagePolicyRefusals = {{"b", "x:1", "image not approved: x:1"}};
       }),
       {O::skipped, O::pass, O::fail, O::pass, O::pass, O::pass},
       {"Server hasn't reported its capacity yet", "No conflicts", "1 unavailable, 1 not approved",
        "Valid", "All set", "Valid"},
       "1 check(s) failed",
       "Deploy (refused by image policy)"},
  };
  // Shared by all cases, because labels and their order do not depend on the preview.
  const std::vector<std::string> labels = {"CPU, memory & disk",    "Host ports",
                                           "Images & architecture", "Volume paths",
                                           "Secrets & variables",   "Networks"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = preflightChecks(c.preview);
    // An ASSERT rather than an EXPECT: the loop below indexes the expected vectors by row, and a
    // wrong count must end the test before that.
    ASSERT_EQ(rows.size(), 6u);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].label, labels[i]);
      EXPECT_EQ(rows[i].outcome, c.outcomes[i]) << i;
      EXPECT_EQ(rows[i].detail, c.details[i]) << i;
    }
    // The verdict is taken from the rows but the label from the preview, so the two may differ:
    // the case short of memory at low risk has one failed check and still reads "Deploy".
    EXPECT_EQ(preflightVerdict(rows), c.verdict);
    EXPECT_EQ(previewConfirmLabel(c.preview), c.label);
  }
}

// Checks whole lists, so a missing, extra or misplaced line fails as well as a wrong text.
TEST(DeployPreview, ResourceSummaryLines) {
  struct Case {
    const char* name;
    DeploymentResourceCheck check;
    std::vector<ToneLine> lines;
  };
  // Takes the record by value and returns the changed copy, so it can wrap a call to resources()
  // inside the table.
  auto withRequests = [](DeploymentResourceCheck r, int64_t memory, int64_t nanos) {
    r.requestedMemoryBytes = memory;
    r.requestedNanoCpus = nanos;
    return r;
  };
  // Ends each fully compared list, since resources() fixes the capacity. 16LL << 30 bytes reads as
  // 16 GB, and 41.6 percent is rounded to 42.
  const ToneLine server{"Server: 8 CPU(s), 16 GB RAM, 42% disk used", T::small};
  std::vector<Case> cases = {
      {"no limits",
       resources("low"),
       {{"Low risk", T::pass},
        {"No CPU/memory limits declared \u2014 showing server capacity only.", T::small},
        server}},
      {"requests that fit",
       withRequests(resources("medium"), 512LL << 20, 1'500'000'000),
       {{"Medium risk", T::warn},
        {"Requests 512 MB of 4 GB available", T::plain},
        {"Requests 1.50 of 3.50 CPU cores available", T::plain},
        server}},
      {"short of both",
       withRequests(resources("high", false, false), 8LL << 30, 4'000'000'000),
       {{"High risk", T::fail},
        {"Requests 8 GB of 4 GB available \u2014 not enough memory", T::fail},
        {"Requests 4.00 of 3.50 CPU cores available \u2014 not enough CPU", T::fail},
        server}},
      {"an unknown risk word reads as low", resources("??"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = resourceSummaryLines(c.check);
    // An empty expectation does not mean no output: it marks the unknown-risk case, where only the
    // first line matters.
    if (c.lines.empty()) {
      EXPECT_EQ(lines.front(), (ToneLine{"Low risk", T::pass}));
      continue;
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// Covers the three line builders in turn: conflicts, findings, then the lines of one service.
TEST(DeployPreview, ConflictFindingAndServiceLines) {
  DeploymentPreview p;
  // The first id has 16 characters and is cut to 12; the second has 5 and must come through whole.
  p.portConflicts = {{"web", 8080, "tcp", "0123456789abcdef"}, {"dns", 53, "udp", "short"}};
  EXPECT_EQ(
      portConflictLines(p),
      (std::vector<std::string>{"web: host port 8080/tcp is already used by container 0123456789ab",
                                "dns: host port 53/udp is already used by container short"}));

  // Three images for the three outcomes: "web" is fine and must leave no line, "db" is
  // unavailable, "arm" has the wrong architecture.
  p.imageChecks = {image("web", true), image("db", false), image("arm", true, false)};
  p.volumeWarnings = {{"db", "/var/lib/db", "not absolute"}};
  p.missingSecrets = {"API_KEY"};
  p.networkWarnings = {"network \"edge\" is external"};
  EXPECT_EQ(
      validationFindings(p),
      (std::vector<ToneLine>{
          {"\u2022 db: image \"reg.local/db:1\" unavailable \u2014 manifest unknown", T::fail},
          {"\u2022 arm: image \"reg.local/arm:1\" doesn't publish a build for this server's "
           "architecture (has: linux/arm64, linux/s390x)",
           T::warn},
          {"\u2022 db: not absolute (/var/lib/db)", T::warn},
          {"\u2022 Environment variable \"API_KEY\" is referenced but not set", T::fail},
          {"\u2022 network \"edge\" is external", T::warn},
      }));
  EXPECT_TRUE(validationFindings(DeploymentPreview{}).empty());

  // Refusals in the error colour, each beside its kind: images (a service whose failed image
  // check already says so is not named twice), then ports, then volumes.
  DeploymentPreview r;
  r.imageChecks = {image("a", false)};
  // Listed with volumes first and ports last, so the expected order can only come from
  // validationFindings and not from the input. Only "a" also has a failed image check.
  r.refusals = {{"v", "volumes", "unsupported volume type \"bind\""},
                {"a", "image", "the service names no image"},
                {"n", "image", "the service names no image"},
                {"p", "ports", "service \"p\" publishes host port 80"}};
  r.imagePolicyRefusals = {{"w", "x:1", "image not approved: x:1"}};
  // Shares service "v" with the volume refusal, to show the refusal's line coming before the
  // warning's.
  r.volumeWarnings = {{"v", "/d", "mount path must be absolute"}};
  EXPECT_EQ(validationFindings(r),
            (std::vector<ToneLine>{
                {"\u2022 a: image \"reg.local/a:1\" unavailable \u2014 manifest unknown", T::fail},
                {"\u2022 n: the service names no image", T::fail},
                {"\u2022 w: image \"x:1\" is refused by the approved-image policy \u2014 image not "
                 "approved: x:1",
                 T::fail},
                {"\u2022 p: service \"p\" publishes host port 80", T::fail},
                {"\u2022 v: unsupported volume type \"bind\"", T::fail},
                {"\u2022 v: mount path must be absolute (/d)", T::warn},
            }));
  EXPECT_TRUE(previewHasValidationIssues(r));

  // Fresh from its defaults, a service has no ports, volumes, variables or limits, so nothing is
  // printed, not even zeros.
  DeploymentPreviewService s;
  EXPECT_TRUE(previewServiceLines(s).empty());
  s.ports = {"8080:80", "443:443"};
  s.volumes = {"data:/data"};
  s.environmentCount = 3;
  // Half of 1e9 is shown as 0.50 CPU, and 256LL << 20 bytes as 256 MB; both limits land on one
  // line with a bullet between them.
  s.nanoCpus = 500'000'000;
  s.memoryLimitBytes = 256LL << 20;
  EXPECT_EQ(previewServiceLines(s),
            (std::vector<std::string>{"Ports: 8080:80, 443:443", "Volumes: data:/data",
                                      "3 environment variable(s)", "0.50 CPU \u2022 256 MB"}));
  // Reset so that memory is the only limit left: the line must then carry no bullet.
  s = {};
  s.memoryLimitBytes = 1LL << 30;
  EXPECT_EQ(previewServiceLines(s), (std::vector<std::string>{"1 GB"}));
}

// "A" comes twice: the later value wins and keeps its blanks. The label and the flag given for "B"
// must not show up in the map.
TEST(DeploySetup, LaterRowWinsAndSkipIsFixed) {
  auto env = deploySetupEnvironment(
      {{"A", "", "1", false}, {"B", "label", "two", true}, {"A", "", " 3 ", false}});
  EXPECT_EQ(env, (TextMap{{"A", " 3 "}, {"B", "two"}}));
  auto m = skippedDeployMetadata();
  // Compares the serialized text as a whole, so a field added, renamed or moved in toJson, or a
  // changed default, fails here and needs this string updated.
  EXPECT_EQ(m.toJson().dump(),
            R"({"tags":[],"changeRequest":"","notes":"","rollbackPlan":"","autoRollback":false,)"
            R"("updateStrategy":"recreate","gitRef":"","autoDeploy":false})");
}

// Each case holds either the full map or the exact message, and comparing std::expected values
// covers both kinds with one check.
TEST(RepositoryDeploy, ParseEnvLines) {
  struct Case {
    const char* text;
    std::expected<TextMap, std::string> want;
  };
  auto bad = [](std::string m) { return std::unexpected(std::move(m)); };
  // The second case joins several rules: the comment and the blank line are skipped, the indent
  // and the carriage return are trimmed, and the later A replaces the first. In the last case a
  // valid first line does not save the result, because one bad name fails the whole text.
  std::vector<Case> cases = {
      {"", TextMap{}},
      {"# comment\n\n  A=1\r\nA=2\n", TextMap{{"A", "2"}}},
      {"B=1\nA=x\nB=3", TextMap{{"B", "3"}, {"A", "x"}}},
      {"KEY==x", TextMap{{"KEY", "=x"}}},
      {"KEY=", TextMap{{"KEY", ""}}},
      {"KEY= spaced value", TextMap{{"KEY", " spaced value"}}},
      {" _k9 = v", TextMap{{"_k9", " v"}}},
      {"=x", bad("Environment entries must use KEY=value.")},
      {"NOEQUALS", bad("Environment entries must use KEY=value.")},
      {"1A=x", bad("Invalid environment variable name: 1A")},
      {"MY-KEY=x", bad("Invalid environment variable name: MY-KEY")},
      {"A=1\nÄ=2", bad("Invalid environment variable name: Ä")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseEnvLines(c.text), c.want);
  }
}

// Both ends of the port range are tested from inside and outside: 1 and 65535 pass, 0 and 65536 do
// not.
TEST(RepositoryDeploy, PortBoundsAndDockerfilePath) {
  struct PortCase {
    const char* text;
    std::optional<int64_t> want;
  };
  // "65536" passes the length and digit tests and fails only on the range. The 20-digit text would
  // make stoll throw, so it shows that the length test comes first. A sign or a decimal point
  // fails as a non-digit.
  for (const auto& c : std::vector<PortCase>{{"1", 1},
                                             {"65535", 65535},
                                             {" 8080 ", 8080},
                                             {"0", std::nullopt},
                                             {"65536", std::nullopt},
                                             {"", std::nullopt},
                                             {"80.5", std::nullopt},
                                             {"-1", std::nullopt},
                                             {"8o", std::nullopt},
                                             {"99999999999999999999", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDeployPort(c.text), c.want);
  }
  struct PathCase {
    const char *context, *file, *want;
  };
  // Folders inside the file argument are kept, since it is joined to the context as it stands.
  for (const auto& c :
       std::vector<PathCase>{{".", "Dockerfile", "Dockerfile"},
                             {"", "Dockerfile", "Dockerfile"},
                             {"app", "Dockerfile", "app/Dockerfile"},
                             {"svc/api", "build/Dockerfile.prod", "svc/api/build/Dockerfile.prod"}})
    EXPECT_EQ(dockerfileRepositoryPath(c.context, c.file), c.want);
}

TEST(StackCatalog, CategoriesLabelsAndFilter) {
  // Sets only the two fields the catalog functions and these checks read.
  auto stack = [](std::string id, std::string category) {
    StackSummary s;
    s.id = std::move(id);
    s.category = std::move(category);
    return s;
  };
  // "web" occurs twice, to test that categories are distinct, and "queue" has no label of its own,
  // to test that an unknown category is passed through.
  std::vector<StackSummary> stacks = {stack("wp", "web"), stack("pg", "database"),
                                      stack("misc", "other"), stack("gh", "web"),
                                      stack("q", "queue")};
  EXPECT_EQ(catalogCategories(stacks),
            (std::vector<std::string>{"database", "other", "queue", "web"}));
  std::vector<std::string> labels;
  for (const auto& c : catalogCategories(stacks)) labels.push_back(catalogCategoryLabel(c));
  // The order follows the raw categories, not the labels: "Web / Apps" is last because "web" sorts
  // last.
  EXPECT_EQ(labels, (std::vector<std::string>{"Databases", "Other", "queue", "Web / Apps"}));
  EXPECT_EQ(catalogCategoryLabel("ai"), "AI");
  std::vector<std::string> ids;
  for (const auto& s : catalogStacks(stacks, "web")) ids.push_back(s.id);
  // The two matches are not neighbours in the input, so this also shows that filtering keeps their
  // order.
  EXPECT_EQ(ids, (std::vector<std::string>{"wp", "gh"}));
  // No category means no filter, so all five stacks come back.
  EXPECT_EQ(catalogStacks(stacks, std::nullopt).size(), 5u);
  EXPECT_TRUE(catalogCategories({}).empty());
}

}  // namespace
}  // namespace vl::app
