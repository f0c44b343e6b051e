/*
 * Runs a server and an agent as child processes against a freshly migrated database and drives
 * them over HTTP. Start() makes the database and a scratch folder, picks ports and waits until the
 * server is healthy. SignInAsAdmin() stores the token that later Fetch() calls send, and
 * EnrollAgent() obtains an enroll token, starts the agent and polls for its heartbeat. Each child
 * is run by a thread of its BackgroundProcess, which shares the log and exit flag with callers
 * under a mutex.
 */
#include "tests/support/system_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "internal/shared/testsupport/time_scale.h"
#include "internal/shared/text/ids.h"

namespace vl::systemtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The first port the kernel hands out for outgoing connections and unnamed binds.
int ephemeralStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0;
  // An unreadable file or a start at or below 10000 falls back to 32768, so the range
  // FreeLoopbackPort() draws from, which begins no lower than 10000, is not empty.
  if (!(in >> lo) || lo <= 10000) lo = 32768;
  return lo;
}

// Binding the wildcard address fails when the port is taken on any local address. The socket never
// listens and is closed again, so the port is free for the caller.
bool bindsOnEveryAddress(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Tests run side by side and each picks ports for servers and containers it starts later. A port
// the kernel chose could be handed to any outgoing connection before it is bound again, so ports
// come from below the ephemeral range; a lock on a file per port, held until the process ends,
// keeps two test processes from picking the same one; and the port must be free on every address,
// since the engine publishes on 0.0.0.0.
int FreeLoopbackPort() {
  static std::mutex mu;
  std::lock_guard g(mu);
  static const int hi = ephemeralStart();
  // With hi = 32768 the candidates are 20768 to 32767; with hi = 16000 the floor applies and they
  // are 10000 to 15999.
  const int lo = std::max(10000, hi - 12000);
  ::mkdir("/tmp/vl-test-ports", 0777);
  std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pick(lo, hi - 1);
  for (int i = 0; i < 4000; ++i) {
    int port = pick(rng);
    std::string path = "/tmp/vl-test-ports/" + std::to_string(port);
    // Close-on-exec keeps the lock from passing to child processes, which could hold it after this
    // process ends. The files are not deleted: one left behind carries no lock and can be used
    // again.
    int lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    // The lock comes first, so two processes do not probe the same port at once. Each open() has
    // its own flock, so a port already handed out in this process is refused too.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0 || !bindsOnEveryAddress(port)) {
      ::close(lock);
      continue;
    }
    return port;  // the lock stays held for the rest of the process
  }
  // Reached only after 4000 tries without a usable port; 0 is the failure value.
  return 0;
}

BackgroundProcess::BackgroundProcess(std::string name, ProcessOptions opts)
    : name_(std::move(name)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  opts.merge_stderr = true;
  opts.kill_grace = 5s;
  // The lock is needed because lines arrive while other threads may be calling Log().
  opts.on_stdout_line = [this](std::string_view line) {
    std::lock_guard<std::mutex> g(mu_);
    log_ += std::string(line) + "\n";
  };
  thread_ = std::thread([this, ctx = ctx, opts] {
    auto r = RunProcess(ctx, opts);
    std::lock_guard<std::mutex> g(mu_);
    // Set when RunProcess returns, with or without an error, so a program that could not be run
    // also counts as exited.
    exited_ = true;
    if (!r) log_ += "[run failed: " + r.error().Message() + "]\n";
  });
}

// Cancel before joining, or the join would wait for the program to end by itself. The thread uses
// this object's members, so it must be finished before they are destroyed.
BackgroundProcess::~BackgroundProcess() {
  cancel_();
  thread_.join();
}

bool BackgroundProcess::Exited() {
  std::lock_guard<std::mutex> g(mu_);
  return exited_;
}

std::string BackgroundProcess::Log() {
  std::lock_guard<std::mutex> g(mu_);
  return "---- " + name_ + " ----\n" + log_;
}

Result<ProcessResult> RunDocker(const std::string& host, std::vector<std::string> args,
                                std::chrono::seconds timeout) {
  ProcessOptions o;
  o.argv = {"/usr/bin/docker"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.extra_env = {{"DOCKER_HOST", host}, {"DOCKER_CONFIG", "/nonexistent-vl-docker-config"}};
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), testsupport::Scaled(timeout));
  return RunProcess(ctx, o);
}

// The password and secret are made once per object, so a server started again after StopServer()
// gets the same ones.
QuorlaneSystem::QuorlaneSystem(SystemBinaries bins, std::string email)
    : bins_(std::move(bins)),
      email_(std::move(email)),
      password_("pw-" + RandomHex(8)),
      jwt_secret_(RandomHex(32)) {}

// The processes stop before the folder holding their files is removed. The error_code form reports
// failure without throwing, which a destructor must not do. `dir_` is empty if Start() failed at
// the database.
QuorlaneSystem::~QuorlaneSystem() {
  agent_.reset();
  server_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Status QuorlaneSystem::Start(const std::string& adminURL, const std::string& httpHost) {
  auto db = schema::TestDatabase::CreateMigrated(adminURL);
  if (!db) return Fail(db.error());
  db_.emplace(std::move(*db));
  steps_.Note("database made");
  dir_ = fs::temp_directory_path() / ("vl-system-" + RandomHex(6));
  fs::create_directories(dir_);
  // A port found free can be taken before the server binds it (by another
  // test's listener, or as a connection's own port): such a start is tried
  // again on other ports.
  for (int attempt = 1;; ++attempt) {
    http_ = httpHost + ":" + std::to_string(FreeLoopbackPort());
    grpc_ = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    auto st = StartServer();
    // Tries again only when the server exited and its log says the address was in use. Success,
    // any other failure or a third attempt returns the status as it is.
    if (st || attempt == 3 || !server_ || !server_->Exited() ||
        server_->Log().find("already in use") == std::string::npos)
      return st;
  }
}

ProcessOptions QuorlaneSystem::ServerProcess() const {
  std::string url = db_->URL();
  if (!db_address_.empty()) {
    // postgres://user@host:port/db?...: the host and port go, the rest stays.
    auto at = url.find('@'), slash = url.find('/', url.find("://") + 3);
    if (at != std::string::npos && slash != std::string::npos && at < slash)
      url = url.substr(0, at + 1) + db_address_ + url.substr(slash);
  }
  ProcessOptions server;
  // When a wrapper is set it becomes the program, with the server's command line as its arguments.
  server.argv = wrapper_;
  server.argv.insert(
      server.argv.end(),
      {bins_.quorlane, "--http-addr=" + http_, "--grpc-addr=" + grpc_, "--database-url=" + url,
       "--jwt-secret=" + jwt_secret_, "--admin-email=" + email_, "--admin-password=" + password_,
       "--vault-key-file=" + (dir_ / "vault" / "vault.key").string(),
       "--backup-dir=" + (dir_ / "backups").string(),
       // Archives go to this server's own listener.
       "--public-url=http://" + http_});
  server.extra_env = server_env_;
  return server;
}

int QuorlaneSystem::ServerPid() const {
  if (!server_) return 0;
  // The folder's random suffix makes this argument specific to this system, even with other
  // servers running beside it.
  return PidWithArgument("--backup-dir=" + (dir_ / "backups").string());
}

int PidWithArgument(const std::string& argument) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string name = e.path().filename().string();
    // Only numeric names are processes; entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string arg;
    // The kernel separates arguments with zero bytes, so whole arguments are compared. If the
    // process has gone meanwhile, the read fails and the search moves on.
    while (std::getline(in, arg, '\0')) {
      if (arg == argument) return std::stoi(name);
    }
  }
  return 0;
}

Status QuorlaneSystem::StartServer() {
  // Replaces any earlier process, whose destructor stops it first.
  server_.emplace("vl-quorlane", ServerProcess());
  // Bounded by the server's own readiness: it either answers or exits.
  for (auto deadline = Clock::now() + testsupport::Scaled(60s);;) {
    auto h = httpserver::testing::Fetch(http_, "GET", "/api/health");
    if (h && h->status == 200) {
      steps_.Note("server healthy on " + http_);
      return Ok();
    }
    if (server_->Exited()) return Failf("server exited before it was healthy\n{}", Logs());
    if (Clock::now() > deadline) return Failf("server never became healthy\n{}", Logs());
    std::this_thread::sleep_for(100ms);
  }
}

void QuorlaneSystem::StopServer() {
  // The log goes away with the process object, so it is saved for Logs() first.
  if (server_) stopped_logs_ += server_->Log();
  server_.reset();
}

Result<httpserver::testing::ClientResponse> QuorlaneSystem::Fetch(const std::string& method,
                                                                  const std::string& target,
                                                                  const std::string& body) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token_.empty()) headers.emplace_back("Authorization", "Bearer " + token_);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return httpserver::testing::Fetch(http_, method, target, headers, body);
}

Status QuorlaneSystem::SignInAsAdmin() {
  auto r = Fetch("POST", "/api/auth/login",
                 nlohmann::json{{"email", email_}, {"password", password_}}.dump());
  if (!r) return Fail(r.error());
  // With exceptions off, a body that is not JSON parses to a discarded value; is_object() is then
  // false and the raw reply ends up in the error.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (r->status != 200 || !j.is_object() || !j.contains("token") || !j["token"].is_string())
    return Failf("login answered {}: {}", r->status, r->body);
  token_ = j["token"].get<std::string>();
  return Ok();
}

Result<std::string> QuorlaneSystem::EnrollToken() {
  auto r = Fetch("POST", "/api/servers/enroll-token");
  if (!r) return Fail(r.error());
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (r->status != 200 || !j.is_object() || !j.contains("token") || !j["token"].is_string())
    return Failf("enroll-token answered {}: {}", r->status, r->body);
  return j["token"].get<std::string>();
}

void QuorlaneSystem::StartAgent(const std::string& dockerHost, const std::string& enrollToken) {
  {
    // The inner scope closes the file, and so writes it out, before the agent starts and reads it.
    std::ofstream cfg(dir_ / "agent.yaml");
    cfg << "server: " << grpc_ << "\n"
        << "token: " << enrollToken << "\n"
        << "state_path: " << (dir_ / "agent" / "state.json").string() << "\n"
        << "container_host: " << dockerHost << "\n";
  }
  ProcessOptions opts;
  opts.argv = {bins_.agent, "--config=" + (dir_ / "agent.yaml").string()};
  agent_.emplace("vl-agent", opts);
}

Result<std::string> QuorlaneSystem::EnrollAgent(const std::string& dockerHost,
                                                std::chrono::seconds timeout) {
  auto token = EnrollToken();
  if (!token) return Fail(token.error());
  StartAgent(dockerHost, *token);
  steps_.Note("agent started");
  for (auto deadline = Clock::now() + testsupport::Scaled(timeout);;) {
    auto r = Fetch("GET", "/api/servers");
    if (r && r->status == 200) {
      // A reply that does not parse is not an array, so the loop just polls again. The first
      // online entry with a heartbeat is returned, without checking which agent it belongs to.
      auto list = nlohmann::json::parse(r->body, nullptr, false);
      if (list.is_array())
        for (const auto& s : list)
          if (s.is_object() && s.value("status", "") == "online" && s.contains("lastHeartbeatAt") &&
              !s["lastHeartbeatAt"].is_null() && s.contains("id") && s["id"].is_string()) {
            steps_.Note("agent's first heartbeat");
            return s["id"].get<std::string>();
          }
    }
    // Checked on each round so that a crashed agent is reported with its log at once, not at the
    // deadline.
    if (agent_->Exited()) return Failf("agent exited before its first heartbeat\n{}", Logs());
    if (Clock::now() > deadline) return Failf("agent never sent a heartbeat\n{}", Logs());
    std::this_thread::sleep_for(100ms);
  }
}

std::string QuorlaneSystem::Logs() {
  return stopped_logs_ + (server_ ? server_->Log() : "") + (agent_ ? agent_->Log() : "");
}

}  // namespace vl::systemtest
