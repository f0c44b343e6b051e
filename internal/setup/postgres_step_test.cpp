/*
 * Exercises the credential, package, PostgreSQL and Docker steps against a Machine fixture that
 * supplies a plan and an engine and records the commands run. The PostgreSQL test goes through one
 * life cycle in order: first run, second run, use as an existing database, then lost credentials,
 * each part relying on the state left by the one before. Much of the checking is done on recorded
 * commands: which ran, in what order, and which did not. Since the record belongs to the Machine,
 * it keeps growing across the engines made from it.
 */
#include <gtest/gtest.h>

#include "internal/setup/host_fixture.h"
#include "internal/shared/pg/pg.h"

namespace vl::setup {
namespace {

using testing::Machine;

// Matches the end of the program path, so the count does not depend on the folder PostgreSQL is
// installed in.
size_t initdbRuns(const Machine& m) {
  size_t n = 0;
  for (const auto& c : m.fake.calls()) {
    if (c[0].ends_with("/initdb")) ++n;
  }
  return n;
}

TEST(PostgresStep, InitialisesServesCreatesAndMigratesThenKeepsTheCluster) {
  // initdb and postgres refuse to run as root, so this test needs an ordinary user.
  VL_REQUIRE_NOT_ROOT();
  Machine m;
  m.plan.Database = "install";
  // Comes before loadSecrets, which writes credentials.json into this folder.
  ASSERT_TRUE(prepareRoot(m.plan.DataPath));
  auto secrets = loadSecrets(m.plan.DataPath);
  ASSERT_TRUE(secrets) << secrets.error().Message();
  const Context ctx = Context::Background();

  auto e = m.engine();
  std::string url;
  auto first = postgresStep(*e, ctx, m.plan, *secrets, url);
  // On failure the server's own log is printed too, since the step's error merely points to it.
  ASSERT_TRUE(first) << first.error().Message() << "\n"
                     << testing::slurp(m.plan.DataPath + "/postgres.log");
  EXPECT_EQ(first->status, "Installed");
  // Ties the test to a PostgreSQL 15 server; the refusal under a minimum of 16 further down
  // depends on it as well.
  EXPECT_NE(first->version.find("15."), std::string::npos) << first->version;
  EXPECT_EQ(initdbRuns(m), 1u);
  // The file that carried the password to initdb must be gone after a successful run.
  EXPECT_FALSE(std::filesystem::exists(m.plan.DataPath + "/postgres/.init-password"));
  EXPECT_EQ(testing::modeOf(m.plan.DataPath + "/postgres"), 0700u);
  EXPECT_EQ(url, "postgres://vantorelwick:" + secrets->DatabasePassword +
                     "@127.0.0.1:55433/vantorelwick?sslmode=disable");
  {
    // Logging in with the returned URL proves that the password, port and database name in it work
    // together. The block ends this connection's scope before the second run.
    auto conn = pg::Conn::Connect(ctx, url);
    ASSERT_TRUE(conn) << conn.error().Message();
    // One row that is not dirty means the migration was recorded and ran to its end.
    auto rows = conn->Exec(ctx, "SELECT count(*) FROM public.schema_migrations WHERE NOT dirty");
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ((*rows)[0].Int(0), 1);
  }
  // The unit runs the server on loopback only, without a socket folder.
  auto unit = testing::slurp(m.home + "/.config/systemd/user/vantorelwick-setup-postgres.service");
  // Checks the arguments as one run of quoted text, so a lost empty value after -k would fail
  // here; without it PostgreSQL would use its default socket folder.
  EXPECT_NE(unit.find("\"-p\" \"55433\" \"-h\" \"127.0.0.1\" \"-k\" \"\"\n"), std::string::npos)
      << unit;

  // A second run: the same cluster, restarted, and no initdb.
  auto again = m.engine();
  // A fresh variable, so the comparison with url shows that the second run filled it in by itself.
  std::string url2;
  auto second = postgresStep(*again, ctx, m.plan, *secrets, url2);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->status, "Already available");
  // Still one: the count covers both runs, so a second initdb would make it 2.
  EXPECT_EQ(initdbRuns(m), 1u);
  EXPECT_EQ(url2, url);

  // The same PostgreSQL 15 as an existing database, under the real minimum.
  Plan existing = m.plan;
  existing.Database = "existing";
  existing.DatabaseURL = url;
  auto strict = m.engine();
  // Raises the minimum above the running server's version. The server from the second run must
  // still be up, because the version is asked over a connection.
  strict->host.postgresMinVersion = 16;
  std::string unused;
  auto refused = postgresStep(*strict, ctx, existing, *secrets, unused);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "PostgreSQL 16 or newer is required");

  // Credentials lost over an initialised cluster: refused, nothing regenerated.
  ASSERT_EQ(::unlink((m.plan.DataPath + "/credentials.json").c_str()), 0);
  auto lost = loadSecrets(m.plan.DataPath);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().Message().find("restore credentials.json"), std::string::npos);
  // A new file here would hold a password that does not open the cluster.
  EXPECT_FALSE(std::filesystem::exists(m.plan.DataPath + "/credentials.json"));
}

TEST(PostgresStep, RefusesDataThatIsNotACluster) {
  VL_REQUIRE_NOT_ROOT();
  Machine m;
  m.plan.Database = "install";
  ASSERT_TRUE(prepareRoot(m.plan.DataPath));
  // A data folder with a file but no PG_VERSION is neither a cluster nor empty, so the step has to
  // stop.
  std::filesystem::create_directories(m.plan.DataPath + "/postgres/data");
  testing::spit(m.plan.DataPath + "/postgres/data/base", "x");
  // Placeholder values are enough, because the refusal comes before any secret is used.
  Secrets s{"a", "b", "c"};
  auto e = m.engine();
  std::string url;
  auto r = postgresStep(*e, Context::Background(), m.plan, s, url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "existing PostgreSQL data is preserved; choose an empty setup folder");
  // The refusal must come from the step itself, before initdb gets near the folder.
  EXPECT_EQ(initdbRuns(m), 0u);
}

TEST(LoadSecrets, GeneratesOnceAndRefusesIncompleteFiles) {
  testing::TempDir dir;
  auto first = loadSecrets(dir.path());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->JWTSecret.size(), 64u);
  // Guards against one random value being used for several secrets.
  EXPECT_NE(first->JWTSecret, first->AdminPassword);
  EXPECT_EQ(testing::modeOf(dir / "credentials.json"), 0600u);
  auto again = loadSecrets(dir.path());
  ASSERT_TRUE(again);
  // The same password on the second call shows that it was read from the file, not generated
  // again.
  EXPECT_EQ(again->DatabasePassword, first->DatabasePassword);

  // An empty jwtSecret counts as missing even though the key is there and the other two values are
  // present.
  testing::spit(dir / "credentials.json",
                R"({"databasePassword":"a","jwtSecret":"","adminPassword":"c"})");
  auto incomplete = loadSecrets(dir.path());
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().Message(),
            "saved credentials are incomplete; restore credentials.json before retrying");
}

TEST(AptInstall, OnlyMissingPackagesWithAdministratorRights) {
  Machine m;
  // The fixture answers package queries from this map, so the result does not depend on the
  // packages of the machine running the test.
  m.fake.packages = {{"present", true}, {"absent", false}, {"also-absent", false}};
  auto e = m.engine();
  ASSERT_TRUE(aptInstall(*e, Context::Background(), {"present"}));
  // Nothing to install must mean no administrator prompt, not even for "apt-get update".
  EXPECT_EQ(m.fake.count("/usr/bin/pkexec"), 0u);
  ASSERT_TRUE(aptInstall(*e, Context::Background(), {"absent", "present", "also-absent"}));
  auto calls = m.fake.calls();
  // Has to be an ASSERT: with fewer than two calls, the unsigned size() - 2 below would wrap
  // around and index out of range.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2],
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/apt-get", "update"}));
  // Expects the absent packages in the order given, with "present" left out.
  EXPECT_EQ(calls.back(), (std::vector<std::string>{
                              "/usr/bin/pkexec", "/usr/bin/env", "DEBIAN_FRONTEND=noninteractive",
                              "/usr/bin/apt-get", "install", "-y", "--no-install-recommends",
                              "--no-upgrade", "absent", "also-absent"}));
}

TEST(DockerStep, RefusesToReplaceUbuntusDockerAndChecksTheKey) {
  Machine m;
  m.plan.Runtime = "install-docker";
  ASSERT_TRUE(prepareRoot(m.plan.DataPath));
  const Context ctx = Context::Background();
  {
    // docker.io is installed on this machine for real.
    auto e = m.engine();
    auto s = installDockerLinux(*e, ctx, m.plan);
    ASSERT_FALSE(s);
    EXPECT_EQ(
        s.error().Message(),
        "docker.io is already installed; choose Use existing Docker rather than replacing it");
    // The conflict is found by queries alone, before any privileged command.
    EXPECT_EQ(m.fake.count("/usr/bin/pkexec"), 0u);
  }
  // The four conflicting packages are reported absent so the run gets as far as the key.
  // ca-certificates and curl are present, so no apt call precedes the download.
  m.fake.packages = {{"docker.io", false},
                     {"podman-docker", false},
                     {"containerd", false},
                     {"runc", false},
                     {"docker-ce", false},
                     {"ca-certificates", true},
                     {"curl", true},
                     {"docker-ce-cli", false},
                     {"containerd.io", false},
                     {"docker-buildx-plugin", false},
                     {"docker-compose-plugin", false}};
  // A key that is not Docker's: nothing is trusted or installed.
  m.fake.downloads["https://download.docker.com/linux/ubuntu/gpg"] = "not a key";
  auto e = m.engine();
  auto s = installDockerLinux(*e, ctx, m.plan);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Docker's repository key does not have its published fingerprint");
  bool downloaded = false;
  // Looks at the whole record: the download must have happened with its redirect limit, and no
  // privileged command may have ended in the repository's source file.
  for (const auto& c : m.fake.calls()) {
    if (c[0] == "/usr/bin/curl") {
      downloaded = true;
      EXPECT_NE(std::find(c.begin(), c.end(), "--proto-redir"), c.end());
    }
    EXPECT_FALSE(c.size() > 1 && c[0] == "/usr/bin/pkexec" &&
                 c.back() == "/etc/apt/sources.list.d/vantorelwick-docker.sources");
  }
  EXPECT_TRUE(downloaded);

  // With docker-ce present the step takes its short path, so the last recorded command is the
  // plain service start, with no further download.
  m.fake.packages["docker-ce"] = true;
  auto started = m.engine();
  ASSERT_TRUE(installDockerLinux(*started, ctx, m.plan));
  EXPECT_EQ(m.fake.calls().back(),
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/systemctl", "start",
                                      "docker.service"}));
}

}  // namespace
}  // namespace vl::setup
