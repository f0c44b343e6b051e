#pragma once
// The pieces every whole-system test needs: free loopback ports, programs run
// in the background with their output kept, the docker CLI against the test
// engine, and a real vl-quorlane on a fresh database with a real vl-agent
// enrolled through the REST API. Used by tests/ and the app's tests.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/quorlane/httpserver/testclient.h"
#include "internal/schema/testdb.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testsupport/steps.h"

namespace vl::systemtest {

// A port free on every address that no other test process holds and that no outgoing connection
// can be given meanwhile: it stays this process's until it ends.
int FreeLoopbackPort();

// A program run in the background until the object goes (SIGTERM, then
// SIGKILL after 5 s); its output is kept for failure messages.
class BackgroundProcess {
 public:
  BackgroundProcess(std::string name, ProcessOptions opts);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool Exited();
  // "---- name ----" and the output so far.
  std::string Log();

 private:
  std::string name_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::string log_;
  bool exited_ = false;
};

// The process whose command line holds `argument` exactly, 0 when there is none.
int PidWithArgument(const std::string& argument);

// The docker CLI against `host`, without the user's configuration.
Result<ProcessResult> RunDocker(const std::string& host, std::vector<std::string> args,
                                std::chrono::seconds timeout = std::chrono::seconds(120));

// The built server and agent programs.
struct SystemBinaries {
  std::string quorlane, agent;
};
#ifdef VL_QUORLANE_BIN
inline SystemBinaries BuiltBinaries() {
  return {VL_QUORLANE_BIN, VL_AGENT_BIN};
}
#endif

// vl-quorlane on its own migrated test database, its first admin, and at most
// one vl-agent beside it. Each step of its start prints a line with the time
// since the system was made. Its waits are stretched by VL_TEST_TIME_SCALE.
class QuorlaneSystem {
 public:
  explicit QuorlaneSystem(SystemBinaries bins, std::string email = "e2e@example.com");
  ~QuorlaneSystem();
  QuorlaneSystem(const QuorlaneSystem&) = delete;
  QuorlaneSystem& operator=(const QuorlaneSystem&) = delete;

  // A fresh database and the server listening on `httpHost` (a loopback
  // address), once it answers its health route.
  Status Start(const std::string& adminURL, const std::string& httpHost = "127.0.0.1");
  // Ends the server as its service manager does (SIGTERM); its log is kept.
  void StopServer();
  // Starts it again on the same addresses and database.
  Status StartServer();
  // Put before the server's command line from the next start on (such as
  // prlimit and its limits).
  void SetServerWrapper(std::vector<std::string> argv) { wrapper_ = std::move(argv); }
  // Added to the server's environment from the next start on (such as VL_FAULT_POINT).
  void SetServerEnv(std::vector<std::pair<std::string, std::string>> env) {
    server_env_ = std::move(env);
  }
  // The server reaches its database at this "host:port" (a relay the test controls) from the
  // next start on; the database itself is the same.
  void SetDatabaseAddress(std::string host_port) { db_address_ = std::move(host_port); }
  // The server's command line and environment as the next start uses them, for a second
  // server on the same database and addresses.
  ProcessOptions ServerProcess() const;
  // The running server's process id, 0 when there is none.
  int ServerPid() const;

  // A request with the current session, if any.
  Result<httpserver::testing::ClientResponse> Fetch(const std::string& method,
                                                    const std::string& target,
                                                    const std::string& body = "");
  // Signs in as the first admin; the session is used from then on.
  Status SignInAsAdmin();
  // A fresh one-time enrollment token (needs an admin session).
  Result<std::string> EnrollToken();
  // The start's own steps and the test's, on one clock.
  const testsupport::StepClock& Steps() const { return steps_; }
  // Starts vl-agent with `enrollToken` on the engine at `dockerHost`.
  void StartAgent(const std::string& dockerHost, const std::string& enrollToken);
  // Enrolls an agent and waits until its session takes commands: the server
  // lists it with a recorded heartbeat, which only a registered session
  // delivers ("online" alone is written at enrollment, before any session).
  // The server's id.
  Result<std::string> EnrollAgent(const std::string& dockerHost,
                                  std::chrono::seconds timeout = std::chrono::seconds(60));
  void StopAgent() { agent_.reset(); }
  bool AgentExited() { return agent_ && agent_->Exited(); }
  bool ServerExited() { return server_ && server_->Exited(); }
  std::string Logs();

  const std::string& Email() const { return email_; }
  const std::string& Password() const { return password_; }
  const std::string& Token() const { return token_; }
  void SetToken(std::string token) { token_ = std::move(token); }
  const std::string& HTTP() const { return http_; }
  const std::string& GRPC() const { return grpc_; }
  std::string BaseURL() const { return "http://" + http_; }
  const std::string& DatabaseURL() const { return db_->URL(); }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  SystemBinaries bins_;
  std::string email_, password_, jwt_secret_, token_, http_, grpc_, stopped_logs_;
  std::vector<std::string> wrapper_;
  std::vector<std::pair<std::string, std::string>> server_env_;
  std::string db_address_;
  std::filesystem::path dir_;
  std::optional<schema::TestDatabase> db_;
  std::optional<BackgroundProcess> server_, agent_;
  testsupport::StepClock steps_{"system"};
};

}  // namespace vl::systemtest
