// A managed PostgreSQL 15 through the REST API, the real vl-agent and the test
// Docker Engine (postgres:15 made by the test services): created and healthy,
// its credential revealed and used, a temporary read-only login, an in-place
// rotation, and its removal keeping the data volume.
#include "tests/e2e_fleet.h"
#include "tests/e2e_pg.h"

namespace vl::e2e {
namespace {

using nlohmann::json;

class DatabasesE2E : public FleetTest {
 protected:
  // A PostgreSQL 15 database on the fleet's server: its record as created.
  json CreatePostgres(const std::string& name, int port) {
    auto created = Call("POST", "/api/databases",
                        json{{"engine", "postgresql"},
                             {"version", "15"},
                             {"name", name},
                             {"serverId", server_id_},
                             {"port", port},
                             {"memoryMb", 256}}
                            .dump());
    EXPECT_EQ(created.status, 202) << created.body;
    return json::parse(created.body, nullptr, false).value("database", json::object());
  }
};

TEST_F(DatabasesE2E, PostgresCreateConnectRotateRemove) {
  VL_SKIP_UNLESS(HaveImage("postgres:15"), "no postgres:15 in the test engine");
  const auto started = std::chrono::system_clock::now();
  const int port = FreePort();
  auto db = CreatePostgres("e2e-orders", port);
  ASSERT_TRUE(db.contains("id"));
  const std::string id = db["id"], dep = db["deploymentId"], secret = db["adminSecretId"];

  ASSERT_NO_FATAL_FAILURE(WaitDatabaseHealthy(id));

  // The revealed credential opens the database; a table to read.
  const std::string password = Reveal(secret);
  // Healthy is judged inside the container, where the image's first start
  // already answers on its local socket; TCP comes with the final server.
  ASSERT_TRUE(
      Eventually([&] { return Query(port, "dbadmin", password, "SELECT 1").empty(); }, 120s))
      << Logs();
  ASSERT_EQ(password.size(), 32u);
  ASSERT_EQ(Query(port, "dbadmin", password,
                  "CREATE TABLE orders (id int); INSERT INTO orders VALUES (1)"),
            "");

  // A temporary login reads, cannot write, and is refused once revoked.
  auto tmp =
      Call("POST", "/api/databases/" + id + "/temporary-credentials", R"({"ttlMinutes":30})");
  ASSERT_EQ(tmp.status, 201) << tmp.body << Logs();
  auto t = json::parse(tmp.body);
  const std::string tmpUser = t["username"], tmpPassword = Reveal(t["id"]);
  EXPECT_EQ(Query(port, tmpUser, tmpPassword, "SELECT count(*) FROM orders"), "");
  EXPECT_NE(
      Query(port, tmpUser, tmpPassword, "INSERT INTO orders VALUES (2)").find("permission denied"),
      std::string::npos);
  ASSERT_EQ(Call("POST", "/api/secrets/" + t["id"].get<std::string>() + "/revoke").status, 204);
  EXPECT_NE(Query(port, tmpUser, tmpPassword, "SELECT 1"), "");

  // Rotation in place: the new password only.
  auto rot = Call("POST", "/api/secrets/" + secret + "/rotate");
  ASSERT_EQ(rot.status, 200) << rot.body << Logs();
  const std::string rotated = Reveal(secret);
  ASSERT_NE(rotated, password);
  EXPECT_EQ(Query(port, "dbadmin", rotated, "SELECT count(*) FROM orders"), "");
  EXPECT_NE(Query(port, "dbadmin", password, "SELECT 1").find("password authentication failed"),
            std::string::npos);

  // Neither the engine's records of the execs nor the database's log hold a secret.
  auto since = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count() - 5);
  auto events =
      Docker(docker_host_, {"events", "--since", since, "--until", "0s", "--format", "{{json .}}"});
  ASSERT_TRUE(events && events->exit_code == 0);
  auto pglog = Docker(docker_host_, {"logs", "vl-" + dep + "-db"});
  ASSERT_TRUE(pglog);
  EXPECT_NE(events->stdout_data.find("exec_create"), std::string::npos);
  for (const auto& s : {password, rotated, tmpPassword}) {
    EXPECT_EQ(events->stdout_data.find(s), std::string::npos);
    EXPECT_EQ((pglog->stdout_data + pglog->stderr_data).find(s), std::string::npos);
  }

  // Removal: the container goes, the data volume stays.
  auto rm = Call("DELETE", "/api/databases/" + id);
  ASSERT_EQ(rm.status, 204) << rm.body << Logs();
  auto ps = Docker(docker_host_, {"ps", "-a", "--filter", "label=vantorelwick.deployment_id=" + dep,
                                  "--format", "{{.Names}}"});
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->stdout_data, "");
  auto vols = Docker(docker_host_, {"volume", "ls", "--format", "{{.Name}}"});
  ASSERT_TRUE(vols);
  EXPECT_NE(vols->stdout_data.find("pgdata"), std::string::npos) << vols->stdout_data;
  EXPECT_EQ(Call("GET", "/api/databases/" + id).status, 404);
}

// A quiesced backup through the server's archive store and back: the
// restored database holds what it held when the backup was taken.
TEST_F(DatabasesE2E, PostgresBackupAndRestore) {
  VL_SKIP_UNLESS(HaveImage("postgres:15"), "no postgres:15 in the test engine");
  const int port = FreePort();
  auto db = CreatePostgres("e2e-backups", port);
  ASSERT_TRUE(db.contains("id"));
  const std::string id = db["id"], secret = db["adminSecretId"];
  ASSERT_TRUE(Eventually(
      [&] { return Get("/api/databases/" + id).value("healthStatus", "") == "healthy"; }, 180s))
      << Logs();
  const std::string password = Reveal(secret);
  // Healthy is judged inside the container, where the image's first start
  // already answers on its local socket; TCP comes with the final server.
  ASSERT_TRUE(
      Eventually([&] { return Query(port, "dbadmin", password, "SELECT 1").empty(); }, 120s))
      << Logs();
  ASSERT_EQ(Query(port, "dbadmin", password,
                  "CREATE TABLE orders (id int); INSERT INTO orders VALUES (1)"),
            "");

  auto started = Call("POST", "/api/databases/" + id + "/backups", R"({"consistent":true})");
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string backup = json::parse(started.body)["backupId"];
  json b = BackupEnded(backup, 180s);
  ASSERT_EQ(b["status"], "completed") << b.dump() << Logs();
  EXPECT_TRUE(b["quiesced"].get<bool>());
  EXPECT_GT(b.value("sizeBytes", int64_t{0}), 0);

  // Back up after the quiesced copy: the second row must go with the restore.
  ASSERT_TRUE(Eventually([&] { return Query(port, "dbadmin", password, "SELECT 1") == ""; }, 120s));
  ASSERT_EQ(Query(port, "dbadmin", password, "INSERT INTO orders VALUES (2)"), "");
  auto restore = Call("POST", "/api/backups/" + backup + "/restore");
  ASSERT_EQ(restore.status, 202) << restore.body;
  std::optional<std::string> rows;
  EXPECT_TRUE(Eventually(
      [&] {
        rows = Column(port, "dbadmin", password, "SELECT id FROM orders ORDER BY id");
        return rows == "1";
      },
      240s))
      << (rows ? *rows : "no answer") << "\n"
      << Logs();
  // Its container and network go with it (the engine's address pools are few).
  EXPECT_EQ(Call("DELETE", "/api/databases/" + id).status, 204);
}

// A refresh of one database from another's consistent backup: both have the
// same administrator and primary database, so the source's files carry the
// source's password. The moment the target's redeploy reports the stack
// running again, the target's own password opens it and the source's does not.
TEST_F(DatabasesE2E, PostgresRefreshPutsTheTargetsPasswordInForceBeforeDone) {
  VL_SKIP_UNLESS(HaveImage("postgres:15"), "no postgres:15 in the test engine");
  const int srcPort = FreePort(), dstPort = FreePort();
  auto src = CreatePostgres("e2e-refresh-source", srcPort);
  auto dst = CreatePostgres("e2e-refresh-target", dstPort);
  ASSERT_TRUE(src.contains("id") && dst.contains("id"));
  const std::string srcID = src["id"], dstID = dst["id"], dstDep = dst["deploymentId"];
  ASSERT_NO_FATAL_FAILURE(WaitDatabaseHealthy(srcID));
  ASSERT_NO_FATAL_FAILURE(WaitDatabaseHealthy(dstID));
  const std::string srcPassword = Reveal(src["adminSecretId"]);
  const std::string dstPassword = Reveal(dst["adminSecretId"]);
  ASSERT_NE(srcPassword, dstPassword);
  for (auto [port, password] : {std::pair{srcPort, srcPassword}, std::pair{dstPort, dstPassword}})
    ASSERT_TRUE(
        Eventually([&] { return Query(port, "dbadmin", password, "SELECT 1").empty(); }, 120s))
        << Logs();
  ASSERT_EQ(Query(srcPort, "dbadmin", srcPassword,
                  "CREATE TABLE origin (name text); INSERT INTO origin VALUES ('source')"),
            "");

  auto started = Call("POST", "/api/databases/" + srcID + "/backups", R"({"consistent":true})");
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string backup = json::parse(started.body)["backupId"];
  json b = BackupEnded(backup, 180s);
  ASSERT_EQ(b["status"], "completed") << b.dump() << Logs();

  // Only the reports that follow the refresh count.
  auto events = [&] { return Get("/api/deployments/" + dstDep).value("events", json::array()); };
  int64_t before = 0;
  for (const auto& e : events()) before = std::max(before, e.value("id", int64_t{0}));
  auto refresh = Call("POST", "/api/databases/" + dstID + "/refresh-from-backup",
                      json{{"backupId", backup}}.dump());
  ASSERT_EQ(refresh.status, 202) << refresh.body << Logs();
  // From the moment it is accepted, the target says it is being replaced.
  auto replacing = Get("/api/databases/" + dstID);
  EXPECT_EQ(replacing["phase"], "pending") << replacing.dump();
  EXPECT_EQ(replacing["healthStatus"], "unknown");
  EXPECT_EQ(replacing["healthMessage"], "being restored from backup " + backup);

  // Done: the stack's own "running" report (the database reads as running
  // again); a failed refresh ends the wait too.
  std::string outcome;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& e : events()) {
          if (e.value("id", int64_t{0}) <= before || e.contains("service")) continue;
          const std::string phase = e.value("phase", "");
          if (phase == "running" || phase == "failed")
            outcome = phase + " " + e.value("message", "");
        }
        return !outcome.empty();
      },
      240s))
      << Logs();
  ASSERT_EQ(outcome, "running ") << Logs();
  EXPECT_NE(
      Query(dstPort, "dbadmin", srcPassword, "SELECT 1").find("password authentication failed"),
      std::string::npos);
  EXPECT_EQ(Column(dstPort, "dbadmin", dstPassword, "SELECT name FROM origin"), "source") << Logs();
  EXPECT_EQ(Get("/api/databases/" + dstID).value("phase", ""), "running");

  EXPECT_EQ(Call("DELETE", "/api/databases/" + srcID).status, 204);
  EXPECT_EQ(Call("DELETE", "/api/databases/" + dstID).status, 204);
}

// The PostgreSQL administration routes on the real container: statistics, the
// console's CSV and its bounds, managed users whose levels are checked by
// logging in as them, logical databases, sessions and query statistics.
TEST_F(DatabasesE2E, PostgresAdministration) {
  VL_SKIP_UNLESS(HaveImage("postgres:15"), "no postgres:15 in the test engine");
  const auto started = std::chrono::system_clock::now();
  const int port = FreePort();
  auto db = CreatePostgres("e2e-pgadmin", port);
  ASSERT_TRUE(db.contains("id"));
  const std::string id = db["id"], secret = db["adminSecretId"];
  const std::string base = "/api/databases/" + id + "/postgres/";
  ASSERT_TRUE(Eventually(
      [&] { return Get("/api/databases/" + id).value("healthStatus", "") == "healthy"; }, 180s))
      << Logs();
  const std::string password = Reveal(secret);
  ASSERT_TRUE(
      Eventually([&] { return Query(port, "dbadmin", password, "SELECT 1").empty(); }, 120s))
      << Logs();

  auto o = Call("GET", base + "overview");
  ASSERT_EQ(o.status, 200) << o.body << Logs();
  auto overview = json::parse(o.body);
  EXPECT_TRUE(overview["serverVersion"].get<std::string>().starts_with("15")) << o.body;
  EXPECT_GE(overview["connectionCount"].get<int>(), 1);
  EXPECT_EQ(overview["activeQueryCount"], 0);
  EXPECT_TRUE(overview["activeQueryLatencyMs"].is_null());
  EXPECT_TRUE(overview["replicationLagSeconds"].is_null());
  EXPECT_TRUE(overview["standbyReplayLagSeconds"].is_null());
  EXPECT_GT(overview["databaseBytes"].get<int64_t>(), 0);
  auto ct = Call("POST", base + "connection-test");
  ASSERT_EQ(ct.status, 200) << ct.body;
  EXPECT_EQ(json::parse(ct.body)["database"], "app");

  // The console: CSV as psql writes it; notices stay out of it.
  auto sql = [&](const std::string& text, const std::string& database = "") {
    json body{{"sql", text}};
    if (!database.empty()) body["database"] = database;
    return Call("POST", base + "query", body.dump());
  };
  ASSERT_EQ(sql("CREATE TABLE items (id serial PRIMARY KEY, name text); INSERT INTO items (name) "
                "VALUES ('a,b'), ('c')")
                .status,
            200);
  auto rows = sql("DROP TABLE IF EXISTS nothing_here; SELECT id, name FROM items ORDER BY id");
  ASSERT_EQ(rows.status, 200) << rows.body;
  EXPECT_EQ(rows.body, "id,name\n1,\"a,b\"\n2,c\n");
  EXPECT_EQ(rows.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  auto shell = sql("\\! id");
  EXPECT_EQ(shell.status, 400);
  auto wrong = sql("SELEC 1");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_TRUE(json::parse(wrong.body, nullptr, false)
                  .value("error", "")
                  .starts_with("PostgreSQL rejected the command: ERROR:  syntax error"))
      << wrong.body;

  // Managed users: their levels as PostgreSQL enforces them.
  auto user = [&](const std::string& name, const std::string& level) {
    auto r = Call("POST", base + "users", json{{"username", name}, {"permission", level}}.dump());
    EXPECT_EQ(r.status, 201) << r.body << Logs();
    return Reveal(json::parse(r.body, nullptr, false).value("secretId", ""));
  };
  const std::string reader = user("reader", "read"), writer = user("writer", "write");
  ASSERT_EQ(reader.size(), 32u);
  EXPECT_EQ(sql("CREATE TABLE later (x int); INSERT INTO later VALUES (7)").status, 200);
  struct Check {
    std::string user, password, statement;
    bool allowed;
  };
  for (const auto& c : std::vector<Check>{
           {"reader", reader, "SELECT count(*) FROM items", true},
           {"reader", reader, "SELECT x FROM later", true},
           {"reader", reader, "INSERT INTO items (name) VALUES ('r')", false},
           {"writer", writer, "INSERT INTO items (name) VALUES ('w')", true},
           {"writer", writer, "UPDATE later SET x = 8", true},
           {"writer", writer, "CREATE TABLE mine (x int)", false},
           {"reader", reader, "CREATE TEMP TABLE scratch (x int)", false},
       }) {
    SCOPED_TRACE(c.user + ": " + c.statement);
    auto err = Query(port, c.user, c.password, c.statement);
    if (c.allowed) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("permission denied"), std::string::npos) << err;
    }
  }
  auto level = [&](const std::string& name, const std::string& l) {
    return Call("PUT", base + "users/" + name + "/permissions", json{{"permission", l}}.dump())
        .status;
  };
  ASSERT_EQ(level("reader", "none"), 204);
  EXPECT_NE(Query(port, "reader", reader, "SELECT 1").find("not permitted to log in"),
            std::string::npos);
  ASSERT_EQ(level("reader", "read"), 204);
  EXPECT_EQ(Query(port, "reader", reader, "SELECT count(*) FROM items"), "");

  // A session of the writer's, listed and ended.
  std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) +
                         " dbname=app user=writer password=" + writer +
                         " connect_timeout=10 sslmode=disable application_name=e2e-held";
  PGconn* held = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(held), CONNECTION_OK) << PQerrorMessage(held);
  const int pid = PQbackendPID(held);
  auto list = Call("GET", base + "sessions");
  ASSERT_EQ(list.status, 200) << list.body;
  bool seen = false;
  for (const auto& e : json::parse(list.body))
    seen = seen || (e["pid"] == pid && e["user"] == "writer" && e["application"] == "e2e-held");
  EXPECT_TRUE(seen) << list.body;
  EXPECT_EQ(Call("POST", base + "sessions/" + std::to_string(pid) + "/terminate").status, 204);
  PGresult* after = PQexec(held, "SELECT 1");
  EXPECT_NE(PQresultStatus(after), PGRES_TUPLES_OK);
  PQclear(after);
  PQfinish(held);
  EXPECT_EQ(Call("POST", base + "sessions/" + std::to_string(pid) + "/terminate").status, 404);

  // Logical databases, the connection limit, sizes.
  auto side = Call("POST", base + "databases", R"({"name":"side_db"})");
  ASSERT_EQ(side.status, 201) << side.body;
  EXPECT_EQ(sql("SELECT current_database()", "side_db").body, "current_database\nside_db\n");
  // Each managed user connects only where its permissions say.
  auto sideUser = Call(
      "POST", base + "users",
      json{{"username", "side_reader"}, {"database", "side_db"}, {"permission", "read"}}.dump());
  ASSERT_EQ(sideUser.status, 201) << sideUser.body << Logs();
  const std::string sideReader = Reveal(json::parse(sideUser.body).value("secretId", ""));
  auto tmp =
      Call("POST", "/api/databases/" + id + "/temporary-credentials", R"({"ttlMinutes":30})");
  ASSERT_EQ(tmp.status, 201) << tmp.body << Logs();
  const auto t = json::parse(tmp.body);
  const std::string tmpUser = t["username"], tmpPassword = Reveal(t["id"]);
  // Every login against every database that takes connections: each reaches
  // the one its permission (or, for a temporary login, the primary) names.
  struct Login {
    std::string user, password, database;
  };
  for (const auto& l : std::vector<Login>{{"reader", reader, "app"},
                                          {"writer", writer, "app"},
                                          {"side_reader", sideReader, "side_db"},
                                          {tmpUser, tmpPassword, "app"}}) {
    for (const std::string database : {"app", "side_db", "postgres", "template1"}) {
      SCOPED_TRACE(l.user + " on " + database);
      auto err = Query(port, l.user, l.password, "SELECT 1", database);
      if (database == l.database) {
        EXPECT_EQ(err, "");
      } else {
        EXPECT_NE(err.find("permission denied for database"), std::string::npos) << err;
      }
    }
  }
  ASSERT_EQ(Call("PUT", base + "connection-limit", R"({"limit":50})").status, 204);
  EXPECT_EQ(json::parse(Call("GET", base + "overview").body)["connectionLimit"], 50);
  auto sizes = Call("GET", base + "sizes");
  ASSERT_EQ(sizes.status, 200) << sizes.body;
  auto sz = json::parse(sizes.body);
  std::vector<std::string> names;
  for (const auto& d : sz["databases"]) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"app", "postgres", "side_db", "template1"}));
  bool items = false;
  for (const auto& t : sz["tables"]) items = items || t["name"] == "items";
  EXPECT_TRUE(items) << sizes.body;
  EXPECT_EQ(Call("DELETE", base + "databases/side_db").status, 204);
  EXPECT_EQ(Call("DELETE", base + "databases/app").status, 400);

  // Statement statistics: refused until enabled, then listed.
  auto slow = Call("GET", base + "slow-queries");
  EXPECT_EQ(slow.status, 409) << slow.body;
  EXPECT_EQ(json::parse(slow.body, nullptr, false).value("insightsEnabled", true), false);
  ASSERT_EQ(Call("POST", base + "query-insights/enable").status, 204);
  // A role made now stands in the statistics with its verifier: it is not listed.
  user("audited", "read");
  slow = Call("GET", base + "slow-queries");
  ASSERT_EQ(slow.status, 200) << slow.body;
  EXPECT_TRUE(json::parse(slow.body).is_array());
  EXPECT_EQ(slow.body.find("SCRAM-SHA-256"), std::string::npos) << slow.body;
  EXPECT_EQ(slow.body.find("CREATE ROLE"), std::string::npos) << slow.body;

  // No managed user's password stood in a command the engine recorded.
  auto since = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count() - 5);
  auto events =
      Docker(docker_host_, {"events", "--since", since, "--until", "0s", "--format", "{{json .}}"});
  ASSERT_TRUE(events && events->exit_code == 0);
  EXPECT_NE(events->stdout_data.find("exec_create"), std::string::npos);
  for (const auto& p : {reader, writer}) EXPECT_EQ(events->stdout_data.find(p), std::string::npos);
  EXPECT_EQ(Call("DELETE", "/api/databases/" + id).status, 204);
}

}  // namespace
}  // namespace vl::e2e
