// The backup routes over the whole router, real PostgreSQL and scripted
// agents on real sessions; archives in a directory of the test's own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/api/linked_testing.h"
#include "internal/quorlane/backup/blobstore.h"
#include "internal/quorlane/store/store.h"
#include "internal/quorlane/vault/vault.h"

namespace vl::api::testing {
namespace {

using agent::v1::ControlMessage;
using nlohmann::json;
namespace fs = std::filesystem;

// Opens in binary mode and reads everything, so the text can be compared byte for byte with an
// archive. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Adds a vault, a blob store and two logged-in users, an admin and a viewer, to the linked
// fixture. The helpers put rows and archives straight into the store and blob store, so a test can
// begin from any backup state without going through the routes.
class BackupsTest : public LinkedAPITest {
 protected:
  void SetUp() override {
    LinkedAPITest::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked here before its objects are used.
    if (IsSkipped() || HasFatalFailure()) return;
    UseVault();
    UseBlobStore();
    if (HasFatalFailure()) return;
    // The vault and blob store have to reach the router through AdjustDeps, and BackupRoutes adds
    // no routes while either is missing. So the server is started again once both exist.
    StartServer("127.0.0.1:0", true);
    NewUser("admin@example.com", "admin");
    admin_ = Login("admin@example.com");
    NewUser("viewer@example.com", "viewer");
    viewer_ = Login("viewer@example.com");
  }
  void AdjustDeps(Deps& d) override {
    d.vault = vault_.get();
    d.blobs = blobs_.get();
    // Deliberately not the address being served: the tests only compare the URLs in the commands
    // with this text and do the transfers themselves through Blob.
    d.public_url = "http://127.0.0.1:1";
  }

  // A server with a scripted agent whose credential the test knows.
  struct Agent {
    std::string server, credential;
    ScriptedAgent* agent = nullptr;
  };
  // Stores only the hash of the credential, as authenticateAgent expects, and keeps the plain one
  // for the test's Authorization headers.
  Agent Connect(const std::string& host) {
    std::string cred = RandomToken();
    auto id =
        st_->CreateServer(ctx_, host, "linux", "amd64", "1.0.0", Sha256Hex(cred), std::nullopt);
    EXPECT_TRUE(id) << id.error().Message();
    auto a = ScriptedAgent::Connect(AgentTarget(), *id, cred, {});
    EXPECT_TRUE(a) << a.error().Message();
    // The session registers on another thread, so this waits for it, 2000 times 5 ms or about 10 s
    // at most. Without the wait the first command could meet "agent not connected".
    for (int i = 0; i < 2000 && !link_.dispatcher.IsConnected(*id); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    agents_.push_back(std::move(*a));
    // The pointer is to the agent object that agents_ owns, so it stays good when later calls make
    // the vector grow.
    return {*id, cred, agents_.back().get()};
  }
  std::string Deployment(const std::string& server, std::map<std::string, std::string> env = {}) {
    // The random suffix gives each stack its own name, since one test makes several.
    auto file = st_->CreateComposeFile(ctx_, "stack-" + RandomToken().substr(0, 8),
                                       "services:\n  web:\n    image: nginx\n", "");
    EXPECT_TRUE(file) << file.error().Message();
    store::NewDeployment nd{.ComposeFileID = *file, .ServerID = server, .Env = std::move(env)};
    auto id = st_->InsertDeployment(ctx_, nd);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // A backup of `deployment` in `status` ("completed" with `archive` stored).
  std::string Backup(const std::string& deployment, const std::string& server,
                     const std::string& status, const std::string& archive = "",
                     const std::string& format = "volumes") {
    auto id = st_->CreateBackup(ctx_, deployment, server, "", "manual", false, format);
    EXPECT_TRUE(id) << id.error().Message();
    // Goes through the blob store as a real upload would, so the file, its checksum and the row
    // agree and a restore passes the archive check.
    if (status == "completed") {
      auto saved =
          blobs_->Save(*id, archive.size(), [&, at = size_t{0}](char* out, size_t n) mutable {
            // Hands out the archive in pieces, with "at" keeping the position between calls, and
            // returns 0 at the end. For "archive" and a buffer of 4 the calls give 4, 3 and then 0
            // bytes.
            size_t k = std::min(n, archive.size() - at);
            std::copy_n(archive.data() + at, k, out);
            at += k;
            return Result<size_t>(k);
          });
      EXPECT_TRUE(saved) << saved.error().Message();
      EXPECT_TRUE(st_->CompleteBackupUpload(ctx_, *id, saved->path, saved->size));
    } else if (status != "pending") {
      EXPECT_TRUE(st_->UpdateBackupStatus(ctx_, *id, status, ""));
    }
    return id.value_or("");
  }
  // Takes the whole Authorization value, unlike Do, which puts "Bearer " in front itself. That is
  // what lets the refusal cases send a wrong scheme or an empty token.
  ClientResponse Blob(const std::string& method, const std::string& backup, const std::string& auth,
                      const std::string& body = "", const std::string& query = "") {
    Headers h;
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    auto r = httpserver::testing::Fetch(addr_, method,
                                        "/api/agent/backups/" + backup + "/blob" + query, h, body);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(ClientResponse{});
  }
  store::Backup Get(const std::string& id) {
    auto b = st_->GetBackup(ctx_, id);
    EXPECT_TRUE(b) << b.error().Message();
    return b.value_or(store::Backup{});
  }

  std::string admin_, viewer_;
};

// Covers both sources of the quiesce flag and checks that the agent's command and the stored
// backup carry the same value.
TEST_F(BackupsTest, StartTakesTheDatabaseConsistencyUnlessTheBodySaysOtherwise) {
  auto a = Connect("backup-host");
  std::string plain = Deployment(a.server);
  // The two deployments differ only in the database instance inserted below for this one, with
  // Consistent set; the other shows what happens without an instance.
  std::string db = Deployment(a.server);
  store::NewDatabaseInstance ni{.Name = "orders-" + RandomToken().substr(0, 6),
                                .Engine = "postgresql",
                                .Version = "15",
                                .DeploymentID = db,
                                .ServerID = a.server,
                                .PrimaryService = "db",
                                .DatabaseName = "app",
                                .AdminUsername = "app",
                                .Port = 15432,
                                .Access = "local",
                                .Profile = "development",
                                .StorageGB = 1,
                                .MemoryMB = 256,
                                .CPUs = 1,
                                .Backup = {.Consistent = true}};
  ASSERT_TRUE(st_->InsertDatabaseInstance(ctx_, ni));

  struct Case {
    const char* name;
    std::string deployment;
    std::string body;
    int status;
    bool quiesce;
  };
  const Case cases[] = {
      {"database, no body", db, "", 202, true},
      {"database, null", db, R"({"consistent":null})", 202, true},
      {"database, false", db, R"({"consistent":false})", 202, false},
      {"plain, no body", plain, "", 202, false},
      {"plain, true", plain, R"({"consistent":true})", 202, true},
      {"not an object", plain, "[1]", 400, false},
      {"not a boolean", plain, R"({"consistent":"yes"})", 400, false},
      {"unknown deployment", NewUUID(), "", 404, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Do("POST", "/api/deployments/" + tc.deployment + "/backups", admin_, tc.body);
    ASSERT_EQ(r.status, tc.status) << r.body;
    // A refused request starts no backup, so there is no command to wait for.
    if (tc.status != 202) continue;
    std::string id = JSON(r).value("backupId", "");
    // Matched by backup id, because the same agent also gets the commands of the other cases.
    auto cmd = a.agent->WaitFor(
        [&](const ControlMessage& m) { return m.has_backup() && m.backup().backup_id() == id; },
        std::chrono::seconds(30));
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->backup().quiesce(), tc.quiesce);
    EXPECT_EQ(cmd->backup().deployment_id(), tc.deployment);
    EXPECT_EQ(cmd->backup().upload_url(), "http://127.0.0.1:1/api/agent/backups/" + id + "/blob");
    auto got = Do("GET", "/api/backups/" + id, viewer_);
    ASSERT_EQ(got.status, 200);
    // The scripted agent only receives the command and reports nothing back, so the backup stays
    // pending and has no size.
    EXPECT_EQ(JSON(got)["status"], "pending");
    EXPECT_EQ(JSON(got)["quiesced"], tc.quiesce);
    EXPECT_FALSE(JSON(got).contains("sizeBytes"));
  }
  auto list = Do("GET", "/api/deployments/" + db + "/backups", viewer_);
  ASSERT_EQ(list.status, 200);
  // Three of the accepted cases used this deployment: no body, null and false.
  EXPECT_EQ(JSON(list).size(), 3u);
  // A deployment that does not exist lists as empty, while an unknown backup is a 404.
  EXPECT_EQ(JSON(Do("GET", "/api/deployments/" + NewUUID() + "/backups", viewer_)), json::array());
  EXPECT_EQ(Do("GET", "/api/backups/" + NewUUID(), viewer_).status, 404);
  EXPECT_EQ(Do("POST", "/api/deployments/" + plain + "/backups", viewer_).status, 403);

  // Without a session the backup exists, failed, and its id comes back.
  std::string offline = Deployment(NewServer("offline-host"));
  auto r = Do("POST", "/api/deployments/" + offline + "/backups", admin_);
  ASSERT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(JSON(r)["error"], "server not connected");
  auto b = Get(JSON(r).value("backupId", ""));
  EXPECT_EQ(b.Status, "failed");
  // The first half is the text put before the error, the second is the dispatcher's own message
  // for a missing session.
  EXPECT_EQ(b.Message, "server not connected: agent not connected");
}

// Follows one backup through refused transfers, an upload, downloads by several agents, a damaged
// file and a retired server. The steps build on each other: the downloads need the archive stored
// earlier, and the damage comes after the last download that must succeed.
TEST_F(BackupsTest, ArchivesMoveOnlyForTheRightAgent) {
  auto own = Connect("own-host");
  auto other = Connect("other-host");
  std::string dep = Deployment(own.server);
  std::string id = Backup(dep, own.server, "running");
  const std::string bearer = "Bearer " + own.credential;

  // Refused uploads write nothing.
  struct Refusal {
    const char* name;
    std::string auth;
  };
  const Refusal refusals[] = {
      {"no header", ""},
      {"lower-case bearer", "bearer " + own.credential},
      {"nothing after Bearer", "Bearer "},
      {"wrong credential", "Bearer " + RandomToken()},
      {"another server's credential", "Bearer " + other.credential},
  };
  // The other server already holds a grant during the refusals, which shows that a grant does not
  // allow an upload, nor a download that names the owner's server in serverId.
  ASSERT_TRUE(st_->GrantBackupRestore(ctx_, id, other.server,
                                      std::chrono::system_clock::now() + std::chrono::hours(1)));
  for (const auto& tc : refusals) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Blob("PUT", id, tc.auth, "data").status, 401);
    EXPECT_EQ(Blob("GET", id, tc.auth, "", "?serverId=" + own.server).status, 401);
  }
  EXPECT_FALSE(fs::exists(blobs_->PathOf(id)));
  // The right credential gets past the check, so the answer turns from 401 to 404.
  EXPECT_EQ(Blob("GET", id, bearer).status, 404);  // nothing stored yet
  // The backup is looked up before the credential is checked, so an unknown id is a 404.
  EXPECT_EQ(Blob("PUT", NewUUID(), bearer, "x").status, 404);

  // A running (or failed) backup completes with the whole archive.
  std::string archive(300000, '\0');
  // A period of 253 does not divide the usual buffer sizes, so a lost or swapped piece shows: 4096
  // bytes further on the pattern is shifted by 48 (4096 = 16 * 253 + 48).
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i % 253);
  auto up = Blob("PUT", id, bearer, archive);
  ASSERT_EQ(up.status, 204) << up.body;
  auto b = Get(id);
  EXPECT_EQ(b.Status, "completed");
  EXPECT_EQ(b.SizeBytes, static_cast<int64_t>(archive.size()));
  EXPECT_EQ(slurp(blobs_->PathOf(id)), archive);
  // A late failure report and a second upload leave it as it is.
  EXPECT_TRUE(st_->UpdateBackupStatus(ctx_, id, "failed", "late"));
  EXPECT_EQ(Blob("PUT", id, bearer, "other bytes").status, 409);
  EXPECT_EQ(Get(id).Status, "completed");
  EXPECT_EQ(slurp(blobs_->PathOf(id)), archive);

  // Downloads: the own agent, or another under an unexpired grant for itself.
  struct Download {
    const char* name;
    std::string auth, query;
    int status;
  };
  // The refused cases fail at different points: without serverId there is no second server to try,
  // and a serverId that belongs to no server has no credential to match.
  const Download downloads[] = {
      {"own server", bearer, "", 200},
      {"own server, serverId ignored", bearer, "?serverId=" + other.server, 200},
      {"granted server", "Bearer " + other.credential, "?serverId=" + other.server, 200},
      {"granted server without serverId", "Bearer " + other.credential, "", 401},
      {"serverId not the credential's", "Bearer " + other.credential, "?serverId=" + NewUUID(),
       401},
  };
  for (const auto& tc : downloads) {
    SCOPED_TRACE(tc.name);
    auto r = Blob("GET", id, tc.auth, "", tc.query);
    ASSERT_EQ(r.status, tc.status) << r.body;
    if (tc.status != 200) continue;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/x-tar");
    // The length comes from the blob's size, set before any of the body is read.
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(archive.size()));
    EXPECT_EQ(r.body, archive);
  }
  // An expired grant opens nothing.
  ASSERT_TRUE(st_->GrantBackupRestore(ctx_, id, other.server,
                                      std::chrono::system_clock::now() - std::chrono::minutes(1)));
  EXPECT_EQ(Blob("GET", id, "Bearer " + other.credential, "", "?serverId=" + other.server).status,
            401);

  // An empty archive is an archive.
  std::string empty = Backup(dep, own.server, "pending");
  // Also shows that a backup can go straight from pending to completed, without passing through
  // running.
  ASSERT_EQ(Blob("PUT", empty, bearer, "").status, 204);
  EXPECT_EQ(Get(empty).SizeBytes, 0);
  auto r = Blob("GET", empty, bearer);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  // Past the cap: refused, the backup failed.
  std::string big = Backup(dep, own.server, "pending");
  // The body is 1048577 bytes, a single byte over 1 MiB.
  EXPECT_EQ(Blob("PUT", big, bearer, std::string((1 << 20) + 1, 'b')).status, 413);
  EXPECT_EQ(Get(big).Status, "failed");
  EXPECT_FALSE(fs::exists(blobs_->PathOf(big)));

  // A changed archive is cut before its end.
  {
    // Opening for both reading and writing keeps the content. One byte changes, from 222 (1234 %
    // 253) to 127, and the size stays the same, so only the checksum can give it away.
    std::fstream f(blobs_->PathOf(id), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1234);
    f.put('\x7f');
  }
  // Fetches directly, because Blob would count the expected failure of the transfer as a test
  // failure.
  auto cut = httpserver::testing::Fetch(addr_, "GET", "/api/agent/backups/" + id + "/blob",
                                        {{"Authorization", bearer}});
  EXPECT_FALSE(cut) << "a changed archive was sent whole";

  // A retired server's agent can do neither.
  ASSERT_TRUE(st_->RetireServer(ctx_, own.server));
  EXPECT_EQ(Blob("GET", empty, bearer).status, 401);
  EXPECT_EQ(Blob("PUT", Backup(dep, own.server, "pending"), bearer, "x").status, 401);
}

// An upload whose connection breaks mid-body leaves no archive behind.
TEST_F(BackupsTest, AnUploadCutMidBodyStoresNothing) {
  auto own = Connect("cut-host");
  std::string dep = Deployment(own.server);
  std::string id = Backup(dep, own.server, "running");
  auto [host, port] = httpserver::SplitHostPort(addr_).value();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Declares 500000 bytes but sends 200000, so the server is still waiting for 300000 when the
  // socket closes.
  std::string req = "PUT /api/agent/backups/" + id + "/blob HTTP/1.1\r\nHost: x\r\n" +
                    "Authorization: Bearer " + own.credential +
                    "\r\nContent-Length: 500000\r\n\r\n" + std::string(200000, 'p');
  // MSG_NOSIGNAL turns a connection the server has already closed into a failed assertion;
  // otherwise SIGPIPE could end the whole test process.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ::close(fd);
  // The server gives up on the body and marks the backup failed.
  for (int i = 0; i < 3000 && Get(id).Status != "failed"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The handler marks the backup failed only after Save has returned, so by now the save is over
  // and the checks on the directory below do not race with it.
  auto b = Get(id);
  EXPECT_EQ(b.Status, "failed");
  EXPECT_TRUE(b.Message.starts_with("failed to store blob: ")) << b.Message;
  EXPECT_FALSE(fs::exists(blobs_->PathOf(id)));
  // Counts every entry and not just the final name, so a partly written file left under another
  // name would be found too.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(blobs_->Dir())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 0u);
}

// Checks an accepted restore from the command to the deployment's state, then the refusals,
// telling apart those that leave no event from the one that leaves two.
TEST_F(BackupsTest, RestoreSendsTheDeploymentWithItsSecretsResolved) {
  auto a = Connect("restore-host");
  auto secret = vault_->Create(ctx_, "pw", "admin", "app", "s3cret", "", "", std::nullopt);
  ASSERT_TRUE(secret) << secret.error().Message();
  // One value is plain and one is a vault reference: the first must arrive unchanged and the
  // second as the secret's value.
  std::string dep = Deployment(a.server, {{"PLAIN", "1"}, {"PW", vault::Reference(*secret)}});
  // Stored for real, because the restore route verifies the archive before it sends anything.
  std::string done = Backup(dep, a.server, "completed", "archive");

  auto r = Do("POST", "/api/backups/" + done + "/restore", admin_);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(JSON(r)["deploymentId"], dep);
  auto cmd = a.agent->WaitFor([&](const ControlMessage& m) { return m.has_restore(); },
                              std::chrono::seconds(30));
  ASSERT_TRUE(cmd);
  const auto& rc = cmd->restore();
  EXPECT_EQ(rc.backup_id(), done);
  EXPECT_EQ(rc.deployment_id(), dep);
  EXPECT_EQ(rc.download_url(), "http://127.0.0.1:1/api/agent/backups/" + done + "/blob");
  EXPECT_EQ(rc.env().at("PW"), "s3cret");
  EXPECT_EQ(rc.env().at("PLAIN"), "1");
  EXPECT_NE(rc.compose_yaml().find("nginx"), std::string::npos);
  EXPECT_FALSE(rc.stack_name().empty());
  auto events = Sql("SELECT phase, message FROM deployment_events WHERE deployment_id = '" + dep +
                    "' ORDER BY id");
  // A restore that was sent leaves just the request event here; the scripted agent adds none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Text(1), "restore requested from backup " + done);
  // From the moment it is accepted, the deployment says it is being replaced.
  auto d =
      Sql("SELECT phase, health_status, health_message FROM deployments WHERE id = '" + dep + "'");
  ASSERT_EQ(d.size(), 1u);
  // StartVolumeRestore runs before the 202 goes out, so the new state can be read at once, without
  // polling.
  EXPECT_EQ(
      std::string(d[0].Text(0)) + " " + std::string(d[0].Text(1)) + " " + std::string(d[0].Text(2)),
      "pending unknown being restored from backup " + done);

  struct Case {
    const char* name;
    std::string backup;
    int status;
    std::string body;
  };
  // The logical backup is completed, so it passes the state check and is stopped by its format.
  // The newline at the end of each body comes from the plain-text error answer.
  const Case cases[] = {
      {"running", Backup(dep, a.server, "running"), 409, "backup is not in a restorable state\n"},
      {"logical", Backup(dep, a.server, "completed", "dump", "postgres_custom"), 400,
       "logical PostgreSQL backups must be migrated into a target database\n"},
      {"unknown", NewUUID(), 404, "backup not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Do("POST", "/api/backups/" + tc.backup + "/restore", admin_);
    EXPECT_EQ(got.status, tc.status);
    EXPECT_EQ(got.body, tc.body);
  }
  EXPECT_EQ(Do("POST", "/api/backups/" + done + "/restore", viewer_).status, 403);

  // A deleted secret: refused before any event.
  std::string gone = Deployment(a.server, {{"PW", vault::Reference(NewUUID())}});
  auto g =
      Do("POST", "/api/backups/" + Backup(gone, a.server, "completed", "x") + "/restore", admin_);
  EXPECT_EQ(g.status, 409);
  EXPECT_EQ(g.body, "could not resolve deployment credentials\n");
  // Secrets are resolved before the request event is written, so the refusal leaves the history
  // empty.
  EXPECT_EQ(Sql("SELECT 1 FROM deployment_events WHERE deployment_id = '" + gone + "'").size(), 0u);

  // No session: a failed event.
  std::string offline_server = NewServer("restore-offline");
  std::string off = Deployment(offline_server);
  // The archive is intact and there are no secrets to resolve, so the request gets as far as the
  // send and fails only there.
  auto o = Do("POST", "/api/backups/" + Backup(off, offline_server, "completed", "x") + "/restore",
              admin_);
  EXPECT_EQ(o.status, 409);
  EXPECT_EQ(JSON(o)["error"], "server not connected");
  auto ev = Sql("SELECT phase, message FROM deployment_events WHERE deployment_id = '" + off +
                "' ORDER BY id");
  // The request event is written before the send and the failure after it, so ordering by id puts
  // the failure second.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Text(0), "failed");
  EXPECT_EQ(ev[1].Text(1), "server not connected: agent not connected");
}

}  // namespace
}  // namespace vl::api::testing
