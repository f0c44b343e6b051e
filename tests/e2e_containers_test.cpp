// The container routes end to end: the real vl-quorlane, the real vl-agent
// enrolled through the REST API, and a container on the test Docker Engine
// stopped, started, read and entered through those routes.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/quorlane/httpserver/testclient.h"
#include "internal/schema/testdb.h"
#include "internal/shared/context/context.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/text/ids.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vl::httpserver::testing::Fetch;
using vl::httpserver::testing::WSClient;

namespace {

// Runs the server and agent binaries as child processes on loopback ports the kernel picked, then
// drives them over HTTP and a WebSocket while asking the Docker Engine directly what really
// happened. Each Background owns one child and the thread that waits on it, and gathers its output
// under a mutex for failure messages. The test depends on order: the server must be healthy before
// login, login gives the bearer token for enrolment, enrolment gives the token in the agent's
// config, and the agent's report gives the ids that the container routes are built from.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A program run in the background until the test ends; its output is kept for
// the failure message.
class Background {
 public:
  // The thread is started in the body, not the initializer list, so the mutex, log and flag it
  // uses are already constructed although they are declared after it.
  Background(std::string name, vl::ProcessOptions opts) : name_(std::move(name)) {
    auto [ctx, cancel] = vl::Context::WithCancel(vl::Context::Background());
    cancel_ = cancel;
    // Folds stderr into stdout, so the single line callback below collects both streams.
    opts.merge_stderr = true;
    opts.kill_grace = 5s;
    opts.on_stdout_line = [this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      log_ += std::string(line) + "\n";
    };
    // The thread takes its own copies of the context and options, since the constructor's locals
    // are gone while the child still runs.
    thread_ = std::thread([this, ctx = ctx, opts] {
      auto r = vl::RunProcess(ctx, opts);
      std::lock_guard<std::mutex> g(mu_);
      // Set only once RunProcess has returned, whether the child ended or failed to start, so a
      // polling loop can give up early instead of waiting out its deadline.
      exited_ = true;
      if (!r) log_ += "[run failed: " + r.error().Message() + "]\n";
    });
  }
  // Cancelling first makes RunProcess return, so the join can end. The join must finish before the
  // members go, because the thread and its callback write to them.
  ~Background() {
    cancel_();
    thread_.join();
  }
  bool Exited() {
    std::lock_guard<std::mutex> g(mu_);
    return exited_;
  }
  std::string Log() {
    std::lock_guard<std::mutex> g(mu_);
    return "---- " + name_ + " ----\n" + log_;
  }

 private:
  std::string name_;
  vl::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::string log_;
  bool exited_ = false;
};

// A result can hold a non-zero exit code, so callers check both the result and exit_code. Each
// command has 60 seconds.
vl::Result<vl::ProcessResult> docker(const std::string& host, std::vector<std::string> args) {
  vl::ProcessOptions o;
  o.argv = {"/usr/bin/docker"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.extra_env = {{"DOCKER_HOST", host}, {"DOCKER_CONFIG", "/nonexistent-vl-docker-config"}};
  auto [ctx, cancel] = vl::Context::WithTimeout(vl::Context::Background(), 60s);
  return vl::RunProcess(ctx, o);
}

// Gives "true" or "false" as the engine prints it, without the line ending. A failed inspect gives
// "?", which matches neither, so an expectation on either state fails.
std::string running(const std::string& host, const std::string& name) {
  auto r = docker(host, {"inspect", "-f", "{{.State.Running}}", name});
  if (!r || r->exit_code != 0) return "?";
  std::string out = r->stdout_data;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(EndToEnd, ContainerRoutesDriveTheRealAgent) {
  VL_REQUIRE_TEST_DATABASE(admin);
  const char* dh = std::getenv("VL_TEST_DOCKER_HOST");
  std::string dockerHost = dh ? dh : "";
  VL_SKIP_UNLESS(!dockerHost.empty(),
                 "VL_TEST_DOCKER_HOST is not set; no Docker Engine to test against");
  auto db = vl::schema::TestDatabase::CreateMigrated(admin);
  ASSERT_TRUE(db) << db.error().Message();
  fs::path dir = fs::temp_directory_path() / ("vl-e2e-c-" + vl::RandomHex(6));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path d;
    // Locals are destroyed in reverse order, also when an ASSERT returns early: the agent and
    // server stop first, then the container is removed, and then this directory, which holds their
    // files.
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};

  std::string cname = "vl-e2e-" + vl::RandomHex(4);
  // The echo leaves one known stdout line for the log check. With exec, sleep replaces the shell
  // as the container's main process and keeps it running.
  auto run = docker(dockerHost, {"run", "-d", "--name", cname, "--network", "none",
                                 "busybox:latest", "sh", "-c", "echo hello-e2e; exec sleep 300"});
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_data : run.error().Message());
  struct RemoveContainer {
    std::string host, name;
    ~RemoveContainer() { (void)docker(host, {"rm", "-f", name}); }
  } removeContainer{dockerHost, cname};

  std::string http = "127.0.0.1:" + std::to_string(freePort());
  std::string grpc = "127.0.0.1:" + std::to_string(freePort());
  const std::string email = "e2e@example.com", password = "e2e-" + vl::RandomHex(8);
  vl::ProcessOptions server;
  server.argv = {VL_QUORLANE_BIN,
                 "--http-addr=" + http,
                 "--grpc-addr=" + grpc,
                 "--database-url=" + db->URL(),
                 "--jwt-secret=" + vl::RandomHex(32),
                 "--admin-email=" + email,
                 "--admin-password=" + password,
                 "--vault-key-file=" + (dir / "vault" / "vault.key").string(),
                 "--backup-dir=" + (dir / "backups").string()};
  Background quorlane("vl-quorlane", server);
  auto deadline = vl::Clock::now() + 30s;
  // Exit is checked before the deadline, so a server that dies at startup fails at once with its
  // log rather than after 30 seconds.
  for (;;) {
    auto h = Fetch(http, "GET", "/api/health");
    if (h && h->status == 200) break;
    ASSERT_FALSE(quorlane.Exited()) << quorlane.Log();
    ASSERT_LT(vl::Clock::now(), deadline) << "server never became healthy\n" << quorlane.Log();
    std::this_thread::sleep_for(100ms);
  }
  auto login = Fetch(http, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                     nlohmann::json{{"email", email}, {"password", password}}.dump());
  ASSERT_TRUE(login && login->status == 200);
  std::string token = nlohmann::json::parse(login->body).at("token");
  std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + token},
                                                        {"Content-Type", "application/json"}};
  auto enroll = Fetch(http, "POST", "/api/servers/enroll-token", auth);
  ASSERT_TRUE(enroll && enroll->status == 200);
  {
    std::ofstream cfg(dir / "agent.yaml");
    cfg << "server: " << grpc << "\n"
        << "token: " << nlohmann::json::parse(enroll->body).at("token").get<std::string>() << "\n"
        << "state_path: " << (dir / "agent" / "state.json").string() << "\n"
        << "container_host: " << dockerHost << "\n";
  }
  vl::ProcessOptions agentOpts;
  agentOpts.argv = {VL_AGENT_BIN, "--config=" + (dir / "agent.yaml").string()};
  Background agent("vl-agent", agentOpts);
  auto diag = [&] { return quorlane.Log() + agent.Log(); };

  // The container shows in the fleet list once the agent's heartbeat is in.
  std::string serverId, containerId;
  deadline = vl::Clock::now() + 60s;
  while (containerId.empty()) {
    auto list = Fetch(http, "GET", "/api/containers?name=" + cname, auth);
    ASSERT_TRUE(list && list->status == 200);
    auto rows = nlohmann::json::parse(list->body);
    // An empty list means the agent has not reported the container yet. The random name keeps
    // other containers on the engine from matching.
    if (rows.size() == 1) {
      serverId = rows[0].at("serverId");
      containerId = rows[0].at("containerId");
      break;
    }
    ASSERT_FALSE(agent.Exited()) << diag();
    ASSERT_LT(vl::Clock::now(), deadline) << "container never listed\n" << diag();
    std::this_thread::sleep_for(200ms);
  }
  std::string base = "/api/servers/" + serverId + "/containers/" + containerId;

  // When no response comes back this returns a null JSON value, whose "success" lookup yields
  // null, so the comparison with true fails without throwing.
  auto act = [&](const char* action) {
    auto r = Fetch(http, "POST", base + "/action", auth,
                   nlohmann::json{{"action", action}, {"timeoutSeconds", 1}}.dump());
    EXPECT_TRUE(r) << action;
    if (!r) return nlohmann::json();
    EXPECT_EQ(r->status, 200) << r->body;
    return nlohmann::json::parse(r->body, nullptr, false);
  };
  EXPECT_EQ(act("stop")["success"], true) << diag();
  // Asks the engine itself, so a success answer without a real state change is caught.
  EXPECT_EQ(running(dockerHost, cname), "false");
  EXPECT_EQ(act("start")["success"], true) << diag();
  EXPECT_EQ(running(dockerHost, cname), "true");

  auto logs = Fetch(http, "GET", base + "/logs/download?tail=100", auth);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->status, 200) << logs->body;
  EXPECT_NE(logs->body.find("[stdout] hello-e2e"), std::string::npos) << logs->body;
  EXPECT_EQ(logs->headers.Get("Content-Disposition"),
            "attachment; filename=\"" + containerId + "-logs.txt\"");

  // The repeated cmd parameters form the argument list sh, -c, "echo out-e2e; exit 3"; %20 and %3B
  // are the space and semicolon. The token travels in the query here, not in a header.
  auto ws = WSClient::Dial(
      http, base + "/exec?token=" + token + "&cmd=sh&cmd=-c&cmd=echo%20out-e2e%3B%20exit%203");
  ASSERT_TRUE(ws) << ws.error().Message() << diag();
  std::string output, final;
  for (;;) {
    auto f = (*ws)->ReadFrame(30s);
    ASSERT_TRUE(f) << "output so far: " << output << "\n" << diag();
    // Binary frames carry output, which may arrive in several pieces, so they are joined. The
    // first non-binary frame is the closing JSON status and ends the loop.
    if (f->binary) {
      output += f->data;
      continue;
    }
    final = f->data;
    break;
  }
  EXPECT_NE(output.find("out-e2e"), std::string::npos) << output;
  auto fin = nlohmann::json::parse(final, nullptr, false);
  EXPECT_EQ(fin["done"], true) << final;
  EXPECT_EQ(fin["exitCode"], 3) << final;
  // A command that exits with 3 still counts as a completed exec: the code is in exitCode and
  // error stays empty.
  EXPECT_EQ(fin["error"], "") << final;
}

}  // namespace
