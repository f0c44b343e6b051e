// Database records: defaults, fallbacks, whole numbers and the request body.

#include "app/core/database_records.h"
#include "app/core/test_util.h"

namespace vl::app {
namespace {

using testing::decodeError;
using testing::mustDecode;

// Stops before the closing brace so that with() can append keys. The second version has no label,
// which exercises the fallback to its tag.
constexpr const char* kEngine = R"j({"id": "postgres", "name": "PostgreSQL",
  "category": "relational", "versions": [{"tag": "16", "label": "16 (latest)"}, {"tag": "15"}],
  "port": {"container": 5432})j";

// Holds just the required keys, createdAt included, and is left open like kEngine.
constexpr const char* kInstance = R"({"id": "d1", "name": "db", "engine": "postgres",
  "version": "16", "deploymentId": "dep", "serverId": "s", "port": 5432, "access": "local",
  "profile": "dev", "createdAt": "2026-01-01T00:00:00Z")";

// The text in extra is either empty or begins with its own comma; the brace missing from the base
// is added last.
std::string with(const char* base, const std::string& extra) {
  return std::string(base) + extra + "}";
}

// Pins the fallbacks of an engine that sends little more than its required keys, then the error
// texts for missing and mistyped ones.
TEST(DatabaseRecords, EngineDefaults) {
  auto e = mustDecode<DatabaseEngine>(with(kEngine, ""));
  EXPECT_EQ(e.auth, "none");
  EXPECT_FALSE(e.hasCredentials());
  EXPECT_EQ(e.defaultMemoryMb, 512);
  EXPECT_EQ(e.defaultCpus, 1.0);
  EXPECT_TRUE(e.persistent);
  EXPECT_EQ(e.versions[0].label, "16 (latest)");
  EXPECT_EQ(e.versions[1].label, "15");
  EXPECT_TRUE(
      mustDecode<DatabaseEngine>(with(kEngine, R"(, "auth": "password")")).hasCredentials());

  // Each case breaks one thing in an otherwise valid engine. Prefixes grow with nesting, so a
  // missing tag in the first version is reported under versions[0], and 256.0 is refused although
  // its value is whole.
  struct Bad {
    std::string json;
    const char* want;
  } bad[] = {
      {R"({"id": "x", "name": "n", "category": "c", "port": {"container": 1}})",
       "versions: required, missing or null"},
      {R"({"id": "x", "name": "n", "category": "c", "versions": []})",
       "port: required, missing or null"},
      {with(kEngine, R"(, "minMemoryMb": 256.0)"),
       "minMemoryMb: expected a whole number, got 256.0"},
      {R"({"id": "x", "name": "n", "category": "c", "versions": [{"label": "l"}],
          "port": {"container": 1}})",
       "versions[0]: tag: required, missing or null"},
      {R"({"id": "x", "name": "n", "category": "c", "versions": [], "port": {"container": 1.5}})",
       "port: container: expected a whole number, got 1.5"},
  };
  for (auto& b : bad) EXPECT_EQ(decodeError<DatabaseEngine>(b.json), b.want);
}

// Reads an instance made of its required keys to see the fallbacks, then takes some of those keys
// away.
TEST(DatabaseRecords, InstanceFallbacksAndRequiredKeys) {
  auto d = mustDecode<DatabaseInstance>(with(kInstance, ""));
  EXPECT_EQ(d.engineName, "postgres");
  EXPECT_EQ(d.phase, "unknown");
  EXPECT_EQ(d.healthStatus, "unknown");
  EXPECT_EQ(d.rotation, "none");
  EXPECT_TRUE(d.backupConsistent);
  EXPECT_TRUE(d.persistent);
  EXPECT_TRUE(d.extraPorts.empty());
  EXPECT_EQ(
      mustDecode<DatabaseInstance>(with(kInstance, R"(, "engineName": "PostgreSQL")")).engineName,
      "PostgreSQL");

  // createdAt is listed although the record has no field for it; decoding demands it all the same.
  for (const char* key : {"port", "access", "profile", "createdAt"}) {
    // Parsed afresh in each round, so exactly one key is missing at a time.
    auto j = testing::J(with(kInstance, ""));
    j.erase(key);
    EXPECT_EQ(decodeError<DatabaseInstance>(j.dump()),
              std::string(key) + ": required, missing or null");
  }
  // The port lacks both name and host, but the name falls back to empty, so the host is what gets
  // reported.
  EXPECT_EQ(decodeError<DatabaseInstance>(with(kInstance, R"(, "extraPorts": [{"container": 1}])")),
            "extraPorts[0]: host: required, missing or null");
  // Null stands for no ports, while the single object below is not taken as a list of one.
  auto ports = PublishedPort::listFrom(testing::J("null"));
  ASSERT_TRUE(ports);
  EXPECT_TRUE(ports->empty());
  EXPECT_FALSE(PublishedPort::listFrom(testing::J(R"({"container": 1})")));
}

TEST(DatabaseRecords, DetailCreateAndRotation) {
  // A null clone must leave both texts unset. The detail shares the instance's top level, so its
  // own keys are simply appended to kInstance.
  auto detail = mustDecode<DatabaseDetail>(with(kInstance, R"(, "clone": null, "backups": [
    {"id": "b", "deploymentId": "dep", "status": "completed", "createdAt": "2026-01-01T00:00:00Z"}]
    )"));
  EXPECT_FALSE(detail.cloneStatus);
  EXPECT_FALSE(detail.cloneMessage);
  EXPECT_FALSE(detail.engineInfo);
  EXPECT_EQ(detail.backups.size(), 1u);
  // The inner with() closes the engine object and the outer one closes the detail.
  auto cloning = mustDecode<DatabaseDetail>(with(kInstance, R"(, "clone": {"status": "running"},
    "engineInfo": )" + with(kEngine, "")));
  EXPECT_EQ(cloning.cloneStatus, "running");
  EXPECT_TRUE(cloning.engineInfo);

  // The mixed array shows that the elements of warnings are not looked at; further down, a text in
  // place of the array is refused.
  auto created = mustDecode<DatabaseCreateResult>(R"({"database": )" + with(kInstance, "") +
                                                  R"(, "deployment": {"status": "dispatched"},
      "warnings": [1, "x"]})");
  EXPECT_EQ(created.deploymentStatus, "dispatched");
  EXPECT_FALSE(mustDecode<DatabaseCreateResult>(R"({"database": )" + with(kInstance, "") + "}")
                   .deploymentStatus);
  EXPECT_EQ(decodeError<DatabaseCreateResult>(R"({"database": )" + with(kInstance, "") +
                                              R"(, "warnings": "none"})"),
            "warnings: expected an array, got string");

  // Sends neither masked nor version, so the checks below see both fallbacks.
  const char* credential = R"({"id": "c", "name": "admin", "kind": "temporary",
    "createdAt": "2026-01-01T00:00:00Z"})";
  auto c = mustDecode<DatabaseCredential>(credential);
  // Has to match kMasked bullet for bullet.
  EXPECT_EQ(c.masked, "••••••••");
  EXPECT_EQ(c.version, 1);
  EXPECT_TRUE(c.isTemporary());
  EXPECT_EQ(mustDecode<RotationResult>(std::string(R"({"credential": )") + credential +
                                       R"(, "message": "rotated", "deployment": null})")
                .message,
            "rotated");
  // The result does not keep the credential, yet its absence fails the decoding, and so does a
  // missing name inside it.
  EXPECT_EQ(decodeError<RotationResult>(R"({"message": "x"})"),
            "credential: required, missing or null");
  EXPECT_EQ(decodeError<RotationResult>(R"({"credential": {"id": "c"}})"),
            "credential: name: required, missing or null");
  // expiresAt is missing too, but it is optional, so createdAt is the key reported.
  EXPECT_EQ(decodeError<SecretGrant>(R"({"userId": "u", "email": "e"})"),
            "createdAt: required, missing or null");
  EXPECT_EQ(mustDecode<RevealedSecret>(R"({"value": "p", "version": 2})").value, "p");
}

// Compares the body as text, which covers key order, number form and omitted keys together.
TEST(DatabaseRecords, RequestBody) {
  // Fields not named here keep their defaults and still appear in the body, such as databaseName
  // as an empty text.
  DatabaseRequest r{.engine = "postgres",
                    .version = "16",
                    .name = "db",
                    .serverId = "s",
                    .port = 5432,
                    .access = "local",
                    .storageGb = 10,
                    .memoryMb = 512,
                    .cpus = 1,
                    .profile = "dev"};
  // The integer 1 given for cpus becomes a double and is written as 1.0. edition, changeRequest
  // and cloneBackupId are absent because nothing set them.
  EXPECT_EQ(r.toJson().dump(),
            R"({"engine":"postgres","version":"16","name":"db","serverId":"s","databaseName":"",)"
            R"("username":"","port":5432,"access":"local","storageGb":10,"memoryMb":512,)"
            R"("cpus":1.0,"highAvailability":false,"profile":"dev","acceptLicense":false,)"
            R"("backup":{"cron":"","consistent":false,"retentionDays":0,"retentionCount":0}})");
  // Sets the three keys left out above: edition has to land between profile and acceptLicense, the
  // other two after backup.
  r.edition = "enterprise";
  r.changeRequest = "CR-1";
  r.cloneBackupId = "b1";
  std::string full = r.toJson().dump();
  EXPECT_NE(full.find(R"("profile":"dev","edition":"enterprise","acceptLicense":false)"),
            std::string::npos);
  EXPECT_TRUE(full.ends_with(R"("retentionCount":0},"changeRequest":"CR-1","cloneBackupId":"b1"})"))
      << full;
}

}  // namespace
}  // namespace vl::app
