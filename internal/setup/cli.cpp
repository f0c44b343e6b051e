/*
 * Turns one invocation into a call of an operation, its output and an exit status. The Windows
 * session check and the socket check are answered first, because they need neither a home folder
 * nor a plan. The rest resolve the home folder; "defaults" prints a plan, and the others read one
 * from the input, build an Engine around the payload folder and run the chosen operation. An
 * operation left empty in Operations is replaced by a fallback that makes its input checks and
 * then reports that it is not available. Failures of plan operations leave as masked events on the
 * output, not as text on the error stream.
 */
#include "internal/setup/cli.h"

#include <unistd.h>

#include <cerrno>
#include <istream>
#include <ostream>

#include "internal/setup/gojson.h"
#include "internal/setup/paths.h"

namespace vl::setup {
namespace {

Error notAvailable(std::string_view what) {
  return OwnText(fmt::format("{} is not available in this build of vl-setup-helper", what));
}

// What each operation does before anything else, so that a build without the
// operation still answers a bad plan exactly as a full one would.
Status fallbackInstall(Engine& e, const Context&, const Plan& plan) {
  if (auto v = validateFor("linux", plan); !v) {
    // This event comes in addition to the "Setup" failure that runCommandLine writes for the
    // returned status, so a bad plan gives two lines.
    e.event({.Component = "Requirements",
             .Status = "Failed",
             .Message = v.error().Message(),
             .Done = true});
    return v;
  }
  return Fail(notAvailable("installation"));
}

Status fallbackInstallWSL(Engine& e, const Context& ctx, const Plan& plan) {
  // Checked ahead of the general plan checks, so a remote plan gets this answer alone, without a
  // "Requirements" event.
  if (plan.Mode != "local") return Fail(OwnText("WSL backend setup requires a local Linux plan"));
  e.wslBackend = true;
  return fallbackInstall(e, ctx, plan);
}

Status fallbackPreflight(Engine&, const Context&, const Plan& plan) {
  if (auto v = validateFor("linux", plan); !v) return v;
  return Fail(notAvailable("the preflight check"));
}

Status fallbackOpen(Engine&, const Context&, const Plan& plan) {
  if (auto v = validateFor("linux", plan); !v) return v;
  return Fail(notAvailable("opening the app"));
}

Result<std::string> fallbackSocket(const Context&, const std::string& socket) {
  // The view is given its length of 3 because the set contains a NUL; built from the bare literal
  // it would end after the newline and let a NUL through.
  if (socket.size() <= 7 || !socket.starts_with("unix:///") ||
      socket.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail(Error("an absolute unix:// socket is required"));
  }
  return Fail(notAvailable("the container runtime check"));
}

Status fallbackVerifyWindows(Engine&, const Context&, const std::string& token) {
  if (token.empty()) return Fail(Error("a Windows-side session token is required"));
  return Fail(notAvailable("the Windows session check"));
}

// {"token": "..."} with the key matched without regard to case; null is an empty token.
Result<std::string> decodeToken(std::istream& in) {
  auto j = readJSONValue(in);
  if (!j) return Fail(j.error());
  if (j->is_null()) return std::string();
  if (!j->is_object()) return Fail(Error("not an object"));
  std::string token;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != 5) continue;
    bool match = true;
    for (size_t i = 0; i < 5; ++i) {
      char c = k[i] >= 'A' && k[i] <= 'Z' ? static_cast<char>(k[i] - 'A' + 'a') : k[i];
      if (c != "token"[i]) match = false;
    }
    // Spellings such as "TOKEN" and "token" are separate keys and may both be present. The last
    // one visited wins, and a null leaves the value found so far.
    if (!match || it.value().is_null()) continue;
    if (!it.value().is_string()) return Fail(Error("token is not a string"));
    token = it.value().get<std::string>();
  }
  return token;
}

Result<std::string> absolutePath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  std::string cwd(4096, '\0');
  // ERANGE means the buffer is too small, so it grows from 4096 to 8192 and so on; any other error
  // ends the search.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(osError("getwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at the terminator, since the unused rest is filled with NULs that would
  // otherwise become part of the path.
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, p);
}

}  // namespace

int runCommandLine(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err, const Operations& ops, const RunContextFactory& runContext) {
  const Context background = Context::Background();

  if (args.size() == 1 && args[0] == "verify-windows") {
    auto token = decodeToken(in);
    // Undecodable input ends with status 2 and no text. An empty token does decode and is left to
    // the check itself.
    if (!token) return 2;
    Engine engine;
    auto verify = ops.VerifyWindowsSession ? ops.VerifyWindowsSession : fallbackVerifyWindows;
    if (auto st = verify(engine, background, *token); !st) {
      err << st.error().Message() << '\n' << std::flush;
      return 1;
    }
    out << "Windows connection verified against the WSL backend\n" << std::flush;
    return 0;
  }

  if (args.size() == 2 && args[0] == "socket-version") {
    auto probe = ops.VerifyRuntimeSocket ? ops.VerifyRuntimeSocket : fallbackSocket;
    auto version = probe(background, args[1]);
    if (!version) {
      err << version.error().Message() << '\n' << std::flush;
      return 1;
    }
    out << *version << '\n' << std::flush;
    return 0;
  }

  // Comes before the argument count is checked, so without a home folder even a wrong invocation
  // ends here with status 1.
  auto home = userHomeDir();
  if (!home) {
    err << home.error().Message() << '\n' << std::flush;
    return 1;
  }

  if (args.size() == 1 && args[0] == "defaults") {
    Plan plan = ops.SuggestedPlan ? ops.SuggestedPlan(background, *home) : DefaultLinuxPlan(*home);
    out << encodeJSON(toJSON(plan)) << '\n' << std::flush;
    return 0;
  }

  if (args.size() != 2) {
    err << kUsage << '\n' << std::flush;
    return 2;
  }

  // Read before the operation word is examined: an unknown word with a broken plan is reported as
  // an invalid plan.
  auto plan = readPlan(in);
  if (!plan) {
    err << "invalid setup plan\n" << std::flush;
    return 2;
  }

  auto payload = absolutePath(args[1]);
  if (!payload) return 2;

  // From here on each return must call cancel first, as the unknown operation and the end of the
  // run do.
  auto [ctx, cancel] = runContext ? runContext() : Context::WithCancel(background);

  Engine engine;
  engine.Payload = *payload;
  // Flushed per event so that a reader on the other end of a pipe sees progress while the
  // operation is still running.
  auto emit = [&out](const Event& e) { out << encodeEventLine(e) << std::flush; };
  engine.Emit = emit;

  const std::string& op = args[0];
  Operations::PlanOperation run;
  if (op == "open") {
    run = ops.Open ? ops.Open : fallbackOpen;
  } else if (op == "install") {
    run = ops.Install ? ops.Install : fallbackInstall;
  } else if (op == "preflight") {
    run = ops.Preflight ? ops.Preflight : fallbackPreflight;
  } else if (op == "install-wsl") {
    run = ops.InstallWSLBackend ? ops.InstallWSLBackend : fallbackInstallWSL;
  } else {
    cancel();
    err << "unknown operation\n" << std::flush;
    return 2;
  }

  Status result = run(engine, ctx, *plan);
  cancel();
  // Preflight is closed by a result event either way. The other operations get a closing event
  // only on failure; on success the exit status alone tells.
  if (op == "preflight") {
    if (!result) {
      // The fixed validation texts as they are; what a program or the control
      // plane said is masked.
      emit({.Component = "Preflight",
            .Status = "Failed",
            .Message = engine.mask(result.error(), *plan),
            .Done = true});
      return 1;
    }
    emit({.Component = "Preflight", .Status = "Passed", .Done = true, .OK = true});
    return 0;
  }
  if (!result) {
    emit({.Component = "Setup",
          .Status = "Failed",
          .Message = engine.mask(result.error(), *plan),
          .Done = true});
    return 1;
  }
  return 0;
}

}  // namespace vl::setup
