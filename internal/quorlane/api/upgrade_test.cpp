// An upgrade from the previous release: rows of every kind written as that
// release stored them (its last schema, credentials sealed under the vault
// key), the remaining migrations applied, and everything read back the same
// through the store and the routes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/quorlane/api/api_testing.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/schema/migrate.h"
#include "internal/schema/migrations.h"
#include "internal/shared/text/base64.h"

namespace vl::api::testing {
namespace {

// The last migration the previous release shipped.
constexpr int kPreviousReleaseSchema = 36;

// The same fixed ids go into the SQL, the routes and the checks, so a row can be looked up by id
// without first asking the database for it. Where one kind has two rows, as with the users and the
// backups, the last digit tells them apart.
constexpr const char* kAdmin = "11111111-0000-4000-8000-000000000001";
constexpr const char* kViewer = "11111111-0000-4000-8000-000000000002";
constexpr const char* kServer = "22222222-0000-4000-8000-000000000001";
constexpr const char* kRegistry = "33333333-0000-4000-8000-000000000001";
constexpr const char* kComposeFile = "44444444-0000-4000-8000-000000000001";
constexpr const char* kGroup = "55555555-0000-4000-8000-000000000001";
constexpr const char* kDeployment = "66666666-0000-4000-8000-000000000001";
constexpr const char* kSecret = "77777777-0000-4000-8000-000000000001";
constexpr const char* kDatabase = "88888888-0000-4000-8000-000000000001";
constexpr const char* kBackup = "99999999-0000-4000-8000-000000000001";
constexpr const char* kLogicalBackup = "99999999-0000-4000-8000-000000000002";
constexpr const char* kRule = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kSchedule = "bbbbbbbb-0000-4000-8000-000000000001";
constexpr const char* kRepository = "cccccccc-0000-4000-8000-000000000001";
constexpr const char* kCluster = "dddddddd-0000-4000-8000-000000000001";

// This is pasted into a quoted SQL literal without escaping, so it must not contain a single
// quote. The row for version 2 of the compose file, the compose file itself and the deployment's
// revision all store this same text.
constexpr const char* kCompose =
    "services:\n  web:\n    image: nginx:1.25\n  cache:\n    image: redis:7\n";

// The fixture swaps in a database that was filled under the old schema and then upgraded, so the
// test body starts with the migrations already behind it. The helpers that seal credentials and
// the vault that opens them must share vault_key_, and that key has to be set before MakeDatabase
// runs, because the rows are sealed there.
class UpgradeTest : public APITest {
 protected:
  // The vault is built over *st_, so the store must exist by the time this is called. Its cipher
  // comes from the key that sealed the rows; with another key the reveal, the kubeconfig and the
  // resolved variable would all fail to open.
  void AdjustDeps(Deps& d) override {
    vault_ = std::make_unique<vault::Vault>(
        *st_, std::make_shared<const crypto::Cipher>(*crypto::NewCipher(vault_key_)));
    // Only a plain pointer is handed over; the fixture keeps ownership through vault_.
    d.vault = vault_.get();
  }

  // Works in three steps whose order is the point of the test: migrate to the old schema, write
  // the rows, then migrate the rest. Rows written after the second migration would never pass
  // through the newer migrations, and the test would no longer exercise an upgrade. A failure in
  // any step is returned instead of a half-prepared database.
  Result<schema::TestDatabase> MakeDatabase(const std::string& admin) override {
    auto db = schema::TestDatabase::CreateEmpty(admin);
    if (!db) return db;
    std::vector<schema::MigrationFile> previous;
    for (const auto& f : schema::EmbeddedMigrations()) {
      // Version 36 is kept and 37 is left for the second run. A file whose name gives no version
      // counts as 0 and so lands in the first run.
      if (schema::MigrationVersion(f.name).value_or(0) <= kPreviousReleaseSchema)
        previous.push_back(f);
    }
    // The explicit file list holds this run to the old schema. It is passed by pointer, so the
    // vector has to outlive the call.
    if (auto s = schema::migrate(ctx_, db->URL(), {.files = &previous}); !s) return Fail(s.error());
    if (auto s = writePreviousReleaseRows(db->URL()); !s) return Fail(s.error());
    // Without a file list the run goes on to the newest embedded migration, which the test
    // confirms through schema_migrations.
    if (auto s = schema::migrate(ctx_, db->URL()); !s) return Fail(s.error());
    return db;
  }

  // Sealed as the store and the vault seal: raw in bytea, base64 in text columns.
  std::string sealedHex(std::string_view plain) {
    // The result is used unchecked here and in sealedText, so both rely on vault_key_ being a key
    // the cipher accepts.
    auto c = crypto::NewCipher(vault_key_);
    auto s = c->Seal(plain);
    std::string hex;
    // Each byte must give exactly two digits for bytea's hex input: the value 10 becomes "0a", not
    // "a". Taking the bytes as unsigned keeps them within 0 to 255.
    for (unsigned char b : *s) hex += fmt::format("{:02x}", b);
    return hex;
  }
  // Base64 contains neither quotes nor backslashes, so the result can go straight into a SQL
  // literal and into the JSON of the group's variables.
  std::string sealedText(std::string_view plain) {
    auto c = crypto::NewCipher(vault_key_);
    return Base64Encode(*c->Seal(plain));
  }

  // Builds one SQL script by text substitution and sends it in a single call. Nothing is escaped,
  // so each value substituted must be free of single quotes.
  Status writePreviousReleaseRows(const std::string& url) {
    // Both users share one hash. Login is given just an address, so the password hashed here has
    // to be the one it sends.
    auto hash = auth::HashPassword("password1");
    if (!hash) return Fail(hash.error());
    // The order matters to the checks: the plain default is read through the route at index 0, the
    // sealed one through the store at index 1. Only the entry marked secret has its default
    // sealed, so the two ways of storing a default are both covered.
    const std::string variables =
        nlohmann::json::array(
            {{{"key", "LOG_LEVEL"}, {"label", ""}, {"default", "info"}, {"secret", false}},
             {{"key", "API_TOKEN"},
              {"label", "token"},
              {"default", sealedText("group-secret")},
              {"secret", true}}})
            .dump();
    // In the format string a doubled brace stands for a literal one, so '{{"web":2}}' is stored as
    // {"web":2}; the raw string lets the \x before hex values reach PostgreSQL intact. Rows come
    // after the rows they refer to. The secret and the database instance point at each other, so
    // the secret goes in first without its database_id, and an UPDATE fills that in once the
    // instance exists.
    const std::string sql = fmt::format(
        R"(
INSERT INTO users (id, email, password_hash, role) VALUES
  ('{admin}', 'admin@example.com', '{hash}', 'admin'),
  ('{viewer}', 'viewer@example.com', '{hash}', 'viewer');
INSERT INTO servers (id, name, hostname, os, arch, agent_version, agent_token_hash, status,
                     enrolled_by)
  VALUES ('{server}', 'edge-1', 'edge-1', 'linux', 'amd64', '1.0.0', 'digest', 'online', '{admin}');
INSERT INTO registries (id, name, url, username, password)
  VALUES ('{registry}', 'private', 'registry.example.com', 'robot', '{registry_password}');
UPDATE image_policy_settings SET enabled = true;
INSERT INTO approved_images (pattern, created_by) VALUES ('nginx:*', '{admin}');
INSERT INTO compose_files (id, name, content, created_by, version)
  VALUES ('{compose_file}', 'shop', '{compose}', '{admin}', 2);
INSERT INTO compose_file_versions (compose_file_id, version_number, name, content, created_by)
  VALUES ('{compose_file}', 1, 'shop', 'services: {{}}', '{admin}'),
         ('{compose_file}', 2, 'shop', '{compose}', '{admin}');
INSERT INTO env_var_groups (id, name, environment, variables, created_by)
  VALUES ('{group}', 'shop settings', 'production', '{variables}', '{admin}');
INSERT INTO secrets (id, name, kind, username, value_ciphertext, owner_id)
  VALUES ('{secret}', 'shop admin', 'managed', 'postgres', '\x{secret_value}', '{admin}');
INSERT INTO deployments (id, server_id, compose_file_id, env, phase, created_by,
                         deploy_environment, current_revision, scales)
  VALUES ('{deployment}', '{server}', '{compose_file}', '{{"API_TOKEN":"vault:{secret}"}}',
          'running', '{admin}', 'production', 1, '{{"web":2}}');
INSERT INTO deployment_revisions (deployment_id, revision, action, compose_content, env, scales,
                                  compose_version, status, created_by)
  VALUES ('{deployment}', 1, 'deploy', '{compose}', '{{}}', '{{"web":2}}', 2, 'succeeded',
          '{admin}');
INSERT INTO database_instances (id, name, engine, version, deployment_id, compose_file_id,
                                server_id, primary_service, database_name, admin_username, port,
                                access, profile, admin_secret_id, backup_cron)
  VALUES ('{database}', 'orders', 'postgresql', '15', '{deployment}', '{compose_file}', '{server}',
          'db', 'orders', 'postgres', 5432, 'local', 'production', '{secret}', '0 3 * * *');
UPDATE secrets SET database_id = '{database}' WHERE id = '{secret}';
INSERT INTO backups (id, deployment_id, server_id, status, size_bytes, storage_path, created_by,
                     completed_at, format)
  VALUES ('{backup}', '{deployment}', '{server}', 'completed', 4096, 'a/b.tar.gz', '{admin}',
          now(), 'volumes'),
         ('{logical_backup}', '{deployment}', '{server}', 'completed', 512, 'a/c.dump', '{admin}',
          now(), 'postgres_custom');
INSERT INTO container_alert_rules (id, name, server_id, container_name, metric, threshold,
                                   duration_seconds, severity, created_by)
  VALUES ('{rule}', 'web cpu', '{server}', 'shop-web-1', 'cpu', 90, 120, 'critical', '{admin}');
INSERT INTO container_schedules (id, server_id, container_id, container_name, action,
                                 schedule_type, cron_expr, next_run_at, created_by)
  VALUES ('{schedule}', '{server}', 'c0ffee', 'shop-web-1', 'stop', 'recurring', '0 22 * * *',
          now() + interval '1 hour', '{admin}');
INSERT INTO audit_events (actor_id, action, entity_type, entity_id, summary)
  VALUES ('{admin}', 'deployment.create', 'deployment', '{deployment}', 'deployed shop');
INSERT INTO server_metric_samples (server_id, recorded_at, cpu_percent, mem_percent, disk_percent)
  VALUES ('{server}', now() - interval '1 minute', 12.5, 40, 55);
INSERT INTO git_repositories (id, name, url, username, token, webhook_secret, created_by)
  VALUES ('{repository}', 'shop-repo', 'https://git.example.com/shop.git', 'ci',
          '{git_token}', '{webhook_secret}', '{admin}');
INSERT INTO kubernetes_clusters (id, name, api_server, kubeconfig_ciphertext)
  VALUES ('{cluster}', 'prod', 'https://k8s.example.com:6443', '\x{kubeconfig}');
UPDATE environment_policies SET require_approval = true, require_change_request = true
  WHERE environment = 'production';
INSERT INTO container_metric_samples (server_id, container_id, recorded_at, cpu_percent,
  mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, net_tx_bytes, block_read_bytes,
  block_write_bytes, pids)
  VALUES ('{server}', 'c0ffee', now() - interval '1 minute', 42.5, 1048576, 4194304, 25, 10, 20,
          30, 40, 7);
)",
        fmt::arg("admin", kAdmin), fmt::arg("viewer", kViewer), fmt::arg("hash", *hash),
        fmt::arg("server", kServer), fmt::arg("registry", kRegistry),
        fmt::arg("registry_password", sealedText("registry-password")),
        fmt::arg("compose_file", kComposeFile), fmt::arg("compose", kCompose),
        fmt::arg("group", kGroup), fmt::arg("variables", variables), fmt::arg("secret", kSecret),
        fmt::arg("secret_value", sealedHex("database-password")),
        fmt::arg("deployment", kDeployment), fmt::arg("database", kDatabase),
        fmt::arg("backup", kBackup), fmt::arg("logical_backup", kLogicalBackup),
        fmt::arg("rule", kRule), fmt::arg("schedule", kSchedule),
        fmt::arg("repository", kRepository), fmt::arg("git_token", sealedText("git-token")),
        fmt::arg("webhook_secret", sealedText("hook-secret")), fmt::arg("cluster", kCluster),
        fmt::arg("kubeconfig", sealedHex("apiVersion: v1\nkind: Config\n")));
    auto c = pg::Conn::Connect(ctx_, url);
    if (!c) return Fail(c.error());
    // PostgreSQL's simple query protocol accepts many statements in one string, but no parameters,
    // which is why the values are formatted in. The statements run as one implicit transaction, so
    // an error in one leaves none of the rows behind.
    if (auto r = c->SimpleQuery(ctx_, sql); !r) return Fail(r.error());
    return Ok();
  }

  // Owned here because the dependencies hold a bare pointer to it and the test also calls it
  // directly.
  std::unique_ptr<vault::Vault> vault_;
};

// Checks the schema version first, then logins, then one GET per kind of row, and last the sealed
// credentials, some through the vault and some through the store. ASSERT is used where later lines
// would have nothing valid to work on, EXPECT where the remaining checks still tell something.
TEST_F(UpgradeTest, RowsOfThePreviousReleaseReadBackTheSameAfterTheMigrations) {
  const auto version = Sql("SELECT version FROM schema_migrations");
  ASSERT_EQ(version.size(), 1u);
  // Guards the rest of the test: had the second migration run stopped early, the reads below would
  // say nothing about the current schema.
  EXPECT_EQ(version[0].Int(0), schema::EmbeddedSchemaVersion());

  // The admin's token serves all the requests below. The viewer's login just shows that the second
  // user's stored hash still verifies.
  const std::string token = Login("admin@example.com");
  ASSERT_FALSE(token.empty());
  EXPECT_FALSE(Login("viewer@example.com").empty());

  // Each kind of row, the route that reads it, and what it must still say.
  struct Case {
    std::string route;
    // A JSON pointer into the response: "/0/username" is the field username of the first array
    // element, "/scales/web" a nested field.
    std::string pointer;
    nlohmann::json want;
  };
  const std::string deployment = std::string("/api/deployments/") + kDeployment;
  // Numeric indexes also pin the order of a list: compose file versions come newest first, so
  // index 0 is version 2. Index 3 of the environment policies is first checked to be production,
  // which gives the requireChangeRequest check its meaning. The metric samples were written one
  // minute in the past, well inside range=1h. The deployment's variable must come back as the
  // vault reference, not as the secret's value.
  for (const auto& c : std::vector<Case>{
           {"/api/users", "/1/role", "viewer"},
           {std::string("/api/servers/") + kServer, "/name", "edge-1"},
           {"/api/registries", "/0/username", "robot"},
           {"/api/image-policies/settings", "/enabled", true},
           {"/api/image-policies", "/0/pattern", "nginx:*"},
           {std::string("/api/compose-files/") + kComposeFile, "/content", kCompose},
           {std::string("/api/compose-files/") + kComposeFile + "/versions", "/0/versionNumber", 2},
           {std::string("/api/compose-files/") + kComposeFile + "/versions", "/1/versionNumber", 1},
           {std::string("/api/env-var-groups/") + kGroup, "/variables/0/default", "info"},
           {deployment, "/scales/web", 2},
           {deployment, "/env/API_TOKEN", std::string("vault:") + kSecret},
           {deployment + "/revisions", "/0/composeVersion", 2},
           {std::string("/api/databases/") + kDatabase, "/backupCron", "0 3 * * *"},
           {std::string("/api/databases/") + kDatabase + "/credentials", "/0/username", "postgres"},
           {"/api/container-alert-rules", "/0/threshold", 90},
           {"/api/schedules", "/0/cronExpr", "0 22 * * *"},
           {"/api/audit-events", "/0/summary", "deployed shop"},
           {std::string("/api/servers/") + kServer + "/metrics?range=1h", "/0/diskPercent", 55},
           {"/api/git-repositories", "/0/url", "https://git.example.com/shop.git"},
           {"/api/kubernetes/clusters", "/0/apiServer", "https://k8s.example.com:6443"},
           {"/api/environment-policies", "/3/environment", "production"},
           {"/api/environment-policies", "/3/requireChangeRequest", true},
           {std::string("/api/servers/") + kServer + "/containers/c0ffee/metrics?range=1h",
            "/0/pids", 7},
       }) {
    auto r = Do("GET", c.route, token);
    ASSERT_EQ(r.status, 200) << c.route << ": " << r.body;
    auto j = JSON(r);
    auto ptr = nlohmann::json::json_pointer(c.pointer);
    // Indexing a non-const JSON object with a pointer creates missing members as null, so presence
    // is checked first; a vanished field is then reported as such, with the whole body.
    ASSERT_TRUE(j.contains(ptr)) << c.route << " " << c.pointer << ": " << r.body;
    // JSON numbers compare by value, so the integer 55 also matches a response of 55.0. The route
    // and pointer are printed because all cases fail on this same line.
    EXPECT_EQ(j[ptr], c.want) << c.route << " " << c.pointer << ": " << r.body;
  }

  // A credential sealed by the previous release opens with the same key.
  auto revealed = Do("POST", std::string("/api/secrets/") + kSecret + "/reveal", token);
  ASSERT_EQ(revealed.status, 200) << revealed.body;
  // The value was inserted as raw sealed bytes, so getting the plain text back shows that both the
  // column and the encryption came through.
  EXPECT_EQ(JSON(revealed)["value"], "database-password");

  // Backups of both formats (their routes need the archive store; the rows are the point).
  auto backups = st_->ListBackupsForDeployment(ctx_, kDeployment);
  ASSERT_TRUE(backups) << backups.error().Message();
  // An exact count is needed, since the loop below would pass on an empty list.
  ASSERT_EQ(backups->size(), 2u);
  for (const auto& b : *backups) {
    EXPECT_EQ(b.Status, "completed") << b.ID;
    // The expected values are picked by id, so the order of the list does not matter: kBackup is
    // the 4096-byte volumes archive, the other the 512-byte database dump.
    EXPECT_EQ(b.Format, b.ID == kBackup ? "volumes" : "postgres_custom") << b.ID;
    EXPECT_EQ(b.SizeBytes, b.ID == kBackup ? 4096 : 512) << b.ID;
  }

  // So do the registry's password and the group's secret default.
  auto registry = st_->GetRegistry(ctx_, kRegistry);
  ASSERT_TRUE(registry) << registry.error().Message();
  // The row holds base64 of the sealed password, yet the store returns plain text: it does the
  // opening itself, unlike with the kubeconfig below.
  EXPECT_EQ(registry->Password, "registry-password");
  auto group = st_->GetEnvVarGroup(ctx_, kGroup);
  ASSERT_TRUE(group) << group.error().Message();
  // Keeps the index 1 below within bounds.
  ASSERT_EQ(group->Variables.size(), 2u);
  EXPECT_EQ(group->Variables[1].Default, "group-secret");
  auto repository = st_->GetGitRepository(ctx_, kRepository);
  ASSERT_TRUE(repository) << repository.error().Message();
  // The token and the webhook secret were sealed separately with different texts, so a mix-up of
  // the two columns would show.
  EXPECT_EQ(repository->Token, "git-token");
  EXPECT_EQ(repository->WebhookSecret, "hook-secret");
  auto cluster = st_->GetKubernetesClusterConfig(ctx_, kCluster);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  // The store hands the kubeconfig back still sealed, so the test opens it with the vault. If that
  // fails, value_or turns the error into an empty string, which does not match.
  EXPECT_EQ(vault_->OpenValue(cluster->SealedKubeconfig).value_or(""),
            "apiVersion: v1\nkind: Config\n");
  // Uses the same reference the deployment's env holds, and follows it to the secret's plain
  // value. This shows that the reference stored before the upgrade still leads to its secret.
  auto env = vault_->ResolveEnv(ctx_, {{"API_TOKEN", std::string("vault:") + kSecret}});
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->at("API_TOKEN"), "database-password");
}

}  // namespace
}  // namespace vl::api::testing
