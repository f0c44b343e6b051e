// Managed databases of the catalog's other engines through the REST API, the real vl-agent and
// the test Docker Engine (redis:7.4, mariadb:10.11 and memcached:1.6 made by the test services
// from Debian's packages): created and healthy with the server as process 1, opened from
// outside with the revealed credential, rotated (the old one refused, the new one taken), backed
// up, restored with the data checked, removed, and a removed database's name used again; a
// Redis replica that follows its primary through a rotation, and servers that stop cleanly.
#include "tests/e2e_fleet.h"

namespace vl::e2e {
namespace {

using nlohmann::json;

// A client program of the host against a published port: its output, or its error text.
struct ClientRun {
  bool ok = false;
  std::string out;
};
ClientRun Client(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.merge_stderr = true;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto r = RunProcess(ctx, o);
  cancel();
  if (!r) return {false, r.error().Message()};
  std::string out = r->stdout_data;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return {r->exit_code == 0, out};
}

// Each database asks for 1 GB of storage: the shared disk of a test machine may be nearly full.
class EnginesE2E : public FleetTest {
 protected:
  // The command line of process 1 in the database's container of `service`.
  std::string ProcessOne(const std::string& id, const std::string& service) {
    const std::string deployment = Get("/api/databases/" + id).value("deploymentId", "");
    auto r = Docker(docker_host_,
                    {"exec", "vl-" + deployment + "-" + service, "cat", "/proc/1/cmdline"});
    return r && r->exit_code == 0 ? r->stdout_data : std::string("<unreadable>");
  }
  json Create(const json& body) {
    auto created = Call("POST", "/api/databases", body.dump());
    EXPECT_EQ(created.status, 202) << created.body;
    return json::parse(created.body, nullptr, false).value("database", json::object());
  }
  // A quiesced backup of the database, completed.
  std::string Backup(const std::string& id) {
    auto started = Call("POST", "/api/databases/" + id + "/backups", R"({"consistent":true})");
    EXPECT_EQ(started.status, 202) << started.body;
    auto j = json::parse(started.body, nullptr, false);
    if (!j.is_object() || !j.contains("backupId")) return "";
    const std::string backup = j["backupId"];
    json b = BackupEnded(backup, 180s);
    EXPECT_EQ(b["status"], "completed") << b.dump() << Logs();
    EXPECT_TRUE(b.value("quiesced", false));
    EXPECT_GT(b.value("sizeBytes", int64_t{0}), 0);
    return backup;
  }
};

// Redis rotates by redeploying with the new password ("redeploy"): its data stays on the volume.
TEST_F(EnginesE2E, RedisCreateConnectRotateBackupRestoreRemove) {
  VL_SKIP_UNLESS(HaveImage("redis:7.4"), "no redis:7.4 in the test engine");
  const std::string port = std::to_string(FreePort());
  auto db = Create({{"engine", "redis"},
                    {"version", "7.4"},
                    {"name", "e2e-cache"},
                    {"serverId", server_id_},
                    {"port", std::stoi(port)},
                    {"memoryMb", 128},
                    {"storageGb", 1}});
  ASSERT_TRUE(db.contains("id"));
  const std::string id = db["id"], secret = db["adminSecretId"];
  EXPECT_EQ(db["connectionString"], "redis://default:<password>@127.0.0.1:" + port);
  ASSERT_NO_FATAL_FAILURE(WaitDatabaseHealthy(id));

  auto redis = [&](const std::string& password, std::vector<std::string> cmd) {
    std::vector<std::string> argv = {
        "redis-cli", "-h",      "127.0.0.1", "-p",     port,
        "--user",    "default", "--pass",    password, "--no-auth-warning"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return Client(std::move(argv)).out;
  };
  const std::string first = Reveal(secret);
  ASSERT_EQ(first.size(), 32u);
  ASSERT_TRUE(Eventually(
      [&] {
        return redis(first, {"SET", "order", "v1"}) == "OK";
      },
      60s))
      << redis(first, {"PING"}) << Logs();

  auto rotated = Call("POST", "/api/secrets/" + secret + "/rotate");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(json::parse(rotated.body)["method"], "redeploy");
  const std::string second = Reveal(secret);
  ASSERT_NE(second, first);
  ASSERT_TRUE(Eventually([&] { return redis(second, {"PING"}) == "PONG"; }, 180s))
      << redis(second, {"PING"}) << Logs();
  EXPECT_NE(redis(first, {"PING"}), "PONG");
  EXPECT_EQ(redis(second, {"GET", "order"}), "v1");
  ASSERT_NO_FATAL_FAILURE(WaitDatabaseHealthy(id));

  const std::string backup = Backup(id);
  ASSERT_FALSE(backup.empty());
  ASSERT_TRUE(Eventually([&] { return redis(second, {"SET", "order", "v2"}) == "OK"; }, 120s));
  auto restore = Call("POST", "/api/backups/" + backup + "/restore");
  ASSERT_EQ(restore.status, 202) << restore.body;
  std::string value;
  EXPECT_TRUE(Eventually(
      [&] {
        value = redis(second, {"GET", "order"});
        return value == "v1";
      },
      240s))
      << value << "\n"
      << Logs();
  EXPECT_EQ(Call("DELETE", "/api/databases/" + id).status, 204);
}

// Redis with a replica on the real redis:7.4 image: the server is each container's process 1
// with no password on its command line, so a stop reaches it and it saves and ends cleanly
// (exit 0, the final save in its log); a rotation (a redeploy with the new password) keeps the
// data and the replica follows the primary again.
TEST_F(EnginesE2E, RedisReplicaIsProcessOneStopsCleanlyAndFollowsARotation) {
  if (!HaveImage("redis:7.4")) GTEST_SKIP() << "no redis:7.4 in the test engine";
  const std::string port = std::to_string(FreePort());
  auto db = Create({{"engine", "redis"},
                    {"version", "7.4"},
                    {"name", "e2e-queue"},
                    {"serverId", server_id_},
                    {"port", std::stoi(port)},
                    {"memoryMb", 128},
                    {"storageGb", 1},
                    {"highAvailability", true}});
  ASSERT_TRUE(db.contains("id"));
  const std::string id = db["id"], secret = db["adminSecretId"];
  ASSERT_NO_FATAL_FAILURE(WaitDatabaseHealthy(id));
  const std::string deployment = Get("/api/databases/" + id).value("deploymentId", "");
  ASSERT_FALSE(deployment.empty());
  const std::string primary = "vl-" + deployment + "-redis";
  const std::string replica = "vl-" + deployment + "-redis-replica";

  // Inside a container, with the password in the client's variable.
  auto cli = [&](const std::string& container, const std::string& password,
                 std::vector<std::string> cmd) {
    std::vector<std::string> args = {"exec",    "-e",        "REDISCLI_AUTH=" + password,
                                     container, "redis-cli", "--no-auth-warning"};
    args.insert(args.end(), cmd.begin(), cmd.end());
    auto r = Docker(docker_host_, args);
    std::string out = r && r->exit_code == 0 ? r->stdout_data : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  };
  const std::string first = Reveal(secret);
  for (const char* service : {"redis", "redis-replica"}) {
    std::string cmdline = ProcessOne(id, service);
    EXPECT_TRUE(cmdline.starts_with("redis-server")) << service << ": " << cmdline;
    EXPECT_EQ(cmdline.find(first), std::string::npos) << service << ": " << cmdline;
  }
  ASSERT_TRUE(Eventually(
      [&] {
        return cli(primary, first, {"SET", "job", "j1"}) == "OK";
      },
      60s))
      << Logs();
  EXPECT_TRUE(Eventually(
      [&] {
        return cli(replica, first, {"GET", "job"}) == "j1";
      },
      60s))
      << cli(replica, first, {"INFO", "replication"});

  auto rotated = Call("POST", "/api/secrets/" + secret + "/rotate");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(json::parse(rotated.body)["method"], "redeploy");
  const std::string second = Reveal(secret);
  ASSERT_TRUE(Eventually(
      [&] {
        return cli(primary, second, {"GET", "job"}) == "j1";
      },
      180s))
      << cli(primary, second, {"PING"}) << Logs();
  ASSERT_NO_FATAL_FAILURE(WaitDatabaseHealthy(id));
  EXPECT_TRUE(Eventually(
      [&] {
        return cli(replica, second, {"INFO", "replication"}).find("master_link_status:up") !=
                   std::string::npos &&
               cli(replica, second, {"GET", "job"}) == "j1";
      },
      120s))
      << cli(replica, second, {"INFO", "replication"});
  EXPECT_EQ(ProcessOne(id, "redis").find(second), std::string::npos);

  // A stop as the engine gives it: the signal reaches the server, which saves and exits 0
  // (a shell in its place would ignore it until the stop time-out killed the container).
  for (const auto& c : {replica, primary}) {
    auto stopped = Docker(docker_host_, {"stop", "-t", "60", c});
    ASSERT_TRUE(stopped && stopped->exit_code == 0) << c;
    auto code = Docker(docker_host_, {"inspect", "-f", "{{.State.ExitCode}}", c});
    ASSERT_TRUE(code && code->exit_code == 0);
    EXPECT_EQ(code->stdout_data, "0\n") << c;
    auto log = Docker(docker_host_, {"logs", c});
    ASSERT_TRUE(log);
    const std::string text = log->stdout_data + log->stderr_data;
    EXPECT_NE(text.find("DB saved on disk"), std::string::npos) << c << ":\n" << text;
    EXPECT_NE(text.find("ready to exit"), std::string::npos) << c << ":\n" << text;
  }
  EXPECT_EQ(Call("DELETE", "/api/databases/" + id).status, 204);
}

// MariaDB rotates in place ("exec": root and the administrator, through the mariadb client in
// the container) and issues temporary read-only logins.
TEST_F(EnginesE2E, MariaDBCreateConnectRotateBackupRestoreRemove) {
  VL_SKIP_UNLESS(HaveImage("mariadb:10.11"), "no mariadb:10.11 in the test engine");
  const std::string port = std::to_string(FreePort());
  auto db = Create({{"engine", "mariadb"},
                    {"version", "10.11"},
                    {"name", "e2e-shop"},
                    {"serverId", server_id_},
                    {"port", std::stoi(port)},
                    {"memoryMb", 256},
                    {"storageGb", 1}});
  ASSERT_TRUE(db.contains("id"));
  const std::string id = db["id"], secret = db["adminSecretId"];
  EXPECT_EQ(db["connectionString"], "mariadb://dbadmin:<password>@127.0.0.1:" + port + "/app");
  ASSERT_NO_FATAL_FAILURE(WaitDatabaseHealthy(id));
  EXPECT_TRUE(ProcessOne(id, "db").starts_with("mariadbd")) << ProcessOne(id, "db");

  auto sql = [&](const std::string& password, const std::string& statement) {
    return Client({"mariadb", "-h127.0.0.1", "-P" + port, "-udbadmin", "-p" + password, "-N", "-B",
                   "--connect-timeout=10", "app", "-e", statement});
  };
  const std::string first = Reveal(secret);
  ASSERT_EQ(first.size(), 32u);
  ASSERT_TRUE(Eventually([&] { return sql(first, "SELECT 1").ok; }, 120s))
      << sql(first, "SELECT 1").out << Logs();
  ASSERT_TRUE(sql(first, "CREATE TABLE orders (id int); INSERT INTO orders VALUES (1)").ok);

  auto rotated = Call("POST", "/api/secrets/" + secret + "/rotate");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(json::parse(rotated.body)["method"], "exec");
  const std::string second = Reveal(secret);
  ASSERT_NE(second, first);
  auto refused = sql(first, "SELECT 1");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.out.find("Access denied"), std::string::npos) << refused.out;
  EXPECT_EQ(sql(second, "SELECT id FROM orders").out, "1");

  // A temporary read-only login: it reads, it cannot write, and it is gone once revoked.
  auto tmp =
      Call("POST", "/api/databases/" + id + "/temporary-credentials", R"({"ttlMinutes":30})");
  ASSERT_EQ(tmp.status, 201) << tmp.body;
  const auto t = json::parse(tmp.body);
  const std::string tmpUser = t["username"], tmpPassword = Reveal(t["id"]);
  auto as = [&](const std::string& statement) {
    return Client({"mariadb", "-h127.0.0.1", "-P" + port, "-u" + tmpUser, "-p" + tmpPassword, "-N",
                   "-B", "--connect-timeout=10", "app", "-e", statement});
  };
  EXPECT_EQ(as("SELECT id FROM orders").out, "1");
  EXPECT_FALSE(as("INSERT INTO orders VALUES (9)").ok);
  ASSERT_EQ(Call("POST", "/api/secrets/" + t["id"].get<std::string>() + "/revoke").status, 204);
  EXPECT_FALSE(as("SELECT 1").ok);

  const std::string backup = Backup(id);
  ASSERT_FALSE(backup.empty());
  ASSERT_TRUE(Eventually([&] { return sql(second, "INSERT INTO orders VALUES (2)").ok; }, 120s))
      << Logs();
  auto restore = Call("POST", "/api/backups/" + backup + "/restore");
  ASSERT_EQ(restore.status, 202) << restore.body;
  ClientRun rows;
  EXPECT_TRUE(Eventually(
      [&] {
        rows = sql(second, "SELECT id FROM orders ORDER BY id");
        return rows.ok && rows.out == "1";
      },
      240s))
      << rows.out << "\n"
      << Logs();
  EXPECT_EQ(Call("DELETE", "/api/databases/" + id).status, 204);
}

// Memcached has no credential and keeps nothing; after its removal its name can be used again.
TEST_F(EnginesE2E, MemcachedCreateConnectRemoveAndCreateAgain) {
  VL_SKIP_UNLESS(HaveImage("memcached:1.6"), "no memcached:1.6 in the test engine");
  const int port = FreePort();
  json body = {{"engine", "memcached"},  {"version", "1.6"}, {"name", "e2e-sessions"},
               {"serverId", server_id_}, {"port", port},     {"memoryMb", 64}};
  auto db = Create(body);
  ASSERT_TRUE(db.contains("id"));
  EXPECT_FALSE(db.contains("adminSecretId"));
  const std::string id = db["id"];
  // No health check: running is as far as it goes.
  ASSERT_TRUE(
      Eventually([&] { return Get("/api/databases/" + id).value("phase", "") == "running"; }, 180s))
      << Logs();
  EXPECT_TRUE(ProcessOne(id, "memcached").starts_with("memcached")) << ProcessOne(id, "memcached");
  // The text protocol over the published port: a value stored and read back.
  std::string got;
  ASSERT_TRUE(Eventually(
      [&] {
        got = Client({"bash", "-c",
                      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                          " || exit 1; printf 'set k 0 60 2\\r\\nhi\\r\\nget k\\r\\nquit\\r\\n' "
                          ">&3; timeout 5 cat <&3"})
                  .out;
        return got.find("VALUE k 0 2\r\nhi\r\nEND") != std::string::npos;
      },
      60s))
      << got << Logs();

  ASSERT_EQ(Call("DELETE", "/api/databases/" + id).status, 204);
  // The name is free again: the removed database's Compose file no longer holds it.
  body["port"] = FreePort();
  auto again = Call("POST", "/api/databases", body.dump());
  ASSERT_EQ(again.status, 202) << again.body;
  const std::string second = json::parse(again.body)["database"]["id"];
  EXPECT_NE(second, id);
  ASSERT_TRUE(Eventually(
      [&] { return Get("/api/databases/" + second).value("phase", "") == "running"; }, 180s))
      << Logs();
  EXPECT_EQ(Call("DELETE", "/api/databases/" + second).status, 204);
}

}  // namespace
}  // namespace vl::e2e
