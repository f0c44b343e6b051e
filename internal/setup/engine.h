#pragma once
// One run of the installer: progress events, programs run as the user or with
// administrator rights, named steps, waits with retries, and the masking of the
// plan's secrets in everything shown or logged.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/setup/api_client.h"
#include "internal/setup/events.h"
#include "internal/setup/files.h"
#include "internal/setup/host.h"
#include "internal/setup/plan.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::setup {

// What a program run gives back: its output (standard output and standard error
// together) and whether it succeeded. On failure the output is kept untrimmed.
struct CommandOutput {
  std::string output{};
  Status status{};

  bool ok() const { return status.has_value(); }
};

// Replaces process execution in Engine::command (tests, dry runs).
using RunFunc = std::function<CommandOutput(const Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args)>;

// The outcome of one installation step.
struct StepResult {
  std::string status{};
  std::string version{};
};
using StepFunc = std::function<Result<StepResult>()>;

// A secret and what is shown in its place.
struct Mask {
  std::string secret{};
  std::string replacement{};
};

// The masks of a database URL: the whole URL as "[database connection]", its
// password (decoded and as written) as "[redacted]".
std::vector<Mask> databaseURLMasks(const std::string& url);

// The error's text with the plan's administrator password shown as "[redacted]"
// and its database URL as "[database connection]" (and that URL's password, if
// it appears on its own, as "[redacted]").
std::string safeError(std::string_view text, const Plan& plan);
// An OwnText error comes back as it is.
std::string safeError(const Error& err, const Plan& plan);

// Runs `program` for real, as Engine::command does without a Run hook; stand-ins
// pass through to it what they do not replace.
CommandOutput runProgram(const Context& ctx, const std::string& program,
                         const std::vector<std::string>& args);

class Engine {
 public:
  // Absolute path of the payload folder.
  std::string Payload;
  // Set when the run installs the WSL backend: elevation goes through sudo -n.
  bool wslBackend = false;
  // Receives every event, in order, under the engine's lock; must not emit itself.
  std::function<void(const Event&)> Emit;
  // When set, replaces process execution in command().
  RunFunc Run;

  // How long waitFor retries and how often; fixed for real runs.
  std::chrono::steady_clock::duration waitTimeout = std::chrono::seconds(90);
  std::chrono::steady_clock::duration waitInterval = std::chrono::seconds(1);
  // Where system units go; a seam for tests.
  std::string systemUnitDir = "/etc/systemd/system";
  // System files, PostgreSQL's installation and the effective user; see host.h.
  Host host;

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Records (when it names a component), logs and emits one event.
  void event(const Event& e);

  // Runs one named step: "Installing", then the step's status with "Verified",
  // or "Failed" with the masked error, which is also returned.
  Status step(const std::string& name, const std::string& path, const StepFunc& fn,
              const Plan& plan);

  // Runs `program` (an absolute path; never through a shell) as the current user.
  // Killed when ctx ends. On success the output comes back trimmed; on failure the
  // error reads "<program's last element> failed: <cause>".
  CommandOutput command(const Context& ctx, const std::string& program,
                        const std::vector<std::string>& args);
  // The same with administrator rights: pkexec on a desktop, sudo -n in the WSL backend.
  CommandOutput privileged(const Context& ctx, const std::string& program,
                           const std::vector<std::string>& args);

  // Calls `probe` until it succeeds, once per interval: the probe's last error
  // after the time-out, the context's error when ctx ends first.
  Status waitFor(const Context& ctx, const std::function<Status()>& probe);

  // Writes, enables or disables, and restarts the service `name` as a systemd
  // unit; see units.h.
  Status jobLinux(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const Plan& plan);

  // Secrets the run itself holds (generated credentials, session and enrollment
  // tokens): from now on they never appear in an event, masked by `replacement`.
  void addSecret(std::string secret, std::string replacement = "[redacted]");
  // The same for a database URL the run made (an installed cluster's URL).
  void addDatabaseURL(const std::string& url);
  // safeError with the plan, plus the run's own secrets.
  std::string mask(std::string_view text, const Plan& plan) const;
  // The same for an error; the installer's own fixed texts (OwnText) come back
  // as they are.
  std::string mask(const Error& err, const Plan& plan) const;

  // The run's log: from openLog on, every event is appended as a JSON line.
  Status openLog(const std::string& path);
  void closeLog();

  // The component events of this run so far, in order.
  std::vector<Event> events() const;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<Mask> secrets_;
  int log_ = -1;
};

}  // namespace vl::setup
