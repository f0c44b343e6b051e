#pragma once
// The command line of vl-setup-helper: which invocation does what, what goes to
// standard output and standard error, and the exit status (0 done, 1 the
// operation failed, 2 the invocation itself was wrong).

#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "internal/setup/engine.h"
#include "internal/setup/plan.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::setup {

// The operations behind the invocations. One left empty is reported as not
// available in this build (after the plan checks that precede it).
struct Operations {
  // `defaults`: the suggested plan for this machine.
  std::function<Plan(const Context& ctx, const std::string& home)> SuggestedPlan;
  // `socket-version SOCKET`: the container engine's version.
  std::function<Result<std::string>(const Context& ctx, const std::string& socket)>
      VerifyRuntimeSocket;
  // `verify-windows`: whether the token is an administrator session.
  std::function<Status(Engine& e, const Context& ctx, const std::string& token)>
      VerifyWindowsSession;
  using PlanOperation = std::function<Status(Engine& e, const Context& ctx, const Plan& plan)>;
  PlanOperation Preflight;          // `preflight PAYLOAD`
  PlanOperation Install;            // `install PAYLOAD`
  PlanOperation InstallWSLBackend;  // `install-wsl PAYLOAD`
  PlanOperation Open;               // `open PAYLOAD`
};

// The operations this build has.
Operations builtinOperations();

// Makes the run's context; the program's entry uses one cancelled by SIGINT and
// SIGTERM, created only once the plan has been read.
using RunContextFactory = std::function<std::pair<Context, CancelFunc>()>;

inline constexpr std::string_view kUsage =
    "usage: vl-setup-helper defaults | preflight/install/open PAYLOAD (JSON plan on stdin)";

// Runs one invocation; `args` excludes the program name. Events go to `out` one
// line each, flushed as they occur.
int runCommandLine(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err, const Operations& ops, const RunContextFactory& runContext);

}  // namespace vl::setup
