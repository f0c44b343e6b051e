// The schema's own rules where they protect data that the store relies on:
// keys, checks, and what a delete takes with it or refuses.

#include <gtest/gtest.h>

#include "internal/schema/testdb.h"
#include "internal/shared/pg/pg.h"

namespace vl::schema {
namespace {

const Context bg = Context::Background();

// Fixed ids keep the statements readable.
#define U1 "'00000000-0000-0000-0000-000000000001'"
// S1 hosts both seeded deployments, so it cannot be deleted; S2 hosts none and is the server a
// test can remove.
#define S1 "'00000000-0000-0000-0000-000000000011'"
#define S2 "'00000000-0000-0000-0000-000000000012'"
#define ST1 "'00000000-0000-0000-0000-000000000021'"
#define CF1 "'00000000-0000-0000-0000-000000000031'"
// D1 is seeded from the stack and D2 from the Compose file, so each kind of source has one
// deployment.
#define D1 "'00000000-0000-0000-0000-000000000041'"
#define D2 "'00000000-0000-0000-0000-000000000042'"
#define DI "'00000000-0000-0000-0000-000000000051'"
#define SEC_A "'00000000-0000-0000-0000-000000000061'"
#define SEC_B "'00000000-0000-0000-0000-000000000062'"
#define B1 "'00000000-0000-0000-0000-000000000071'"
#define R1 "'00000000-0000-0000-0000-000000000081'"
#define R2 "'00000000-0000-0000-0000-000000000082'"

// Gives each test its own migrated database, one connection to it and a small set of parent rows.
// Tests may therefore delete or break rows without affecting one another.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro has to stand directly in SetUp, because a skip works by returning from the
    // enclosing function; GoogleTest then leaves the test body out. A failed ASSERT below has the
    // same effect.
    VL_REQUIRE_TEST_DATABASE(admin);
    auto db = TestDatabase::CreateMigrated(admin);
    ASSERT_TRUE(db) << db.error().Message();
    // Moved, since a TestDatabase cannot be copied; from here on db_ owns the database and drops
    // it when the fixture is destroyed.
    db_.emplace(std::move(*db));
    auto c = pg::Conn::Connect(bg, db_->URL());
    ASSERT_TRUE(c) << c.error().Message();
    conn_ = std::move(*c);
    // Parents come before the deployments that reference them. Each deployment names either a
    // stack or a Compose file, because the table refuses both and neither. Columns left out take
    // their defaults, which a test below reads back.
    Exec("INSERT INTO users (id, email, password_hash) VALUES (" U1
         ", 'a@example.com', 'h');"
         "INSERT INTO servers (id, name, agent_token_hash) VALUES (" S1 ", 'one', 'h'), (" S2
         ", 'two', 'h');"
         "INSERT INTO stacks (id, name, compose_yaml) VALUES (" ST1
         ", 'st', 'services: {}');"
         "INSERT INTO compose_files (id, name, content) VALUES (" CF1
         ", 'web', 'services: {}');"
         "INSERT INTO deployments (id, stack_id, server_id) VALUES (" D1 ", " ST1 ", " S1
         ");"
         "INSERT INTO deployments (id, compose_file_id, server_id) VALUES (" D2 ", " CF1 ", " S1
         ");");
  }

  // Runs SQL that has to succeed. Several statements in one string form one implicit transaction
  // in PostgreSQL, so a failure undoes the whole string. The ASSERT returns from this helper only;
  // a test body that called it carries on, marked as failed.
  void Exec(const std::string& sql) {
    auto r = conn_.SimpleQuery(bg, sql);
    ASSERT_TRUE(r) << sql << "\n" << r.error().Message();
  }
  // Returns the first column of the first row as text, so a boolean reads "t" or "f" and a count
  // "0". An error, an empty result and a NULL become distinct strings, which makes a failing
  // EXPECT_EQ show what happened.
  std::string Value(const std::string& sql) {
    auto r = conn_.SimpleQuery(bg, sql);
    if (!r) return "error: " + r.error().Message();
    if (r->empty()) return "<no row>";
    return (*r)[0].Value(0).value_or("<null>");
  }

  // Optional because TestDatabase has no default constructor and the database exists only once
  // SetUp has run. Declared before conn_ so that it is destroyed after it: PostgreSQL refuses a
  // plain DROP DATABASE while a session is still connected.
  std::optional<TestDatabase> db_;
  pg::Conn conn_;
};

// Each case breaks one rule and states how PostgreSQL must report it: 23514 for a check, 23505 for
// a unique key, 23503 for a foreign key, 23502 for a missing NOT NULL value and 22003 for a number
// out of range.
TEST_F(SchemaTest, KeysAndChecksRefuseBadRows) {
  struct Case {
    const char* sql;
    const char* sqlstate;
    // Compared exactly, so an empty string means that the error must name no constraint, as with
    // the NOT NULL and numeric range cases.
    const char* constraint;
  };
  // Some cases collide with seeded rows, others insert the same key twice in one statement. The
  // two settings tables already hold their single row after migration, so even DEFAULT VALUES is a
  // duplicate. A refused string is rolled back whole, including the INSERT in front of the failing
  // UPDATE, so no case leaves rows for the next.
  const Case cases[] = {
      {"INSERT INTO users (email, password_hash, role) VALUES ('b@x', 'h', 'root')", "23514",
       "users_role_check"},
      {"INSERT INTO users (email, password_hash) VALUES ('a@example.com', 'h')", "23505",
       "users_email_key"},
      {"INSERT INTO deployments (stack_id, compose_file_id, server_id) VALUES (" ST1 ", " CF1
       ", " S1 ")",
       "23514", "deployments_exactly_one_source"},
      {"INSERT INTO deployments (server_id) VALUES (" S1 ")", "23514",
       "deployments_exactly_one_source"},
      {"INSERT INTO image_policy_settings DEFAULT VALUES", "23505", "image_policy_settings_pkey"},
      {"INSERT INTO image_policy_settings (id) VALUES (2)", "23514",
       "image_policy_settings_id_check"},
      {"INSERT INTO access_settings DEFAULT VALUES", "23505", "access_settings_pkey"},
      {"INSERT INTO access_settings (id) VALUES (false)", "23514", "access_settings_id_check"},
      {"INSERT INTO image_scans (image_ref) VALUES ('nginx'), ('nginx')", "23505",
       "idx_image_scans_ref"},
      {"INSERT INTO compose_files (name, content) VALUES ('web', '')", "23505",
       "idx_compose_files_name"},
      {"INSERT INTO git_repositories (name, url, webhook_secret) VALUES ('g', 'u', 's'), ('g', "
       "'u', 's')",
       "23505", "git_repositories_name_key"},
      {"INSERT INTO kubernetes_clusters (name, api_server, kubeconfig_ciphertext) VALUES ('k', "
       "'a', ''), ('k', 'a', '')",
       "23505", "kubernetes_clusters_name_key"},
      {"INSERT INTO deployment_revisions (deployment_id, revision, action, compose_content) VALUES"
       " (" D1 ", 1, 'create', ''), (" D1 ", 1, 'redeploy', '')",
       "23505", "deployment_revisions_deployment_id_revision_key"},
      {"INSERT INTO deployment_requests (deployment_id, action) VALUES (" D1 ", 'redeploy')",
       "23502", ""},
      {"INSERT INTO container_schedules (server_id, container_id, container_name, action, "
       "schedule_type, next_run_at)"
       " VALUES (" S1 ", 'c', 'n', 'restart', 'once', now())",
       "23514", "container_schedules_action_check"},
      {"INSERT INTO container_schedules (server_id, container_id, container_name, action, "
       "schedule_type, next_run_at)"
       " VALUES (" S1 ", 'c', 'n', 'start', 'daily', now())",
       "23514", "container_schedules_schedule_type_check"},
      {"INSERT INTO backups (deployment_id, server_id, format) VALUES (" D1 ", " S1 ", 'zip')",
       "23514", "backups_format_check"},
      {"INSERT INTO secrets (name, kind, value_ciphertext) VALUES ('s', 'password', '')", "23514",
       "secrets_kind_check"},
      {"INSERT INTO container_alert_rules (name, metric, threshold) VALUES ('r', 'cpu', -1)",
       "23514", "container_alert_rules_threshold_check"},
      {"INSERT INTO container_alert_rules (name, metric, threshold, duration_seconds) VALUES ('r', "
       "'cpu', 1, -1)",
       "23514", "container_alert_rules_duration_seconds_check"},
      {"INSERT INTO container_alert_rules (name, metric, threshold) VALUES ('r', 'disk', 1)",
       "23514", "container_alert_rules_metric_check"},
      {"INSERT INTO container_alert_rules (name, metric, threshold, severity) VALUES ('r', 'cpu', "
       "1, 'info')",
       "23514", "container_alert_rules_severity_check"},
      {"INSERT INTO database_instances (name, engine, version, deployment_id, server_id, "
       "primary_service, port,"
       " access, profile, cpus) VALUES ('i', 'postgres', '16', " D2 ", " S1
       ", 'db', 5432, 'local', 'production', 1000)",
       "22003", ""},
      {"INSERT INTO database_instances (name, engine, version, deployment_id, server_id, "
       "primary_service, port,"
       " access, profile) VALUES ('i', 'postgres', '16', " D2 ", " S1
       ", 'db', 5432, 'public', 'production')",
       "23514", "database_instances_access_check"},
      // Inventories and samples belong to known servers only.
      {"INSERT INTO server_containers (server_id, container_id, name, state) VALUES (" S1
       ", 'a', 'n', 'running'), ('00000000-0000-0000-0000-0000000000ff', 'b', 'n', 'running')",
       "23503", "server_containers_server_id_fkey"},
      {"INSERT INTO server_containers (server_id, container_id, name, state) VALUES (" S1
       ", 'c', 'n', 'running'); UPDATE server_containers SET server_id = "
       "'00000000-0000-0000-0000-0000000000ff' WHERE container_id = 'c'",
       "23503", "server_containers_server_id_fkey"},
      {"INSERT INTO server_metric_samples (server_id, cpu_percent, mem_percent, disk_percent) "
       "VALUES ('00000000-0000-0000-0000-0000000000ff', 1, 1, 1)",
       "23503", "server_metric_samples_server_id_fkey"},
      // Referenced rows cannot go.
      {"DELETE FROM servers WHERE id = " S1, "23503", "deployments_server_id_fkey"},
      {"DELETE FROM compose_files WHERE id = " CF1, "23503", "deployments_compose_file_id_fkey"},
      {"DELETE FROM stacks WHERE id = " ST1, "23503", "deployments_stack_id_fkey"},
  };
  for (const auto& k : cases) {
    auto r = conn_.SimpleQuery(bg, k.sql);
    // An accepted statement would leave its rows behind and there would be no error to inspect, so
    // the loop stops here; the two checks below let the remaining cases run.
    ASSERT_FALSE(r) << k.sql;
    EXPECT_EQ(pg::SqlState(r.error()), k.sqlstate) << k.sql << "\n" << r.error().Message();
    // The SQLSTATE alone would not tell apart two checks on the same table, such as those on an
    // alert rule's metric and severity.
    EXPECT_EQ(pg::ConstraintName(r.error()), k.constraint) << k.sql;
  }
}

TEST_F(SchemaTest, DefaultsTheStoreRelieson) {
  Exec("INSERT INTO users (email, password_hash) VALUES ('A@example.com', 'h')");  // exact
                                                                                   // comparison
  EXPECT_EQ(Value("SELECT role || '/' || session_version FROM users WHERE email = 'A@example.com'"),
            "admin/1");
  // A threshold of 0 is the lowest value tried that passes; the table of refused rows has -1.
  // Duration and severity are left out so that the next query reads their defaults.
  Exec("INSERT INTO container_alert_rules (id, name, metric, threshold) VALUES (" R1
       ", 'r', 'pids', 0)");
  EXPECT_EQ(Value("SELECT duration_seconds || '/' || severity FROM container_alert_rules"),
            "300/warning");
  // D2 comes from a Compose file, hence the NULL stack. The conditions are joined into one
  // boolean, so a single wrong default turns "t" into "f" or "<null>".
  EXPECT_EQ(Value("SELECT stack_id IS NULL AND tags = '{}' AND current_revision = 0 AND "
                  "health_status = 'unknown'"
                  " FROM deployments WHERE id = " D2),
            "t");
  // A hidden Compose file frees its name.
  Exec("UPDATE compose_files SET deleted_at = now() WHERE id = " CF1);
  // The same name is refused while the seeded file is visible, so the unique index must cover only
  // rows whose deleted_at is NULL.
  Exec("INSERT INTO compose_files (name, content) VALUES ('web', '')");
  // 'managed' has to be an allowed kind, unlike 'password'. The doubled backslash sends \x00 to
  // the server, PostgreSQL's hex notation for bytes.
  Exec("INSERT INTO secrets (name, kind, value_ciphertext) VALUES ('m', 'managed', '\\x00')");
}

// Shows what goes with a server and what stays: rows tied to S2 disappear, while rules without a
// server and alerts of S1 remain.
TEST_F(SchemaTest, DeletingAServerTakesItsTelemetryAndBoundRules) {
  // R1 is bound to S2, and R2 has a NULL server. Both alerts belong to R2, one on each server, so
  // the rule's deletion and the server's deletion can be told apart by what each does to them.
  Exec(
      "INSERT INTO server_metric_samples (server_id, cpu_percent, mem_percent, disk_percent) "
      "VALUES (" S2
      ", 1, 1, 1);"
      "INSERT INTO server_containers (server_id, container_id, name, state) VALUES (" S2
      ", 'c', 'n', 'running');"
      "INSERT INTO container_metric_samples (server_id, container_id, cpu_percent, "
      "mem_usage_bytes, mem_limit_bytes,"
      " mem_percent, net_rx_bytes, net_tx_bytes, block_read_bytes, block_write_bytes, pids)"
      " VALUES (" S2
      ", 'c', 1, 1, 1, 1, 1, 1, 1, 1, 1);"
      "INSERT INTO container_schedules (server_id, container_id, container_name, action, "
      "schedule_type, next_run_at)"
      " VALUES (" S2
      ", 'c', 'n', 'stop', 'once', now());"
      "INSERT INTO image_rollback_history (server_id, container_id, previous_image) VALUES (" S2
      ", 'c', 'nginx:1');"
      "INSERT INTO container_alert_rules (id, name, server_id, metric, threshold) VALUES"
      " (" R1 ", 'bound', " S2 ", 'cpu', 90), (" R2
      ", 'every server', NULL, 'cpu', 90);"
      "INSERT INTO container_alerts (kind, rule_id, server_id, container_id, container_name, "
      "metric, severity, value,"
      " message) VALUES ('threshold', " R2 ", " S2
      ", 'c', 'n', 'cpu', 'warning', 95, 'hot');"
      "INSERT INTO container_alerts (kind, rule_id, server_id, container_id, container_name, "
      "metric, severity, value,"
      " message) VALUES ('threshold', " R2 ", " S1 ", 'c', 'n', 'cpu', 'warning', 95, 'hot');");
  // Deleting a rule keeps its alerts as history.
  Exec("DELETE FROM container_alert_rules WHERE id = " R2);
  // The first number counts alerts whose rule reference became NULL, the second counts all alerts.
  // "2/2" means both rows survived and both lost the reference; a cascade would give "0/0".
  EXPECT_EQ(Value("SELECT count(*) FILTER (WHERE rule_id IS NULL) || '/' || count(*) FROM "
                  "container_alerts"),
            "2/2");
  // Puts back a rule without a server, so the later check can show that deleting S2 removes the
  // bound rule only.
  Exec("INSERT INTO container_alert_rules (id, name, metric, threshold) VALUES (" R2
       ", 'every server', 'cpu', 90)");

  // Allowed because no deployment runs on S2; the same statement for S1 fails on the deployments'
  // foreign key.
  Exec("DELETE FROM servers WHERE id = " S2);
  // Counts cannot be negative, so a sum of 0 proves that each of the five tables is empty.
  EXPECT_EQ(Value("SELECT (SELECT count(*) FROM server_metric_samples) + (SELECT count(*) FROM "
                  "server_containers)"
                  " + (SELECT count(*) FROM container_metric_samples) + (SELECT count(*) FROM "
                  "container_schedules)"
                  " + (SELECT count(*) FROM image_rollback_history)"),
            "0");
  // Had the bound rule survived, two names would be joined here; had both gone, string_agg would
  // give NULL and Value "<null>".
  EXPECT_EQ(Value("SELECT string_agg(name, ',') FROM container_alert_rules"), "every server");
  // There were two alerts before the delete, so the one on S2 went with its server.
  EXPECT_EQ(Value("SELECT count(*) FROM container_alerts"), "1");  // S1's alert stays
}

// Follows one instance on D2 through its unique keys, the loss of its admin secret and Compose
// file, and its own deletion.
TEST_F(SchemaTest, ManagedDatabaseRowsFollowTheirInstance) {
  // The instance and its admin secret reference each other, so the order matters: the instance
  // goes in without one, the secrets follow with its id, and the UPDATE closes the circle. The
  // clone job likewise needs its backup first.
  Exec(
      "INSERT INTO database_instances (id, name, engine, version, deployment_id, compose_file_id, "
      "server_id,"
      " primary_service, port, access, profile, cpus) VALUES"
      " (" DI ", 'pg', 'postgres', '16', " D2 ", " CF1 ", " S1
      ", 'db', 5432, 'local', 'production', 999.99);"
      "INSERT INTO secrets (id, name, kind, value_ciphertext, database_id) VALUES"
      " (" SEC_A ", 'admin', 'admin', '\\x01', " DI "), (" SEC_B ", 'tok', 'token', '\\x02', " DI
      ");"
      "UPDATE database_instances SET admin_secret_id = " SEC_A
      ";"
      "INSERT INTO secret_grants (secret_id, user_id) VALUES (" SEC_A ", " U1
      ");"
      "INSERT INTO database_metric_samples (database_id, recorded_at, connection_count, "
      "transactions_total,"
      " cache_hit_ratio, deadlocks_total, lock_wait_count, database_bytes, active_query_count,"
      " long_running_transaction_count) VALUES (" DI
      ", '2026-01-01T00:00:00Z', 1, 1, 1, 0, 0, 1, 0, 0);"
      "INSERT INTO database_alerts (database_id, kind, severity, message) VALUES (" DI
      ", 'connections', 'warning', 'm');"
      "INSERT INTO backups (id, deployment_id, server_id) VALUES (" B1 ", " D1 ", " S1
      ");"
      "INSERT INTO database_clone_jobs (target_database_id, backup_id) VALUES (" DI ", " B1 ");");

  // Expects a refusal with the given SQLSTATE, without looking at the constraint name.
  // ASSERT_FALSE leaves the lambda only, so later statements of the test still run.
  auto fails = [&](const std::string& sql, const char* state) {
    auto r = conn_.SimpleQuery(bg, sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(pg::SqlState(r.error()), state) << sql << "\n" << r.error().Message();
  };
  // One instance per deployment; one active alert per kind; one sample per instant.
  fails(
      "INSERT INTO database_instances (name, engine, version, deployment_id, server_id, "
      "primary_service, port,"
      " access, profile) VALUES ('x', 'postgres', '16', " D2 ", " S1
      ", 'db', 1, 'local', 'development')",
      "23505");
  // The first 'connections' alert is still unresolved; a different severity does not make the
  // second one distinct.
  fails("INSERT INTO database_alerts (database_id, kind, severity, message) VALUES (" DI
        ", 'connections', 'w', 'm')",
        "23505");
  // Repeats the database and the recorded_at of the sample inserted above, which together identify
  // a sample.
  fails(
      "INSERT INTO database_metric_samples (database_id, recorded_at, connection_count, "
      "transactions_total,"
      " cache_hit_ratio, deadlocks_total, lock_wait_count, database_bytes, active_query_count,"
      " long_running_transaction_count) VALUES (" DI
      ", '2026-01-01T00:00:00Z', 1, 1, 1, 0, 0, 1, 0, 0)",
      "23505");
  // Relies on the clone job inserted above: with no row to match, the UPDATE would succeed without
  // testing the check.
  fails("UPDATE database_clone_jobs SET status = 'running'", "23514");
  // Resolving the first alert frees its kind, so the same insert that was just refused now passes.
  // The table then holds two alerts, one resolved and one active.
  Exec(
      "UPDATE database_alerts SET resolved_at = now();"
      "INSERT INTO database_alerts (database_id, kind, severity, message) VALUES (" DI
      ", 'connections', 'w', 'm');");
  // 999.99 comes back without rounding, while 1000 is refused as out of range in the table of bad
  // rows. The refused second instance left no row, so the query needs no WHERE.
  EXPECT_EQ(Value("SELECT cpus FROM database_instances"), "999.99");

  // A deleted secret takes its grants and leaves the instance without an admin secret.
  Exec("DELETE FROM secrets WHERE id = " SEC_A);
  // The only grant was for SEC_A. SEC_B stays, so that the instance still has a secret to take
  // with it at the end.
  EXPECT_EQ(Value("SELECT count(*) FROM secret_grants"), "0");
  EXPECT_EQ(Value("SELECT admin_secret_id IS NULL FROM database_instances"), "t");

  // The Compose file's reference goes NULL; the instance goes with its deployment.
  Exec("UPDATE deployments SET compose_file_id = NULL, stack_id = " ST1 " WHERE id = " D2
       ";"
       "DELETE FROM compose_files WHERE id = " CF1);
  // D2 had to leave the Compose file first, since its own reference blocks the delete. Both source
  // columns change in one UPDATE because a deployment must have exactly one source at the end of
  // each statement.
  EXPECT_EQ(Value("SELECT compose_file_id IS NULL FROM database_instances"), "t");

  // Five dependent rows exist at this point: SEC_B, one metric sample, two alerts and one clone
  // job.
  Exec("DELETE FROM database_instances WHERE id = " DI);
  EXPECT_EQ(
      Value(
          "SELECT (SELECT count(*) FROM secrets) + (SELECT count(*) FROM database_metric_samples)"
          " + (SELECT count(*) FROM database_alerts) + (SELECT count(*) FROM database_clone_jobs)"),
      "0");
  // The dependency runs one way: deleting the instance leaves its deployment, while deleting a
  // deployment takes the instance, as the next test shows.
  EXPECT_EQ(Value("SELECT count(*) FROM deployments WHERE id = " D2), "1");
}

TEST_F(SchemaTest, DeletingDeploymentsAndUsers) {
  // Gives D2 one row in each of four dependent tables. The request names its status, because an
  // insert without one is refused as a missing NOT NULL value.
  Exec(
      "INSERT INTO deployment_revisions (deployment_id, revision, action, compose_content) VALUES "
      "(" D2
      ", 1, 'c', '');"
      "INSERT INTO deployment_requests (deployment_id, action, status) VALUES (" D2
      ", 'redeploy', 'pending_approval');"
      "INSERT INTO image_builds (deployment_id, revision, server_id, service, image_tag, "
      "git_commit, context_path,"
      " dockerfile) VALUES (" D2 ", 1, " S1
      ", 'web', 't', 'abc', '.', 'Dockerfile');"
      "INSERT INTO database_instances (name, engine, version, deployment_id, server_id, "
      "primary_service, port,"
      " access, profile) VALUES ('pg', 'postgres', '16', " D2 ", " S1
      ", 'db', 5432, 'remote', 'development');"
      "INSERT INTO audit_events (actor_id, action, entity_type) VALUES (" U1
      ", 'create', 'deployment');");
  // D2 has neither events nor backups here, so nothing blocks the delete and the four dependent
  // rows go with it.
  Exec("DELETE FROM deployments WHERE id = " D2);
  EXPECT_EQ(
      Value("SELECT (SELECT count(*) FROM deployment_revisions) + (SELECT count(*) FROM "
            "deployment_requests)"
            " + (SELECT count(*) FROM image_builds) + (SELECT count(*) FROM database_instances)"),
      "0");

  // Events and backups keep a deployment; audit events outlive their actor.
  Exec("INSERT INTO deployment_events (deployment_id, phase) VALUES (" D1 ", 'running')");
  // Calls SimpleQuery directly, because Exec would count the expected refusal as a failure. The
  // event just added is what holds D1 back.
  auto r = conn_.SimpleQuery(bg, "DELETE FROM deployments WHERE id = " D1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(pg::IsForeignKeyViolation(r.error())) << r.error().Message();
  Exec("DELETE FROM users WHERE id = " U1);
  // "t" also shows that the audit event still exists; had it been deleted with the user, Value
  // would return "<no row>".
  EXPECT_EQ(Value("SELECT actor_id IS NULL FROM audit_events"), "t");
}

}  // namespace
}  // namespace vl::schema
