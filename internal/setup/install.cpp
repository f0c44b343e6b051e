// The installation run: plan checks, preflight, data folder and lock, the
// steps in their fixed order, and always a summary and a checklist at the end.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/setup/gojson.h"
#include "internal/setup/paths.h"
#include "internal/setup/steps.h"
#include "internal/setup/url.h"

namespace vl::setup {
namespace {

struct LockFile {
  int fd = -1;
  ~LockFile() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
};

Status runSteps(Engine& e, const Context& ctx, const Plan& plan) {
  if (auto s = writeJSON(joinPath(plan.DataPath, "plan.json"), toJSON(storablePlan(plan))); !s) {
    return s;
  }
  if (plan.Mode == "remote") {
    for (const char* c :
         {"Container runtime", "PostgreSQL", "Control plane", "Agent", "Start at login"}) {
      e.event({.Component = c, .Status = "Skipped", .Message = "Provided by the existing server"});
    }
  } else if (auto s = localLinux(e, ctx, plan); !s) {
    return s;
  }
  if (e.wslBackend) {
    e.event({.Component = "Windows desktop app",
             .Status = "Skipped",
             .Message = "Installed by the Windows wizard"});
  } else if (auto s = e.step(
                 "Vantorelwick app", plan.AppPath, [&] { return installAppLinux(e, ctx, plan); },
                 plan);
             !s) {
    return s;
  }
  return e.step(
      "Connection checks", plan.APIURL,
      [&]() -> Result<StepResult> {
        nlohmann::ordered_json health;
        if (auto s = apiRequestBody(ctx, plan.APIURL, "/api/health", "", std::nullopt, &health);
            !s) {
          return Fail(s.error());
        }
        auto text = [&](const char* key) {
          auto it = health.is_object() ? health.find(key) : health.end();
          return it != health.end() && it->is_string() ? it->get<std::string>() : "";
        };
        if (text("service") != "vantorelwick") {
          return Fail(Error("unexpected control-plane response"));
        }
        return StepResult{.status = "Passed", .version = text("version")};
      },
      plan);
}

}  // namespace

std::string maskedDatabaseURL(const std::string& url) {
  auto u = parseURL(url);
  if (!u || !u->HasPassword) return url;
  size_t at = url.find(u->RawUserinfo);
  size_t colon = u->RawUserinfo.find(':');
  if (at == std::string::npos || colon == std::string::npos) return url;
  return url.substr(0, at + colon + 1) + "redacted" + url.substr(at + u->RawUserinfo.size());
}

Status Install(Engine& e, const Context& ctx, const Plan& submitted) {
  Plan plan = submitted;
  if (auto s = validateFor("linux", plan); !s) {
    e.event({.Component = "Requirements",
             .Status = "Failed",
             .Message = s.error().Message(),
             .Done = true});
    return s;
  }
  if (auto s = Preflight(e, ctx, plan); !s) {
    e.event({.Component = "Preflight",
             .Status = "Failed",
             .Message = e.mask(s.error().Message(), plan),
             .Done = true});
    return s;
  }
  if (auto s = prepareRoot(plan.DataPath); !s) return s;
  auto home = userHomeDir();
  if (!home) return Fail(home.error());
  const std::string lockDir = joinPath(*home, ".cache/vantorel-wick-setup");
  if (auto s = safeDirectory(lockDir); !s) return s;
  if (auto s = makeDirs(lockDir, 0700); !s) return s;
  LockFile lock;
  const std::string lockPath = joinPath(lockDir, "setup.lock");
  lock.fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock.fd < 0) return Fail(osError("open", lockPath, errno));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    return Fail(Error("another setup is already running"));
  }

  const std::string savedPath = joinPath(plan.DataPath, "plan.json");
  if (auto text = readFile(savedPath)) {
    auto j = decodeFirstJSON(*text);
    Result<Plan> saved = j ? planFromJSON(*j) : Result<Plan>(Fail(j.error()));
    if (!saved)
      return Fail(Error("saved setup plan is invalid; restore plan.json before retrying"));
    // `defaults` shows the saved database URL with its password masked; that
    // form stands for the saved URL.
    if (plan.DatabaseURL != saved->DatabaseURL &&
        plan.DatabaseURL == maskedDatabaseURL(saved->DatabaseURL)) {
      plan.DatabaseURL = saved->DatabaseURL;
    }
    if (saved->Mode != plan.Mode || saved->Database != plan.Database ||
        saved->DatabaseURL != plan.DatabaseURL || saved->APIURL != plan.APIURL) {
      return Fail(Error(
          "an existing setup cannot switch database or server mode in the same data folder; keep "
          "its original choices"));
    }
  }

  if (auto s = e.openLog(joinPath(plan.DataPath, "setup.log")); !s) return s;
  Status result = runSteps(e, ctx, plan);
  e.event(
      {.Message = result ? "All mandatory checks passed" : e.mask(result.error().Message(), plan),
       .Done = true,
       .OK = result.has_value()});
  nlohmann::ordered_json list = nullptr;
  for (const auto& ev : e.events()) list.push_back(toJSON(ev));
  (void)writeJSON(joinPath(plan.DataPath, "checklist.json"), list);
  e.closeLog();
  return result;
}

}  // namespace vl::setup
