// The database screens' words and rules: status vocabulary, schedules and
// retention, validators with their exact messages, the name filter, CPU
// texts, the creation request's bytes and the row texts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/database_view.h"
#include "app/core/deployment_records.h"

namespace vl::app {
namespace {

// Checks the functions of database_view.h by comparing exact labels, messages and request bytes,
// so a changed word in the view code fails here too. phased builds an instance with just a phase
// and a health status for the status and attention tests, while postgres supplies the engine for
// the request and catalog tests. Simple rules run as tables of cases. The request and row tests
// change one record step by step, so the order of their statements matters: each check depends on
// the fields set before it.
DatabaseInstance phased(const std::string& phase, const std::string& health) {
  DatabaseInstance i;
  i.phase = phase;
  i.healthStatus = health;
  return i;
}

TEST(DatabaseWords, StatusTable) {
  // Pending and unhealthy are paired with health healthy to show that health is ignored outside
  // running and healthy. The capitalised Running needs the tone check: its label equals the one of
  // a running database, but it comes from the fallback and is neutral.
  struct Case {
    std::string phase, health, label;
    StatusTone tone;
  } cases[] = {
      {"running", "healthy", "Healthy", StatusTone::healthy},
      {"healthy", "unhealthy", "Unhealthy", StatusTone::failed},
      {"running", "verifying", "Starting", StatusTone::warning},
      {"running", "unknown", "Running", StatusTone::healthy},
      {"pending", "healthy", "Pending", StatusTone::neutral},
      {"awaiting_approval", "", "Awaiting approval", StatusTone::warning},
      {"scheduled", "", "Scheduled", StatusTone::neutral},
      {"pulling", "", "Pulling image", StatusTone::warning},
      {"creating", "", "Creating", StatusTone::warning},
      {"verifying", "", "Starting", StatusTone::warning},
      {"unhealthy", "healthy", "Unhealthy", StatusTone::failed},
      {"failed", "", "Failed", StatusTone::failed},
      {"rolled_back", "", "Rolled back", StatusTone::failed},
      {"stopped", "", "Stopped", StatusTone::neutral},
      {"removed", "", "Stopped", StatusTone::neutral},
      {"unknown", "unknown", "unknown", StatusTone::neutral},
      {"Running", "healthy", "Running", StatusTone::neutral},  // exact, case-sensitive
      {"draining", "", "draining", StatusTone::neutral},
  };
  for (const auto& c : cases) {
    auto s = databaseStatus(phased(c.phase, c.health));
    EXPECT_EQ(s.label, c.label) << c.phase << "/" << c.health;
    EXPECT_EQ(s.tone, c.tone) << c.phase << "/" << c.health;
  }
  DatabaseInstance omitted;  // the record's defaults when the server omitted both
  // Neither phase nor health is set, so this also fixes the record's default phase, which is shown
  // as its own text.
  EXPECT_EQ(databaseStatus(omitted).label, "unknown");
}

TEST(DatabaseWords, AttentionTextGivesTheServersReason) {
  // The rows step through the fallbacks: both texts present in a failed phase, then only the
  // health message, then the same in a running phase, and finally neither, which gives the fixed
  // sentence without the added advice.
  struct Case {
    std::string phase, health, healthMessage, failureReason, text;
  } cases[] = {
      {"failed", "unhealthy", "restore failed: x", "image pull failed",
       "image pull failed. Redeploy it, or restore a backup, from its deployment."},
      {"failed", "unhealthy", "restore failed: x", "",
       "restore failed: x. Redeploy it, or restore a backup, from its deployment."},
      {"running", "unhealthy", "service db: container not running", "",
       "service db: container not running. Redeploy it, or restore a backup, from its "
       "deployment."},
      {"failed", "unknown", "", "",
       "Open the deployment for its event timeline and container logs."},
  };
  for (const auto& c : cases) {
    auto i = phased(c.phase, c.health);
    i.healthMessage = c.healthMessage;
    i.failureReason = c.failureReason;
    EXPECT_EQ(databaseAttentionText(i), c.text) << c.phase << "/" << c.healthMessage;
  }
}

TEST(DatabaseWords, SchedulesRetentionAndCategories) {
  // An unset and an empty cron must read alike. The last row matches no preset and is shown as it
  // is, with the time zone added.
  struct Cron {
    std::optional<std::string> cron;
    std::string text;
  } crons[] = {{std::nullopt, "Not scheduled"},
               {"", "Not scheduled"},
               {"0 * * * *", "Hourly"},
               {"0 */6 * * *", "Every 6 hours"},
               {"0 2 * * *", "Daily at 02:00 UTC"},
               {"0 2 * * 0", "Weekly, Sunday 02:00 UTC"},
               {"15 3 * * 1", "15 3 * * 1 (UTC)"}};
  for (const auto& c : crons) EXPECT_EQ(describeBackupCron(c.cron), c.text);

  // The rows cover the singular day, each limit alone, both, and none. Negative limits count as
  // none.
  struct Keep {
    int64_t days, count;
    std::string text;
  } keeps[] = {{1, 0, "Keep 1 day"},         {7, 10, "Keep 7 days and newest 10"},
               {0, 5, "Keep newest 5"},      {0, 0, "Keep all backups"},
               {-3, -1, "Keep all backups"}, {2, 0, "Keep 2 days"}};
  for (const auto& k : keeps) EXPECT_EQ(describeRetention(k.days, k.count), k.text);

  // The policy dialog offers a sixth option only for a cron outside the presets.
  auto custom = backupPolicyOptions("30 1 * * *");
  ASSERT_EQ(custom.size(), 6u);
  EXPECT_EQ(custom.back().label, "30 1 * * * (UTC)");
  // A cron that is already a preset adds nothing, so the list keeps its five entries.
  EXPECT_EQ(backupPolicyOptions("0 * * * *").size(), 5u);
  EXPECT_EQ(backupPolicyOptions("").front().label, "No scheduled backups");

  EXPECT_EQ(databaseCategoryLabel("cache"), "Cache & key-value");
  EXPECT_EQ(databaseCategoryLabel("timeseries"), "timeseries");
  ASSERT_EQ(databaseCategoryLabels().size(), 5u);
  EXPECT_EQ(databaseCategoryLabels().front().key, "relational");
}

TEST(DatabaseWords, Validators) {
  const std::string dash = "\xE2\x80\x93";
  // Tests sit on and just beyond the bounds: 1024 and 65535 pass, 1023 and 65536 fail. The blanks
  // around 5432 are trimmed, while 12a and the empty text are no numbers and fail with the range
  // message.
  struct Range {
    std::string text;
    int64_t min, max;
    std::string label;
    bool ok;
  } ranges[] = {
      {"1024", 1024, 65535, "Port", true},   {"65535", 1024, 65535, "Port", true},
      {" 5432 ", 1024, 65535, "Port", true}, {"1023", 1024, 65535, "Port", false},
      {"65536", 1024, 65535, "Port", false}, {"", 1024, 65535, "Port", false},
      {"12a", 1024, 65535, "Port", false},   {"3650", 0, 3650, "Days", true},
      {"3651", 0, 3650, "Days", false},      {"0", 0, 1000, "Count", true},
      {"1001", 0, 1000, "Count", false},     {"65537", 1, 65536, "Storage", false},
      {"0", 1, 65536, "Storage", false},     {"1", 1, 65536, "Storage", true},
  };
  for (const auto& r : ranges) {
    auto m = databaseIntRange(r.text, r.min, r.max, r.label);
    EXPECT_EQ(!m.has_value(), r.ok) << r.text;
    if (m) {
      EXPECT_EQ(*m, r.label + " must be " + std::to_string(r.min) + dash + std::to_string(r.max));
    }
  }
  EXPECT_EQ(*databaseIntRange("1", 256, 1048576, "Memory"),
            "Memory must be 256" + dash + "1048576");

  // Both limits are inclusive, so 0.25 and 64 pass. In the list below, 1,5 fails because the
  // decimal sign has to be a point.
  for (const char* ok : {"0.25", "1.5", "64", " 2 "}) EXPECT_FALSE(databaseCpusCheck(ok)) << ok;
  for (const char* bad : {"0.2", "64.5", "two", "", "1,5"})
    EXPECT_EQ(databaseCpusCheck(bad), "CPUs must be 0.25" + dash + "64") << bad;

  // One letter, 38 more and a last one make exactly 40 characters, the longest name allowed;
  // adding d makes 41 and fails.
  std::string forty = "a" + std::string(38, 'b') + "c";
  struct Name {
    std::string text;
    bool ok;
  } names[] = {{"abc", true},      {forty, true},      {forty + "d", false}, {"ab", false},
               {"orders-", false}, {"1orders", false}, {"orders-db", true},  {"a--9", true}};
  for (const auto& n : names) EXPECT_EQ(!databaseInstanceNameCheck(n.text), n.ok) << n.text;
  EXPECT_EQ(*databaseInstanceNameCheck("ab"), "3-40 characters, starting with a letter");

  // The two long rows have 63 and 64 characters, one on each side of the limit.
  struct Ident {
    std::string text;
    bool ok;
  } idents[] = {{"_app", true},
                {"App", true},
                {"1app", false},
                {"", false},
                {"a" + std::string(62, 'x'), true},
                {"a" + std::string(63, 'x'), false},
                {"my-db", false}};
  for (const auto& i : idents) EXPECT_EQ(!databaseIdentifierCheck(i.text), i.ok) << i.text;
  EXPECT_EQ(*databaseIdentifierCheck("9"), "Letters, digits and underscores; start with a letter");

  // Pasted capitals, underscores, spaces and other letters are dropped.
  EXPECT_EQ(databaseNameFilter("Orders_DB 2-x\xC3\xA9"), "rders2-x");
  EXPECT_EQ(databaseDigitsFilter("1a2-3.4"), "1234");
}

TEST(DatabaseWords, CpuTexts) {
  // Each value goes through both formatters. They differ only for the whole numbers: 64 reads 64
  // from fmtCpus and 64.0 from databaseDecimal.
  struct Case {
    double v;
    std::string fmt, decimal;
  } cases[] = {{2.0, "2", "2.0"},
               {0.25, "0.25", "0.25"},
               {1.5, "1.5", "1.5"},
               {0.1, "0.1", "0.1"},
               {64, "64", "64.0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(fmtCpus(c.v), c.fmt);
    EXPECT_EQ(databaseDecimal(c.v), c.decimal);
  }
}

// The tests below lean on details of this engine: version 16 comes first and so becomes the
// default, Developer comes first among the editions so that production has something to replace,
// and the architectures are left unset so that no badge appears for them.
DatabaseEngine postgres() {
  DatabaseEngine e;
  e.id = "postgresql";
  e.name = "PostgreSQL";
  e.category = "relational";
  e.description = "The relational workhorse";
  e.versions = {{"16", "16"}, {"15", "15"}};
  e.port = {5432, "PostgreSQL"};
  e.auth = "password";
  e.usernameAllowed = true;
  e.defaultUsername = "app";
  e.databaseNameAllowed = true;
  e.persistent = true;
  e.minMemoryMb = 256;
  e.defaultMemoryMb = 1024;
  e.defaultCpus = 1;
  e.defaultStorageGb = 10;
  e.editions = {"Developer", "Standard"};
  return e;
}

TEST(DatabaseRequestBytes, NewCloneVolatileAndChangeRequest) {
  DatabaseEngine pg = postgres();
  auto f = databaseWizardDefaults(pg);
  f.name = "  orders-db ";
  f.serverId = "s1";
  f.cpus = "1.5";
  f.port = "x";  // not a number: the container port is sent
  // Compares the whole text, so key order counts. The expected order is not alphabetical, so
  // toJson has to keep insertion order; nlohmann's plain json type would sort the keys. The blanks
  // around the name are gone, and neither changeRequest nor cloneBackupId appears while unset.
  EXPECT_EQ(databaseRequestFrom(pg, f).toJson().dump(),
            R"({"engine":"postgresql","version":"16","name":"orders-db","serverId":"s1",)"
            R"("databaseName":"app","username":"app","port":5432,"access":"local","storageGb":10,)"
            R"("memoryMb":1024,"cpus":1.5,"highAvailability":false,"profile":"development",)"
            R"("edition":"Developer","acceptLicense":false,"backup":{"cron":"","consistent":true,)"
            R"("retentionDays":0,"retentionCount":0}})");

  // Production with a change request: the schedule defaults and the edition
  // that isn't "Developer"; the change request is trimmed and sent.
  databaseSetProfile(f, pg, "production");
  f.changeRequest = " CR-7 ";
  f.access = "remote";
  auto j = databaseRequestFrom(pg, f).toJson();
  // The schedule was empty when production was picked, so all three backup values come from
  // databaseSetProfile.
  EXPECT_EQ(j["backup"].dump(),
            R"({"cron":"0 2 * * *","consistent":true,"retentionDays":7,"retentionCount":14})");
  EXPECT_EQ(j["edition"], "Standard");
  EXPECT_EQ(j["changeRequest"], "CR-7");
  EXPECT_EQ(j["access"], "remote");
  EXPECT_FALSE(j.contains("cloneBackupId"));
  // A schedule picked before is kept; going back to development keeps the defaults.
  f.cron = "0 * * * *";
  databaseSetProfile(f, pg, "development");
  databaseSetProfile(f, pg, "production");
  // The second switch to production finds a schedule already set and skips the whole backup block,
  // which leaves retention at the 7 days of the first switch.
  EXPECT_EQ(f.cron, "0 * * * *");
  EXPECT_EQ(f.retentionDays, "7");

  // A clone: the source's values, port + 1, major version, no schedule.
  DatabaseInstance src;
  src.name = "orders";
  src.version = "15.4";
  src.databaseName = "shop";
  src.adminUsername = "owner";
  src.serverId = "s2";
  src.profile = "production";
  src.port = 5433;
  src.access = "local";
  src.memoryMb = 2048;
  src.cpus = 0.5;
  src.storageGb = 20;
  // Set on purpose, so that the empty cron expected below proves the source's schedule is not
  // copied.
  src.backupCron = "0 * * * *";
  // The source's 15.4 is not among the tags 16 and 15, so it is cut to 15. The backup id is set
  // afterwards by hand, because the defaults do not fill it.
  auto c = databaseWizardDefaults(pg, &src);
  c.cloneBackupId = "b9";
  auto cj = databaseRequestFrom(pg, c).toJson();
  EXPECT_EQ(cj["name"], "orders-clone");
  EXPECT_EQ(cj["version"], "15");
  EXPECT_EQ(cj["port"], 5434);
  EXPECT_EQ(cj["cpus"], 0.5);
  EXPECT_EQ(cj["profile"], "production");
  EXPECT_EQ(cj["backup"]["cron"], "");
  EXPECT_EQ(cj["edition"], "Developer");  // production defaults are not applied
  EXPECT_EQ(cj["cloneBackupId"], "b9");

  // A volatile engine with a fixed user and no database name.
  DatabaseEngine redis = pg;
  // Starts as a copy of pg, so it keeps container port 5432 and the default memory and CPUs that
  // the row checks below expect.
  redis.id = "redis";
  redis.persistent = false;
  redis.fixedUsername = "default";
  redis.databaseNameAllowed = false;
  redis.editions.clear();
  auto r = databaseWizardDefaults(redis);
  r.username = "typed";
  auto rj = databaseRequestFrom(redis, r).toJson();
  // The fields still hold 10 GB, the user typed and the database name app; the request must
  // replace each according to the engine's rules.
  EXPECT_EQ(rj["storageGb"], 0);
  EXPECT_EQ(rj["username"], "default");
  EXPECT_EQ(rj["databaseName"], "");
  EXPECT_FALSE(rj.contains("edition"));
  EXPECT_EQ(rj["backup"]["cron"], "");
  auto rows = databaseReviewRows(redis, r);
  ASSERT_EQ(rows.size(), 4u);  // no "Backups"
  // Row 2 is Resources and row 3 is Access. The storage part is missing because the engine is not
  // persistent.
  EXPECT_EQ(rows[2].second, "1024 MB \xC2\xB7 1 CPU");
  r.access = "remote";
  EXPECT_EQ(databaseReviewRows(redis, r)[3].second, "Remote (0.0.0.0:5432)");
  auto pgRows = databaseReviewRows(pg, f);
  // Here f still has the hourly schedule and the retention that production filled in earlier.
  EXPECT_EQ(pgRows.back().second, "Hourly \xC2\xB7 Keep 7 days and newest 14");
}

TEST(DatabaseCatalog, FilterAndBadges) {
  DatabaseEngine pg = postgres();
  EXPECT_TRUE(databaseEngineMatches(pg, "  POSTgres ", std::nullopt));
  EXPECT_TRUE(databaseEngineMatches(pg, "WORKHORSE", std::string("relational")));
  // An empty search matches any text, so this fails on the category alone.
  EXPECT_FALSE(databaseEngineMatches(pg, "", std::string("cache")));
  EXPECT_FALSE(databaseEngineMatches(pg, "redis", std::nullopt));
  EXPECT_EQ(databaseEngineSubtitle(pg), "Relational \xC2\xB7 16");

  using B = EngineBadgeSpec;
  // One badge is enough to show that a persistent engine without high availability or a single
  // architecture adds nothing else. The highlight defaults to false.
  EXPECT_EQ(databaseEngineBadges(pg), (std::vector<B>{{EngineBadgeIcon::lock, "Password auth"}}));
  DatabaseEngine open = pg;
  open.auth = "none";
  open.highAvailability = "Replica";
  open.architectures = {"amd64"};
  open.persistent = false;
  // Each condition is switched on, so this fixes the order of the badges as well as their
  // highlights.
  EXPECT_EQ(databaseEngineBadges(open),
            (std::vector<B>{{EngineBadgeIcon::lockOpen, "No auth", true},
                            {EngineBadgeIcon::copyAll, "HA option", false},
                            {EngineBadgeIcon::memory, "amd64 only", true},
                            {EngineBadgeIcon::bolt, "In-memory", false}}));
  DatabaseEngine odd = pg;
  odd.auth = "kerberos";
  odd.architectures = {"amd64", "arm64"};
  EXPECT_EQ(databaseEngineBadges(odd), (std::vector<B>{{EngineBadgeIcon::lock, "No auth"}}));
  odd.auth = "token";
  EXPECT_EQ(databaseEngineBadges(odd)[0].label, "API key");
}

TEST(DatabaseRows, InstanceConnectionBackupAndCredential) {
  // This instance is reused to the end of the test. Access changes from local to remote on the
  // way, and the snippets are read after that.
  DatabaseInstance i;
  i.engineName = "PostgreSQL";
  i.version = "15";
  i.serverName = "alpha";
  i.host = "10.1.2.3";
  i.port = 5432;
  i.access = "local";
  i.profile = "production";
  i.backupCron = "0 2 * * *";
  EXPECT_EQ(databaseInstanceSubtitle(i),
            "PostgreSQL 15 \xC2\xB7 alpha \xC2\xB7 127.0.0.1:5432 \xC2\xB7 production \xC2\xB7 "
            "scheduled backups");
  EXPECT_EQ(databaseAccessNote(i),
            "Local only: reachable on the server itself (127.0.0.1) or through an SSH tunnel, "
            "e.g. ssh -L 5432:127.0.0.1:5432 alpha");
  i.access = "remote";
  EXPECT_EQ(databaseInstanceHost(i), "10.1.2.3");
  EXPECT_EQ(databaseAccessNote(i), "Remote: published on every interface of alpha.");

  i.adminUsername = "app";
  auto snippets = databaseClientSnippets(i);  // empty database name stays empty
  EXPECT_EQ(snippets[0].second, "jdbc:postgresql://10.1.2.3:5432/");
  EXPECT_EQ(
      snippets[1].second,
      "Driver={PostgreSQL Unicode};Server=10.1.2.3;Port=5432;Database=;Uid=app;Pwd=<password>;");
  EXPECT_EQ(snippets[2].second,
            "psycopg.connect(host='10.1.2.3', port=5432, dbname='', user='app', "
            "password='<password>')");
  EXPECT_EQ(snippets[3].second,
            "new Client({host: '10.1.2.3', port: 5432, database: '', user: 'app', password: "
            "process.env.DB_PASSWORD})");
  i.memoryMb = 512;
  i.cpus = 1;
  i.storageGb = 8;
  // The persistent flag is not set in this test, so the storage part relies on the record's
  // default being true.
  EXPECT_EQ(databaseResourcesText(i), "512 MB \xC2\xB7 1.0 CPU \xC2\xB7 8 GB storage");

  Backup b;
  b.origin = "scheduled";
  b.format = "postgres_custom";
  b.quiesced = true;
  b.sizeBytes = 2048;
  EXPECT_EQ(databaseBackupSubtitle(b),
            "Scheduled \xC2\xB7 Logical export \xC2\xB7 Consistent \xC2\xB7 " + formatBytes(2048));
  Backup m;
  m.message = "disk full";
  // With no origin, format or size set, just the fallback origin and the message remain, without
  // stray separators.
  EXPECT_EQ(databaseBackupSubtitle(m), "Manual \xC2\xB7 disk full");
  EXPECT_EQ(databaseBackupStatus("queued").label, "Pending");
  EXPECT_EQ(databaseBackupStatus("running").tone, StatusTone::warning);
  EXPECT_EQ(databaseMajorVersion("16.2"), "16");

  DatabaseCredential c;
  c.username = "tmp_1";
  c.version = 2;
  c.kind = "temporary";
  // Revoked before its expiry: it says so, not "expired" with a time still to come.
  const Instant revoked = Instant::fromMicros(1'790'000'000'000'000);
  // The offset is 3,600 seconds in microseconds, so the expiry lies one hour after the revocation.
  c.expiresAt = Instant::fromMicros(revoked.micros() + 3'600'000'000);
  c.revokedAt = revoked;
  EXPECT_EQ(databaseCredentialSubtitle(c),
            "tmp_1 \xC2\xB7 v2 \xC2\xB7 revoked " + formatTimestamp(revoked));
  EXPECT_EQ(databaseCredentialPill(c)->label, "Revoked");
  c.revokedAt.reset();
  // Once the revocation is cleared, the wording comes from the active flag, which is still false.
  // No clock is passed in, so the result does not depend on when the test runs.
  EXPECT_EQ(databaseCredentialSubtitle(c),
            "tmp_1 \xC2\xB7 v2 \xC2\xB7 expired " + formatTimestamp(*c.expiresAt));
  EXPECT_EQ(databaseCredentialPill(c)->label, "Expired");
  c.active = true;
  EXPECT_EQ(databaseCredentialPill(c)->label, "Temporary");
  EXPECT_EQ(databaseCredentialPill(c)->tone, StatusTone::warning);
  c.active = false;
  c.revokedAt = revoked;
  // The login is inactive and revoked again, so the missing pill can only come from the kind no
  // longer being temporary.
  c.kind = "admin";
  EXPECT_FALSE(databaseCredentialPill(c));
  c.canManage = true;
  // The credential now meets its own conditions, so the next three checks isolate the instance's
  // rotation setting and the administrator flag.
  i.rotation = "none";
  EXPECT_FALSE(databaseCanRotate(true, c, i));
  i.rotation = "redeploy";
  EXPECT_TRUE(databaseCanRotate(true, c, i));
  EXPECT_FALSE(databaseCanRotate(false, c, i));

  Instant now = Instant::fromMicros(1'790'000'000'000'000);
  EXPECT_EQ(databaseGrantExpiry(std::nullopt, now), "No expiry");
  // An expiry equal to now is the boundary and counts as expired; the next case lies 60 seconds
  // later and reads Until.
  EXPECT_EQ(databaseGrantExpiry(now, now), "Expired " + formatTimestamp(now));
  Instant later = Instant::fromMicros(now.micros() + 60'000'000);
  EXPECT_EQ(databaseGrantExpiry(later, now), "Until " + formatTimestamp(later));

  ASSERT_EQ(temporaryLoginLifetimes().size(), 5u);
  // Thirty days are 30 times 24 times 60, or 43200 minutes.
  EXPECT_EQ(temporaryLoginLifetimes().back().lifetime->count(), 43200);
  EXPECT_FALSE(shareLifetimes().back().lifetime);
}

}  // namespace
}  // namespace vl::app
