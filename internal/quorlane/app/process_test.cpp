// vl-quorlane as a process: exit statuses, start-up against a real PostgreSQL,
// and a bounded shutdown with open connections.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "agent/v1/agent.grpc.pb.h"

#include "internal/quorlane/grpcserver/scripted_agent.h"
#include "internal/quorlane/httpserver/testclient.h"
#include "internal/quorlane/store/store.h"
#include "internal/schema/migrate.h"
#include "internal/schema/migrations.h"
#include "internal/schema/testdb.h"
#include "internal/shared/pg/stall_testing.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/testsupport/time_scale.h"
#include "internal/shared/text/ids.h"

namespace vl::app {
namespace {

namespace fs = std::filesystem;
using httpserver::testing::Fetch;

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. The socket
// is closed again so that the server under test can bind the port itself; listenOnFreePort is the
// variant that keeps it occupied.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A loopback port held by a listener of the test's own ("127.0.0.1:port");
// `fd` is -1 when none could be had.
std::string listenOnFreePort(int& fd) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The backlog of 1 is enough because nothing is accepted here; the listener is there only to
  // make the port busy. On failure fd becomes -1, so callers check just that.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    fd = -1;
    return "";
  }
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// One vl-quorlane process with its output collected.
class Proc {
 public:
  Proc(const std::vector<std::string>& args,
       const std::vector<std::pair<std::string, std::string>>& env, const std::string& cwd) {
    // Close-on-exec keeps the original pipe ends out of the server and out of other children
    // started later. The copies that dup2 makes on 1 and 2 do not inherit the flag, so those stay
    // open across the exec.
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      // The child leaves with _exit, which skips exit handlers and does not flush stdio buffers
      // inherited from the test process. A failed chdir and a failed exec both show up as status
      // 127.
      if (chdir(cwd.c_str()) != 0) _exit(127);
      // Variables from the shell that runs the tests would change the server's defaults, so these
      // are removed first and only then are the test's own set.
      for (const char* v : {"DATABASE_URL", "JWT_SECRET", "ADMIN_PASSWORD", "ADMIN_EMAIL",
                            "VAULT_KEY", "TLS_CERT_FILE", "TLS_KEY_FILE", "DASHBOARD_ORIGINS",
                            "PUBLIC_URL", "BACKUP_DIR", "VAULT_KEY_FILE"})
        unsetenv(v);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      // The pointers borrow from args and the binary path, which stay alive until the exec
      // replaces the process image. The list must end in a null pointer.
      std::vector<char*> argv{const_cast<char*>(VL_QUORLANE_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(VL_QUORLANE_BIN, argv.data());
      _exit(127);
    }
    // The parent has to drop its write ends; otherwise the readers would never see end of file
    // after the child exits, and the joins in the destructor would hang.
    close(out[1]);
    close(err[1]);
    // Each pipe has a thread of its own, so a full pipe on one stream cannot block the child while
    // the other is being read.
    readers_.emplace_back([this, fd = out[0]] { drain(fd, stdout_); });
    readers_.emplace_back([this, fd = err[0]] { drain(fd, stderr_); });
  }
  ~Proc() {
    // A test that leaves early on a failed assertion still ends its server here. Wait reaps it,
    // and the closed pipes then let the reader threads finish so that they can be joined.
    if (!exited_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    for (auto& t : readers_) t.join();
  }

  // The exit status, or -1 when it did not exit in time.
  int Wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // WNOHANG makes waitpid return at once, so the loop can keep to its own time limit, checking
      // every 20 ms.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL, number 9,
        // gives 137. That keeps it apart from a normal exit with a small status.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // What it wrote last may still be in the pipes.
        std::unique_lock<std::mutex> l(mu_);
        // Two readers finishing means both pipes reached end of file and the collected output is
        // complete. The limit covers a pipe that something else still holds open.
        cv_.wait_for(l, std::chrono::seconds(10), [&] { return drained_ == 2; });
        return code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The resident memory of the process in bytes (0 once it is gone).
  size_t RSS() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      // The kernel gives this figure in kB. For "VmRSS: 2048 kB", substr(6) drops the label,
      // stoull skips blanks and stops at the unit, and the shift by 10 gives 2097152 bytes.
      if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) << 10;
    }
    return 0;
  }
  // Searches everything written to stdout since the start, so a line that came before the call
  // counts at once. Stderr is not searched, and if the process exits without the line the full
  // timeout passes.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return stdout_.find(text) != std::string::npos; });
  }
  // Returns a copy made under the lock, since the reader thread may be appending at the same
  // moment.
  std::string Out() {
    std::lock_guard<std::mutex> g(mu_);
    return stdout_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> g(mu_);
    return stderr_;
  }

 private:
  void drain(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    // The loop ends at end of file or on an error. Each chunk wakes waiters, and the whole text is
    // searched again each time, so a log line split over two reads is still found.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> g(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> g(mu_);
    ++drained_;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  // Set once the child has been reaped, after which its pid may belong to another process; the
  // destructor then sends no signal.
  bool exited_ = false;
  int code_ = -1;
  int drained_ = 0;
  // Guards stdout_, stderr_ and drained_, which the reader threads write and the test thread
  // reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stdout_, stderr_;
  std::vector<std::thread> readers_;
};

// Runs server processes in a temporary directory made for each test, so relative defaults such as
// ./data/vault.key land there and vanish with it. The database is optional: a test asks for it
// with needDatabase(), and start() then passes its URL on. http_ and grpc_ hold the addresses
// generated by the latest start(), so starting a second process replaces those of the first.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vl-quorlane-test-" + RandomHex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A skip or failed assertion only leaves this helper, not the test that called it. A test that
  // has not checked for a database itself therefore asks IsSkipped() right afterwards.
  void needDatabase() {
    auto admin = schema::TestDatabaseURL();
    VL_SKIP_UNLESS(admin, "VL_TEST_DATABASE_URL is not set; no PostgreSQL to test against");
    admin_ = *admin;
    auto db = schema::TestDatabase::CreateMigrated(admin_);
    ASSERT_TRUE(db) << db.error().Message();
    db_.emplace(std::move(*db));
  }

  std::unique_ptr<Proc> start(std::vector<std::string> args,
                              std::vector<std::pair<std::string, std::string>> env = {}) {
    http_ = "127.0.0.1:" + std::to_string(freePort());
    grpc_ = "127.0.0.1:" + std::to_string(freePort());
    // The generated addresses go in front, so an address flag given by a test comes later on the
    // command line and takes effect instead. http_ and grpc_ keep the generated values even then.
    args.insert(args.begin(), {"--http-addr=" + http_, "--grpc-addr", grpc_});
    // Added last, and setenv overwrites, so once db_ exists its URL replaces one given in env.
    // Tests that pass their own DATABASE_URL do so while db_ is empty.
    if (db_) env.emplace_back("DATABASE_URL", db_->URL());
    return std::make_unique<Proc>(args, env, dir_.string());
  }

  // The session token of the first admin (password "password1"), signed in as
  // soon as the server answers.
  std::string signIn() {
    std::optional<httpserver::testing::ClientResponse> login;
    // Tries up to 100 times with pauses of 100 ms, about 10 s plus the requests themselves. A
    // refused connection and an answer other than 200 are both retried.
    for (int i = 0; i < 100 && !(login && login->status == 200); ++i) {
      auto r = Fetch(http_, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                     R"({"email":"admin@localhost","password":"password1"})");
      if (r) login = *r;
      if (!(login && login->status == 200))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Records the failure without ending the test; the empty token returned then is what callers
    // check.
    EXPECT_TRUE(login && login->status == 200);
    return login && login->status == 200
               ? nlohmann::json::parse(login->body)["token"].get<std::string>()
               : "";
  }
  // A test agent enrolled with a one-time token made by the admin of `token`.
  agent::v1::EnrollResponse enroll(const std::string& token, const std::string& hostname) {
    // Enrolment takes two steps: the REST API issues a token to the admin, and the gRPC call
    // trades it for a server ID and a credential. On failure the returned message has an empty
    // server ID, which callers check.
    agent::v1::EnrollResponse enrolled;
    auto made =
        Fetch(http_, "POST", "/api/servers/enroll-token", {{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(made && made->status == 200);
    if (!made || made->status != 200) return enrolled;
    auto stub = agent::v1::AgentSession::NewStub(
        grpc::CreateChannel(grpc_, grpc::InsecureChannelCredentials()));
    agent::v1::EnrollRequest req;
    req.set_token(nlohmann::json::parse(made->body)["token"].get<std::string>());
    req.set_hostname(hostname);
    req.set_os("linux");
    req.set_arch("amd64");
    req.set_agent_version("1.0.0");
    grpc::ClientContext ec;
    EXPECT_TRUE(stub->Enroll(&ec, req, &enrolled).ok());
    return enrolled;
  }

  // The server with the first admin, serving agents; `token` is the admin's.
  std::unique_ptr<Proc> startServing(std::string& token) {
    auto p = start({}, {{"ADMIN_PASSWORD", "password1"}});
    // Waits for the gRPC line, since agents connect next; whether the REST side is ready is
    // settled by signIn, which retries until it gets an answer.
    EXPECT_TRUE(p->WaitForLog("msg=\"agent gRPC service listening\"", std::chrono::seconds(20)))
        << p->Out();
    token = signIn();
    EXPECT_FALSE(token.empty());
    return p;
  }
  // An enrolled test agent whose session is registered and takes commands
  // (a heartbeat of its has been recorded); null when it did not get there.
  std::unique_ptr<grpcserver::testing::ScriptedAgent> connectAgent(const std::string& token,
                                                                   const std::string& hostname) {
    auto enrolled = enroll(token, hostname);
    const std::string server = enrolled.server_id();
    EXPECT_FALSE(server.empty());
    if (server.empty()) return nullptr;
    auto agent =
        grpcserver::testing::ScriptedAgent::Connect(grpc_, server, enrolled.agent_credential());
    EXPECT_TRUE(agent) << agent.error().Message();
    if (!agent) return nullptr;
    // An open session does not yet show that the server has registered it, but a heartbeat visible
    // through the REST API does. One is sent each round until lastHeartbeatAt is no longer null; a
    // missing key defaults to null and counts as not yet.
    for (auto until =
             std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(30));
         std::chrono::steady_clock::now() < until;) {
      if (!(*agent)->SendHeartbeat()) break;
      auto r =
          Fetch(http_, "GET", "/api/servers/" + server, {{"Authorization", "Bearer " + token}});
      if (r && r->status == 200 &&
          !nlohmann::json::parse(r->body, nullptr, false)
               .value("lastHeartbeatAt", nlohmann::json())
               .is_null())
        return std::move(*agent);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Also reached when sending a heartbeat fails and breaks the loop, so the time limit need not
    // have passed.
    ADD_FAILURE() << "no heartbeat of " << hostname << " was recorded";
    return nullptr;
  }

  fs::path dir_;
  std::string admin_;
  std::optional<schema::TestDatabase> db_;
  std::string http_, grpc_;
};

TEST_F(ProcessTest, ConfigurationErrorsExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  for (const auto& c : std::vector<Case>{
           {{"--no-such-flag"},
            "flag provided but not defined: -no-such-flag\nUsage of vl-quorlane:"},
           {{"--http-addr"}, "flag needs an argument: -http-addr"},
           {{"--http-addr=0.0.0.0:8080"},
            "listener \"0.0.0.0:8080\" requires TLS certificate and key; plaintext is limited to "
            "loopback\n"},
           {{"--http-addr", ":8080"}, "listener \":8080\" requires TLS certificate and key"},
           {{"--tls-key=/nonexistent.pem"}, "both TLS certificate and key files are required\n"},
       }) {
    // A failed database connection would end with status 1, as StoreFailuresExitWithStatus1 shows.
    // Status 2 with this unusable URL therefore shows that the arguments are rejected before the
    // store is opened.
    Proc p(c.args, {{"DATABASE_URL", "postgres://nobody@127.0.0.1:1/none?sslmode=disable"}},
           dir_.string());
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 2) << c.args[0];
    EXPECT_NE(p.Err().find(c.stderr_text), std::string::npos) << p.Err();
    EXPECT_EQ(p.Out(), "") << "no logger exists yet";
  }
  // Asking for help is not an error: status 0, though the text goes to stderr like the usage
  // printed after a bad flag.
  Proc help({"-h"}, {}, dir_.string());
  EXPECT_EQ(help.Wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(help.Err().find("  -dashboard-origins string"), std::string::npos) << help.Err();
}

TEST_F(ProcessTest, StoreFailuresExitWithStatus1) {
  // This half needs no PostgreSQL, so it comes before the skip. Nothing is expected to listen on
  // port 1, and connect_timeout bounds the attempt where packets are dropped instead of refused.
  auto unreachable = start(
      {},
      {{"DATABASE_URL", "postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2"}});
  EXPECT_EQ(unreachable->Wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(unreachable->Out().find("level=ERROR msg=\"failed to connect to database\" error="),
            std::string::npos)
      << unreachable->Out();

  auto admin = schema::TestDatabaseURL();
  VL_SKIP_UNLESS(admin, "VL_TEST_DATABASE_URL is not set");
  // A database without tables accepts the connection, so the failure moves on to the first
  // settings the server loads, and the message points to the migrations.
  auto empty = schema::TestDatabase::CreateEmpty(*admin);
  ASSERT_TRUE(empty) << empty.error().Message();
  auto unmigrated = start({}, {{"DATABASE_URL", empty->URL()}});
  EXPECT_EQ(unmigrated->Wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(
      unmigrated->Out().find("msg=\"failed to load access settings; run database migrations\""),
      std::string::npos)
      << unmigrated->Out();
}

// This build's migrations without its last one, or with one of a later release.
std::vector<schema::MigrationFile> migrationsBehind() {
  std::vector<schema::MigrationFile> files;
  for (const auto& f : schema::EmbeddedMigrations()) {
    // Selects by version number, not by position, so the result does not depend on the order of
    // the embedded list.
    if (schema::MigrationVersion(f.name) != schema::EmbeddedSchemaVersion()) files.push_back(f);
  }
  return files;
}
std::vector<schema::MigrationFile> migrationsAhead(const std::string& name) {
  // A copy, so the embedded list itself stays unchanged. The added file needs valid SQL because
  // migrate() really runs it.
  auto files = schema::EmbeddedMigrations();
  files.push_back({name, "CREATE TABLE table_of_a_later_release (id integer PRIMARY KEY)"});
  return files;
}

TEST_F(ProcessTest, RefusesASchemaItWasNotBuiltForAndStartsOnItsOwn) {
  auto admin = schema::TestDatabaseURL();
  VL_SKIP_UNLESS(admin, "VL_TEST_DATABASE_URL is not set; no PostgreSQL to test against");
  const int built = schema::EmbeddedSchemaVersion();
  // Four digits with leading zeros, in the style of a migration file name: if this build ends at
  // version 7, the name starts with 0008.
  const std::string later = fmt::format("{:04d}_from_a_later_release.up.sql", built + 1);
  // The cases below hold pointers to these two lists, so both must outlive the loop.
  const auto behind = migrationsBehind();
  const auto ahead = migrationsAhead(later);
  struct Case {
    std::string name;
    const std::vector<schema::MigrationFile>* files;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"one behind", &behind,
            fmt::format("msg=\"database schema version {} is older than version {} that this "
                        "server was built for; stop the servers on this database and run "
                        "vl-schema-apply of this release against it\"",
                        built - 1, built)},
           {"one ahead", &ahead,
            fmt::format("msg=\"database schema version {} is newer than version {} that this "
                        "server was built for: the database was migrated by a newer release; run "
                        "that release\"",
                        built + 1, built)},
       }) {
    auto db = schema::TestDatabase::CreateEmpty(*admin);
    ASSERT_TRUE(db) << db.error().Message();
    // Gives the empty database a schema one version away from the build's, using the chosen list
    // in place of the embedded one.
    ASSERT_TRUE(schema::migrate(Context::Background(), db->URL(), {.files = c.files})) << c.name;
    auto p = start({}, {{"DATABASE_URL", db->URL()}, {"ADMIN_PASSWORD", "password1"}});
    EXPECT_EQ(p->Wait(testsupport::Scaled(std::chrono::seconds(20))), 1) << c.name;
    EXPECT_NE(p->Out().find(c.message), std::string::npos) << c.name << "\n" << p->Out();
    // Without this line in the log, the refusal came before the server began to serve, not after.
    EXPECT_EQ(p->Out().find("REST API listening"), std::string::npos) << c.name;
  }

  // The schema it was built for: it serves. A standby of the same build that
  // waits meanwhile while the database is migrated further refuses to take over.
  needDatabase();
  auto active = start({}, {{"ADMIN_PASSWORD", "password1"}});
  ASSERT_TRUE(active->WaitForLog("msg=\"REST API listening\"",
                                 testsupport::Scaled(std::chrono::seconds(20))))
      << active->Out();
  // On the same database but with fresh ports, the second process finds an active one and waits.
  auto standby = start({}, {{"ADMIN_PASSWORD", "password1"}});
  ASSERT_TRUE(
      standby->WaitForLog("waiting as a standby", testsupport::Scaled(std::chrono::seconds(20))))
      << standby->Out();
  // Migrates while both processes run. The active one is not stopped by this and still exits with
  // 0 on SIGTERM; the standby meets the new version only once it has taken over, so its log has
  // the takeover first and then the refusal.
  ASSERT_TRUE(schema::migrate(Context::Background(), db_->URL(), {.files = &ahead}));
  active->Signal(SIGTERM);
  EXPECT_EQ(active->Wait(testsupport::Scaled(std::chrono::seconds(15))), 0) << active->Out();
  EXPECT_EQ(standby->Wait(testsupport::Scaled(std::chrono::seconds(20))), 1) << standby->Out();
  EXPECT_NE(standby->Out().find("took over as the active control plane"), std::string::npos)
      << standby->Out();
  EXPECT_NE(standby->Out().find("the database was migrated by a newer release; run that release"),
            std::string::npos)
      << standby->Out();
  EXPECT_EQ(standby->Out().find("REST API listening"), std::string::npos) << standby->Out();
}

TEST_F(ProcessTest, BadOriginsAndBusyPortsAfterTheStoreOpens) {
  needDatabase();
  if (IsSkipped()) return;
  // Status 2 as for a bad flag, but reported in the log on stdout instead of plainly on stderr.
  // The logger puts the error in quotes, so the quotes around the origin appear escaped in the
  // expected text.
  auto origins = start({"--dashboard-origins=http://example.com:8090"});
  EXPECT_EQ(origins->Wait(std::chrono::seconds(20)), 2);
  EXPECT_NE(origins->Out().find(
                "msg=\"invalid -dashboard-origins\" error=\"dashboard origin "
                "\\\"http://example.com:8090\\\": local access only accepts loopback origins\""),
            std::string::npos)
      << origins->Out();

  // The REST port is taken: the process starts, then its server task fails.
  int holder = -1;
  const std::string taken = listenOnFreePort(holder);
  ASSERT_GE(holder, 0);
  // A process that becomes active straight away gives up on a busy address and exits with 1;
  // ATakeoverWaitsForItsAddressInsteadOfExiting covers one that took over and keeps trying.
  auto busy = start({"--http-addr=" + taken});
  EXPECT_EQ(busy->Wait(std::chrono::seconds(20)), 1);
  // The line appears even though the port is taken, so on its own it does not show that requests
  // are served. That is why other tests go on to poll with real requests.
  EXPECT_NE(busy->Out().find("msg=\"REST API listening\""), std::string::npos) << busy->Out();
  EXPECT_NE(busy->Out().find("level=ERROR msg=\"server stopped\" error=\"listen tcp " + taken),
            std::string::npos)
      << busy->Out();
  // The gRPC address fails in another way: a message of its own that names the address.
  auto grpc_busy = start({"--grpc-addr=" + taken});
  EXPECT_EQ(grpc_busy->Wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(grpc_busy->Out().find("msg=\"failed to listen\" addr=" + taken), std::string::npos)
      << grpc_busy->Out();
  close(holder);
}

TEST_F(ProcessTest, ServesThenShutsDownWithinTheGraceOnSigterm) {
  needDatabase();
  if (IsSkipped()) return;
  // The secret is fixed so that a second process can accept the first one's token. ADMIN_PASSWORD
  // is left out on purpose of the checks below, which need a generated password.
  auto p = start({}, {{"JWT_SECRET", "stable-secret"}});
  ASSERT_TRUE(p->WaitForLog("msg=\"REST API listening\"", std::chrono::seconds(20))) << p->Out();
  auto log = p->Out();
  EXPECT_NE(log.find("msg=\"starting vantorelwick-quorlane\" version=\"1.0.0 (none, unknown)\""),
            std::string::npos);
  EXPECT_EQ(log.find("no JWT_SECRET set"), std::string::npos);
  EXPECT_NE(log.find("msg=\"seeded catalog\" entries=4"), std::string::npos);
  EXPECT_NE(log.find("level=WARN msg=\"generated a new credential vault key"), std::string::npos);

  // The first admin got a generated password, handed over in a 0600 file.
  auto pw_file = dir_ / "data" / "initial-admin-password";
  ASSERT_TRUE(fs::exists(pw_file)) << log;
  // Masking with perms::all leaves the nine permission bits and the set-id and sticky bits, so
  // anything beyond owner read and write fails the comparison.
  EXPECT_EQ(fs::status(pw_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string password;
  std::getline(std::ifstream(pw_file), password);
  EXPECT_EQ(password.size(), 24u);
  EXPECT_EQ(log.find(password), std::string::npos) << "the password must never be logged";

  std::optional<httpserver::testing::ClientResponse> health;
  // Up to 50 tries 100 ms apart, since the log line can come before the first request is answered.
  for (int i = 0; i < 50 && !(health && health->status == 200); ++i) {
    auto r = Fetch(http_, "GET", "/api/health");
    if (r) health = *r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(health && health->status == 200);
  auto login = Fetch(http_, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                     nlohmann::json{{"email", "admin@localhost"}, {"password", password}}.dump());
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string token = nlohmann::json::parse(login->body)["token"];

  // A stream that never ends by itself and an idle keep-alive connection.
  auto servers = Fetch(http_, "GET", "/api/servers", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->body, "[]\n");
  // The server row is written straight through the store, because the stream route needs an
  // existing server but no connected agent.
  auto st = store::Store::Open(Context::Background(), db_->URL());
  ASSERT_TRUE(st) << st.error().Message();
  auto server = (*st)->CreateServer(Context::Background(), "edge", "linux", "amd64", "1.0.0", "d",
                                    std::nullopt);
  ASSERT_TRUE(server);
  auto stream = httpserver::testing::WSClient::Dial(
      http_, "/api/servers/" + *server + "/stream?token=" + token);
  ASSERT_TRUE(stream) << stream.error().Message();
  // Reading one frame proves the stream is established before the signal; otherwise the shutdown
  // might never meet an open stream.
  ASSERT_TRUE((*stream)->Read(std::chrono::seconds(5)));
  auto idle = httpserver::testing::Client::Connect(http_);
  ASSERT_TRUE(idle);
  // A completed request leaves the connection open and idle, which is the state the shutdown has
  // to deal with.
  ASSERT_TRUE((*idle)->Do("GET", "/api/health"));

  auto started = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(std::chrono::seconds(15)), 0) << p->Out();
  // Wait allows 15 s so that a slow stop still yields its status and log; the tighter limit is
  // checked separately and stretches with the test time scale.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            testsupport::Scaled(std::chrono::seconds(10)));
  EXPECT_NE(p->Out().find("msg=\"shutting down\""), std::string::npos);
  EXPECT_FALSE((*stream)->Read(std::chrono::seconds(2))) << "the stream was ended";

  // A configured secret keeps sessions across restarts; the catalog is not seeded twice.
  auto again = start({}, {{"JWT_SECRET", "stable-secret"}});
  ASSERT_TRUE(again->WaitForLog("msg=\"REST API listening\"", std::chrono::seconds(20)))
      << again->Out();
  EXPECT_EQ(again->Out().find("seeded catalog"), std::string::npos);
  std::optional<httpserver::testing::ClientResponse> me;
  // Stops at the first answer of any status, because the status is what is being tested: retrying
  // on 401 would only hide a lost session for a while.
  for (int i = 0; i < 50 && !me; ++i) {
    auto r = Fetch(http_, "GET", "/api/auth/me", {{"Authorization", "Bearer " + token}});
    if (r)
      me = *r;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200) << me->body;
  // SIGINT instead of SIGTERM, so that both signals are seen to end the process with status 0.
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(std::chrono::seconds(15)), 0);
}

TEST_F(ProcessTest, AStalledDatabaseNeitherHoldsHealthNorShutdown) {
  needDatabase();
  if (IsSkipped()) return;
  auto p = start({}, {{"ADMIN_PASSWORD", "password1"}});
  ASSERT_TRUE(p->WaitForLog("msg=\"REST API listening\"", std::chrono::seconds(20))) << p->Out();
  std::optional<httpserver::testing::ClientResponse> health;
  for (int i = 0; i < 50 && !(health && health->status == 200); ++i) {
    auto r = Fetch(http_, "GET", "/api/health");
    if (r) health = *r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A healthy answer first, so the 503 below can only come from the stall and not from a server
  // still starting.
  ASSERT_TRUE(health && health->status == 200);
  // Pooled connections idle long enough to be pinged before reuse.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  auto admin = pg::Conn::Connect(Context::Background(), admin_);
  ASSERT_TRUE(admin) << admin.error().Message();
  // Held by pointer so that the stall can be ended at a chosen point, before the test waits for
  // anything that may depend on the database.
  auto stalled = std::make_unique<pg::testing::StalledServer>(*admin);
  ASSERT_TRUE(stalled->ok());
  // Sent from another thread so that this one can time it and signal the process meanwhile.
  auto answer = std::async(std::launch::async, [&] { return Fetch(http_, "GET", "/api/health"); });
  // Far beyond the route's 2 s: only a wait that ignores its deadline gets here.
  bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // EXPECT, not ASSERT: leaving here would destroy the future first, and its destructor waits for
  // the request while the database is still stalled.
  EXPECT_TRUE(answered) << "the health route waited for the stalled database";
  // Stays -1 when the health route never answered, so the shutdown check at the end fails as well
  // instead of passing untested.
  int code = -1;
  if (answered) {
    p->Signal(SIGTERM);
    code = p->Wait(std::chrono::seconds(20));
  }
  // The stall ends before get(), so a request that did hang can finish and the test fails instead
  // of blocking.
  stalled.reset();
  auto res = answer.get();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "{\"service\":\"vantorelwick\",\"status\":\"unavailable\"}\n");
  EXPECT_EQ(code, 0) << "shutdown waited for the stalled database\n" << p->Out();
}

// A standby that takes over while its REST address is still held elsewhere
// (on one host: by the process it took over from) keeps trying to listen,
// saying so now and then, and serves once the address is free; it never exits.
TEST_F(ProcessTest, ATakeoverWaitsForItsAddressInsteadOfExiting) {
  needDatabase();
  if (IsSkipped()) return;
  auto active = start({}, {{"ADMIN_PASSWORD", "password1"}});
  ASSERT_TRUE(active->WaitForLog("msg=\"REST API listening\"", std::chrono::seconds(20)))
      << active->Out();
  int holder = -1;
  // Occupied before the standby starts. The standby's REST address also differs from the active
  // one's, so the sharing of listening sockets, which needs equal addresses, cannot supply the
  // socket.
  const std::string taken = listenOnFreePort(holder);
  ASSERT_GE(holder, 0);
  auto standby = start({"--http-addr=" + taken}, {{"ADMIN_PASSWORD", "password1"}});
  ASSERT_TRUE(standby->WaitForLog("waiting as a standby", std::chrono::seconds(20)))
      << standby->Out();

  // SIGKILL leaves no time for an orderly stop, so the standby has to notice by itself that the
  // active process is gone.
  active->Signal(SIGKILL);
  ASSERT_EQ(active->Wait(std::chrono::seconds(10)), 128 + SIGKILL);
  ASSERT_TRUE(standby->WaitForLog("msg=\"took over as the active control plane\"",
                                  std::chrono::seconds(30)))
      << standby->Out();
  // Seen before the port is released, which proves that the standby met the busy address and
  // survived it.
  ASSERT_TRUE(standby->WaitForLog("level=WARN msg=\"failed to listen; trying again\" addr=" + taken,
                                  std::chrono::seconds(30)))
      << standby->Out();
  close(holder);
  std::optional<httpserver::testing::ClientResponse> health;
  // Polls taken and not http_: start() stored a generated address there, which the flag replaced.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !(health && health->status == 200) && std::chrono::steady_clock::now() < until;) {
    auto r = Fetch(taken, "GET", "/api/health");
    if (r) health = *r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(health && health->status == 200) << standby->Out();
  standby->Signal(SIGTERM);
  EXPECT_EQ(standby->Wait(std::chrono::seconds(20)), 0) << standby->Out();
}

// A burst of the largest documents a viewer may send, all at once.
class MemoryBurstTest : public ProcessTest {
 protected:
  // 64 bodies of 4194240 bytes come to 268431360, just below the 268435456 that kPeakGrowthBound
  // allows, so keeping all of them while parsing would break the bound.
  static constexpr int kClients = 64;
  // The request: a Compose file of many small services in its JSON body,
  // padded to just under the route's 4 MiB limit. Its YAML tree runs into the
  // parser's node limit, the most a document can make the server build.
  static constexpr size_t kBodyBytes = (4 << 20) - 64;
  // What the burst may add to the server's resident memory at its peak: one
  // parse holds about 86 MB, and the server's body memory lets one such parse
  // run at a time (without that, 16 ran at once and the peak was 1.4 GB).
  static constexpr size_t kPeakGrowthBound = size_t{256} << 20;
  // How near the start it must come back, and how long it may take (one pass
  // of the server's memory return included).
  static constexpr size_t kSettledGrowthBound = size_t{32} << 20;
  static constexpr auto kSettleDeadline = std::chrono::seconds(45);

  // Adds services until the next one would push the encoded JSON past kBodyBytes, then fills up
  // with spaces, which JSON allows after the document. The size is tracked as it grows so that the
  // document need not be encoded each round.
  static std::string requestBody() {
    std::string yaml = "services:\n";
    // What encoding adds to the YAML: 14 bytes for the wrapper and one for the line feed after
    // "services:", which takes two bytes as an escape, so 15 to begin with.
    size_t escaped = std::string_view(R"({"content":""})").size() + 1;  // each line feed is \n
    for (int i = 0;; ++i) {
      std::string svc = "  svc-" + std::to_string(i) +
                        ":\n    image: nginx:alpine\n    environment:\n      MODE: burst\n"
                        "    ports:\n      - " +
                        std::to_string(10000 + i % 50000) + ":80\n";
      // Each service has six line feeds, so it costs its own length plus 6; the line below then
      // adds just those 6 to escaped, since the length is already in yaml.size().
      size_t more = svc.size() + static_cast<size_t>(std::count(svc.begin(), svc.end(), '\n'));
      if (yaml.size() + escaped + more > kBodyBytes) break;
      yaml += svc;
      escaped += more - svc.size();
    }
    std::string body = nlohmann::json{{"content", yaml}}.dump();
    // The loop kept the encoded text within kBodyBytes, so this only ever lengthens it.
    body.resize(kBodyBytes, ' ');
    return body;
  }
};

TEST_F(MemoryBurstTest, LargeParsesStayUnderTheBoundAndTheMemoryComesBack) {
  needDatabase();
  if (IsSkipped()) return;
  auto p = start({}, {{"ADMIN_PASSWORD", "password1"}});
  ASSERT_TRUE(p->WaitForLog("msg=\"REST API listening\"", std::chrono::seconds(20))) << p->Out();
  auto admin = signIn();
  ASSERT_FALSE(admin.empty());
  auto made =
      Fetch(http_, "POST", "/api/users", {{"Authorization", "Bearer " + admin}},
            R"({"email":"viewer@burst.local","password":"viewer-password","role":"viewer"})");
  ASSERT_TRUE(made && made->status == 201) << (made ? made->body : made.error().Message());
  auto login = Fetch(http_, "POST", "/api/auth/login", {},
                     R"({"email":"viewer@burst.local","password":"viewer-password"})");
  ASSERT_TRUE(login && login->status == 200);
  const std::string viewer = nlohmann::json::parse(login->body)["token"];
  const std::string body = requestBody();
  ASSERT_EQ(body.size(), kBodyBytes);
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer " + viewer}, {"Content-Type", "application/json"}};
  // One parse first, so the start counts what any first request sets up.
  auto first = Fetch(http_, "POST", "/api/compose-files/parse", auth, body);
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : first.error().Message());
  EXPECT_TRUE(first->body.starts_with("{\"valid\":")) << first->body.substr(0, 200);
  size_t start = 0;
  // Takes the baseline once memory is calm: two readings 500 ms apart where the second is at most
  // 1 MiB higher, or lower, end the loop. start keeps the earlier one, and at the deadline the
  // last reading is used.
  for (auto until = std::chrono::steady_clock::now() + kSettleDeadline;
       std::chrono::steady_clock::now() < until;) {
    start = p->RSS();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (p->RSS() <= start + (1 << 20)) break;
  }

  std::atomic<size_t> peak{start};
  std::atomic<bool> done{false};
  // Only this thread writes peak after its initialisation, so comparing and then storing loses
  // nothing. Samples 5 ms apart can still miss a very short spike.
  std::thread sampler([&] {
    while (!done) {
      size_t now = p->RSS();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::atomic<int> parsed{0}, refused{0};
  std::mutex mu;
  std::string unexpected;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto r = Fetch(http_, "POST", "/api/compose-files/parse", auth, body);
      // A body that found no room in the server's body budget in time is
      // refused, never held.
      if (r && r->status == 200) {
        ++parsed;
      } else if (r && r->status == 503 && r->body == "server is too busy\n") {
        ++refused;
      } else {
        // The clients share this string, hence the lock. One example is enough for the report, so
        // a later one overwrites an earlier one.
        std::lock_guard<std::mutex> g(mu);
        unexpected =
            r ? std::to_string(r->status) + " " + r->body.substr(0, 80) : r.error().Message();
      }
    });
  }
  for (auto& t : clients) t.join();
  // Set after all clients have joined, so the sampler covers the whole burst.
  done = true;
  sampler.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected;
  // Without this, a server that refused every request would pass the memory bounds.
  EXPECT_GT(parsed.load(), 0) << refused.load() << " refused";
  EXPECT_LT(peak.load(), start + kPeakGrowthBound)
      << (start >> 20) << " -> " << (peak >> 20) << " MiB";

  // Polls until the growth falls below the bound or the deadline passes. The final reading is kept
  // in now, so the check below judges the value that ended the loop.
  size_t now = p->RSS();
  for (auto until = std::chrono::steady_clock::now() + kSettleDeadline;
       now >= start + kSettledGrowthBound && std::chrono::steady_clock::now() < until;
       now = p->RSS())
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(now, start + kSettledGrowthBound)
      << (start >> 20) << " MiB at the start, " << (peak >> 20) << " at the peak, " << (now >> 20)
      << " after " << kSettleDeadline.count() << " s";
  // Printed on success too, so that the distance to the bounds can be seen.
  std::printf("rss: start %zu MiB, peak %zu MiB, after %zu MiB; %d parsed, %d refused\n",
              start >> 20, peak.load() >> 20, now >> 20, parsed.load(), refused.load());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(std::chrono::seconds(20)), 0) << p->Out();
}

TEST_F(ProcessTest, StreamsHeartbeatsOfAnEnrolledAgentAndStopsWithItConnected) {
  needDatabase();
  if (IsSkipped()) return;
  auto p = start({}, {{"ADMIN_PASSWORD", "password1"}});
  ASSERT_TRUE(p->WaitForLog("msg=\"REST API listening\"", std::chrono::seconds(20))) << p->Out();
  ASSERT_TRUE(p->WaitForLog("msg=\"agent gRPC service listening\"", std::chrono::seconds(5)))
      << p->Out();
  std::string token = signIn();
  ASSERT_FALSE(token.empty());
  // A test agent enrolls with the one-time token and opens its session.
  auto enrolled = enroll(token, "edge-7");
  std::string id = enrolled.server_id();
  ASSERT_FALSE(id.empty());
  auto stub = agent::v1::AgentSession::NewStub(
      grpc::CreateChannel(grpc_, grpc::InsecureChannelCredentials()));

  auto ws =
      httpserver::testing::WSClient::Dial(http_, "/api/servers/" + id + "/stream?token=" + token);
  ASSERT_TRUE(ws) << ws.error().Message();
  auto first = (*ws)->Read(std::chrono::seconds(5));
  ASSERT_TRUE(first);
  // The session is not open yet and no heartbeat was sent, so the first frame reports zero; a
  // later value must come from the agent.
  EXPECT_EQ(nlohmann::json::parse(*first)["resources"]["cpuPercent"], 0);

  grpc::ClientContext sc;
  // Metadata has to be on the context before the call starts. The credential and server ID are the
  // pair that enrolment returned.
  sc.AddMetadata("authorization", "Bearer " + enrolled.agent_credential());
  sc.AddMetadata("x-server-id", id);
  auto session = stub->Session(&sc);
  agent::v1::AgentMessage hb;
  hb.mutable_heartbeat()->set_server_id(id);
  // 42.5 is exact in binary floating point, so it can be compared for equality after passing
  // through protobuf and JSON.
  hb.mutable_heartbeat()->mutable_resources()->set_cpu_percent(42.5);
  hb.mutable_heartbeat()->mutable_resources()->set_num_cpus(8);
  auto* c = hb.mutable_heartbeat()->add_containers();
  c->set_id("c0ffee");
  c->set_name("web");
  c->set_state("running");
  hb.mutable_heartbeat()->set_containers_included(true);
  ASSERT_TRUE(session->Write(hb));
  // The frame arrives on the stream opened before the agent connected, so this follows the data
  // the whole way: gRPC session, server, WebSocket.
  auto update = (*ws)->Read(std::chrono::seconds(10));
  ASSERT_TRUE(update) << update.error().Message() << "\n" << p->Out();
  auto frame = nlohmann::json::parse(*update);
  EXPECT_EQ(frame["resources"]["cpuPercent"], 42.5);
  EXPECT_EQ(frame["resources"]["numCpus"], 8);
  EXPECT_EQ(frame["containers"][0]["name"], "web");

  // Removing the server is refused while its agent is connected.
  auto busy = Fetch(http_, "DELETE", "/api/servers/" + id, {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);

  auto started = std::chrono::steady_clock::now();
  // Sent with both the agent session and the WebSocket open, two calls that would not end by
  // themselves.
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(std::chrono::seconds(15)), 0) << p->Out();
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            testsupport::Scaled(std::chrono::seconds(8)));
  agent::v1::ControlMessage ignored;
  // A gRPC client has to read until no message is left before Finish can deliver the status.
  while (session->Read(&ignored)) {
  }
  EXPECT_FALSE(session->Finish().ok()) << "the session was ended by the server";
  EXPECT_FALSE((*ws)->Read(std::chrono::seconds(2)));
}

// An agent that takes commands and never answers them: a push of a build and
// a scheduled scale run by the governance worker both wait on it (for 30
// minutes and 60 s) when SIGTERM comes. The stop still takes one grace period.
TEST_F(ProcessTest, ShutdownDoesNotWaitForAnAgentThatNeverAnswers) {
  needDatabase();
  if (IsSkipped()) return;
  std::string token;
  std::unique_ptr<Proc> p;
  ASSERT_NO_FATAL_FAILURE(p = startServing(token));
  // The helpers record non-fatal failures and then return an empty value, so the value is asserted
  // too.
  ASSERT_FALSE(token.empty()) << p->Out();
  const std::string auth = "Bearer " + token;
  std::unique_ptr<grpcserver::testing::ScriptedAgent> agent;
  ASSERT_NO_FATAL_FAILURE(agent = connectAgent(token, "mute-1"));
  ASSERT_TRUE(agent) << p->Out();
  const std::string server = agent->ServerID();

  // A deployment with a finished build, a registry to push it to, and a scale
  // request that is due.
  auto ctx = Context::Background();
  // The rows are written through the store, which spares the test a real deployment and build. The
  // build is marked as succeeded so that it can be pushed.
  auto st = store::Store::Open(ctx, db_->URL());
  ASSERT_TRUE(st) << st.error().Message();
  auto admin = (*st)->GetUserByEmail(ctx, "admin@localhost");
  ASSERT_TRUE(admin) << admin.error().Message();
  auto file = (*st)->CreateComposeFile(ctx, "mute-web", "services:\n  web:\n    image: busybox:1\n",
                                       admin->ID);
  ASSERT_TRUE(file) << file.error().Message();
  auto deployment = (*st)->InsertDeployment(
      ctx, store::NewDeployment{.ComposeFileID = *file, .ServerID = server, .Phase = "running"});
  ASSERT_TRUE(deployment) << deployment.error().Message();
  auto build = (*st)->InsertImageBuild(
      ctx, store::NewImageBuild{.DeploymentID = *deployment,
                                .Revision = 1,
                                .ServerID = server,
                                .Service = "web",
                                .ImageTag = "vtlw-build/mute-web:0123456789ab-1"});
  ASSERT_TRUE(build) << build.error().Message();
  ASSERT_TRUE((*st)->FinishImageBuild(ctx, *build, "succeeded", ""));
  auto registry = (*st)->CreateRegistry(ctx, "mute", "registry.example.com", "", "");
  ASSERT_TRUE(registry) << registry.error().Message();

  // Runs on another thread because the request stays open while the server waits for the agent's
  // answer.
  auto push = std::async(std::launch::async, [&] {
    return Fetch(http_, "POST", "/api/builds/" + *build + "/push",
                 {{"Authorization", auth}, {"Content-Type", "application/json"}},
                 nlohmann::json{{"registryId", *registry}, {"repository", "team/web"}}.dump());
  });
  // Once the command has reached the agent, the server is known to be waiting for its result.
  ASSERT_TRUE(
      agent->WaitFor([](const auto& m) { return m.has_push_image(); }, std::chrono::seconds(30)))
      << p->Out();
  // Scheduled one minute in the past, so the request is due the first time the worker looks.
  auto request = (*st)->CreateDeploymentRequest(
      ctx, *deployment, "scale", nlohmann::json{{"service", "web"}, {"replicas", 2}}, "scheduled",
      "", admin->ID, std::chrono::system_clock::now() - std::chrono::minutes(1));
  ASSERT_TRUE(request) << request.error().Message();
  // The worker looks for due requests every 20 s.
  ASSERT_TRUE(agent->WaitFor([](const auto& m) { return m.has_deploy_service(); },
                             std::chrono::seconds(60)))
      << p->Out();

  // Both commands are now unanswered. The 15 s allowed below are far less than the 60 s of the
  // shorter wait, so a stop that sat out either one would fail.
  auto started = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 0) << p->Out();
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            testsupport::Scaled(std::chrono::seconds(15)))
      << p->Out();
  // Only that the request came to an end matters, not how. The assertion gives it 10 s before the
  // future's destructor would wait without limit.
  ASSERT_EQ(push.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// SIGTERM while a transaction of someone else's holds the servers table, which
// the agents' heartbeats and the REST routes wait for: the stop takes its
// grace period and cuts that work short. That is what a stop does, not a
// fault: it is said once, as a warning naming what was cut short, and no error
// line is written for it.
TEST_F(ProcessTest, ShutdownWithStuckQueriesSaysOnceWhatItCutShort) {
  needDatabase();
  if (IsSkipped()) return;
  std::string token;
  std::unique_ptr<Proc> p;
  ASSERT_NO_FATAL_FAILURE(p = startServing(token));
  ASSERT_FALSE(token.empty()) << p->Out();
  std::vector<std::unique_ptr<grpcserver::testing::ScriptedAgent>> agents;
  // Several agents, so that more than one heartbeat is stuck at the stop and a warning written for
  // each of them would be noticed.
  for (const char* host : {"stuck-1", "stuck-2", "stuck-3"}) {
    ASSERT_NO_FATAL_FAILURE(agents.push_back(connectAgent(token, host)));
    ASSERT_TRUE(agents.back()) << p->Out();
  }

  auto ctx = Context::Background();
  auto holder = pg::Conn::Connect(ctx, db_->URL());
  ASSERT_TRUE(holder) << holder.error().Message();
  // This mode conflicts with every other table lock, including the one a plain SELECT takes, so
  // reads wait as well as writes. The open transaction keeps the lock until the rollback.
  ASSERT_TRUE(holder->SimpleQuery(ctx, "BEGIN; LOCK TABLE servers IN ACCESS EXCLUSIVE MODE"));
  for (auto& a : agents) ASSERT_TRUE(a->SendHeartbeat());
  // On another thread, since the answer cannot come while the table is locked.
  auto listing = std::async(std::launch::async, [&] {
    return Fetch(http_, "GET", "/api/servers", {{"Authorization", "Bearer " + token}});
  });
  // A connection of its own, as the holder must keep its transaction undisturbed. pg_stat_activity
  // covers all databases, so the admin connection can watch this one by name.
  auto watcher = pg::Conn::Connect(ctx, admin_);
  ASSERT_TRUE(watcher) << watcher.error().Message();
  // The heartbeats' writes and the listing wait for the lock.
  for (auto until =
           std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(30));
       ;) {
    auto r = watcher->Exec(ctx,
                           "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 "
                           "AND wait_event_type = 'Lock'",
                           db_->Name());
    ASSERT_TRUE(r) << r.error().Message();
    // Three heartbeats and a listing may be waiting, but two blocked sessions are enough to go on:
    // the stop will then find work that cannot finish.
    if (std::stoi((*r)[0].Text(0)) >= 2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << p->Out();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(std::chrono::seconds(60)), 0) << p->Out();
  (void)holder->SimpleQuery(ctx, "ROLLBACK");
  // The lock is gone by now, so a query still queued in PostgreSQL is free to end and the request
  // should have returned.
  ASSERT_EQ(listing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::string out = p->Out();
  std::vector<std::string> errors, cut;
  // Goes through the output line by line. A last line without a line feed runs to the end of the
  // text, and at then passes the size and ends the loop.
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (line.find("level=ERROR") != std::string::npos) errors.push_back(line);
    if (line.find("msg=\"shutdown cut short") != std::string::npos) cut.push_back(line);
    at = end + 1;
  }
  EXPECT_TRUE(errors.empty()) << out;
  // Exactly one: none would mean the cut went unreported, and several would mean a warning per
  // stuck query.
  ASSERT_EQ(cut.size(), 1u) << out;
  EXPECT_NE(cut[0].find("level=WARN"), std::string::npos) << cut[0];
  EXPECT_NE(cut[0].find("heartbeat"), std::string::npos) << cut[0];
}

}  // namespace
}  // namespace vl::app
