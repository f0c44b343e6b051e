/*
 * Runs the migrator against databases created empty for the purpose and checks both what it
 * returns and what it leaves behind. The database tests bring such a database to a chosen state,
 * mostly through migrate itself and hand-written SQL, then compare the two history tables,
 * vtlw_setup_migrations and schema_migrations, with the versions expected. Where a run must write
 * nothing, a snapshot taken before it has to equal one taken after it. The rest covers the
 * embedded script list, the conversion of stored sums, a script that fails, two runs at once, a
 * cancelled wait for the lock and a refused URL.
 */
#include "internal/schema/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>
#include <thread>

#include "internal/schema/testdb.h"
#include "internal/shared/pg/pg.h"

namespace vl::schema {
namespace {

using namespace std::chrono_literals;

const Context bg = Context::Background();
// The newest migration this installer carries, and its schema_migrations row.
constexpr int kLatest = 56;
// Written the way schemaRows prints a row: version 56 and a clean flag give "56/false".
const std::string kLatestRow = std::to_string(kLatest) + "/false";

// A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the caller then gets an empty connection and carries on.
pg::Conn connect(const std::string& url) {
  auto c = pg::Conn::Connect(bg, url);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : pg::Conn();
}

// Sorting by name is sorting by version because the numbers are padded to four digits: "0009_"
// comes before "0010_". The tests count on this, taking the file at index i as version i + 1.
std::vector<MigrationFile> sortedEmbedded() {
  auto files = EmbeddedMigrations();
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

// The first n migrations, to bring a database to version n.
std::vector<MigrationFile> firstN(size_t n) {
  auto files = sortedEmbedded();
  // n must not exceed the size of the set: a larger n would add empty entries instead of failing.
  files.resize(n);
  return files;
}

// Both ends are included: range(13, 56) has 44 values, and range(25, 25) has one.
std::vector<int> range(int from, int to) {
  std::vector<int> v(to - from + 1);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// The versions in the setup table, which holds a row for each one recorded. A failed query gives
// {-1}, a value no expected list holds, so a missing table cannot pass for an empty history.
std::vector<int> setupVersions(pg::Conn& c) {
  std::vector<int> out;
  auto r = c.Exec(bg, "SELECT version FROM public.vtlw_setup_migrations ORDER BY version");
  if (!r) return {-1};
  for (auto row : *r) out.push_back(static_cast<int>(row.Int(0)));
  return out;
}

// schema_migrations as "version/dirty" texts.
std::vector<std::string> schemaRows(pg::Conn& c) {
  std::vector<std::string> out;
  auto r = c.Exec(bg, "SELECT version, dirty FROM public.schema_migrations ORDER BY version");
  // Differs from the empty vector that an existing table without rows gives.
  if (!r) return {"<no table>"};
  for (auto row : *r) out.push_back(fmt::format("{}/{}", row.Int(0), row.Bool(1)));
  return out;
}

// Every relation of the public schema and every row of the history tables,
// with the row versions (xmin), so any write at all shows up as a difference.
std::string snapshot(pg::Conn& c) {
  std::string out;
  auto rel =
      c.Exec(bg,
             "SELECT string_agg(relname || ':' || relkind, ',' ORDER BY relname) FROM pg_class"
             " WHERE relnamespace = 'public'::regnamespace");
  out += rel ? (*rel)[0].Text(0) : rel.error().Message();
  for (const char* t : {"vtlw_setup_migrations", "schema_migrations"}) {
    auto r = c.Exec(
        bg,
        fmt::format(
            "SELECT string_agg(t::text || xmin::text, ',' ORDER BY t::text) FROM public.{} t", t));
    // A table that does not exist yet reads "absent", so a run that merely creates it changes the
    // snapshot too.
    out += fmt::format("\n{}: {}", t, r ? (*r)[0].Text(0) : "absent");
  }
  return out;
}

// The list is written out by hand, so a script that is added, renamed or dropped fails here until
// the list, and kLatest with it, is brought up to date.
TEST(MigrationFilesTest, EmbeddedSetIsTheNumberedSequence) {
  const std::vector<std::string> want = {
      "0001_init.up.sql",
      "0002_catalog.up.sql",
      "0003_backups.up.sql",
      "0004_health.up.sql",
      "0005_users_role.up.sql",
      "0006_container_management.up.sql",
      "0007_container_schedules.up.sql",
      "0008_image_management.up.sql",
      "0009_resource_management.up.sql",
      "0010_compose_files.up.sql",
      "0011_compose_deployments.up.sql",
      "0012_compose_file_versions.up.sql",
      "0013_env_var_groups.up.sql",
      "0014_deployment_governance.up.sql",
      "0015_deployment_workflow.up.sql",
      "0016_server_removal.up.sql",
      "0017_database_marketplace.up.sql",
      "0018_database_admin.up.sql",
      "0019_database_monitoring.up.sql",
      "0020_backup_consistency.up.sql",
      "0021_logical_backups.up.sql",
      "0022_backup_restore_grants.up.sql",
      "0023_database_clone_jobs.up.sql",
      "0024_container_alerts.up.sql",
      "0025_kubernetes_clusters.up.sql",
      "0026_image_builds.up.sql",
      "0027_local_kind_clusters.up.sql",
      "0028_access_settings.up.sql",
      "0029_audit_local_session.up.sql",
      "0030_compose_file_soft_delete.up.sql",
      "0031_user_session_version.up.sql",
      "0032_metric_sample_keys.up.sql",
      "0033_deployment_event_revision.up.sql",
      "0034_heartbeat_write_cost.up.sql",
      "0035_container_metric_rollups.up.sql",
      "0036_container_metric_windows.up.sql",
      "0037_deployment_push_commits.up.sql",
      "0038_rows_changed_notify.up.sql",
      "0039_backup_restore_state.up.sql",
      "0040_revision_settings_and_moved_history.up.sql",
      "0041_container_metric_window_slices.up.sql",
      "0042_container_metric_rollups_by_server_range.up.sql",
      "0043_container_metric_rollups_filled_on_close.up.sql",
      "0044_rows_changed_without_liveness.up.sql",
      "0045_container_samples_outside_subtransactions.up.sql",
      "0046_heartbeat_index_entries.up.sql",
      "0047_later_announcements_and_samples_by_server_time.up.sql",
      "0048_control_plane_lease_and_epoch.up.sql",
      "0049_inventory_servers_checked_once.up.sql",
      "0050_first_inventory_check_by_key.up.sql",
      "0051_container_metric_clamp_and_cheaper_fill_visibility.up.sql",
      "0052_container_sample_writer_probe_one_partition.up.sql",
      "0053_server_row_changes_by_updated_columns.up.sql",
      "0054_container_metric_windows_fixed_point.up.sql",
      "0055_container_metric_rollup_values_once.up.sql",
      "0056_container_metric_sample_values_without_statistics.up.sql",
  };
  std::vector<std::string> got;
  for (const auto& f : sortedEmbedded()) {
    got.emplace_back(f.name);
    auto v = MigrationVersion(f.name);
    ASSERT_TRUE(v) << f.name;
    // The name has just been added, so the size of got is the file's position counted from 1. A
    // gap or a repeated number breaks the match: without 0007, script 0008 would stand at position
    // 7.
    EXPECT_EQ(*v, static_cast<int>(got.size())) << f.name;
    EXPECT_FALSE(f.text.empty()) << f.name;
    // Scripts never manage the transaction they run in.
    for (const char* word : {"BEGIN;", "COMMIT;", "ROLLBACK;"}) {
      // A COMMIT inside a script would end the migrator's transaction early, and a later failure
      // could no longer undo the whole script. The search is for the exact upper-case text with
      // its semicolon, so the bare BEGIN of a PL/pgSQL body does not trip it.
      EXPECT_EQ(f.text.find(word), std::string_view::npos) << f.name << " holds " << word;
    }
  }
  EXPECT_EQ(got, want);
  // What a start-up check compares a database's version with.
  EXPECT_EQ(EmbeddedSchemaVersion(), kLatest);

  // Names without a usable version: no number, nothing before the underscore, a letter among the
  // digits, and the number zero, since versions start at 1.
  for (const char* bad : {"init.up.sql", "_x.up.sql", "00a1_x.up.sql", "0000_zero.up.sql"}) {
    EXPECT_FALSE(MigrationVersion(bad)) << bad;
  }
  // The leading zeros do not make the number octal: 0017 is 17, not 15. A missing version becomes
  // 0 and fails the comparison.
  EXPECT_EQ(MigrationVersion("0017_database_marketplace.up.sql").value_or(0), 17);
}

// The first run builds everything, and its result is checked table by table; the second, with the
// same options, must neither call back nor touch a history row.
TEST(MigrateTest, EmptyDatabaseGetsWholeSchemaAndSecondRunWritesNothing) {
  VL_REQUIRE_TEST_DATABASE(admin);
  auto db = TestDatabase::CreateEmpty(admin);
  ASSERT_TRUE(db) << db.error().Message();

  std::vector<int> applied;
  MigrateOptions opts;
  // Versions are collected in the order of the callbacks, so equality with range(1, kLatest)
  // proves ascending order and one call for each migration.
  opts.onApplied = [&](const MigrationFile&, int v) { applied.push_back(v); };
  auto st = migrate(bg, db->URL(), opts);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(applied, range(1, kLatest));

  pg::Conn c = connect(db->URL());
  auto tables =
      c.Exec(bg,
             "SELECT tablename FROM pg_tables WHERE schemaname = 'public'"
             " AND tablename NOT IN ('vtlw_setup_migrations', 'schema_migrations') ORDER BY 1");
  ASSERT_TRUE(tables) << tables.error().Message();
  std::vector<std::string> names;
  int rollupParts = 0, sampleParts = 0;
  for (auto row : *tables) {
    std::string name(row.Text(0));
    // The rollups' and the samples' partitions, one per slice of server ids:
    // counted, not listed.
    if (name.starts_with("container_metric_rollups_")) {
      // The prefix ends in an underscore, so the partitioned table itself,
      // container_metric_rollups, does not match and stays in the list of names. The samples below
      // work the same way.
      ++rollupParts;
      continue;
    }
    if (name.starts_with("container_metric_samples_")) {
      ++sampleParts;
      continue;
    }
    names.push_back(std::move(name));
  }
  EXPECT_EQ(rollupParts, 32);
  EXPECT_EQ(sampleParts, 32);
  const std::vector<std::string> want = {
      "access_settings",
      "approved_images",
      "audit_events",
      "backup_restore_grants",
      "backups",
      "compose_file_versions",
      "compose_files",
      "container_alert_rules",
      "container_alerts",
      "container_metric_closes",
      "container_metric_filled",
      "container_metric_late",
      "container_metric_rollups",
      "container_metric_samples",
      "container_metric_window_span",
      "container_metric_windows",
      "container_schedules",
      "control_plane_epoch",
      "control_plane_lease",
      "database_alerts",
      "database_clone_jobs",
      "database_instances",
      "database_metric_samples",
      "deployment_events",
      "deployment_push_commits",
      "deployment_requests",
      "deployment_revisions",
      "deployments",
      "enrollment_tokens",
      "env_var_groups",
      "environment_policies",
      "git_repositories",
      "image_builds",
      "image_policy_settings",
      "image_rollback_history",
      "image_scans",
      "kubernetes_clusters",
      "registries",
      "secret_grants",
      "secrets",
      "server_containers",
      "server_metric_samples",
      "servers",
      "stacks",
      "users",
  };
  EXPECT_EQ(names.size(), 45u);
  EXPECT_EQ(names, want);

  // Seed rows: one, four and one.
  auto seeds = c.SimpleQuery(
      bg,
      "SELECT (SELECT string_agg(id || '/' || enabled, ',') FROM image_policy_settings),"
      " (SELECT string_agg(environment || '/' || require_approval || '/' || allow_self_approval,"
      "  ',' ORDER BY environment) FROM environment_policies),"
      " (SELECT string_agg(id || '/' || require_local_login, ',') FROM access_settings)");
  ASSERT_TRUE(seeds) << seeds.error().Message();
  EXPECT_EQ((*seeds)[0].Text(0), "1/false");
  // Each entry reads environment/require_approval/allow_self_approval, sorted by environment;
  // production is the one that requires approval.
  EXPECT_EQ((*seeds)[0].Text(1),
            "development/false/true,production/true/true,staging/false/true,test/false/true");
  EXPECT_EQ((*seeds)[0].Text(2), "true/false");

  // The two tables keep history differently: schema_migrations holds one row with the newest
  // version, the setup table a row for each migration.
  EXPECT_EQ(schemaRows(c), (std::vector<std::string>{kLatestRow}));
  EXPECT_EQ(setupVersions(c), range(1, kLatest));

  const std::string before = snapshot(c);
  // The callback in opts still appends to this vector, so the first run's versions must go before
  // the second run is judged.
  applied.clear();
  st = migrate(bg, db->URL(), opts);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(snapshot(c), before);
}

// Each row: how the database looks when a run begins, and how the run ends.
struct StateCase {
  const char* name;
  // Takes the URL as well as the open connection, because migrateTo has migrate open a connection
  // of its own, while the hand-made changes go through c.
  std::function<void(const std::string& url, pg::Conn& c)> prepare;
  const Error* refusal;         // nullptr: the run succeeds
  std::vector<int> setupAfter;  // on success: vtlw_setup_migrations afterwards
};

// Brings the database to version n the ordinary way.
void migrateTo(const std::string& url, size_t n) {
  auto files = firstN(n);
  MigrateOptions o;
  // The options hold only a pointer to the set, so files has to live until migrate returns.
  o.files = &files;
  auto st = migrate(bg, url, o);
  // A fatal failure here leaves only this helper, not the test that called it; StartingStates
  // therefore checks HasFatalFailure after preparing a database.
  ASSERT_TRUE(st) << st.error().Message();
}

// Goes out as a simple query, so one text may hold several statements, as the cases that create a
// table and fill it at once need.
void sql(pg::Conn& c, const std::string& text) {
  auto r = c.SimpleQuery(bg, text);
  ASSERT_TRUE(r) << text << ": " << r.error().Message();
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Ends with a semicolon so that a case can append further statements to it.
const char* kCreateSchemaMigrations =
    "CREATE TABLE schema_migrations (version bigint PRIMARY KEY, dirty boolean NOT NULL);";

// Every case gets a database of its own, so no state carries over from one to the next. A refusal
// must leave the snapshot as it was; a success must end at the newest version from whatever
// history it began with.
TEST(MigrateTest, StartingStates) {
  VL_REQUIRE_TEST_DATABASE(admin);
  const std::vector<StateCase> cases = {
      {"users without any history",
       [](auto&, auto& c) { sql(c, "CREATE TABLE users (id int)"); },
       &ErrUnverifiedDatabase,
       {}},
      {"setup table only",
       [](auto& url, auto& c) {
         // The setup table alone is enough to go on from 20, and the run has to bring
         // schema_migrations back with its single row.
         migrateTo(url, 20);
         sql(c, "DROP TABLE schema_migrations");
       },
       nullptr, range(1, kLatest)},
      {"schema_migrations only, taken over at 12",
       [](auto& url, auto& c) {
         // Only the number 12 is left, not how the database got there, so the setup table is
         // expected to begin with 12 itself and go on from 13: 45 rows instead of 56.
         migrateTo(url, 12);
         sql(c, "DROP TABLE vtlw_setup_migrations");
       },
       nullptr, concat({12}, range(13, kLatest))},
      {"schema_migrations only, no row, no users",
       [](auto&, auto& c) { sql(c, kCreateSchemaMigrations); }, nullptr, range(1, kLatest)},
      {"both at 20", [](auto& url, auto&) { migrateTo(url, 20); }, nullptr, range(1, kLatest)},
      {"schema_migrations ahead at 25, setup at 20",
       [](auto& url, auto& c) {
         // The higher version counts. The run records 25 and goes on from there, while 21 to 24
         // stay absent from the setup table, which ends with 1 to 20 and 25 to 56.
         migrateTo(url, 25);
         sql(c, "DELETE FROM vtlw_setup_migrations WHERE version > 20");
       },
       nullptr, concat(range(1, 20), range(25, kLatest))},
      {"schema_migrations behind at 20, setup at 25",
       [](auto& url, auto& c) {
         // The reverse of the case before: the setup table claims versions that schema_migrations
         // does not confirm, and the run refuses instead of choosing one of them.
         migrateTo(url, 25);
         sql(c, "UPDATE schema_migrations SET version = 20");
       },
       &ErrMigrationConflict,
       {}},
      {"dirty row, looked at before the version",
       [](auto&, auto& c) {
         // Version 40 is not past the newest, so the dirty flag is what this refusal must come
         // from.
         sql(c, std::string(kCreateSchemaMigrations) +
                    "INSERT INTO schema_migrations VALUES (40, true);");
       },
       &ErrMigrationDirty,
       {}},
      {"two rows",
       [](auto&, auto& c) {
         // Both rows are clean and their versions known; the number of rows alone makes the
         // history unusable.
         sql(c, std::string(kCreateSchemaMigrations) +
                    "INSERT INTO schema_migrations VALUES (1, false), (2, false);");
       },
       &ErrMigrationConflict,
       {}},
      {"no row beside users",
       [](auto&, auto& c) {
         // The same empty table was accepted above in a database without users. With users present
         // there is an application whose version nobody recorded.
         sql(c, std::string(kCreateSchemaMigrations) + "CREATE TABLE users (id int);");
       },
       &ErrMigrationConflict,
       {}},
      {"schema_migrations past the newest",
       [](auto&, auto& c) {
         // Version 57 on a clean single row, so neither the dirty flag nor the row count can be
         // the reason for the refusal.
         sql(c, std::string(kCreateSchemaMigrations) + "INSERT INTO schema_migrations VALUES (" +
                    std::to_string(kLatest + 1) + ", false);");
       },
       &ErrSchemaTooNew,
       {}},
      {"setup table past the newest",
       [](auto& url, auto& c) {
         // Migrating to 1 makes the migrator create its setup table. Dropping schema_migrations
         // afterwards leaves version 57 in the setup table as the only sign of a newer schema.
         migrateTo(url, 1);
         sql(c, "DROP TABLE schema_migrations; INSERT INTO vtlw_setup_migrations VALUES (" +
                    std::to_string(kLatest + 1) + ");");
       },
       &ErrSchemaTooNew,
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto db = TestDatabase::CreateEmpty(admin);
    ASSERT_TRUE(db) << db.error().Message();
    pg::Conn c = connect(db->URL());
    k.prepare(db->URL(), c);
    // Without this stop, migrate would run on a database that was only half prepared, and its
    // result would say nothing about the case.
    if (HasFatalFailure()) return;
    const std::string before = snapshot(c);

    auto st = migrate(bg, db->URL());
    if (k.refusal) {
      ASSERT_FALSE(st);
      // Is finds the expected error, and the equal message shows that no text was wrapped around
      // it.
      EXPECT_TRUE(st.error().Is(*k.refusal)) << st.error().Message();
      EXPECT_EQ(st.error().Message(), k.refusal->Message());
      EXPECT_EQ(snapshot(c), before);
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(setupVersions(c), k.setupAfter);
      EXPECT_EQ(schemaRows(c), (std::vector<std::string>{kLatestRow}));
      // LIMIT 0 reads no rows but still fails if the column is missing. It shows that the scripts
      // really ran and were not merely entered in the history.
      auto users = c.Exec(bg, "SELECT session_version FROM users LIMIT 0");
      EXPECT_TRUE(users) << "schema not current";
    }
  }
}

// The alert evaluator's window rows survive the upgrade that turns their
// sums into integers: each keeps its sums (to the new scales' rounding) and
// its span, a row beyond the integers' ranges is kept as wide, and every row
// is marked for its slice's next pass, which rebuilds it from its buckets to
// the same sums.
TEST(MigrateTest, WindowRowsInPlaceKeepTheirSumsThroughTheUpgradeToIntegers) {
  VL_REQUIRE_TEST_DATABASE(admin);
  auto db = TestDatabase::CreateEmpty(admin);
  ASSERT_TRUE(db) << db.error().Message();
  // Version 53 is the last one before the script that turns the window sums into fixed-point
  // numbers, so the rows made below have the old floating-point columns.
  migrateTo(db->URL(), 53);
  pg::Conn c = connect(db->URL());
  // The buckets inserted next are selected from servers; without this row that statement would
  // insert nothing.
  sql(c,
      "INSERT INTO servers (name, hostname, os, arch, agent_version, agent_token_hash, status) "
      "VALUES ('n1', 'n1', 'linux', 'amd64', '1.0', 'digest-1', 'online')");
  // Three hours of buckets for four containers, with fractions everywhere;
  // the last one's CPU is far beyond what the integers hold.
  sql(c,
      "INSERT INTO container_metric_rollups "
      "SELECT s.id, 'c' || k, b, 15, b, b + interval '280 seconds', "
      "  cs, cs * cs / 14.9, cs / 15 - 1, cs / 15 + 1, 15 * (20.25 + j * 0.0173), "
      "  15 * (20.25 + j * 0.0173) ^ 2 + 0.3, 19, 22, 180 + k, (180 + k) * 13, 11, 13, "
      "  2100.001 + j / 7.0, 406000.3 + j, y, y * y / 15 + 1e12, 140 * y + j * 1e9 / 3, "
      "  y / 15 - 1e6, y / 15 + 1e6, 8000000000, 8000000000, false "
      "FROM servers s, generate_series(0, 3) AS k, "
      "  generate_series(date_bin('5 minutes', now() - interval '3 hours 10 minutes', "
      "                           TIMESTAMPTZ '2000-01-01 00:00:00+00'), "
      "                  now() - interval '10 minutes', interval '5 minutes') AS b, "
      "  LATERAL (SELECT extract(epoch FROM b)::bigint / 300 % 97 AS j) jj, "
      "  LATERAL (SELECT CASE WHEN k = 3 THEN 1e15 ELSE 15 * (10.1 + k + j * 0.031) END AS cs, "
      "                  (15 * (5000000000 + k * 1000003 + j * 7919))::float8 AS y) v");
  // The rows as the evaluator builds them: half an hour at first, then half
  // an hour more a pass.
  for (int pass = 0; pass < 7; ++pass) {
    // The two ids are the lowest and the highest uuid, so the slice covers every server. Seven
    // passes of half an hour reach 3.5 hours, enough for the three-hour window.
    sql(c,
        "SELECT advance_container_metric_windows(now() - interval '3 hours', now(), "
        "'00000000-0000-0000-0000-000000000000', 'ffffffff-ffff-ffff-ffff-ffffffffffff')");
  }
  // Reads every cell as a number, one vector per row. A failed query gives no rows, which the size
  // checks on the result then catch.
  auto sums = [&](const std::string& query) {
    std::vector<std::vector<double>> out;
    auto r = c.Exec(bg, query);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return out;
    for (auto row : *r) {
      std::vector<double> v;
      for (size_t i = 0; i < row.size(); ++i) v.push_back(std::stod(row.Text(i)));
      out.push_back(std::move(v));
    }
    return out;
  };
  auto span = [&] {
    auto r = c.Exec(bg, "SELECT lo::text || ' ' || hi::text FROM container_metric_window_span");
    EXPECT_TRUE(r && r->size() == 1);
    return r && r->size() == 1 ? std::string((*r)[0].Text(0)) : std::string();
  };
  // The limit leaves out c3, the container with the oversized CPU values; it is followed through
  // its wide flag in marks instead. The columns must stand in the same order as in the query named
  // read, because same compares them by position.
  const auto before = sums(
      "SELECT n, f_c_sum, f_c_sq, f_m_sum, f_m_sq, f_p_sum, f_p_sq, f_x_sum, f_x_sq, f_y_sum, "
      "f_y_sq, f_xy_sum FROM container_metric_windows ORDER BY container_id LIMIT 3");
  const std::string held = span();
  ASSERT_EQ(before.size(), 3u);
  // Each bucket counts 15. From three hours ago to ten minutes ago is 170 minutes, or 34 buckets
  // of five minutes, so n must be at least 510.
  EXPECT_GE(before[0][0], 15 * 34) << "buckets held";

  migrateTo(db->URL(), kLatest);
  // Undoes the scales so the values compare with the old columns: 1048576 is 2^20 and 4096 is
  // 2^12. The sum of squares of y is split into a high and a low part, so a high part of 1 and a
  // low part of 5 read as 4294967301.
  const std::string read =
      "SELECT n, c1 / 1048576.0, c2 / 1048576.0, m1 / 1048576.0, m2 / 1048576.0, p1, p2, "
      "x1 / 4096.0, x2 / 4096.0, y1, y2h * 4294967296.0 + y2l, xy FROM container_metric_windows "
      "ORDER BY container_id LIMIT 3";
  auto same = [&](const std::vector<std::vector<double>>& got, const char* when) {
    // Also keeps the loop below from indexing past the rows of before. It leaves only this lambda,
    // so the test goes on to its next check.
    ASSERT_EQ(got.size(), before.size()) << when;
    for (size_t r = 0; r < got.size(); ++r) {
      for (size_t i = 0; i < got[r].size(); ++i) {
        // Rounded a bucket at a time, the sums differ by n·2^-13 of seconds
        // squared at most; as a whole, by half a unit.
        EXPECT_NEAR(got[r][i], before[r][i], 1e-12 * std::abs(before[r][i]) + 4 * before[r][0])
            << when << ": container " << r << ", sum " << i;
      }
    }
  };
  // Compared before any further pass, so these are the sums the upgrade itself wrote.
  same(sums(read), "converted");
  EXPECT_EQ(span(), held);
  // The marks left, and which rows are wide.
  auto marks = [&] {
    // Gives a single line: the number of marks, then each container with its wide flag, as in "4
    // c0=false".
    auto r = c.Exec(bg,
                    "SELECT (SELECT count(*) FROM container_metric_late)::text || ' ' || "
                    "(SELECT string_agg(container_id || '=' || (wide > 0)::text, ' ' ORDER BY "
                    "container_id) FROM container_metric_windows)");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? (*r)[0].Text(0) : std::string();
  };
  // One mark for each of the four containers. The CPU sum of c3 is 1e15 a bucket, which scaled by
  // 1048576 is about 1.05e21, far beyond the 9.2e18 of a 64-bit integer.
  EXPECT_EQ(marks(), "4 c0=false c1=false c2=false c3=true") << "every row marked";

  // The next pass over the same span rebuilds the marked rows from their
  // buckets.
  sql(c,
      "SELECT advance_container_metric_windows(lo, hi, first_id, last_id) "
      "FROM container_metric_window_span");
  same(sums(read), "rebuilt");
  EXPECT_EQ(span(), held);
  // The pass has used up the marks, and c3 is wide again because its buckets still hold the same
  // large values.
  EXPECT_EQ(marks(), "0 c0=false c1=false c2=false c3=true");
}

// A script that fails must undo itself alone: the 16 before it stay committed, and a run with the
// shipped scripts picks up at 17.
TEST(MigrateTest, FailingMigrationRollsBackAndRerunContinues) {
  VL_REQUIRE_TEST_DATABASE(admin);
  auto db = TestDatabase::CreateEmpty(admin);
  ASSERT_TRUE(db) << db.error().Message();

  // Migration 17 as shipped, with a failing statement after its tables.
  auto files = sortedEmbedded();
  // Index 16 is version 17. The division comes last, so the script's own statements have already
  // succeeded and the rollback has real tables to remove.
  const std::string broken = std::string(files[16].text) + "\nSELECT 1 / 0;\n";
  files[16].text = broken;
  MigrateOptions bad;
  bad.files = &files;
  auto st = migrate(bg, db->URL(), bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "migration 0017 failed: ERROR: division by zero (SQLSTATE 22012)");
  // The SQLSTATE can still be read from the error although migrate has put the migration's number
  // in front of the message.
  EXPECT_EQ(pg::SqlState(st.error()), "22012");

  pg::Conn c = connect(db->URL());
  // to_regclass gives NULL for a name that does not exist instead of raising an error, so one
  // query can check the tables of 0017 as gone and an earlier table as kept.
  auto gone = c.Exec(
      bg,
      "SELECT to_regclass('secrets') IS NULL AND to_regclass('secret_grants') IS NULL"
      " AND to_regclass('database_instances') IS NULL, to_regclass('deployments') IS NOT NULL");
  ASSERT_TRUE(gone);
  EXPECT_TRUE((*gone)[0].Bool(0)) << "tables of 0017 survived";
  EXPECT_TRUE((*gone)[0].Bool(1));
  EXPECT_EQ(setupVersions(c), range(1, 16));
  EXPECT_EQ(schemaRows(c), (std::vector<std::string>{"16/false"}));

  std::vector<int> applied;
  MigrateOptions good;
  good.onApplied = [&](const MigrationFile&, int v) { applied.push_back(v); };
  st = migrate(bg, db->URL(), good);
  ASSERT_TRUE(st) << st.error().Message();
  // Nothing up to 16 is applied a second time: the callbacks are the 40 versions from 17 to 56.
  EXPECT_EQ(applied, range(17, kLatest));
  EXPECT_EQ(setupVersions(c), range(1, kLatest));
  EXPECT_EQ(schemaRows(c), (std::vector<std::string>{kLatestRow}));
}

// The advisory lock must cover a whole run: one of the two applies everything, while the other
// waits and then finds nothing left to do.
TEST(MigrateTest, ConcurrentRunsApplyOnce) {
  VL_REQUIRE_TEST_DATABASE(admin);
  auto db = TestDatabase::CreateEmpty(admin);
  ASSERT_TRUE(db) << db.error().Message();
  std::atomic<int> counts[2] = {0, 0};
  Status results[2];
  std::atomic<int> ready = 0;
  auto run = [&](int i) {
    MigrateOptions o;
    o.onApplied = [&counts, i](const MigrationFile&, int) { ++counts[i]; };
    // Each thread reports in and spins until both have, so the two calls to migrate start as close
    // together as possible.
    ++ready;
    while (ready < 2) std::this_thread::yield();
    results[i] = migrate(bg, db->URL(), o);
  };
  std::thread a(run, 0), b(run, 1);
  // The results are plain values written by the threads; joining both first makes them readable
  // here without a lock.
  a.join();
  b.join();
  ASSERT_TRUE(results[0]) << results[0].error().Message();
  ASSERT_TRUE(results[1]) << results[1].error().Message();
  EXPECT_EQ(counts[0] + counts[1], kLatest);
  // The sum alone would also allow an interleaved run, such as 30 and 26. One count must be zero,
  // so the lock was not given up between migrations.
  EXPECT_TRUE(counts[0] == 0 || counts[1] == 0) << counts[0] << " and " << counts[1];
  pg::Conn c = connect(db->URL());
  EXPECT_EQ(setupVersions(c), range(1, kLatest));
  EXPECT_EQ(schemaRows(c), (std::vector<std::string>{kLatestRow}));
}

// A run that is still waiting for the lock must stop when its context is cancelled, close its
// connection and leave the database as it was.
TEST(MigrateTest, CancelWhileWaitingForLock) {
  VL_REQUIRE_TEST_DATABASE(admin);
  auto db = TestDatabase::CreateEmpty(admin);
  ASSERT_TRUE(db) << db.error().Message();
  pg::Conn holder = connect(db->URL());
  // A session-level lock stays until the session releases it or ends, so holder blocks the run for
  // the whole test. Advisory locks belong to one database, hence the connection to the same one.
  ASSERT_TRUE(holder.Exec(bg, "SELECT pg_advisory_lock($1)", kMigrationLockKey));

  auto [ctx, cancel] = Context::WithCancel(bg);
  Status result;
  // The thread has its own copy of the context, which cancel still reaches. The result is shared
  // by reference and is read only after the join.
  std::thread t([&, c = ctx] { result = migrate(c, db->URL()); });

  // Find the run's session once it waits for the lock.
  int pid = 0;
  // Waits about five seconds at most, 500 tries 10 ms apart. Cancelling before the run blocks
  // would test some earlier step. The query's own text also contains pg_advisory_lock, but its
  // session is not waiting for a lock and so does not match.
  for (int i = 0; i < 500 && pid == 0; ++i) {
    auto r = holder.Exec(bg,
                         "SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                         " AND wait_event_type = 'Lock' AND query LIKE '%pg_advisory_lock%'");
    if (r && !r->empty())
      pid = static_cast<int>((*r)[0].Int(0));
    else
      std::this_thread::sleep_for(10ms);
  }
  // The cancel and the join come before the first ASSERT: returning from the test with the thread
  // still joinable would terminate the program.
  cancel();
  t.join();
  ASSERT_GT(pid, 0) << "the run never waited for the lock";
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrCanceled)) << result.error().Message();

  // Its session ends (asynchronously, once the server sees the close).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    auto r = holder.Exec(bg, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", pid);
    gone = r && (*r)[0].Int(0) == 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "connection of the cancelled run is still open";
  // The setup table does not exist, so the run created nothing before it held the lock.
  auto untouched = holder.Exec(bg, "SELECT to_regclass('public.vtlw_setup_migrations') IS NULL");
  ASSERT_TRUE(untouched);
  EXPECT_TRUE((*untouched)[0].Bool(0));
}

// The exact message shows that migrate passes a connection error on as it is, unlike a script's
// failure, which gets "migration 0017 failed:" in front. The URL is refused for its scheme, so no
// test database is needed.
TEST(MigrateTest, ConnectionFailuresComeBackUnchanged) {
  auto st = migrate(bg, "mysql://root:pw@127.0.0.1/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "invalid database URL: it must start with postgres:// or postgresql://");
}

}  // namespace
}  // namespace vl::schema
