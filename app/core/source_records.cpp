/*
 * Turns JSON objects into the deployment-source records and writes two of them, service drafts and
 * environment variables, back to JSON. Each fromJson wraps the object in a Reader, asks it for
 * keys one at a time and hands the filled record to finish, which yields either the record or the
 * decoding error. A key read without a fallback is required, and one read with a fallback may be
 * absent. Records that contain others decode them through Reader's list, which runs the element
 * type's own fromJson. No state outlives a call.
 */
#include "app/core/source_records.h"

#include "app/core/json_read.h"

namespace vl::app {

Result<ComposeFile> ComposeFile::fromJson(const Json& j) {
  Reader r(j);
  ComposeFile f;
  f.id = r.text("id");
  f.name = r.text("name", "");
  f.content = r.text("content", "");
  // An absent version counts as 1 here, while the versionNumber of a version summary falls back to
  // 0.
  f.version = r.integer("version", 1);
  f.serviceNames = r.textList("serviceNames");
  // The value is thrown away, but reading it makes the key required: an object without createdAt
  // fails to decode. Removing this line would loosen what is accepted.
  r.time("createdAt");
  f.updatedAt = r.time("updatedAt");
  // Absence stays visible as an empty optional here, whereas gitRef, gitPath and gitCommit turn
  // absence into an empty string.
  f.gitRepositoryId = r.optText("gitRepositoryId");
  f.gitRef = r.text("gitRef", "");
  f.gitPath = r.text("gitPath", "");
  f.gitCommit = r.text("gitCommit", "");
  f.gitSyncedAt = r.optTime("gitSyncedAt");
  // This has to come last, since the reads above don't return early on a bad key and the error
  // only surfaces through finish.
  return r.finish(std::move(f));
}

Result<ComposeFileVersionSummary> ComposeFileVersionSummary::fromJson(const Json& j) {
  Reader r(j);
  ComposeFileVersionSummary v;
  v.id = r.text("id");
  v.versionNumber = r.integer("versionNumber", 0);
  v.name = r.text("name", "");
  v.gitCommit = r.text("gitCommit", "");
  v.createdAt = r.time("createdAt");
  return r.finish(std::move(v));
}

// Keeps nothing but the content. The other reads check the shape of the object: id and createdAt
// must be present, while composeFileId, versionNumber and name may be missing.
Result<ComposeFileVersion> ComposeFileVersion::fromJson(const Json& j) {
  Reader r(j);
  ComposeFileVersion v;
  r.text("id");
  r.optText("composeFileId");
  r.optInteger("versionNumber");
  r.optText("name");
  v.content = r.text("content", "");
  r.time("createdAt");
  return r.finish(std::move(v));
}

Result<ComposeServiceDraft> ComposeServiceDraft::fromJson(const Json& j) {
  Reader r(j);
  ComposeServiceDraft d;
  d.name = r.text("name", "");
  d.image = r.text("image", "");
  d.command = r.text("command", "");
  d.ports = r.textList("ports");
  d.environment = r.textMap("environment");
  d.volumes = r.textList("volumes");
  d.restart = r.text("restart", "");
  d.nanoCpus = r.integer("nanoCpus", 0);
  d.memoryLimitBytes = r.integer("memoryLimitBytes", 0);
  d.memoryReservationBytes = r.integer("memoryReservationBytes", 0);
  d.healthCheckTest = r.text("healthCheckTest", "");
  d.healthCheckIntervalSeconds = r.integer("healthCheckIntervalSeconds", 0);
  d.healthCheckTimeoutSeconds = r.integer("healthCheckTimeoutSeconds", 0);
  d.healthCheckRetries = r.integer("healthCheckRetries", 0);
  d.healthCheckStartPeriodSeconds = r.integer("healthCheckStartPeriodSeconds", 0);
  return r.finish(std::move(d));
}

// Writes name and image even when they are empty, and leaves out other fields that are empty, zero
// or negative. The fallbacks in fromJson are those same empty and zero values, so a key omitted
// here reads back as the value that caused the omission.
Json ComposeServiceDraft::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["image"] = image;
  if (!command.empty()) j["command"] = command;
  if (!ports.empty()) j["ports"] = ports;
  if (!environment.empty()) {
    Json env = Json::object();
    // Entries are copied in the order the map yields them, so B=2 added before A=1 is also written
    // first.
    for (auto& [k, v] : environment) env[k] = v;
    j["environment"] = std::move(env);
  }
  if (!volumes.empty()) j["volumes"] = volumes;
  if (!restart.empty()) j["restart"] = restart;
  // Numbers must be above zero to be sent: a memory limit of -1 is dropped just like 0, while 1 is
  // written.
  if (nanoCpus > 0) j["nanoCpus"] = nanoCpus;
  if (memoryLimitBytes > 0) j["memoryLimitBytes"] = memoryLimitBytes;
  if (memoryReservationBytes > 0) j["memoryReservationBytes"] = memoryReservationBytes;
  // The health-check numbers mean nothing without a test command.
  if (!healthCheckTest.empty()) {
    j["healthCheckTest"] = healthCheckTest;
    // Each number is tested separately, so an interval of 10 with a timeout of 0 sends the
    // interval and omits the timeout.
    if (healthCheckIntervalSeconds > 0)
      j["healthCheckIntervalSeconds"] = healthCheckIntervalSeconds;
    if (healthCheckTimeoutSeconds > 0) j["healthCheckTimeoutSeconds"] = healthCheckTimeoutSeconds;
    if (healthCheckRetries > 0) j["healthCheckRetries"] = healthCheckRetries;
    if (healthCheckStartPeriodSeconds > 0)
      j["healthCheckStartPeriodSeconds"] = healthCheckStartPeriodSeconds;
  }
  return j;
}

Result<ComposeParseResult> ComposeParseResult::fromJson(const Json& j) {
  Reader r(j);
  ComposeParseResult p;
  // An object without this flag counts as invalid, even if its errors list is empty.
  p.valid = r.flag("valid", false);
  p.errors = r.textList("errors");
  p.serviceNames = r.textList("serviceNames");
  p.visualEditable = r.flag("visualEditable", false);
  // One bad service fails the whole result, and the error carries its position, as in
  // "services[0]: ports[0]: expected a string, got number".
  p.services = r.list<ComposeServiceDraft>("services");
  p.warnings = r.textList("warnings");
  return r.finish(std::move(p));
}

Result<EnvVariable> EnvVariable::fromJson(const Json& j) {
  Reader r(j);
  EnvVariable v;
  // Key and label may be absent here, unlike in StackParameter, which requires both.
  v.key = r.text("key", "");
  v.label = r.text("label", "");
  // The JSON key is a C++ keyword, so the member can't share its name. toJson has to use the same
  // key.
  v.defaultValue = r.text("default", "");
  v.secret = r.flag("secret", false);
  return r.finish(std::move(v));
}

// Writes all four keys unconditionally, so an empty label goes out as "" and a plain variable as
// "secret": false.
Json EnvVariable::toJson() const {
  Json j = Json::object();
  j["key"] = key;
  j["label"] = label;
  j["default"] = defaultValue;
  j["secret"] = secret;
  return j;
}

Result<EnvVarGroup> EnvVarGroup::fromJson(const Json& j) {
  Reader r(j);
  EnvVarGroup g;
  g.id = r.text("id");
  g.name = r.text("name", "");
  // This is a single text value, not a map of variables like the environment of a service draft.
  g.environment = r.text("environment", "development");
  g.variables = r.list<EnvVariable>("variables");
  r.time("createdAt");
  r.time("updatedAt");
  return r.finish(std::move(g));
}

// Matches the exact lower-case identifiers. An unlisted one is returned unchanged, so "gitea" is
// shown as "gitea" and an empty provider gives an empty label.
std::string GitRepository::providerLabel() const {
  if (provider == "github") return "GitHub";
  if (provider == "gitlab") return "GitLab";
  if (provider == "azure_devops") return "Azure DevOps";
  if (provider == "bitbucket") return "Bitbucket";
  if (provider == "generic") return "Other Git server";
  return provider;
}

Result<GitRepository> GitRepository::fromJson(const Json& j) {
  Reader r(j);
  GitRepository g;
  g.id = r.text("id");
  g.name = r.text("name");
  g.provider = r.text("provider", "generic");
  g.url = r.text("url");
  g.username = r.text("username", "");
  // Only the flag is read; the record has no member for the token itself.
  g.hasToken = r.flag("hasToken", false);
  g.defaultBranch = r.text("defaultBranch", "main");
  r.time("createdAt");
  return r.finish(std::move(g));
}

Result<GitCommit> GitCommit::fromJson(const Json& j) {
  Reader r(j);
  GitCommit c;
  c.hash = r.text("hash");
  c.message = r.text("message", "");
  c.author = r.text("author", "");
  c.date = r.time("date");
  return r.finish(std::move(c));
}

Result<GitRef> GitRef::fromJson(const Json& j) {
  Reader r(j);
  GitRef g;
  g.name = r.text("name");
  // Required but not kept: a branch given as {"name": "main"} fails with "branches[0]: commit:
  // required, missing or null".
  r.text("commit");
  return r.finish(std::move(g));
}

Result<GitRefs> GitRefs::fromJson(const Json& j) {
  Reader r(j);
  GitRefs g;
  // Either list may be absent and is then empty, so a repository without tags still decodes.
  g.branches = r.list<GitRef>("branches");
  g.tags = r.list<GitRef>("tags");
  return r.finish(std::move(g));
}

Result<GitWebhookInfo> GitWebhookInfo::fromJson(const Json& j) {
  Reader r(j);
  GitWebhookInfo w;
  // Neither key has a fallback, so half a webhook never decodes.
  w.url = r.text("url");
  w.secret = r.text("secret");
  return r.finish(std::move(w));
}

Result<StackParameter> StackParameter::fromJson(const Json& j) {
  Reader r(j);
  StackParameter p;
  p.key = r.text("key");
  p.label = r.text("label");
  p.defaultValue = r.text("default", "");
  p.secret = r.flag("secret", false);
  return r.finish(std::move(p));
}

Result<StackSummary> StackSummary::fromJson(const Json& j) {
  Reader r(j);
  StackSummary s;
  s.id = r.text("id");
  s.name = r.text("name");
  s.description = r.text("description", "");
  s.category = r.text("category", "other");
  s.parameters = r.list<StackParameter>("parameters");
  return r.finish(std::move(s));
}

// A status missing from this list, including one this code doesn't know, counts as unfinished. A
// new status that ends a build must therefore be added here.
bool ImageBuild::isFinished() const {
  return status == "succeeded" || status == "failed" || status == "cancelled" ||
         status == "superseded";
}

Result<ImageBuild> ImageBuild::fromJson(const Json& j) {
  Reader r(j);
  ImageBuild b;
  b.id = r.text("id");
  // Absence becomes an empty string, so test this with empty() and not as an optional.
  b.deploymentId = r.text("deploymentId", "");
  b.service = r.text("service", "");
  b.revision = r.integer("revision", 0);
  b.status = r.text("status", "queued");
  b.statusMessage = r.text("statusMessage", "");
  b.imageTag = r.text("imageTag", "");
  b.gitCommit = r.text("gitCommit", "");
  b.log = r.text("log", "");
  b.reused = r.flag("reused", false);
  r.time("createdAt");
  return r.finish(std::move(b));
}

}  // namespace vl::app
