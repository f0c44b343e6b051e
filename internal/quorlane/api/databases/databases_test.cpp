// The database routes over the whole router, real PostgreSQL and scripted
// agents on real sessions.
#include <functional>
#include <future>
#include <thread>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/api/linked_testing.h"
#include "internal/quorlane/dbcatalog/catalog.h"
#include "internal/quorlane/dbops/postgres_monitor.h"
#include "internal/quorlane/engine/database_actions.h"
#include "internal/quorlane/engine/database_migration.h"
#include "internal/quorlane/store/store.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/text/base64.h"
#include "internal/shared/text/quote.h"

namespace vl::api::testing {
namespace {

using agent::v1::AgentMessage;
using agent::v1::ControlMessage;
using nlohmann::json;
using namespace std::chrono_literals;

// What the scripted database container does with each command it is given.
struct FakeDatabase {
  // Guards the fields below. answer() holds it for the whole of an exec reply, so a test takes it
  // before it changes the script or reads execs, and must not hold it across a request that makes
  // the database run a command, since the reply would wait for it.
  std::mutex mu;
  // Sent with the closing message of a command, unless refuse picks that command, in which case 1
  // is sent whatever stands here.
  int exitCode = 0;
  std::string output;  // written to stderr on failure
  // Sent as standard output for each command until a test changes it, also when the command fails.
  // A test that expects different answers from two commands has to set it again between them.
  std::string stdoutData;
  // Each exec command in order of arrival. Nothing clears it, so tests note its size before a
  // request and look at the entries added after that.
  std::vector<agent::v1::ExecStartCommand> execs;
  // Runs after the command is recorded and before anything is sent, with mu held. A callback that
  // locks mu itself would deadlock, as std::mutex is not recursive.
  std::function<void()> beforeReply;
  // When set and true for a command's last argument (the SQL), that command
  // fails with exit code 1 and "ERROR: refused" on stderr.
  std::function<bool(const std::string&)> refuse;
};

// Plays the agent's side of two commands. An exec is answered with standard error if there is any,
// then standard output, then a closing message with the exit code; an undeploy is answered with
// success. Other commands, such as deploy_stack, get no reply here, so a deployment's phase moves
// on when a test reports it or writes it into the store.
void answer(FakeDatabase& db, const ControlMessage& m, ScriptedAgent& a) {
  AgentMessage reply;
  if (m.has_exec_start()) {
    std::lock_guard g(db.mu);
    db.execs.push_back(m.exec_start());
    if (db.beforeReply) db.beforeReply();
    const auto& cmd = m.exec_start().cmd();
    // refuse is asked once per command, so a callback that counts its calls counts commands. It
    // sees the last argument, which is the SQL when psql gets it with -c; a rotation sends its SQL
    // as input instead, so there the argument says nothing about the statement.
    const bool refused = db.refuse && !cmd.empty() && db.refuse(cmd[cmd.size() - 1]);
    if (!db.output.empty() || refused) {
      auto* c = reply.mutable_exec_output();
      c->set_request_id(m.exec_start().request_id());
      c->set_data(refused ? "ERROR: refused\n" : db.output);
      c->set_is_stderr(true);
      a.Send(reply);
      // The next message reuses the same exec_output field. Without clearing it, is_stderr would
      // stay true and the standard output that follows would arrive as standard error.
      reply.Clear();
    }
    // In pieces of 1 MiB, as an agent reads them (a message stays far below
    // the session's size limit).
    for (size_t at = 0; at < db.stdoutData.size(); at += 1 << 20) {
      // An empty stdoutData sends no data message at all. One of 8 MiB and 1 byte goes out as nine
      // messages, the last holding a single byte.
      auto* c = reply.mutable_exec_output();
      c->set_request_id(m.exec_start().request_id());
      c->set_data(db.stdoutData.substr(at, 1 << 20));
      a.Send(reply);
      reply.Clear();
    }
    auto* c = reply.mutable_exec_output();
    c->set_request_id(m.exec_start().request_id());
    // The closing message comes last and carries the exit code but no data. Each message repeats
    // the request id, which ties the pieces to the command they answer.
    c->set_done(true);
    c->set_exit_code(refused ? 1 : db.exitCode);
    a.Send(reply);
  } else if (m.has_undeploy()) {
    auto* r = reply.mutable_container_op_result();
    r->set_request_id(m.undeploy().request_id());
    r->set_success(true);
    a.Send(reply);
  }
}

class DatabasesTest : public LinkedAPITest {
 protected:
  // The order matters: AdjustDeps hands the vault's pointer to the server, so the vault must exist
  // before StartServer, and the logins and the agent need a running server. A fatal assertion in a
  // helper leaves only that helper, which is why failure is checked again after each of the first
  // steps.
  void SetUp() override {
    LinkedAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UseVault();
    if (HasFatalFailure()) return;
    StartServer("127.0.0.1:0", true);
    adminID_ = NewUser("admin@example.com", "admin");
    viewerID_ = NewUser("viewer@example.com", "viewer");
    admin_ = Login("admin@example.com");
    viewer_ = Login("viewer@example.com");
    // The callback captures this and scripts the agent from db_, so tests change the agent's
    // behaviour through db_ and never replace the callback.
    auto [id, agent] = ConnectAgent(
        "db-host", [this](const ControlMessage& m, ScriptedAgent& a) { answer(db_, m, a); });
    ASSERT_NE(agent, nullptr);
    server_ = id;
    agent_ = agent;
  }
  void AdjustDeps(Deps& d) override { d.vault = vault_.get(); }

  // Sends the smallest valid creation, with the members of extra laid over it. The merge is
  // shallow: a "backup" object in extra goes in whole. An empty token means the admin.
  ClientResponse Create(const json& extra = json::object(), const std::string& token = "") {
    json body = {{"engine", "postgresql"}, {"name", "orders"}, {"serverId", server_}};
    // Create({}, token) passes a null JSON value, and update() throws for anything that is not an
    // object, so the merge is skipped then.
    if (extra.is_object()) body.update(extra);
    return Do("POST", "/api/databases", token.empty() ? admin_ : token, body.dump());
  }
  // Creates a database as the admin and returns its ID. It cannot use ASSERT because it returns a
  // value, so a refusal is recorded as a failure together with the answer's body. Tests that
  // create several databases give each its own name and port, since a clash in either is refused.
  std::string CreatedID(const json& extra = json::object()) {
    auto r = Create(extra);
    EXPECT_EQ(r.status, 202) << r.body;
    return JSON(r)["database"].value("id", "");
  }
  json Get(const std::string& id) { return JSON(Do("GET", "/api/databases/" + id, admin_)); }
  std::string AdminSecret(const std::string& id) { return Get(id).value("adminSecretId", ""); }

  // The first column of the first row as text, or an empty string when no row came back. Counts
  // are therefore compared with strings such as "0".
  std::string Scalar(const std::string& q) {
    auto rows = Sql(q);
    return rows.size() ? std::string(rows[0].Text(0)) : "";
  }

  FakeDatabase db_;
  std::string adminID_, viewerID_, admin_, viewer_, server_;
  ScriptedAgent* agent_ = nullptr;
};

TEST_F(DatabasesTest, CatalogPreviewAndRefusals) {
  auto cat = Do("GET", "/api/database-engines", viewer_);
  ASSERT_EQ(cat.status, 200);
  EXPECT_EQ(JSON(cat).size(), 19u);

  // Preview is open to a viewer although creation is not. With 18123 as the main port, the native
  // port 9000 is published on 19000; the clash with "holder" further down depends on that derived
  // number.
  auto pre =
      Do("POST", "/api/databases/preview", viewer_,
         json{{"engine", "clickhouse"}, {"name", "events"}, {"serverId", server_}, {"port", 18123}}
             .dump());
  ASSERT_EQ(pre.status, 200) << pre.body;
  auto p = JSON(pre);
  EXPECT_EQ(p["extraPorts"].dump(), R"([{"container":9000,"host":19000,"name":"Native"}])");
  EXPECT_EQ(p["credentials"].dump(), R"(["Administrator password"])");
  EXPECT_EQ(p["primaryService"], "clickhouse");
  // A preview must leave nothing behind. No database has been created yet in this test, so a
  // single Compose file here would come from the preview.
  EXPECT_EQ(Scalar("SELECT count(*) FROM compose_files"), "0");
  EXPECT_EQ(Create({}, viewer_).status, 403);

  // Another database holds 19000; a container publishes 5433.
  CreatedID({{"name", "holder"}, {"port", 19000}});
  // The container maps its port 80 to 5433 on the host, and it is the host port that blocks a
  // database. Its ID has 20 characters, while the refusal shows the first 12, 0123456789ab.
  ASSERT_TRUE(st_->ReplaceContainers(ctx_, server_,
                                     {store::ContainerState{.ContainerID = "0123456789abcdef0123",
                                                            .Name = "web",
                                                            .State = "running",
                                                            .Ports = {{"", 80, 5433, "tcp"}}}}));
  // The figures behind the capacity refusals: 4294967296 bytes are 4096 MB, so 4097 is one too
  // many. 107374182400 bytes are 100 GB, of which 80 percent is used, leaving 20 GB, so 21 is
  // refused. Three CPUs exceed the two reported.
  Sql("UPDATE servers SET last_resources = '{\"totalMemoryBytes\": 4294967296, "
      "\"numCpus\": 2, \"totalDiskBytes\": 107374182400, \"diskPercent\": 80}'"
      " WHERE id = '" +
      server_ + "'");
  struct Case {
    json body;
    int status;
    std::string error;
  };
  // The first case breaks both engine and name, which fixes that the engine is checked first. The
  // clickhouse case asks for a free main port, so its clash comes from the derived port 19000.
  // With high availability the memory counts twice: 2 x 2049 = 4098 MB against 4096. The cron case
  // runs every 10 minutes, below the 15-minute floor that the creation after the loop just meets.
  for (const auto& c : std::vector<Case>{
           {{{"engine", "nosuch"}, {"name", "!!"}}, 400, "unknown database engine \"nosuch\""},
           {{{"name", "x"}},
            400,
            "name must be 3-40 lowercase letters, digits or hyphens, starting with a letter"},
           {{{"serverId", ""}}, 400, "serverId is required"},
           {{{"serverId", "nope"}}, 400, "serverId nope is not a valid ID"},
           {{{"serverId", NewUUID()}}, 404, "server not found"},
           {{{"name", "holder"}, {"port", 6000}},
            409,
            "a database named \"holder\" already exists"},
           {{{"engine", "clickhouse"}, {"port", 18123}, {"storageGb", 5}},
            409,
            "port 19000 on this server is already assigned to database \"holder\""},
           {{{"port", 5433}},
            409,
            "port 5433 is already published by container 0123456789ab on this server"},
           {{{"memoryMb", 4097}}, 400, "4097 MB of memory requested but db-host only has 4096 MB"},
           {{{"engine", "cassandra"}, {"highAvailability", true}, {"memoryMb", 2049}},
            400,
            "4098 MB of memory requested but db-host only has 4096 MB"},
           {{{"cpus", 3}}, 400, "3 CPUs requested but db-host only has 2"},
           {{{"storageGb", 21}},
            400,
            "21 GB of storage requested but db-host has about 20 GB free"},
           {{{"backup", {{"cron", "*/10 * * * *"}}}},
            400,
            "backups can run at most every 15 minutes"},
           {{{"backup", {{"retentionDays", -1}}}},
            400,
            "retention must be 0-3650 days and 0-1000 backups"},
           {{{"engine", "memcached"}, {"backup", {{"cron", "@daily"}}}},
            400,
            "this engine keeps no data on disk, so there is nothing to back up"},
           {{{"cloneBackupId", NewUUID()}},
            409,
            "clone requires a completed consistent volume backup"},
       }) {
    auto r = Create(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_EQ(JSON(r).value("error", ""), c.error) << c.body.dump();
  }
  // A 15-minute schedule passes.
  EXPECT_EQ(
      Create({{"name", "every15"}, {"port", 6001}, {"backup", {{"cron", "*/15 * * * *"}}}}).status,
      202);
  // A port of the wrong JSON type is refused as a bad request and does not fall back to the
  // engine's default.
  EXPECT_EQ(Create({{"name", "bad"}, {"port", "x"}}).status, 400);
}

TEST_F(DatabasesTest, CreationStoresReferencesAndAnswersTheView) {
  auto r = Create({{"backup", {{"cron", "0 3 * * *"}, {"retentionCount", 3}}}});
  ASSERT_EQ(r.status, 202) << r.body;
  auto j = JSON(r);
  EXPECT_EQ(j["deployment"]["status"], "dispatched");
  // The connection string in the view holds the literal placeholder <password>, so the answer of a
  // creation can be shown or logged without giving the credential away.
  EXPECT_EQ(j["warnings"].size(), 1u);
  const auto& v = j["database"];
  EXPECT_EQ(v["engineName"], "PostgreSQL");
  EXPECT_EQ(v["connectionString"], "postgresql://dbadmin:<password>@127.0.0.1:5432/app");
  EXPECT_EQ(v["backupCron"], "0 3 * * *");
  EXPECT_EQ(v["extraPorts"].dump(), "[]");

  // The stack went out with a vault reference, never a value.
  auto deploy = agent_->WaitFor([](const ControlMessage& m) { return m.has_deploy_stack(); });
  ASSERT_TRUE(deploy);
  // The environment names the secret by ID behind "vault:", and the Compose text refers to the
  // variable. The value thus appears in neither part of the message.
  auto env = deploy->deploy_stack().env();
  ASSERT_EQ(env.count("DB_PASSWORD"), 1u);
  EXPECT_EQ(env.at("DB_PASSWORD"), "vault:" + v["adminSecretId"].get<std::string>());
  EXPECT_NE(deploy->deploy_stack().compose_yaml().find("${DB_PASSWORD}"), std::string::npos);

  auto list = JSON(Do("GET", "/api/databases", viewer_));
  ASSERT_EQ(list.size(), 1u);
  auto detail = Get(v["id"]);
  EXPECT_EQ(detail["engineInfo"]["id"], "postgresql");
  EXPECT_EQ(detail["backups"].dump(), "[]");
  // canManage is worked out for the caller, not stored with the database: the admin gets true, the
  // viewer, who did not create it, gets false for the same record.
  EXPECT_TRUE(detail["canManage"].get<bool>());
  EXPECT_FALSE(JSON(Do("GET", "/api/databases/" + v["id"].get<std::string>(), viewer_))["canManage"]
                   .get<bool>());
  EXPECT_EQ(Scalar("SELECT count(*) FROM secrets WHERE database_id IS NOT NULL"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_events WHERE action = 'database.create'"), "1");

  // Two creations of one name at once: one wins.
  std::vector<std::future<int>> both;
  // The two requests differ in port, 7000 and 7001, so the name is the one thing they can clash
  // on. Without the lock held from the checks to the insert, both could find the name free and
  // both be accepted.
  for (int i = 0; i < 2; ++i)
    both.push_back(std::async(std::launch::async, [&, i] {
      return Create({{"name", "twin"}, {"port", 7000 + i}}).status;
    }));
  std::vector<int> got = {both[0].get(), both[1].get()};
  // Either request may win the race, so the statuses are sorted before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{202, 409}));

  // A Compose file left by a removed database blocks the name; the secrets
  // made for the attempt go again.
  ASSERT_TRUE(st_->CreateComposeFile(ctx_, "db-leftover", "services: {}\n", ""));
  // The Compose file is named "db-" plus the database's name, so "leftover" meets db-leftover. The
  // name check on databases passes, as no record has that name; the count taken here shows that
  // the failed attempt leaves no orphaned secret.
  auto before = Scalar("SELECT count(*) FROM secrets");
  auto clash = Create({{"name", "leftover"}, {"port", 7100}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(JSON(clash)["error"], "a Compose file named db-leftover already exists");
  EXPECT_EQ(Scalar("SELECT count(*) FROM secrets"), before);
}

TEST_F(DatabasesTest, OfflineAgentKeepsTheRecordAndSaysSo) {
  agent_->Close();
  // Closing the session is noticed asynchronously. The loop waits up to 200 x 10 ms = 2 seconds; a
  // creation sent earlier could still find the server connected and be dispatched.
  for (int i = 0; i < 200 && link_.dispatcher.IsConnected(server_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The answer is an error but names the database and its deployment, because both records stay.
  // The caller needs the IDs to find and retry or remove them, and the rest of the test works on
  // that same record.
  auto r = Create();
  EXPECT_EQ(r.status, 409) << r.body;
  auto j = JSON(r);
  EXPECT_EQ(j["error"], "server not connected");
  ASSERT_TRUE(j.contains("databaseId"));
  EXPECT_TRUE(j.contains("deploymentId"));
  auto id = j["databaseId"].get<std::string>();
  // Removal needs the agent to take the stack down first. When that fails the record must stay, or
  // the containers would run on with nothing pointing to them; the backup and rotation requests
  // below still find it.
  auto rm = Do("DELETE", "/api/databases/" + id, admin_);
  EXPECT_EQ(rm.status, 502);
  EXPECT_EQ(JSON(rm)["error"], "could not remove database stack: agent not connected");
  // The backup row is written before the command is sent. When sending fails the row is marked
  // failed and its ID returned, so it does not stay pending for ever.
  auto b = Do("POST", "/api/databases/" + id + "/backups", admin_);
  EXPECT_EQ(b.status, 409);
  EXPECT_EQ(JSON(b)["error"], "server not connected");
  EXPECT_EQ(Scalar("SELECT status FROM backups WHERE id = '" +
                   JSON(b)["backupId"].get<std::string>() + "'"),
            "failed");
  auto rot = Do("POST", "/api/secrets/" + AdminSecret(id) + "/rotate", admin_);
  EXPECT_EQ(rot.status, 409);
  EXPECT_EQ(JSON(rot)["error"], "server not connected");
}

TEST_F(DatabasesTest, CredentialRightsRevealAndOneDownloadPerVersion) {
  auto id = CreatedID();
  auto secret = AdminSecret(id);
  // A viewer may list credentials without being able to reveal them. The mask has twelve
  // characters while the value has 32, so it tells nothing about the length.
  auto creds = JSON(Do("GET", "/api/databases/" + id + "/credentials", viewer_));
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_FALSE(creds[0]["canReveal"].get<bool>());
  EXPECT_EQ(creds[0]["masked"],
            "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_FALSE(creds[0].contains("value"));

  // Without a grant the viewer learns nothing, not even that it exists.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/reveal"}, {"POST", "/download"}, {"GET", "/grants"}})
    EXPECT_EQ(Do(method, "/api/secrets/" + secret + path, viewer_).body, "credential not found\n")
        << path;
  // An empty object grants without an expiry. The second request, with an expiry in the past, is
  // refused and leaves the first grant in place, as the viewer can still reveal the value
  // afterwards.
  auto share = Do("PUT", "/api/secrets/" + secret + "/grants/" + viewerID_, admin_, "{}");
  ASSERT_EQ(share.status, 200) << share.body;
  EXPECT_EQ(JSON(share)[0]["email"], "viewer@example.com");
  EXPECT_EQ(Do("PUT", "/api/secrets/" + secret + "/grants/" + viewerID_, admin_,
               R"({"expiresAt":"2001-01-01T00:00:00Z"})")
                .status,
            400);
  creds = JSON(Do("GET", "/api/databases/" + id + "/credentials", viewer_));
  EXPECT_TRUE(creds[0]["canReveal"].get<bool>());
  EXPECT_FALSE(creds[0]["canManage"].get<bool>());
  // With a grant the viewer knows the credential exists, so the refusal is now 403 and no longer
  // the "credential not found" given to someone without one. Being allowed to reveal does not
  // include seeing or changing who else may.
  EXPECT_EQ(Do("GET", "/api/secrets/" + secret + "/grants", viewer_).status, 403);

  auto rev = Do("POST", "/api/secrets/" + secret + "/reveal", viewer_);
  ASSERT_EQ(rev.status, 200);
  EXPECT_EQ(rev.headers.Get("Cache-Control"), "no-store");
  auto value = JSON(rev)["value"].get<std::string>();
  EXPECT_EQ(value.size(), 32u);

  // Two downloads of one version at once: exactly one file.
  std::vector<std::future<ClientResponse>> two;
  for (int i = 0; i < 2; ++i)
    two.push_back(std::async(std::launch::async, [&] {
      return Do("POST", "/api/secrets/" + secret + "/download", viewer_);
    }));
  // Which download wins is left to chance, so the two are swapped until a is the one that got the
  // file. The loser gets 410: this version's file is gone for good, not merely busy.
  auto a = two[0].get(), b = two[1].get();
  if (a.status != 200) std::swap(a, b);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 410);
  EXPECT_EQ(a.headers.Get("Content-Disposition"), "attachment; filename=\"orders-admin.env\"");
  EXPECT_NE(a.body.find("DB_PASSWORD=" + value + "\n"), std::string::npos);
  EXPECT_NE(a.body.find("DB_URL=postgresql://dbadmin:" + value + "@127.0.0.1:5432/app\n"),
            std::string::npos);
  // The losing download writes no audit event, so the trail holds one entry for the one file
  // handed out.
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_events WHERE action = 'secret.download'"), "1");
  // Deleting a grant that does not exist also answers 204, so a repeated request is harmless. Once
  // the real grant is gone, the viewer is back to a 404 on reveal.
  EXPECT_EQ(Do("DELETE", "/api/secrets/" + secret + "/grants/" + NewUUID(), admin_).status, 204);
  EXPECT_EQ(Do("DELETE", "/api/secrets/" + secret + "/grants/" + viewerID_, admin_).status, 204);
  EXPECT_EQ(Do("POST", "/api/secrets/" + secret + "/reveal", viewer_).status, 404);
  EXPECT_EQ(JSON(Do("GET", "/api/users/directory", viewer_)).size(), 2u);
}

TEST_F(DatabasesTest, RotationAndTemporaryLoginsThroughTheAgent) {
  auto id = CreatedID();
  auto secret = AdminSecret(id);
  auto before = vault_->Open(ctx_, secret);
  ASSERT_TRUE(before);

  auto ok = Do("POST", "/api/secrets/" + secret + "/rotate", admin_);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // "exec" means the password was changed by a command inside the running database, without a
  // redeploy. The stored version goes up by exactly one.
  EXPECT_EQ(JSON(ok)["method"], "exec");
  EXPECT_EQ(JSON(ok)["credential"]["version"], before->secret.Version + 1);
  auto after = vault_->Open(ctx_, secret);
  ASSERT_TRUE(after);
  {
    std::lock_guard g(db_.mu);
    // Creating the database ran no command in the container, so the rotation's is the first one
    // recorded.
    ASSERT_EQ(db_.execs.size(), 1u);
    const auto& e = db_.execs[0];
    EXPECT_EQ(e.container_id(), "vl-" + Get(id)["deploymentId"].get<std::string>() + "-db");
    ASSERT_TRUE(e.has_input());
    // Arguments can be seen in a process list, so the statement travels as input. Even there it
    // holds a SCRAM verifier, from which the password cannot be read back.
    for (const auto& arg : e.cmd()) EXPECT_EQ(arg.find(after->value), std::string::npos);
    EXPECT_EQ(e.input().find(after->value), std::string::npos);  // a verifier, not the value
    EXPECT_NE(e.input().find("SCRAM-SHA-256$4096:"), std::string::npos);
  }

  // The database refuses: its words come back masked, the vault unchanged.
  {
    // The scripted refusal quotes the stored password, as a database might echo part of a
    // statement. The answer must keep the rest of the message and replace just that value.
    std::lock_guard g(db_.mu);
    db_.exitCode = 3;
    db_.output = "ERROR: no way for " + after->value + "\n";
  }
  auto refused = Do("POST", "/api/secrets/" + secret + "/rotate", admin_);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(JSON(refused)["error"],
            "the database rejected the change: command exited with status 3: ERROR: no way for "
            "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  // The version is unchanged because the vault is written after the database has accepted the new
  // password, so a refusal needs no undoing.
  EXPECT_EQ(vault_->Open(ctx_, secret)->secret.Version, after->secret.Version);

  // Temporary logins: lifetime bounds, then one issued and revoked.
  {
    std::lock_guard g(db_.mu);
    db_.exitCode = 0;
    db_.output.clear();
  }
  // 30 days are 30 x 24 x 60 = 43200 minutes, so 43201 is the first value above the range, as 0 is
  // the first below it.
  for (int64_t ttl : {0, -1, 43201})
    EXPECT_EQ(Do("POST", "/api/databases/" + id + "/temporary-credentials", admin_,
                 json{{"ttlMinutes", ttl}}.dump())
                  .body,
              "lifetime must be between 1 minute and 30 days\n")
        << ttl;
  auto tmp =
      Do("POST", "/api/databases/" + id + "/temporary-credentials", admin_, R"({"ttlMinutes":60})");
  ASSERT_EQ(tmp.status, 201) << tmp.body;
  auto t = JSON(tmp);
  EXPECT_EQ(t["kind"], "temporary");
  EXPECT_EQ(t["username"].get<std::string>().rfind("tmp_", 0), 0u);
  auto file = Do("POST", "/api/secrets/" + t["id"].get<std::string>() + "/download", admin_);
  EXPECT_NE(file.body.find("DB_USERNAME=" + t["username"].get<std::string>()), std::string::npos);
  EXPECT_NE(file.body.find("DB_URL=postgresql://" + t["username"].get<std::string>() + ":"),
            std::string::npos);
  // The two kinds exclude each other's operation: a temporary login cannot be rotated, only
  // revoked, and the administrator's credential cannot be revoked, which would lock everyone out
  // of managing the database.
  EXPECT_EQ(Do("POST", "/api/secrets/" + t["id"].get<std::string>() + "/rotate", admin_).status,
            400);
  EXPECT_EQ(Do("POST", "/api/secrets/" + secret + "/revoke", admin_).status, 400);
  EXPECT_EQ(Do("POST", "/api/secrets/" + t["id"].get<std::string>() + "/revoke", admin_).status,
            204);
  // Taken after the first revocation, so any command the second one ran would show as a larger
  // count.
  size_t execs = 0;
  {
    std::lock_guard g(db_.mu);
    execs = db_.execs.size();
  }
  EXPECT_EQ(Do("POST", "/api/secrets/" + t["id"].get<std::string>() + "/revoke", admin_).status,
            204);
  {
    std::lock_guard g(db_.mu);
    EXPECT_EQ(db_.execs.size(), execs);  // already revoked: nothing runs
  }

  // The database changed but the vault cannot store it: three attempts, then the database is
  // given the stored password back, and the two agree.
  const std::string stored =
      JSON(Do("POST", "/api/secrets/" + secret + "/reveal", admin_))["value"].get<std::string>();
  // The trigger makes each UPDATE on secrets fail while reads go on working. That puts the failure
  // exactly between the database's change and the vault's, and still lets the test reveal the
  // stored value.
  Sql("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'vault down'; END $$ "
      "LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE UPDATE ON secrets FOR EACH ROW EXECUTE "
      "FUNCTION refuse()");
  {
    std::lock_guard g(db_.mu);
    execs = db_.execs.size();
  }
  auto undone = Do("POST", "/api/secrets/" + secret + "/rotate", admin_);
  EXPECT_EQ(undone.status, 502) << undone.body;
  auto uj = JSON(undone);
  // rfind with position 0 is a prefix test; the reason after the last colon differs with the kind
  // of failure, so it is not compared here.
  EXPECT_EQ(uj["error"].get<std::string>().rfind(
                "the new password could not be stored, so the database was given its previous "
                "password back; nothing changed, try again: ",
                0),
            0u);
  // Nothing changed in the end, so there is no new password the user would have to keep, and the
  // answer must not show one.
  EXPECT_FALSE(uj.contains("newPassword"));
  {
    std::lock_guard g(db_.mu);
    // Two commands: the rotation's own and the one that undoes it. The repeated attempts to store
    // the value run nothing in the database.
    ASSERT_EQ(db_.execs.size(), execs + 2);
    // The second statement gives the role a verifier of the stored password.
    const std::string& sql = db_.execs.back().input();
    const std::string mark = "WITH PASSWORD '";
    const auto at = sql.find(mark);
    ASSERT_NE(at, std::string::npos) << sql;
    // Cuts the verifier out from behind the opening quote to the next quote. It has the form
    // SCRAM-SHA-256$4096:salt$keys, so the salt lies between the first colon and the next dollar
    // sign; searching from the colon skips the dollar sign in front of 4096.
    const std::string verifier =
        sql.substr(at + mark.size(), sql.find('\'', at + mark.size()) - at - mark.size());
    const auto salt64 = verifier.substr(
        verifier.find(':') + 1, verifier.find('$', verifier.find(':')) - verifier.find(':') - 1);
    auto salt = Base64Decode(salt64);
    ASSERT_TRUE(salt) << verifier;
    // A verifier depends on its salt, so two for one password normally differ. Computing it again
    // with the salt found in the statement gives an equal string only for the same password, which
    // proves that the old one was given back.
    EXPECT_EQ(verifier, dbcatalog::PostgresPasswordVerifierWithSalt(stored, *salt));
  }
  EXPECT_EQ(JSON(Do("POST", "/api/secrets/" + secret + "/reveal", admin_))["value"], stored);

  // The server's own database going away mid-write: the answer says so in
  // its own words (the driver's text names the database's address), the
  // log keeps the driver's text.
  Sql("CREATE OR REPLACE FUNCTION refuse() RETURNS trigger AS $$ BEGIN PERFORM "
      "pg_terminate_backend(pg_backend_pid()); RETURN NEW; END $$ LANGUAGE plpgsql");
  // The trigger now ends the connection that runs the update, so the failure is a lost connection
  // and not an error raised by a statement. The outcome for the two passwords has to be the same
  // as before.
  auto away = Do("POST", "/api/secrets/" + secret + "/rotate", admin_);
  EXPECT_EQ(away.status, 502) << away.body;
  EXPECT_EQ(JSON(away)["error"],
            "the new password could not be stored, so the database was given its previous "
            "password back; nothing changed, try again: the server's database is not answering");
  EXPECT_NE(Logs().find("terminating connection"), std::string::npos);
  EXPECT_EQ(JSON(Do("POST", "/api/secrets/" + secret + "/reveal", admin_))["value"], stored);
  // Back to the plain error, so that the last case differs from the first one only in the database
  // refusing the undo.
  Sql("CREATE OR REPLACE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'vault "
      "down'; END $$ LANGUAGE plpgsql");

  // When the database refuses that too, the one copy goes to the user.
  {
    std::lock_guard g(db_.mu);
    // The rotation's statement runs; the one that would give the old password back fails.
    db_.refuse = [n = 0](const std::string&) mutable { return n++ > 0; };
  }
  auto lost = Do("POST", "/api/secrets/" + secret + "/rotate", admin_);
  EXPECT_EQ(lost.status, 500) << lost.body;
  // The database has the new password and the vault the old one. The answer then carries the only
  // copy, so it must not be cached, and the log records the event without the value.
  auto lj = JSON(lost);
  EXPECT_EQ(lj["error"].get<std::string>().rfind(
                "the database now uses a new password, but storing it failed: ", 0),
            0u);
  EXPECT_EQ(lj["newPassword"].get<std::string>().size(), 32u);
  EXPECT_EQ(lost.headers.Get("Cache-Control"), "no-store");
  EXPECT_NE(Logs().find("database password rotated but the new value could not be stored"),
            std::string::npos);
  EXPECT_EQ(Logs().find(lj["newPassword"].get<std::string>()), std::string::npos);
}

TEST_F(DatabasesTest, LifecycleReconfigureRemoveAndBackups) {
  auto id = CreatedID({{"version", "16"}});
  auto view = Get(id);
  const std::string dep = view["deploymentId"];
  const std::string path = "/api/databases/" + id + "/configuration";
  EXPECT_EQ(Do("PATCH", path, admin_, "{}").body, "database must be running\n");
  // The scripted agent sends no deployment status by itself, so the phase is written straight into
  // the store. Without it each change below would stop at "database must be running".
  Sql("UPDATE deployments SET phase = 'running' WHERE id = '" + dep + "'");
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // From version 16, 17 is another major version and is refused outright. 16.4 has the same major
  // but changes the image, so it needs a fresh backup first. Storage may grow but not shrink. None
  // of these cases changes the record, so they can share one database.
  for (const auto& c : std::vector<Case>{
           {"", 400, "invalid request\n"},
           {R"({"version":"17"})", 409,
            "{\"error\":\"major-version changes require a controlled migration into a new "
            "instance; an in-place image swap is unsafe\"}\n"},
           {R"({"version":"16.4"})", 409,
            "{\"error\":\"take a completed consistent volume backup within the past 24 hours "
            "before changing the PostgreSQL image\"}\n"},
           {R"({"storageGb":5})", 400, "storage allocation cannot be reduced\n"},
       }) {
    auto r = Do("PATCH", path, admin_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // Memory alone changes here, with version and storage left out of the body. Absent members keep
  // their values, so the backup rule for a new image does not apply.
  auto ok = Do("PATCH", path, admin_, R"({"memoryMb":2048})");
  ASSERT_EQ(ok.status, 202) << ok.body;
  EXPECT_EQ(JSON(ok)["deployment"]["status"], "dispatched");
  auto file = st_->GetComposeFile(ctx_, Get(id)["composeFileId"].get<std::string>());
  ASSERT_TRUE(file);
  EXPECT_NE(file->Content.find("memory: 2048M"), std::string::npos);

  // A held change whose Compose file moved on is refused when it runs.
  engine::DatabaseConfigParams stale{id, "16", 4096, 1, 10, "services: {}\n", file->Version - 1};
  // The parameters go to a deployer built here on the same store and link. This runs the action as
  // it would run after an approval, past the route's own checks. The file version is one behind
  // the stored one, so the comparison at execution is what must stop it.
  engine::ActionParams params;
  params.DatabaseConfig = json(engine::ToJSON(stale));
  engine::Deployer e(engine::DeployerDepsFromLink(CaptureLogger(), *st_, link_, ""));
  auto d = st_->GetDeployment(ctx_, dep);
  ASSERT_TRUE(d);
  auto out = e.Execute(ctx_, *d, "database_reconfigure", params, engine::Actor{adminID_});
  ASSERT_FALSE(out);
  EXPECT_EQ(engine::AsActionError(out.error())->status, 409);
  EXPECT_EQ(out.error().Message(),
            "database Compose definition changed while request was pending; review and retry");

  // Backup policy and an on-demand backup.
  auto pol = Do("PUT", "/api/databases/" + id + "/backup-policy", admin_,
                R"({"cron":"","retentionDays":7})");
  // An empty cron removes the schedule. The view then leaves the member out altogether, so clients
  // test for its presence and not for an empty string.
  ASSERT_EQ(pol.status, 200) << pol.body;
  EXPECT_FALSE(JSON(pol).contains("backupCron"));
  // The body is well-formed JSON; its 5000 blanks are what gets it refused. Had it been cut at a
  // limit and read leniently, a backup with default settings might have started instead.
  EXPECT_EQ(Do("POST", "/api/databases/" + id + "/backups", admin_,
               "{\"consistent\":" + std::string(5000, ' ') + "false}")
                .body,
            "invalid backup request\n");
  auto b = Do("POST", "/api/databases/" + id + "/backups", admin_, R"({"consistent":false})");
  ASSERT_EQ(b.status, 202) << b.body;
  auto cmd = agent_->WaitFor([](const ControlMessage& m) { return m.has_backup(); });
  ASSERT_TRUE(cmd);
  EXPECT_FALSE(cmd->backup().quiesce());
  EXPECT_EQ(cmd->backup().backup_id(), JSON(b)["backupId"]);

  // Removal: the stack goes through the agent, the record with its secrets.
  auto rm = Do("DELETE", "/api/databases/" + id, admin_);
  EXPECT_EQ(rm.status, 204) << rm.body;
  EXPECT_EQ(Do("GET", "/api/databases/" + id, admin_).status, 404);
  // The deployment row outlives the database, in phase "removed", so its history can still be
  // read. The database record and its secrets are gone.
  EXPECT_EQ(Scalar("SELECT phase FROM deployments WHERE id = '" + dep + "'"), "removed");
  EXPECT_EQ(Scalar("SELECT count(*) FROM secrets"), "0");
}

// The record says what runs: a change's settings arrive with the agent's word
// that its revision runs, a failed one leaves the record and writes the
// Compose text back (and may be changed again), and a rollback brings the
// earlier settings back.
TEST_F(DatabasesTest, TheRecordFollowsTheRolloutThatAppliesIt) {
  auto id = CreatedID({{"version", "16"}});
  const std::string dep = Get(id)["deploymentId"];
  // The default allocation. It must differ from 2048, or the checks below could not tell the
  // changed settings from the old ones.
  const int64_t memory = Get(id)["memoryMb"];
  const std::string path = "/api/databases/" + id + "/configuration";
  // Sends a status as the agent would for one revision of this deployment. The message is filled
  // in for a failure and is what later shows as failureReason.
  auto report = [&](int revision, agent::v1::DeployPhase phase) {
    AgentMessage m;
    auto* s = m.mutable_deploy_status();
    s->set_deployment_id(dep);
    s->set_revision(revision);
    s->set_phase(phase);
    s->set_message(phase == agent::v1::DEPLOY_PHASE_FAILED ? "image pull failed" : "");
    agent_->Send(m);
  };
  // Reports are handled asynchronously, so the state is polled for up to 200 x 50 ms = 10 seconds.
  // The condition runs once more for the return value and must therefore have no side effects.
  auto until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
  };
  // Waits for the stack of one given revision, so a stack sent earlier for another revision does
  // not satisfy it. The revisions here run 1 for creation, 2 for the failed change, 3 for the
  // retry and 4 for the rollback.
  auto stackOf = [&](int revision) {
    return agent_->WaitFor([revision](const ControlMessage& m) {
      return m.has_deploy_stack() && m.deploy_stack().revision() == revision;
    });
  };
  auto memoryIn = [&](const std::string& text) {
    return text.find("memory: 2048M") != std::string::npos;
  };
  auto fileText = [&] {
    return st_->GetComposeFile(ctx_, Get(id)["composeFileId"].get<std::string>())->Content;
  };
  ASSERT_TRUE(stackOf(1));
  report(1, agent::v1::DEPLOY_PHASE_RUNNING);
  report(1, agent::v1::DEPLOY_PHASE_HEALTHY);
  ASSERT_TRUE(until([&] { return Get(id)["healthStatus"] == "healthy"; }));
  ASSERT_EQ(Get(id)["phase"], "running");

  ASSERT_EQ(Do("PATCH", path, admin_, R"({"memoryMb":2048})").status, 202);
  ASSERT_TRUE(stackOf(2));
  // Between dispatch and the agent's report the two deliberately disagree: the Compose text
  // already has the new memory, the record still the old.
  EXPECT_EQ(Get(id)["memoryMb"], memory);  // nothing runs it yet
  EXPECT_TRUE(memoryIn(fileText()));
  report(2, agent::v1::DEPLOY_PHASE_FAILED);
  ASSERT_TRUE(until([&] { return Get(id)["phase"] == "failed"; }));
  EXPECT_EQ(Get(id)["memoryMb"], memory);
  EXPECT_EQ(Get(id)["failureReason"], "image pull failed");
  // The text is written back as part of handling the failure, perhaps a little after the phase is
  // visible, so this too is polled. If the new text stayed, the next change would build on
  // settings that never ran.
  ASSERT_TRUE(until([&] { return !memoryIn(fileText()); }));

  // The same change is accepted again because the record never took it over. It gets a revision of
  // its own, 3, and does not reuse the failed 2.
  ASSERT_EQ(Do("PATCH", path, admin_, R"({"memoryMb":2048})").status, 202);
  ASSERT_TRUE(stackOf(3));
  report(3, agent::v1::DEPLOY_PHASE_RUNNING);
  ASSERT_TRUE(until([&] { return Get(id)["memoryMb"] == 2048; }));
  report(3, agent::v1::DEPLOY_PHASE_HEALTHY);  // its place on the server is free again

  // A rollback sends revision 1's content as the new revision 4, so revision numbers only grow.
  // Like any change, it alters the record when the agent says it runs, which is why 2048 is still
  // expected two lines on.
  auto back = Do("POST", "/api/deployments/" + dep + "/rollback", admin_, R"({"revision":1})");
  ASSERT_EQ(back.status, 202) << back.body;
  ASSERT_TRUE(stackOf(4));
  EXPECT_EQ(Get(id)["memoryMb"], 2048);
  report(4, agent::v1::DEPLOY_PHASE_RUNNING);
  EXPECT_TRUE(until([&] { return Get(id)["memoryMb"] == memory; }));
}

// A rotation that takes effect at a redeploy waits for approval like any
// other; rejected, it leaves the vault holding the value the database has.
TEST_F(DatabasesTest, HeldRedeployRotationRestoresOnRejection) {
  // The rule is bound to the environment "production", which the creation below picks through its
  // profile. Both the creation and the redeploy that the rotation needs are then held.
  store::EnvironmentPolicy policy;
  policy.Environment = "production";
  policy.RequireApproval = true;
  ASSERT_TRUE(st_->UpsertEnvironmentPolicy(ctx_, policy, ""));
  auto r = Create({{"engine", "redis"}, {"name", "cache"}, {"profile", "production"}});
  ASSERT_EQ(r.status, 202) << r.body;
  auto j = JSON(r);
  EXPECT_EQ(j["deployment"]["status"], "pending_approval");
  EXPECT_EQ(j["database"]["phase"], "awaiting_approval");
  const std::string secret = j["database"]["adminSecretId"];
  auto before = vault_->Open(ctx_, secret);
  ASSERT_TRUE(before);

  auto rot = Do("POST", "/api/secrets/" + secret + "/rotate", admin_);
  ASSERT_EQ(rot.status, 200) << rot.body;
  auto rj = JSON(rot);
  EXPECT_EQ(rj["method"], "redeploy");
  EXPECT_EQ(rj["message"],
            "New credential stored. It takes effect when the redeploy runs (pending approval); "
            "until then the database still accepts the previous one.");
  // The vault already holds the new value while the redeploy waits, since the redeploy reads it
  // from there. A rejection must therefore put the old one back.
  EXPECT_NE(vault_->Open(ctx_, secret)->value, before->value);

  auto reject =
      Do("POST",
         "/api/deployment-requests/" + rj["deployment"]["requestId"].get<std::string>() + "/reject",
         admin_, R"({"comment":"not now"})");
  ASSERT_EQ(reject.status, 204) << reject.body;
  auto after = vault_->Open(ctx_, secret);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->value, before->value);
  // Two steps up, not back to the start: the rotation stored one version and the rejection another
  // with the earlier value. Version numbers are not reused, even when a value returns.
  EXPECT_EQ(after->secret.Version, before->secret.Version + 2);
}

}  // namespace
}  // namespace vl::api::testing

namespace vl::api::testing {
namespace {

// A refresh restores another database's consistent backup into the target's
// own deployment; a logical backup dumps one running PostgreSQL database.
TEST_F(DatabasesTest, RefreshAndLogicalBackup) {
  // A second server, so that a backup can be restored on a machine other than the one that made
  // it. Its agent has no script and only needs to receive the command.
  auto [other_server, other_agent] = ConnectAgent("db-host-2");
  ASSERT_NE(other_agent, nullptr);
  const std::string source = CreatedID({{"name", "source"}, {"port", 15501}});
  const std::string target = CreatedID({{"name", "target"}, {"port", 15502}});
  const std::string remote =
      CreatedID({{"name", "remote"}, {"port", 15503}, {"serverId", other_server}});
  const std::string newer = CreatedID({{"name", "newer"}, {"port", 15504}, {"version", "16"}});
  Sql("UPDATE deployments SET phase = 'running'");
  auto dep = [&](const std::string& id) { return Get(id).value("deploymentId", ""); };
  // Writes a finished backup straight into the store. The path does not exist and need not, since
  // the tests look at the command sent to the agent and no archive is fetched.
  auto backup = [&](const std::string& db, bool quiesced, const std::string& format) {
    auto id = st_->CreateBackup(ctx_, dep(db), server_, "", "manual", quiesced, format);
    EXPECT_TRUE(id);
    EXPECT_TRUE(st_->CompleteBackupUpload(ctx_, *id, "/nowhere/" + *id + ".tar", 1));
    return *id;
  };
  const std::string good = backup(source, true, "volumes");
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // The rows run from the request to the pair of databases. The two backup states share one
  // answer: a volume copy taken without quiescing and a logical dump are equally unfit to replace
  // data files. A backup of the database itself is sent to restore, and data files of another
  // PostgreSQL major version cannot be opened.
  const Case cases[] = {
      {"no backupId", target, "{}", 400, "backupId is required\n"},
      {"unknown backup", target, json{{"backupId", NewUUID()}}.dump(), 404, "backup not found\n"},
      {"not quiesced", target, json{{"backupId", backup(source, false, "volumes")}}.dump(), 409,
       "refresh requires a completed, consistent backup\n"},
      {"logical", target, json{{"backupId", backup(source, true, "postgres_custom")}}.dump(), 409,
       "refresh requires a completed, consistent backup\n"},
      {"own backup", source, json{{"backupId", good}}.dump(), 400,
       "use restore for a backup of this same instance\n"},
      {"other major", newer, json{{"backupId", good}}.dump(), 409,
       "source and target must have the same PostgreSQL major version, administrator, and "
       "primary database name\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Do("POST", "/api/databases/" + tc.target + "/refresh-from-backup", admin_, tc.body);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.answer);
  }
  EXPECT_EQ(Do("POST", "/api/databases/" + target + "/refresh-from-backup", viewer_,
               json{{"backupId", good}}.dump())
                .status,
            403);

  // Same server: the plain URL, no grant; the target keeps its own password.
  struct Ok {
    std::string target;
    ScriptedAgent* agent;
    std::string server;
    bool grant;
  };
  for (const auto& ok :
       {Ok{target, agent_, server_, false}, Ok{remote, other_agent, other_server, true}}) {
    // The same backup is restored twice, first on its own server and then on the other. The loop's
    // first round finds no grant, which shows that a grant is made just where it is needed.
    auto r = Do("POST", "/api/databases/" + ok.target + "/refresh-from-backup", admin_,
                json{{"backupId", good}}.dump());
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(JSON(r)["deploymentId"], dep(ok.target));
    auto cmd = ok.agent->WaitFor(
        [&](const ControlMessage& m) {
          return m.has_restore() && m.restore().deployment_id() == dep(ok.target);
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(cmd);
    const auto& rc = cmd->restore();
    std::string url = "/api/agent/backups/" + good + "/blob";
    // The query names the server the restore is for, so the grant can be matched when another
    // server's agent asks for the archive.
    if (ok.grant) url += "?serverId=" + ok.server;
    EXPECT_TRUE(rc.download_url().ends_with(url)) << rc.download_url();
    EXPECT_EQ(rc.source_deployment_id(), dep(source));
    // The restored files bring the source's password with them. The agent therefore gets the
    // target's own password and sets it afterwards; here it has to be the value itself, not a
    // "vault:" reference.
    EXPECT_TRUE(rc.sync_postgres_password());
    EXPECT_FALSE(rc.postgres_logical());
    EXPECT_FALSE(rc.env().at("DB_PASSWORD").empty());
    EXPECT_EQ(rc.env().at("DB_PASSWORD").find("vault:"), std::string::npos);
    auto granted = st_->HasBackupRestoreGrant(ctx_, good, ok.server);
    ASSERT_TRUE(granted);
    EXPECT_EQ(*granted, ok.grant);
  }

  // A logical backup of a running database; none of one that is not.
  auto lb = Do("POST", "/api/databases/" + source + "/logical-backups", admin_);
  ASSERT_EQ(lb.status, 202) << lb.body;
  auto b = st_->GetBackup(ctx_, JSON(lb).value("backupId", ""));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Format, "postgres_custom");
  // Matching on the backup's ID keeps the wait from ending at a command for another backup.
  auto cmd = agent_->WaitFor(
      [&](const ControlMessage& m) { return m.has_backup() && m.backup().backup_id() == b->ID; },
      std::chrono::seconds(30));
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd->backup().postgres_logical());
  // pg_dump works on a consistent snapshot of a running server, so the containers need not be
  // paused for a logical backup, unlike for a copy of the volumes.
  EXPECT_FALSE(cmd->backup().quiesce());
  EXPECT_EQ(cmd->backup().postgres_database(), Get(source).value("databaseName", ""));
  Sql("UPDATE deployments SET phase = 'stopped' WHERE id = '" + dep(target) + "'");
  auto stopped = Do("POST", "/api/databases/" + target + "/logical-backups", admin_);
  EXPECT_EQ(stopped.status, 409);
  EXPECT_EQ(JSON(stopped)["error"], "database must be running");
}

// A migration loads a logical backup of an older major version into an
// empty target; its execution checks everything again.
TEST_F(DatabasesTest, MigrationFromALogicalBackup) {
  const std::string source = CreatedID({{"name", "old"}, {"port", 15601}, {"version", "15"}});
  const std::string target = CreatedID({{"name", "new"}, {"port", 15602}, {"version", "16"}});
  const std::string same = CreatedID({{"name", "same"}, {"port", 15603}, {"version", "15"}});
  Sql("UPDATE deployments SET phase = 'running'");
  auto dep = [&](const std::string& id) { return Get(id).value("deploymentId", ""); };
  auto backup = [&](const std::string& db, const std::string& format) {
    auto id = st_->CreateBackup(ctx_, dep(db), server_, "", "manual", false, format);
    EXPECT_TRUE(id);
    EXPECT_TRUE(st_->CompleteBackupUpload(ctx_, *id, "/nowhere/" + *id + ".tar", 1));
    return *id;
  };
  // The dump comes from version 15. The "new" database runs 16 and may take it; "same" runs 15 and
  // may not.
  const std::string dump = backup(source, "postgres_custom");
  auto migrate = [&](const std::string& db, const std::string& b) {
    return Do("POST", "/api/databases/" + db + "/migrate-from-backup", admin_,
              json{{"backupId", b}}.dump());
  };
  // Sets what psql prints for the emptiness query: the number of relations in the target, ended by
  // a newline. "0" lets a migration go on, anything above stops it.
  auto setRelations = [&](const std::string& n) {
    std::lock_guard g(db_.mu);
    db_.stdoutData = n + "\n";
  };
  setRelations("0");
  struct Case {
    const char* name;
    std::string target, backup;
    std::string relations;
    int status;
    std::string answer;
  };
  // The first two rows report an empty target, so their refusals must come from the backup's
  // format and the versions. The last row is valid in both respects and fails on its three
  // relations alone.
  const Case cases[] = {
      {"volume backup", target, backup(source, "volumes"), "0", 409,
       "a completed PostgreSQL logical backup is required\n"},
      {"same major", same, dump, "0", 409, "target must run a newer PostgreSQL major version\n"},
      {"target holds tables", target, dump, "3", 409, "migration target must be empty\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    setRelations(tc.relations);
    auto r = migrate(tc.target, tc.backup);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.answer);
  }

  // The emptiness check runs psql without a terminal, on the target's database.
  setRelations("0");
  size_t before = 0;
  {
    std::lock_guard g(db_.mu);
    before = db_.execs.size();
  }
  auto r = migrate(target, dump);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(JSON(r)["status"], "dispatched");
  EXPECT_EQ(JSON(r)["message"], "PostgreSQL migration started");
  {
    std::lock_guard g(db_.mu);
    ASSERT_GT(db_.execs.size(), before);
    const auto& ex = db_.execs.back();
    EXPECT_TRUE(ex.has_input());
    std::vector<std::string> argv(ex.cmd().begin(), ex.cmd().end());
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv.front(), "psql");
    EXPECT_EQ(argv.back(), engine::kUserRelationsSQL);
  }
  auto cmd = agent_->WaitFor(
      [&](const ControlMessage& m) {
        return m.has_restore() && m.restore().deployment_id() == dep(target);
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(cmd);
  // Unlike a refresh, a migration loads a dump into the running target. No data files are swapped,
  // so the command needs no password to set, no environment and no Compose text.
  EXPECT_TRUE(cmd->restore().postgres_logical());
  EXPECT_FALSE(cmd->restore().sync_postgres_password());
  EXPECT_TRUE(cmd->restore().env().empty());
  EXPECT_TRUE(cmd->restore().compose_yaml().empty());
  EXPECT_EQ(cmd->restore().backup_id(), dump);

  // Run later (after an approval): a target filled meanwhile, or a backup gone.
  engine::Deployer later(engine::DeployerDepsFromLink(CaptureLogger(), *st_, link_, "http://x"));
  auto d = st_->GetDeployment(ctx_, dep(target));
  ASSERT_TRUE(d);
  engine::ActionParams params;
  params.DatabaseMigration = json(engine::ToJSON(engine::DatabaseMigrationParams{target, dump}));
  // The executor runs psql itself, which is why it is given the relay for exec streams. Between
  // request and approval the target may have filled up, so the check made by the route cannot be
  // relied on.
  auto exec = engine::DatabaseMigrationExecutor(link_.exec_stream_relay);
  setRelations("1");
  auto filled = exec(ctx_, later, *d, params, engine::Actor{});
  ASSERT_FALSE(filled);
  EXPECT_EQ(filled.error().Message(), "migration target must be empty");
  // The relation count is still "1" at this point, yet the answer is about the backup. The backup
  // is thus checked before a command is run on the target.
  Sql("UPDATE backups SET status = 'failed' WHERE id = '" + dump + "'");
  auto gone = exec(ctx_, later, *d, params, engine::Actor{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "migration backup is no longer available");
  // Parameters without the migration part give an error, not a crash, for an action stored without
  // them.
  auto none = exec(ctx_, later, *d, engine::ActionParams{}, engine::Actor{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "migration request is missing");
}

// Who reaches which PostgreSQL route: reads for every session, the rest for
// an admin or the database's creator; the guard keeps viewers off changes.
TEST_F(DatabasesTest, PostgresRouteRights) {
  const std::string pg = CreatedID({{"name", "rights"}, {"port", 15701}});
  const std::string owned = CreatedID({{"name", "owned"}, {"port", 15702}});
  const std::string mysql = CreatedID({{"name", "mysql1"}, {"port", 15703}, {"engine", "mysql"}});
  const std::string stopped = CreatedID({{"name", "stopped"}, {"port", 15704}});
  // All databases are set running first and one is stopped afterwards; the other way round the
  // stopped one would run again.
  Sql("UPDATE deployments SET phase = 'running'");
  Sql("UPDATE deployments SET phase = 'stopped' WHERE id = '" +
      Get(stopped).value("deploymentId", "") + "'");
  // Makes the viewer the creator of "owned". This is the one difference from "rights" that matters
  // below, so it separates the creator's rights from the role's.
  Sql("UPDATE database_instances SET created_by = '" + viewerID_ + "' WHERE id = '" + owned + "'");
  {
    std::lock_guard g(db_.mu);
    db_.stdoutData = "[]";
  }
  struct Route {
    const char* method;
    const char* path;
    bool manage;
  };
  // The flag says who may call the route once the guard has let the request through. For a viewer
  // it matters with GET only; connection-test is open to every reader, but as a POST it is still
  // stopped by the guard.
  const Route routes[] = {
      {"GET", "overview", false},
      {"GET", "metrics", false},
      {"GET", "alerts", false},
      {"GET", "sessions", true},
      {"GET", "slow-queries", true},
      {"POST", "query-insights/enable", true},
      {"GET", "sizes", false},
      {"POST", "query", true},
      {"POST", "connection-test", false},
      {"POST", "databases", true},
      {"DELETE", "databases/extra", true},
      {"POST", "users", true},
      {"PUT", "users/someone/permissions", true},
      {"POST", "sessions/42/terminate", true},
      {"PUT", "connection-limit", true},
  };
  for (const auto& rt : routes) {
    SCOPED_TRACE(std::string(rt.method) + " " + rt.path);
    auto call = [&](const std::string& id, const std::string& token) {
      return Do(rt.method, "/api/databases/" + id + "/postgres/" + rt.path, token, "{}");
    };
    const bool get = std::string_view(rt.method) == "GET";
    // The viewer: reads pass, manage reads are the owner's, changes are the guard's.
    auto v = call(pg, viewer_);
    if (!get) {
      EXPECT_EQ(v.status, 403);
      EXPECT_EQ(v.body, "forbidden\n");
    } else if (rt.manage) {
      EXPECT_EQ(v.status, 403);
      EXPECT_EQ(v.body, "only the database owner or an admin can manage it\n");
      // The same viewer and the same route, on a database the viewer created. Only the absence of
      // a 403 is checked, as the scripted output does not suit each route.
      EXPECT_NE(call(owned, viewer_).status, 403);
    } else {
      EXPECT_NE(v.status, 403) << v.body;
    }
    auto a = call(pg, admin_);
    // An admin passes the rights check and the engine check everywhere. The status is otherwise
    // left open, because "{}" is an incomplete body for some of these routes.
    EXPECT_NE(a.status, 403) << a.body;
    EXPECT_NE(a.status, 501) << a.body;
    EXPECT_EQ(call(pg, "").status, 401);
    // Refusals of the record itself, for everyone who passed the guard.
    auto m = call(mysql, admin_);
    // The body "{}" would be refused by several routes, yet each answers 501, 409 or 404. The
    // record is therefore checked before the body is read.
    EXPECT_EQ(m.status, 501);
    EXPECT_EQ(JSON(m).value("error", ""), "this operation currently supports PostgreSQL instances");
    auto s = call(stopped, admin_);
    EXPECT_EQ(s.status, 409);
    EXPECT_EQ(JSON(s).value("error", ""), "database must be running");
    auto gone = call(NewUUID(), admin_);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "database not found\n");
  }
}

// The administration routes' own checks, and the statements they hand to
// psql in the database's container.
TEST_F(DatabasesTest, PostgresAdministrationStatements) {
  const std::string id = CreatedID({{"name", "admin"}, {"port", 15801}});
  Sql("UPDATE deployments SET phase = 'running'");
  const auto view = Get(id);
  const std::string admin = view.value("adminUsername", ""), own = view.value("databaseName", "");
  ASSERT_FALSE(admin.empty());
  const std::string base = "/api/databases/" + id + "/postgres/";
  // Scripts the commands that follow. With code 0 it also clears the error text, so a failure set
  // earlier does not leak into the next case.
  auto reply = [&](std::string out, int code = 0) {
    std::lock_guard g(db_.mu);
    db_.stdoutData = std::move(out);
    db_.exitCode = code;
    db_.output = code ? "ERROR:  syntax error at or near \"SELEC\"\n" : "";
  };
  auto execCount = [&] {
    std::lock_guard g(db_.mu);
    return db_.execs.size();
  };
  // Copies the arguments under the lock, so they can be examined without holding it while further
  // requests run.
  auto execsSince = [&](size_t from) {
    std::lock_guard g(db_.mu);
    std::vector<std::vector<std::string>> out;
    for (size_t i = from; i < db_.execs.size(); ++i)
      out.emplace_back(db_.execs[i].cmd().begin(), db_.execs[i].cmd().end());
    return out;
  };
  auto lastSQL = [&] {
    std::lock_guard g(db_.mu);
    return db_.execs.empty() ? "" : db_.execs.back().cmd(db_.execs.back().cmd_size() - 1);
  };

  // Identifiers: kept exactly between double quotes, or refused before any command.
  struct Ident {
    std::string name;
    std::string quoted;  // empty: refused
  };
  // PostgreSQL keeps 63 bytes of an identifier and cuts the rest off silently. 63 characters pass
  // and 64 are refused, or the name created would differ from the one asked for.
  const std::string long63 = "a" + std::string(62, 'b');
  for (const auto& c : std::vector<Ident>{{"a", "\"a\""},
                                          {"_x1", "\"_x1\""},
                                          {"Orders", "\"Orders\""},
                                          {long63, "\"" + long63 + "\""},
                                          {long63 + "c", ""},
                                          {"", ""},
                                          {"1abc", ""},
                                          {"a-b", ""},
                                          {"a b", ""},
                                          {"a\"b", ""},
                                          {"Pg_cron", ""}}) {
    SCOPED_TRACE(c.name);
    reply("");
    const size_t before = execCount();
    auto r = Do("POST", base + "databases", admin_, json{{"name", c.name}}.dump());
    if (c.quoted.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(JSON(r).value("error", ""), "invalid PostgreSQL identifier " + Quote(c.name));
      // A refused name must not reach the container at all, not even as a statement that would
      // fail there.
      EXPECT_EQ(execCount(), before);
    } else {
      EXPECT_EQ(r.status, 201) << r.body;
      EXPECT_EQ(JSON(r).value("name", ""), c.name);
      // CREATE DATABASE cannot run inside a transaction block, and psql sends the statements of
      // one -c together, so each statement is a command of its own.
      auto made = execsSince(before);
      ASSERT_EQ(made.size(), 2u);
      EXPECT_EQ(made[0].back(), "CREATE DATABASE " + c.quoted + " OWNER \"" + admin + "\"");
      // Only the users granted on it may connect.
      EXPECT_EQ(made[1].back(),
                "REVOKE CONNECT, TEMPORARY ON DATABASE " + c.quoted + " FROM PUBLIC");
    }
  }

  // Plain-text refusals of path values and bodies.
  struct Refusal {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  // 64 KiB of blanks inside an otherwise valid query, enough to pass the size allowed for a
  // request. It must be refused as a whole and not run with its end cut off.
  const std::string big(64 << 10, ' ');
  // The connection limits lie one step outside the range on either side: -2 and 100001. A process
  // ID must be a whole positive number, so 12x is refused and not read as 12. The meta-command has
  // a leading blank, which must not hide the backslash.
  for (const auto& c : std::vector<Refusal>{
           {"DELETE", "databases/" + own, "", 400,
            "cannot delete the instance's primary or system database\n"},
           {"DELETE", "databases/postgres", "", 400,
            "cannot delete the instance's primary or system database\n"},
           {"DELETE", "databases/template0", "", 400,
            "cannot delete the instance's primary or system database\n"},
           {"DELETE", "databases/template1", "", 400,
            "cannot delete the instance's primary or system database\n"},
           {"POST", "sessions/0/terminate", "", 400, "invalid pid\n"},
           {"POST", "sessions/-3/terminate", "", 400, "invalid pid\n"},
           {"POST", "sessions/12x/terminate", "", 400, "invalid pid\n"},
           {"PUT", "connection-limit", R"({"limit":-2})", 400,
            "limit must be -1 (unlimited) or 0-100000\n"},
           {"PUT", "connection-limit", R"({"limit":100001})", 400,
            "limit must be -1 (unlimited) or 0-100000\n"},
           {"PUT", "connection-limit", R"({"limit":"5"})", 400, "invalid request\n"},
           {"POST", "users", "[]", 400, "invalid request\n"},
           {"POST", "query", R"({"sql":"   \n"})", 400, "sql is required\n"},
           {"POST", "query", R"({"sql":" \\! id"})", 400,
            "psql meta-commands are not accepted; send SQL statements\n"},
           {"POST", "query", R"({"sql":"SELECT 1","pad":")" + big + "\"}", 400,
            "invalid query request\n"},
           {"POST", "query", R"({"sql":1})", 400, "invalid query request\n"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 40));
    const size_t before = execCount();
    auto r = Do(c.method, base + c.path, admin_, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(execCount(), before);
  }

  // JSON refusals of role changes: the level first, then the role.
  struct Grant {
    std::string role, permission, error;
  };
  // Levels are compared exactly, so "READ" is not "read", and the second row shows that the level
  // is judged before the role. The administrator's name is protected in any case of letters:
  // "POSTGRES" counts as postgres.
  for (const auto& c : std::vector<Grant>{
           {"reader", "READ", "permission must be read, write, or none"},
           {"postgres", "READ", "permission must be read, write, or none"},
           {"POSTGRES", "read", "cannot change the instance administrator's permissions"},
           {admin, "none", "cannot change the instance administrator's permissions"},
       }) {
    SCOPED_TRACE(c.role + " " + c.permission);
    auto r = Do("PUT", base + "users/" + c.role + "/permissions", admin_,
                json{{"permission", c.permission}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(JSON(r).value("error", ""), c.error);
  }

  // A name like the system database's, in other letters, is just a name.
  reply("");
  ASSERT_EQ(Do("DELETE", base + "databases/Postgres", admin_).status, 204);
  EXPECT_EQ(lastSQL(), "DROP DATABASE \"Postgres\" WITH (FORCE)");
  // With nothing in the body the limit is 0 and the database is the instance's primary one. -1 has
  // to be given explicitly to lift the limit.
  ASSERT_EQ(Do("PUT", base + "connection-limit", admin_, "{}").status, 204);
  EXPECT_EQ(lastSQL(), "ALTER DATABASE \"" + own + "\" CONNECTION LIMIT 0");
  ASSERT_EQ(
      Do("PUT", base + "connection-limit", admin_, R"({"limit":-1,"database":"side"})").status,
      204);
  EXPECT_EQ(lastSQL(), "ALTER DATABASE \"side\" CONNECTION LIMIT -1");
  // psql prints "t" when the session was found and ended. No output means no row matched, perhaps
  // because the process ID belongs to another database or has gone, and the route answers 404.
  reply("t\n");
  EXPECT_EQ(Do("POST", base + "sessions/4242/terminate", admin_).status, 204);
  EXPECT_EQ(lastSQL(),
            "SELECT pg_terminate_backend(4242) FROM pg_stat_activity WHERE pid=4242 AND "
            "datname=current_database() AND pid<>pg_backend_pid()");
  reply("");
  auto none = Do("POST", base + "sessions/4242/terminate", admin_);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "session not found or not terminated\n");

  // The console: CSV of psql without a terminal, on the database asked for.
  reply("a,b\r\n1,2\r\n");
  size_t before = execCount();
  auto q = Do("POST", base + "query", admin_, R"({"sql":"SELECT 1 a, 2 b","database":"side"})");
  ASSERT_EQ(q.status, 200) << q.body;
  // psql ends its lines here with a carriage return and a line feed; the download has plain line
  // feeds.
  EXPECT_EQ(q.body, "a,b\n1,2\n");
  EXPECT_EQ(q.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(q.headers.Get("Content-Disposition"), "attachment; filename=\"query-results.csv\"");
  EXPECT_EQ(q.headers.Get("Cache-Control"), "no-store");
  auto execs = execsSince(before);
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0], (std::vector<std::string>{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-P",
                                                "pager=off", "-U", admin, "-d", "side", "--csv",
                                                "-P", "footer=off", "-c", "SELECT 1 a, 2 b"}));
  {
    std::lock_guard g(db_.mu);
    EXPECT_TRUE(db_.execs.back().has_input());
  }
  // Past the 1 MiB of a single value, or the console's 8 MiB: refused whole,
  // never cut.
  reply(std::string((1 << 20) + 1, '['));
  // One byte above 1 MiB is enough for a refusal. These routes parse the output as one JSON value,
  // and a cut one would be unreadable or, worse, incomplete without notice.
  auto big_result = Do("GET", base + "sessions", admin_);
  EXPECT_EQ(big_result.status, 413);
  EXPECT_EQ(JSON(big_result).value("error", ""),
            "result exceeds the 1 MB download limit; narrow the query");
  reply(std::string((8 << 20) + 1, 'x'));
  EXPECT_EQ(Do("POST", base + "query", admin_, R"({"sql":"SELECT 8"})").status, 413);
  // The output has 8 MiB less one byte and the body exactly 8 MiB, because the missing final
  // newline is added. This is thus the largest such result that fits.
  reply(std::string((8 << 20) - 1, 'x'));
  auto just = Do("POST", base + "query", admin_, R"({"sql":"SELECT 8"})");
  EXPECT_EQ(just.status, 200);
  EXPECT_EQ(just.body.size(), size_t{8} << 20);
  // A failing statement is the user's mistake, so the console answers 400 with PostgreSQL's own
  // words and the trailing newline removed.
  reply("", 1);
  auto bad = Do("POST", base + "query", admin_, R"({"sql":"SELEC 1"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(JSON(bad).value("error", ""),
            "PostgreSQL rejected the command: ERROR:  syntax error at or near \"SELEC\"");

  // Permission levels: 9 statements for "none", 16 for "write", in order; the first takes
  // PostgreSQL's connect-to-all default away from every database that takes connections,
  // the primary one and template1 included.
  reply("");
  before = execCount();
  ASSERT_EQ(Do("PUT", base + "users/reader/permissions", admin_, R"({"permission":"none"})").status,
            204);
  execs = execsSince(before);
  ASSERT_EQ(execs.size(), 9u);
  EXPECT_TRUE(execs[0].back().starts_with("DO $vl$")) << execs[0].back();
  EXPECT_NE(execs[0].back().find("WHERE datallowconn LOOP"), std::string::npos) << execs[0].back();
  // No database is left out by name, so a default that lets everyone connect cannot survive in one
  // of them.
  EXPECT_EQ(execs[0].back().find("datname <>"), std::string::npos) << execs[0].back();
  EXPECT_EQ(execs[1].back(), "REVOKE ALL ON DATABASE \"" + own + "\" FROM \"reader\"");
  // The login is taken away before the open sessions are ended. In the other order a client could
  // connect again between the two statements.
  EXPECT_EQ(execs[7].back(), "ALTER ROLE \"reader\" NOLOGIN");
  EXPECT_EQ(execs[8].back(),
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename='reader' AND "
            "pid<>pg_backend_pid()");
  before = execCount();
  ASSERT_EQ(Do("PUT", base + "users/writer/permissions", admin_,
               R"({"permission":"write","database":"side"})")
                .status,
            204);
  execs = execsSince(before);
  ASSERT_EQ(execs.size(), 16u);
  // Index 10 is the value after -d: psql, -X, -q, -v, ON_ERROR_STOP=1, -P, pager=off, -U, the user
  // and -d take 0 to 9. Schemas belong to one database, so these statements must connect to
  // "side", while GRANT CONNECT names its database and can run from the primary one.
  EXPECT_EQ(execs[2][10], "side");  // schema statements run in the database granted on
  EXPECT_EQ(execs[7].back(), "GRANT CONNECT ON DATABASE \"side\" TO \"writer\"");
  EXPECT_EQ(execs[7][10], own);
  EXPECT_EQ(execs[14].back(),
            "ALTER DEFAULT PRIVILEGES FOR ROLE \"" + admin +
                "\" IN SCHEMA public GRANT USAGE,SELECT ON SEQUENCES TO \"writer\"");
  // LOGIN comes last, so the role cannot connect while its rights are half changed.
  EXPECT_EQ(execs[15].back(), "ALTER ROLE \"writer\" LOGIN");

  // A managed user: a SCRAM verifier, never the password, in the command;
  // the password in the vault. A grant that fails takes the role away again.
  before = execCount();
  auto u = Do("POST", base + "users", admin_, R"({"username":"app_ro","permission":"read"})");
  ASSERT_EQ(u.status, 201) << u.body;
  const std::string secret = JSON(u).value("secretId", "");
  EXPECT_EQ(JSON(u).value("username", ""), "app_ro");
  auto opened = vault_->Open(ctx_, secret);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->secret.Kind, "managed");
  EXPECT_EQ(opened->secret.Username, "app_ro");
  execs = execsSince(before);
  ASSERT_EQ(execs.size(), 13u);
  EXPECT_TRUE(
      execs[0].back().starts_with("CREATE ROLE \"app_ro\" LOGIN PASSWORD 'SCRAM-SHA-256$4096:"))
      << execs[0].back();
  // Checks each argument of all 13 commands, not just the CREATE ROLE, against the password opened
  // from the vault.
  for (const auto& e : execs)
    for (const auto& arg : e) EXPECT_EQ(arg.find(opened->value), std::string::npos);

  {
    std::lock_guard g(db_.mu);
    // Fails a grant after the role has been made, and matches by prefix, so CREATE ROLE and the
    // later DROP ROLE still succeed.
    db_.refuse = [](const std::string& sql) { return sql.starts_with("GRANT USAGE ON SCHEMA"); };
  }
  before = execCount();
  auto failed = Do("POST", base + "users", admin_, R"({"username":"app_rw","permission":"write"})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(JSON(failed).value("error", ""), "PostgreSQL rejected the command: ERROR: refused");
  execs = execsSince(before);
  ASSERT_FALSE(execs.empty());
  // The role must go when its grants fail, or a login would remain that the vault knows nothing of
  // and whose name blocks a second try. No secret is left for it either.
  EXPECT_EQ(execs.back().back(), "DROP ROLE \"app_rw\"");
  EXPECT_EQ(Scalar("SELECT count(*) FROM secrets WHERE username = 'app_rw'"), "0");
  {
    std::lock_guard g(db_.mu);
    db_.refuse = nullptr;
  }
}

// Overview, stored samples and alerts as the routes answer them.
TEST_F(DatabasesTest, PostgresOverviewMetricsAndAlerts) {
  const std::string id = CreatedID({{"name", "watched"}, {"port", 15901}});
  Sql("UPDATE deployments SET phase = 'running'");
  const std::string base = "/api/databases/" + id + "/postgres/";
  {
    std::lock_guard g(db_.mu);
    // Four of the overview's members, with an offset written as +00:00 and a line end as psql may
    // print it. The answer turns the offset into Z and always has 16 members, so one that is
    // missing here, such as activeQueryLatencyMs, comes back as null.
    db_.stdoutData =
        "{\"sampledAt\": \"2026-12-16T10:00:00+00:00\", \"databaseBytes\": 10, "
        "\"connectionLimit\": -1, \"replicationLagSeconds\": null}\r\n";
  }
  auto o = Do("GET", base + "overview", viewer_);
  ASSERT_EQ(o.status, 200) << o.body;
  auto oj = JSON(o);
  EXPECT_EQ(oj["sampledAt"], "2026-12-16T10:00:00Z");
  EXPECT_EQ(oj["databaseBytes"], 10);
  EXPECT_TRUE(oj["activeQueryLatencyMs"].is_null());
  EXPECT_EQ(oj.size(), 16u);
  {
    std::lock_guard g(db_.mu);
    const auto& cmd = db_.execs.back().cmd();
    EXPECT_EQ(cmd[0], "psql");
    EXPECT_EQ(cmd[cmd.size() - 1], dbops::kPostgresOverviewSQL);
    db_.exitCode = 2;
    db_.output = "psql: error: connection refused";
  }
  auto failed = Do("GET", base + "overview", viewer_);
  // Here psql itself failed to connect, which is not the caller's mistake. The answer is a plain
  // 500 and keeps psql's text from the viewer, unlike the console, which passes on the reason for
  // a rejected statement.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(JSON(failed).value("error", ""), "internal server error");

  auto metrics = [&] { return JSON(Do("GET", base + "metrics", viewer_)); };
  auto empty = metrics();
  EXPECT_EQ(empty["samples"].dump(), "[]");
  EXPECT_EQ(empty["transactionRate"], 0);
  // One fixed moment for all samples, so the distances between them are exact and the expected
  // rate does not depend on how long the test takes.
  const auto now = std::chrono::system_clock::now();
  auto sample = [&](std::chrono::seconds ago, int64_t tx, int64_t bytes) {
    ASSERT_TRUE(st_->InsertDatabaseMetricSample(ctx_, {.DatabaseID = id,
                                                       .RecordedAt = now - ago,
                                                       .TransactionsTotal = tx,
                                                       .DatabaseBytes = bytes}));
  };
  // 25 hours old, so it falls outside the window: the next answer has one sample, not two, and
  // with a single sample both rate and growth are 0.
  sample(std::chrono::hours(25), 0, 1);  // outside the day
  sample(std::chrono::seconds(300), 1000, 5000);
  auto one = metrics();
  EXPECT_EQ(one["samples"].size(), 1u);
  EXPECT_EQ(one["transactionRate"], 0);
  EXPECT_EQ(one["storageGrowthBytes"], 0);
  // 240 more transactions in 300 - 180 = 120 seconds give 2 per second. Storage went from 5000 to
  // 4000 bytes; growth may be negative and is not cut off at 0.
  sample(std::chrono::seconds(180), 1240, 4000);
  auto two = metrics();
  EXPECT_EQ(two["samples"].size(), 2u);
  EXPECT_DOUBLE_EQ(two["transactionRate"].get<double>(), 2.0);
  EXPECT_EQ(two["storageGrowthBytes"], -1000);
  // The counter falls from 1240 to 7, which gives a rate of 0 and not a negative one. Growth is
  // 4500 - 4000 = 500, so both figures compare the latest two samples and not the first with the
  // last.
  sample(std::chrono::seconds(60), 7, 4500);  // statistics reset
  auto reset = metrics();
  EXPECT_EQ(reset["transactionRate"], 0);
  EXPECT_EQ(reset["storageGrowthBytes"], 500);

  // The last argument says whether the condition holds. lock_wait is raised and then cleared,
  // slow_query stays raised, so the route must list just the one still active.
  ASSERT_TRUE(st_->SetDatabaseAlert(ctx_, id, "lock_wait", "warning", "1 sessions", true));
  ASSERT_TRUE(st_->SetDatabaseAlert(ctx_, id, "slow_query", "warning", "2 queries", true));
  ASSERT_TRUE(st_->SetDatabaseAlert(ctx_, id, "lock_wait", "warning", "", false));
  auto alerts = JSON(Do("GET", base + "alerts", viewer_));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["kind"], "slow_query");
  EXPECT_EQ(alerts[0]["message"], "2 queries");
}

}  // namespace
}  // namespace vl::api::testing
