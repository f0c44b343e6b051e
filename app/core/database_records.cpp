/*
 * Decodes JSON into the database records and builds the JSON body of a request. A fromJson wraps
 * the object in a Reader, copies keys into a fresh record and ends with finish, which yields the
 * record or the decoding error. Text and number reads without a fallback demand their key, those
 * with one tolerate its absence, and the opt reads leave an optional unset. Nested records go
 * through their own fromJson, so an error names the path to the bad key, as in "port: container".
 */
#include "app/core/database_records.h"

#include "app/core/json_read.h"

namespace vl::app {
namespace {

// Eight U+2022 bullets.
constexpr const char* kMasked = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// A text key that falls back to another, required, text key.
std::string textOr(Reader& r, std::string_view key, std::string_view fallbackKey) {
  // A version with tag 15 and no label gets the label 15. The fallback key is read as required, so
  // its absence is an error and not an empty text.
  if (auto v = r.optText(key)) return *v;
  return r.text(fallbackKey);
}

}  // namespace

Result<EnginePort> EnginePort::fromJson(const Json& j) {
  Reader r(j);
  EnginePort p;
  // Whole numbers only: 1.5 fails the record, and so would 256.0.
  p.container = r.whole("container");
  p.name = r.text("name", "");
  return r.finish(std::move(p));
}

Result<EngineVersion> EngineVersion::fromJson(const Json& j) {
  Reader r(j);
  EngineVersion v;
  v.tag = r.text("tag");
  v.label = textOr(r, "label", "tag");
  return r.finish(std::move(v));
}

Result<DatabaseEngine> DatabaseEngine::fromJson(const Json& j) {
  Reader r(j);
  DatabaseEngine e;
  e.id = r.text("id");
  e.name = r.text("name");
  e.category = r.text("category");
  e.description = r.text("description", "");
  // Read with the result dropped, as the record has no field for it. The same goes for rotation
  // and temporaryUsers below.
  r.optText("image");
  // The key must be sent, though an empty array passes. extraPorts and the text lists below may be
  // left out.
  e.versions = r.requiredList<EngineVersion>("versions");
  e.port = r.record<EnginePort>("port");
  e.extraPorts = r.list<EnginePort>("extraPorts");
  // hasCredentials compares with this same text, so an engine that sends no auth counts as having
  // no credentials.
  e.auth = r.text("auth", "none");
  e.fixedUsername = r.optText("fixedUsername");
  e.usernameAllowed = r.flag("usernameAllowed", false);
  e.defaultUsername = r.optText("defaultUsername");
  e.databaseNameAllowed = r.flag("databaseNameAllowed", false);
  e.databaseNameLabel = r.optText("databaseNameLabel");
  e.architectures = r.textList("architectures");
  e.persistent = r.flag("persistent", true);
  e.minMemoryMb = r.whole("minMemoryMb", 0);
  // The fallbacks here repeat the defaults in the struct and win for a decoded record, so the two
  // have to be changed together.
  e.defaultMemoryMb = r.whole("defaultMemoryMb", 512);
  e.defaultCpus = r.real("defaultCpus", 1);
  e.defaultStorageGb = r.whole("defaultStorageGb", 0);
  e.highAvailability = r.optText("highAvailability");
  r.optText("rotation");
  r.optFlag("temporaryUsers");
  e.license = r.text("license", "");
  e.requiresLicenseAcceptance = r.flag("requiresLicenseAcceptance", false);
  e.editions = r.textList("editions");
  e.notes = r.textList("notes");
  return r.finish(std::move(e));
}

Result<PublishedPort> PublishedPort::fromJson(const Json& j) {
  Reader r(j);
  PublishedPort p;
  p.name = r.text("name", "");
  p.container = r.whole("container");
  p.host = r.whole("host");
  return r.finish(std::move(p));
}

Result<std::vector<PublishedPort>> PublishedPort::listFrom(const Json& value) {
  // A null is settled here and never reaches decodeList; a lone port object does and comes back as
  // an error.
  if (value.is_null()) return std::vector<PublishedPort>{};
  return decodeList<PublishedPort>(value);
}

Result<DatabaseInstance> DatabaseInstance::fromJson(const Json& j) {
  Reader r(j);
  DatabaseInstance d;
  d.id = r.text("id");
  d.name = r.text("name");
  d.engine = r.text("engine");
  // Without an engineName the engine key is read a second time, so postgres is shown as postgres.
  d.engineName = textOr(r, "engineName", "engine");
  d.category = r.text("category", "");
  d.version = r.text("version");
  d.deploymentId = r.text("deploymentId");
  d.serverId = r.text("serverId");
  d.serverName = r.text("serverName", "");
  d.databaseName = r.text("databaseName", "");
  d.adminUsername = r.text("adminUsername", "");
  d.port = r.whole("port");
  d.access = r.text("access");
  d.profile = r.text("profile");
  d.storageGb = r.whole("storageGb", 0);
  d.memoryMb = r.whole("memoryMb", 0);
  d.cpus = r.real("cpus", 0);
  d.highAvailability = r.flag("highAvailability", false);
  r.optText("adminSecretId");
  d.backupCron = r.optText("backupCron");
  d.backupNextRunAt = r.optTime("backupNextRunAt");
  d.backupLastRunAt = r.optTime("backupLastRunAt");
  d.backupLastStatus = r.optText("backupLastStatus");
  // Absent means consistent, the opposite of the default in DatabaseRequest.
  d.backupConsistent = r.flag("backupConsistent", true);
  d.retentionDays = r.whole("retentionDays", 0);
  d.retentionCount = r.whole("retentionCount", 0);
  r.optText("createdBy");
  // Required although the value is not kept: an instance without createdAt fails to decode.
  r.time("createdAt");
  d.phase = r.text("phase", "unknown");
  d.healthStatus = r.text("healthStatus", "unknown");
  d.healthMessage = r.text("healthMessage", "");
  d.failureReason = r.text("failureReason", "");
  d.connectionString = r.text("connectionString", "");
  d.host = r.text("host", "");
  d.rotation = r.text("rotation", "none");
  d.temporaryUsers = r.flag("temporaryUsers", false);
  d.persistent = r.flag("persistent", true);
  d.extraPorts = r.list<PublishedPort>("extraPorts");
  return r.finish(std::move(d));
}

// Keys come out in the order of these assignments and the tests compare the dumped text, so moving
// a line changes the result. Empty texts, zeros and false are written as they are, apart from the
// three conditional keys.
Json DatabaseRequest::toJson() const {
  Json j = Json::object();
  j["engine"] = engine;
  j["version"] = version;
  j["name"] = name;
  j["serverId"] = serverId;
  j["databaseName"] = databaseName;
  j["username"] = username;
  j["port"] = port;
  j["access"] = access;
  j["storageGb"] = storageGb;
  j["memoryMb"] = memoryMb;
  j["cpus"] = cpus;  // a double, so 1 is written 1.0
  j["highAvailability"] = highAvailability;
  j["profile"] = profile;
  if (edition) j["edition"] = *edition;
  j["acceptLicense"] = acceptLicense;
  // Written even when no schedule is set; an empty cron is what says so.
  Json backup = Json::object();
  backup["cron"] = cron;
  backup["consistent"] = consistent;
  backup["retentionDays"] = retentionDays;
  backup["retentionCount"] = retentionCount;
  j["backup"] = std::move(backup);
  // An empty text is enough to leave this key out. edition and cloneBackupId are left out when
  // unset, and would be written if they held an empty text.
  if (!changeRequest.empty()) j["changeRequest"] = changeRequest;
  if (cloneBackupId) j["cloneBackupId"] = *cloneBackupId;
  return j;
}

Result<DatabaseCreateResult> DatabaseCreateResult::fromJson(const Json& j) {
  Reader r(j);
  DatabaseCreateResult c;
  c.database = r.record<DatabaseInstance>("database");
  // A missing or null deployment is no error and leaves the status unset.
  r.member("deployment", [&](Reader& d) { c.deploymentStatus = d.optText("status"); });
  // The array is checked for its type and then ignored: [1, "x"] passes, while the text "none" is
  // refused.
  if (const Json* w = r.find("warnings"); w && !w->is_array())
    r.wrongType("warnings", "an array", *w);
  return r.finish(std::move(c));
}

Result<DatabaseDetail> DatabaseDetail::fromJson(const Json& j) {
  Reader r(j);
  DatabaseDetail d;
  // The instance's keys lie at the top level beside engineInfo and backups, so it is decoded from
  // this same object and not from a nested one.
  d.database = r.self<DatabaseInstance>();
  d.engineInfo = r.optRecord<DatabaseEngine>("engineInfo");
  d.backups = r.list<Backup>("backups");
  d.canManage = r.flag("canManage", false);
  // A null clone reads like an absent one: both texts stay unset.
  r.member("clone", [&](Reader& c) {
    d.cloneStatus = c.optText("status");
    d.cloneMessage = c.optText("message");
  });
  return r.finish(std::move(d));
}

Result<DatabaseCredential> DatabaseCredential::fromJson(const Json& j) {
  Reader r(j);
  DatabaseCredential c;
  c.id = r.text("id");
  c.name = r.text("name");
  c.kind = r.text("kind");
  c.username = r.text("username", "");
  c.version = r.whole("version", 1);
  c.ownerId = r.optText("ownerId");
  c.expiresAt = r.optTime("expiresAt");
  c.downloadedAt = r.optTime("downloadedAt");
  c.rotatedAt = r.optTime("rotatedAt");
  c.revokedAt = r.optTime("revokedAt");
  r.time("createdAt");
  c.masked = r.text("masked", kMasked);
  c.active = r.flag("active", false);
  c.canReveal = r.flag("canReveal", false);
  c.canManage = r.flag("canManage", false);
  return r.finish(std::move(c));
}

Result<RotationResult> RotationResult::fromJson(const Json& j) {
  Reader r(j);
  RotationResult o;
  // Decoded in full and dropped, so a credential without a name fails the rotation answer even
  // though the message is all that is kept.
  r.record<DatabaseCredential>("credential");
  r.optText("method");
  o.message = r.text("message", "");
  r.member("deployment", [](Reader& d) { d.optText("status"); });
  return r.finish(std::move(o));
}

// The value is required; username and version are read and dropped.
Result<RevealedSecret> RevealedSecret::fromJson(const Json& j) {
  Reader r(j);
  RevealedSecret s;
  r.optText("username");
  s.value = r.text("value");
  r.optWhole("version");
  return r.finish(std::move(s));
}

Result<DatabasePreview> DatabasePreview::fromJson(const Json& j) {
  Reader r(j);
  DatabasePreview p;
  // The one required key here; the lists and the connection string are empty when not sent.
  p.composeYaml = r.text("composeYaml");
  p.extraPorts = r.list<PublishedPort>("extraPorts");
  p.warnings = r.textList("warnings");
  p.connectionString = r.text("connectionString", "");
  r.optText("username");
  p.credentials = r.textList("credentials");
  return r.finish(std::move(p));
}

Result<SecretGrant> SecretGrant::fromJson(const Json& j) {
  Reader r(j);
  SecretGrant g;
  g.userId = r.text("userId");
  g.email = r.text("email");
  g.expiresAt = r.optTime("expiresAt");
  // Required and dropped, so a grant without createdAt is refused while one without expiresAt is
  // accepted.
  r.time("createdAt");
  return r.finish(std::move(g));
}

Result<DirectoryUser> DirectoryUser::fromJson(const Json& j) {
  Reader r(j);
  DirectoryUser u;
  u.id = r.text("id");
  u.email = r.text("email");
  return r.finish(std::move(u));
}

}  // namespace vl::app
