#pragma once
// Test stand-ins behind the engine's Run hook for what cannot run here: the
// systemd user manager (units are read back, their ExecStart= and Environment=
// parsed, and the process started with its log, so MainPID is a real pid),
// pkexec/sudo with scripted answers, pgrep, and chosen dpkg-query answers.
// Everything else (dpkg-query of other packages, ss, initdb, postgres) runs for real.

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/setup/engine.h"

namespace vl::setup::testing {

class FakeHost {
 public:
  explicit FakeHost(std::string home) : home_(std::move(home)) {}
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // The hook to put into Engine::Run.
  RunFunc hook();

  // Every call the hook saw, program first.
  std::vector<std::vector<std::string>> calls() const;
  // Calls whose program (or elevated program) is `program`.
  size_t count(const std::string& program) const;

  // Answers for privileged commands (the elevated program's argv); unset: success.
  std::function<CommandOutput(const std::vector<std::string>&)> privileged;
  // dpkg-query answers for chosen packages; others are asked for real.
  std::map<std::string, bool> packages;
  // What curl downloads, by URL; anything else fails as an unreachable host would.
  std::map<std::string, std::string> downloads;
  bool appRunning = false;
  bool userSession = true;

  // The main pid of a unit ("vantorelwick-setup-quorlane.service"), 0 when stopped.
  pid_t mainPID(const std::string& unit) const;
  void stop(const std::string& unit);

  // The words of an ExecStart= line and the KEY=value of Environment= lines.
  struct Service {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string workdir;
    std::string log;
  };
  static std::optional<Service> parseUnit(const std::string& text);

 private:
  CommandOutput systemctl(const std::vector<std::string>& args);
  CommandOutput restart(const std::string& unit);

  std::string home_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  mutable std::map<std::string, pid_t> pids_;
};

}  // namespace vl::setup::testing
