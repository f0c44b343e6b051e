// Compose, environment-variable, Git repository, stack and build records.

#include "app/core/source_records.h"
#include "app/core/test_util.h"

namespace vl::app {
namespace {

using testing::decodeError;
using testing::mustDecode;

// Starts from an object with only the required keys, so the expectations show the fallbacks, then
// removes one required key at a time to pin the error text.
TEST(SourceRecords, ComposeFileAndVersions) {
  auto f = mustDecode<ComposeFile>(R"({"id": "f", "createdAt": "2026-01-01T00:00:00Z",
    "updatedAt": "2026-01-02T00:00:00Z"})");
  EXPECT_EQ(f.version, 1);
  EXPECT_TRUE(f.serviceNames.empty());
  EXPECT_FALSE(f.gitRepositoryId);
  // ComposeFile never stores createdAt, yet leaving it out must still fail.
  EXPECT_EQ(decodeError<ComposeFile>(R"({"id": "f", "updatedAt": "2026-01-02T00:00:00Z"})"),
            "createdAt: required, missing or null");
  // This object lacks composeFileId, versionNumber and name, which shows that those three are
  // optional.
  EXPECT_EQ(mustDecode<ComposeFileVersion>(R"({"id": "v", "createdAt": "2026-01-01T00:00:00Z",
    "content": "services: {}"})")
                .content,
            "services: {}");
  EXPECT_EQ(decodeError<ComposeFileVersion>(R"({"createdAt": "2026-01-01T00:00:00Z"})"),
            "id: required, missing or null");
}

// Covers drafts in both directions: a table of drafts with the exact JSON expected from toJson,
// then service lists decoded through ComposeParseResult.
TEST(SourceRecords, ServiceDraftBody) {
  // The rows go from an empty draft to a full one. Retries of 3 without a test command must
  // vanish. In the last row a memory limit of -1 and a timeout of 0 are left out while a
  // reservation of 1 stays, which marks the boundary at above zero.
  struct Case {
    ComposeServiceDraft draft;
    const char* want;
  } cases[] = {
      {{}, R"({"name":"","image":""})"},
      {{.name = "web", .image = "nginx", .healthCheckRetries = 3},
       R"({"name":"web","image":"nginx"})"},
      {{.name = "web", .image = "nginx", .healthCheckTest = "curl -f localhost"},
       R"({"name":"web","image":"nginx","healthCheckTest":"curl -f localhost"})"},
      {{.name = "web",
        .image = "nginx",
        .command = "nginx -g daemon",
        .ports = {"8080:80"},
        .environment = {{"B", "2"}, {"A", "1"}},
        .volumes = {"data:/data"},
        .restart = "always",
        .nanoCpus = 500000000,
        .memoryLimitBytes = -1,
        .memoryReservationBytes = 1,
        .healthCheckTest = "true",
        .healthCheckIntervalSeconds = 10,
        .healthCheckTimeoutSeconds = 0,
        .healthCheckRetries = 3,
        .healthCheckStartPeriodSeconds = 5},
       R"({"name":"web","image":"nginx","command":"nginx -g daemon","ports":["8080:80"],)"
       R"("environment":{"B":"2","A":"1"},"volumes":["data:/data"],"restart":"always",)"
       R"("nanoCpus":500000000,"memoryReservationBytes":1,"healthCheckTest":"true",)"
       R"("healthCheckIntervalSeconds":10,"healthCheckRetries":3,"healthCheckStartPeriodSeconds":5})"},
  };
  // Comparing dumped text also fixes the key order, including B before A in the environment, so
  // moving assignments around in toJson breaks these rows.
  for (auto& c : cases) EXPECT_EQ(c.draft.toJson().dump(), c.want);

  auto parsed = mustDecode<ComposeParseResult>(R"({"valid": true, "visualEditable": true,
    "services": [{"name": "web", "environment": {"A": "1"}, "ports": ["80:80"]}]})");
  // An ASSERT and not an EXPECT, because the next line indexes the list and must not run if it is
  // empty.
  ASSERT_EQ(parsed.services.size(), 1u);
  EXPECT_EQ(*parsed.services[0].environment.get("A"), "1");
  // Numbers are not converted to strings. The path in the error is built from the list index, then
  // the map key inside that service.
  EXPECT_EQ(decodeError<ComposeParseResult>(R"({"services": [{"environment": {"A": 1}}]})"),
            "services[0]: environment.A: expected a string, got number");
  EXPECT_EQ(decodeError<ComposeParseResult>(R"({"services": [{"ports": [80]}]})"),
            "services[0]: ports[0]: expected a string, got number");
}

// The variable gives only key and default, so its label and secret flag come from fallbacks and
// then appear explicitly in the JSON written back.
TEST(SourceRecords, EnvironmentGroupsAndVariables) {
  auto g = mustDecode<EnvVarGroup>(R"({"id": "g", "createdAt": "2026-01-01T00:00:00Z",
    "updatedAt": "2026-01-01T00:00:00Z", "variables": [{"key": "A", "default": "1"}]})");
  EXPECT_EQ(g.environment, "development");
  ASSERT_EQ(g.variables.size(), 1u);
  EXPECT_FALSE(g.variables[0].secret);
  EXPECT_EQ(g.variables[0].defaultValue, "1");
  EXPECT_EQ(g.variables[0].toJson().dump(),
            R"({"key":"A","label":"","default":"1","secret":false})");
  // The group doesn't store updatedAt, but the key is still required.
  EXPECT_EQ(decodeError<EnvVarGroup>(R"({"id": "g", "createdAt": "2026-01-01T00:00:00Z"})"),
            "updatedAt: required, missing or null");
}

// Checks the provider labels, then which keys each Git record insists on.
TEST(SourceRecords, GitRecords) {
  // The last row is a provider without a label of its own, which must come back as it was given.
  struct Case {
    const char* provider;
    const char* label;
  } cases[] = {{"github", "GitHub"},
               {"gitlab", "GitLab"},
               {"azure_devops", "Azure DevOps"},
               {"bitbucket", "Bitbucket"},
               {"generic", "Other Git server"},
               {"gitea", "gitea"}};
  // The provider is streamed into the failure message, since otherwise a failing row would be hard
  // to tell from the others.
  for (auto& c : cases)
    EXPECT_EQ(GitRepository{.provider = c.provider}.providerLabel(), c.label) << c.provider;
  auto repo = mustDecode<GitRepository>(R"({"id": "r", "name": "n", "url": "https://x/y.git",
    "createdAt": "2026-01-01T00:00:00Z"})");
  // With no provider in the JSON the fallback is "generic", so the label is the one for other
  // servers and not an empty string.
  EXPECT_EQ(repo.provider, "generic");
  EXPECT_EQ(repo.providerLabel(), "Other Git server");
  EXPECT_EQ(repo.defaultBranch, "main");
  EXPECT_EQ(decodeError<GitRepository>(R"({"id": "r", "name": "n",
    "createdAt": "2026-01-01T00:00:00Z"})"),
            "url: required, missing or null");
  // The commit of a ref is checked although it is discarded, and the error names the list as well
  // as the index.
  EXPECT_EQ(decodeError<GitRefs>(R"({"branches": [{"name": "main"}]})"),
            "branches[0]: commit: required, missing or null");
  // Leaving out branches is no error; only the tags are given here.
  EXPECT_EQ(mustDecode<GitRefs>(R"({"tags": [{"name": "v1", "commit": "abc"}]})").tags[0].name,
            "v1");
  EXPECT_EQ(decodeError<GitCommit>(R"({"hash": "abc"})"), "date: required, missing or null");
}

// Checks stack parameters and the line between running and finished builds.
TEST(SourceRecords, StacksAndBuilds) {
  // The keys composeYaml and defaultEnv are not read by StackSummary. Decoding must ignore them,
  // even when one is null.
  auto s = mustDecode<StackSummary>(R"({"id": "s", "name": "WordPress",
    "parameters": [{"key": "DB_PASSWORD", "label": "Password", "secret": true}],
    "composeYaml": "", "defaultEnv": null})");
  EXPECT_EQ(s.category, "other");
  EXPECT_TRUE(s.parameters[0].secret);
  // A parameter needs a label, while the same gap in an EnvVariable is filled with an empty
  // string.
  EXPECT_EQ(decodeError<StackSummary>(R"({"id": "s", "name": "n", "parameters": [{"key": "K"}]})"),
            "parameters[0]: label: required, missing or null");

  auto b = mustDecode<ImageBuild>(R"({"id": "b", "createdAt": "2026-01-01T00:00:00Z"})");
  EXPECT_EQ(b.status, "queued");
  EXPECT_FALSE(b.isFinished());
  // These are the four statuses that end a build. Extend this list together with isFinished.
  for (const char* done : {"succeeded", "failed", "cancelled", "superseded"})
    EXPECT_TRUE(ImageBuild{.status = done}.isFinished()) << done;
  // Stands for any status outside that list, which must count as unfinished.
  EXPECT_FALSE(ImageBuild{.status = "building"}.isFinished());
}

}  // namespace
}  // namespace vl::app
