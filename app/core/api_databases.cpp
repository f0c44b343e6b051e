// Databases, secrets, PostgreSQL administration and backups.

#include "app/core/api_internal.h"

namespace vl::app {

namespace {

// The id is encoded as a single path segment, so a slash or space inside it cannot add a level to
// the route. Callers append suffixes such as "/backups" after this prefix, and those suffixes must
// stay outside the encoding.
std::string dbPath(const std::string& id) {
  return "/api/databases/" + encodePathSegment(id);
}
// Same rule as dbPath: only the id is encoded, and the action suffix ("/rotate", "/grants/...") is
// added by the caller as plain path text.
std::string secretPath(const std::string& id) {
  return "/api/secrets/" + encodePathSegment(id);
}

// Copies the top-level members of extra into body. A key present in both ends up with the value
// from extra, and nested objects are replaced whole, not combined. An empty extra leaves body as
// it was.
void merge(Json& body, const Json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
}

// For endpoints that answer with plain text instead of JSON. On the expected status the body comes
// back untouched, trailing newline included; on any other status the given error form turns the
// reply into the error.
ApiResult<std::string> bodyAsText(const HttpReply& r, int status, ErrorForm form) {
  if (r.status != status) return std::unexpected(form(r));
  return r.body;
}

// A 500 that carries the password the database already uses: the caller must
// show it, since the server could not store it.
ApiResult<RotationResult> readRotation(const HttpReply& r) {
  // Only a 500 gets this special look. If the body is not JSON, is not an object, or has no string
  // newPassword, control drops through to the ordinary reading at the end, which reports a normal
  // API error.
  if (r.status == 500) {
    auto j = parseBody(r.body);
    // The order of these tests matters: operator[] with a key throws on a non-object and inserts a
    // null for a missing key, so both cases are ruled out before it runs. A body with
    // "newPassword":5 or null fails the last test and is not treated as an unsaved credential.
    if (j && j->is_object() && j->contains("newPassword") && (*j)["newPassword"].is_string()) {
      // This text stands in when the server sends a password but no usable "error" string. For
      // example {"newPassword":"Np2"} gives "Rotation could not be saved", while an "error" of
      // "vault write failed" replaces it.
      ApiError e = ApiError::api(500, "Rotation could not be saved");
      // The kind is what lets a caller tell this error from other 500s and know that newPassword
      // is filled in; the status code stays 500.
      e.kind = ApiError::Kind::UnsavedCredential;
      e.newPassword = (*j)["newPassword"].get<std::string>();
      if (j->contains("error") && (*j)["error"].is_string())
        e.error = (*j)["error"].get<std::string>();
      return std::unexpected(std::move(e));
    }
  }
  // Reached for success as well as for ordinary failures: a 200 is decoded as the record, and
  // anything else goes through the server error text.
  return readRecord<RotationResult>(r, 200, serverErrorText);
}

// Reads a JSON array whose elements stay as raw objects, for replies that have no typed record
// here. An empty array gives an empty vector.
ApiResult<std::vector<Json>> readObjectList(const HttpReply& r) {
  if (r.status != 200) return std::unexpected(serverErrorText(r));
  auto j = replyJson(r);
  if (!j) return std::unexpected(j.error());
  if (!j->is_array()) return std::unexpected(ApiError::decode("expected an array"));
  std::vector<Json> out;
  for (auto& e : *j) {
    // One element that is not an object rejects the whole reply, so callers never receive a partly
    // filled list and can look up members by key without checking each element's type.
    if (!e.is_object()) return std::unexpected(ApiError::decode("expected an array of objects"));
    out.push_back(e);
  }
  return out;
}

}  // namespace

// The pattern used by most methods here: describe the request as method, path, headers and body,
// then pass a reader that turns the reply into a result for one exact success status.
Pending<std::vector<DatabaseEngine>> ApiClient::listDatabaseEngines() {
  return call<std::vector<DatabaseEngine>>(
      {"GET", "/api/database-engines"},
      [](const HttpReply& r) { return readList<DatabaseEngine>(r, 200, serverErrorText); });
}

Pending<std::vector<DatabaseInstance>> ApiClient::listDatabases() {
  return call<std::vector<DatabaseInstance>>({"GET", "/api/databases"}, [](const HttpReply& r) {
    return readList<DatabaseInstance>(r, 200, serverErrorText);
  });
}

// Yields a DatabaseDetail, a different record from the DatabaseInstance elements that
// listDatabases returns.
Pending<DatabaseDetail> ApiClient::getDatabase(const std::string& databaseId) {
  return call<DatabaseDetail>({"GET", dbPath(databaseId)}, [](const HttpReply& r) {
    return readRecord<DatabaseDetail>(r, 200, serverErrorText);
  });
}

// Sends the same JSON as createDatabase, but to the preview route and expecting 200 where creation
// expects 202. A field added to DatabaseRequest::toJson therefore reaches both calls.
Pending<DatabasePreview> ApiClient::previewDatabase(const DatabaseRequest& request) {
  return call<DatabasePreview>(
      {"POST", "/api/databases/preview", {}, bodyText(request.toJson())},
      [](const HttpReply& r) { return readRecord<DatabasePreview>(r, 200, serverErrorText); });
}

// Success is 202, the status for work accepted but not necessarily finished, so a result here does
// not show that the database is ready.
Pending<DatabaseCreateResult> ApiClient::createDatabase(const DatabaseRequest& request) {
  return call<DatabaseCreateResult>(
      {"POST", "/api/databases", {}, bodyText(request.toJson())},
      [](const HttpReply& r) { return readRecord<DatabaseCreateResult>(r, 202, serverErrorText); });
}

Pending<DeploymentActionOutcome> ApiClient::reconfigureDatabase(const std::string& databaseId,
                                                                const GateOptions& gate,
                                                                int64_t memoryMb, int64_t storageGb,
                                                                const std::string& version,
                                                                double cpus) {
  // The arguments arrive in a different order from the body's members, and memoryMb and storageGb
  // are neighbouring int64_t parameters, so swapping them at a call site still compiles. Since
  // cpus is a double, a value of 2 is sent as 2.0 and 1.5 stays 1.5.
  Json body = {
      {"version", version}, {"memoryMb", memoryMb}, {"cpus", cpus}, {"storageGb", storageGb}};
  // Gate members sit beside the configuration members at the top level of the body, not in a
  // nested object. Default gate options add no members.
  merge(body, gate.toJson());
  // The reader spells out its return type because its branches return both std::unexpected and a
  // value, from which a lambda could not deduce one type. It is written by hand because the
  // outcome is nested under "deployment", unlike the reply in migratePostgresFromBackup.
  return call<DeploymentActionOutcome>(
      {"PATCH", dbPath(databaseId) + "/configuration", {}, bodyText(body)},
      [](const HttpReply& r) -> ApiResult<DeploymentActionOutcome> {
        auto j = readObject(r, 202, serverErrorText);
        if (!j) return std::unexpected(j.error());
        auto it = j->find("deployment");
        // A 202 without the member is reported as a decode error, not as an empty outcome.
        if (it == j->end()) return std::unexpected(ApiError::decode("deployment: required"));
        auto v = DeploymentActionOutcome::fromJson(*it);
        // The decoding error is wrapped with the member's name, so that a bad field inside the
        // outcome can be traced to its place in the reply.
        if (!v) return std::unexpected(decodeFailure(Wrap(v.error(), "deployment")));
        return std::move(*v);
      });
}

// Expects 204, so a reply with another status, even 200, is not taken as success.
Pending<Nothing> ApiClient::removeDatabase(const std::string& databaseId) {
  return call<Nothing>({"DELETE", dbPath(databaseId)},
                       [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

Pending<DatabaseInstance> ApiClient::updateDatabaseBackupPolicy(const std::string& databaseId,
                                                                bool consistent,
                                                                const std::string& cron,
                                                                int64_t retentionCount,
                                                                int64_t retentionDays) {
  // retentionCount comes before retentionDays in the parameter list but after it here. Both are
  // int64_t, so the member names are what keep the two apart. All four members are sent on each
  // call, which suits the PUT: the caller must supply the full policy.
  Json body = {{"cron", cron},
               {"consistent", consistent},
               {"retentionDays", retentionDays},
               {"retentionCount", retentionCount}};
  return call<DatabaseInstance>(
      {"PUT", dbPath(databaseId) + "/backup-policy", {}, bodyText(body)},
      [](const HttpReply& r) { return readRecord<DatabaseInstance>(r, 200, serverErrorText); });
}

Pending<std::string> ApiClient::backupDatabase(const std::string& databaseId,
                                               std::optional<bool> consistent) {
  // An unset optional means no body at all, which leaves the choice to the database's own setting.
  std::optional<std::string> body;
  // This tests whether a value is present, not whether it is true: an explicit false still sends
  // {"consistent":false}, which is different from sending nothing.
  if (consistent) body = bodyText(Json{{"consistent", *consistent}});
  return call<std::string>(
      {"POST", dbPath(databaseId) + "/backups", {}, body},
      [](const HttpReply& r) { return readTextMember(r, 202, serverErrorText, "backupId"); });
}

// Posts to its own route with no body and, like backupDatabase, returns the backupId from a 202
// reply. The id names a backup that may still be running.
Pending<std::string> ApiClient::createPostgresLogicalBackup(const std::string& databaseId) {
  return call<std::string>(
      {"POST", dbPath(databaseId) + "/logical-backups"},
      [](const HttpReply& r) { return readTextMember(r, 202, serverErrorText, "backupId"); });
}

// Both ids are strings, but they travel differently: the database id in the path, the backup id in
// the body. The 202 reply yields no value to follow the work by.
Pending<Nothing> ApiClient::refreshDatabaseFromBackup(const std::string& databaseId,
                                                      const std::string& backupId) {
  Json body = {{"backupId", backupId}};
  return call<Nothing>({"POST", dbPath(databaseId) + "/refresh-from-backup", {}, bodyText(body)},
                       [](const HttpReply& r) { return readNothing(r, 202, serverErrorText); });
}

Pending<DeploymentActionOutcome> ApiClient::migratePostgresFromBackup(const std::string& databaseId,
                                                                      const std::string& backupId,
                                                                      const GateOptions& gate) {
  // The gate is merged after backupId is set, giving one flat object such as
  // {"backupId":"bk1","scheduleForMaintenanceWindow":true}.
  Json body = {{"backupId", backupId}};
  merge(body, gate.toJson());
  return call<DeploymentActionOutcome>(
      {"POST", dbPath(databaseId) + "/migrate-from-backup", {}, bodyText(body)},
      [](const HttpReply& r) {
        // Here the outcome is the reply's top-level object, so the generic record reader is
        // enough.
        return readRecord<DeploymentActionOutcome>(r, 202, serverErrorText);
      });
}

// Takes a deployment id, not a database id. Errors use rawBody, which keeps the reply text as it
// came, including a final newline.
Pending<std::vector<Backup>> ApiClient::listBackups(const std::string& deploymentId) {
  return call<std::vector<Backup>>(
      {"GET", "/api/deployments/" + encodePathSegment(deploymentId) + "/backups"},
      [](const HttpReply& r) { return readList<Backup>(r, 200, rawBody); });
}

// errorMemberOrBody copes with both kinds of failing reply: a JSON object with an "error" member,
// or plain text.
Pending<std::string> ApiClient::createBackup(const std::string& deploymentId) {
  return call<std::string>(
      {"POST", "/api/deployments/" + encodePathSegment(deploymentId) + "/backups"},
      [](const HttpReply& r) { return readTextMember(r, 202, errorMemberOrBody, "backupId"); });
}

// Only the backup id is needed, since the route hangs off the backup and not off a database or
// deployment. A 202 means the restore was accepted.
Pending<Nothing> ApiClient::restoreBackup(const std::string& backupId) {
  return call<Nothing>({"POST", "/api/backups/" + encodePathSegment(backupId) + "/restore"},
                       [](const HttpReply& r) { return readNothing(r, 202, errorMemberOrBody); });
}

Pending<std::vector<DatabaseCredential>> ApiClient::listDatabaseCredentials(
    const std::string& databaseId) {
  return call<std::vector<DatabaseCredential>>(
      {"GET", dbPath(databaseId) + "/credentials"},
      [](const HttpReply& r) { return readList<DatabaseCredential>(r, 200, serverErrorText); });
}

Pending<DatabaseCredential> ApiClient::createTemporaryCredential(
    const std::string& databaseId, std::chrono::microseconds lifetime) {
  // A microsecond count divided by 60,000,000 gives whole minutes, rounded towards zero: 90 s is
  // 90,000,000, which becomes 1.
  Json body = {{"ttlMinutes", static_cast<int64_t>(lifetime.count() / 60'000'000)}};
  return call<DatabaseCredential>(
      {"POST", dbPath(databaseId) + "/temporary-credentials", {}, bodyText(body)},
      [](const HttpReply& r) { return readRecord<DatabaseCredential>(r, 201, serverErrorText); });
}

Pending<RevealedSecret> ApiClient::revealSecret(const std::string& secretId) {
  return call<RevealedSecret>({"POST", secretPath(secretId) + "/reveal"}, [](const HttpReply& r) {
    return readRecord<RevealedSecret>(r, 200, serverErrorText);
  });
}

// The reply is returned as text, not decoded, so the caller gets the exact file contents.
Pending<std::string> ApiClient::downloadSecret(const std::string& secretId) {
  return call<std::string>({"POST", secretPath(secretId) + "/download"},
                           [](const HttpReply& r) { return bodyAsText(r, 200, serverErrorText); });
}

// Sends default gate options, which serialise to {}, so a caller has no way to choose a gate here.
// Callers must handle the UnsavedCredential error that readRotation can return, because it holds
// the new password.
Pending<RotationResult> ApiClient::rotateSecret(const std::string& secretId) {
  return call<RotationResult>(
      {"POST", secretPath(secretId) + "/rotate", {}, bodyText(GateOptions{}.toJson())},
      readRotation);
}

Pending<Nothing> ApiClient::revokeSecret(const std::string& secretId) {
  return call<Nothing>({"POST", secretPath(secretId) + "/revoke"},
                       [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

Pending<std::vector<SecretGrant>> ApiClient::listSecretGrants(const std::string& secretId) {
  return call<std::vector<SecretGrant>>(
      {"GET", secretPath(secretId) + "/grants"},
      [](const HttpReply& r) { return readList<SecretGrant>(r, 200, serverErrorText); });
}

Pending<std::vector<SecretGrant>> ApiClient::shareSecret(const std::string& secretId,
                                                         const std::string& userId,
                                                         std::optional<Instant> expiresAt) {
  // Starts as an explicit object because a default-constructed Json is null and would be sent as
  // "null" when there is no expiry; this way the body is {}.
  Json body = Json::object();
  // The instant is written in UTC whatever offset it holds: 23:00 on 31 December at -01:00 goes
  // out as 2027-01-01T00:00:00.000Z.
  if (expiresAt) body["expiresAt"] = utcText(*expiresAt);
  return call<std::vector<SecretGrant>>(
      {"PUT", secretPath(secretId) + "/grants/" + encodePathSegment(userId), {}, bodyText(body)},
      [](const HttpReply& r) { return readList<SecretGrant>(r, 200, serverErrorText); });
}

// Addresses the same grant route as shareSecret, one grant per user id, but answers with nothing
// instead of the updated list.
Pending<Nothing> ApiClient::unshareSecret(const std::string& secretId, const std::string& userId) {
  return call<Nothing>({"DELETE", secretPath(secretId) + "/grants/" + encodePathSegment(userId)},
                       [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

Pending<std::vector<DirectoryUser>> ApiClient::listUserDirectory() {
  return call<std::vector<DirectoryUser>>({"GET", "/api/users/directory"}, [](const HttpReply& r) {
    return readList<DirectoryUser>(r, 200, serverErrorText);
  });
}

// part is appended without encoding, so it must be a non-null, path-ready literal such as
// "overview". Use this for routes that answer with one object and postgresList for those that
// answer with an array.
Pending<Json> ApiClient::postgresObject(const std::string& databaseId, const char* part) {
  return call<Json>({"GET", dbPath(databaseId) + "/postgres/" + part},
                    [](const HttpReply& r) { return readObject(r, 200, serverErrorText); });
}

Pending<std::vector<Json>> ApiClient::postgresList(const std::string& databaseId,
                                                   const char* part) {
  return call<std::vector<Json>>({"GET", dbPath(databaseId) + "/postgres/" + part}, readObjectList);
}

Pending<Json> ApiClient::postgresOverview(const std::string& id) {
  return postgresObject(id, "overview");
}
Pending<Json> ApiClient::postgresMetrics(const std::string& id) {
  return postgresObject(id, "metrics");
}
Pending<Json> ApiClient::postgresSizes(const std::string& id) {
  return postgresObject(id, "sizes");
}
Pending<std::vector<Json>> ApiClient::postgresAlerts(const std::string& id) {
  return postgresList(id, "alerts");
}
Pending<std::vector<Json>> ApiClient::postgresSessions(const std::string& id) {
  return postgresList(id, "sessions");
}
Pending<std::vector<Json>> ApiClient::postgresSlowQueries(const std::string& id) {
  return postgresList(id, "slow-queries");
}

Pending<Nothing> ApiClient::enablePostgresInsights(const std::string& databaseId) {
  return call<Nothing>({"POST", dbPath(databaseId) + "/postgres/query-insights/enable"},
                       [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

// sql and database are both strings, so a swapped call would compile. The reply body is handed
// back unparsed, which leaves reading the result format to the caller.
Pending<std::string> ApiClient::postgresQuery(const std::string& databaseId, const std::string& sql,
                                              const std::string& database) {
  Json body = {{"sql", sql}, {"database", database}};
  return call<std::string>({"POST", dbPath(databaseId) + "/postgres/query", {}, bodyText(body)},
                           [](const HttpReply& r) { return bodyAsText(r, 200, serverErrorText); });
}

Pending<Json> ApiClient::testPostgresConnection(const std::string& databaseId) {
  return call<Json>({"POST", dbPath(databaseId) + "/postgres/connection-test"},
                    [](const HttpReply& r) { return readObject(r, 200, serverErrorText); });
}

// The name goes in the JSON body and needs no path encoding, whereas postgresDeleteDatabase puts
// it in the path and must encode it.
Pending<Nothing> ApiClient::postgresCreateDatabase(const std::string& databaseId,
                                                   const std::string& name) {
  Json body = {{"name", name}};
  return call<Nothing>({"POST", dbPath(databaseId) + "/postgres/databases", {}, bodyText(body)},
                       [](const HttpReply& r) { return readNothing(r, 201, serverErrorText); });
}

Pending<Nothing> ApiClient::postgresDeleteDatabase(const std::string& databaseId,
                                                   const std::string& name) {
  return call<Nothing>({"DELETE", dbPath(databaseId) + "/postgres/databases/" + encodePathSegment(name)},
                       [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

// On success the result is the reply's secretId, not the password itself.
Pending<std::string> ApiClient::postgresCreateUser(const std::string& databaseId,
                                                   const std::string& username,
                                                   const std::string& database,
                                                   const std::string& permission) {
  Json body = {{"username", username}, {"database", database}, {"permission", permission}};
  return call<std::string>(
      {"POST", dbPath(databaseId) + "/postgres/users", {}, bodyText(body)},
      [](const HttpReply& r) { return readTextMember(r, 201, serverErrorText, "secretId"); });
}

Pending<Nothing> ApiClient::postgresSetPermission(const std::string& databaseId,
                                                  const std::string& username,
                                                  const std::string& database,
                                                  const std::string& permission) {
  // The user name is left out of the body because the path already identifies the user; the body
  // says which database the permission applies to.
  Json body = {{"database", database}, {"permission", permission}};
  return call<Nothing>({"PUT",
                        dbPath(databaseId) + "/postgres/users/" + encodePathSegment(username) + "/permissions",
                        {},
                        bodyText(body)},
                       [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

// The pid becomes plain digits, so it needs no path encoding.
Pending<Nothing> ApiClient::postgresTerminateSession(const std::string& databaseId, int64_t pid) {
  return call<Nothing>(
      {"POST", dbPath(databaseId) + "/postgres/sessions/" + std::to_string(pid) + "/terminate"},
      [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

Pending<Nothing> ApiClient::postgresSetConnectionLimit(const std::string& databaseId,
                                                       const std::string& database, int64_t limit) {
  // limit is passed through without a range check. PostgreSQL itself uses -1 for "no limit", so
  // negative values must not be filtered out here.
  Json body = {{"database", database}, {"limit", limit}};
  return call<Nothing>(
      {"PUT", dbPath(databaseId) + "/postgres/connection-limit", {}, bodyText(body)},
      [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

}  // namespace vl::app
