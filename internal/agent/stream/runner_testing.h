#pragma once
// Fixtures of the agent runtime's tests: a Runner on its own thread, its log
// lines, and the settings every test starts from.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/stream/fake_control_plane.h"
#include "internal/agent/stream/runner.h"
#include "internal/shared/testsupport/tempdir.h"

namespace vl::agent::stream::testing {

using namespace std::chrono_literals;

struct TempDir {
  testsupport::TempDir dir{"agent-stream"};
  const std::string& path = dir.path();
};

inline std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Log lines of a Runner, kept for assertions.
struct LogCapture {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  vl::log::Logger Logger() {
    auto m = mu;
    auto t = text;
    return vl::log::Logger([m, t](std::string_view line) {
      std::lock_guard<std::mutex> g(*m);
      t->append(line);
    });
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(*mu);
    return *text;
  }
};

// Runs a Runner on its own thread until Stop.
class RunningAgent {
 public:
  explicit RunningAgent(Runner& r) : r_(r) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    t_ = std::thread([this, ctx = ctx] {
      auto st = r_.Run(ctx);
      std::lock_guard<std::mutex> g(mu_);
      result_ = st ? Error("returned without error") : st.error();
      done_ = true;
      cv_.notify_all();
    });
  }
  ~RunningAgent() { Stop(); }
  // The error Run returned.
  Error Stop() {
    cancel_();
    if (t_.joinable()) t_.join();
    return result_;
  }
  // Waits for Run to return by itself.
  std::optional<Error> WaitExit(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return done_; })) return std::nullopt;
    return result_;
  }

 private:
  Runner& r_;
  CancelFunc cancel_;
  std::thread t_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error result_;
};

inline void baseRunner(Runner& r, const std::string& addr, LogCapture& logs) {
  r.Addr = addr;
  r.Hostname = "test-host";
  r.OS = "linux";
  r.Arch = "amd64";
  r.AgentVersion = "1.0.0";
  r.ContainerRuntime = "docker";
  r.ContainerHost = "unix:///nonexistent/docker.sock";  // the engine answers nothing
  r.log = logs.Logger();
  r.heartbeatOverride = 10s;
}

inline auto heartbeatsOf(int session) {
  return [session](const std::vector<Received>& all) {
    int n = 0;
    for (const auto& m : all) n += m.session == session && m.msg.has_heartbeat();
    return n;
  };
}

}  // namespace vl::agent::stream::testing
