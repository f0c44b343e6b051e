/*
 * Runs programs, reports progress and masks secrets for one installer run. A step sends an event
 * before and after its callback; event masks the text with the run's stored secrets, then records,
 * logs and emits it under one mutex. A failed step's message is masked earlier too, where the
 * plan's password and database URL are known. Elevated commands are rewritten to start with pkexec
 * or sudo and take the same path as plain ones. A secret has to be added before the event that may
 * contain it, since recorded events are not rewritten.
 */
#include "internal/setup/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/setup/paths.h"
#include "internal/setup/url.h"
#include "internal/shared/process/process.h"

namespace vl::setup {
namespace {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // Blank input ends here, so below e is never less than b and the length is at least 1.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

std::string signalName(int sig) {
  const char* name = ::strsignal(sig);
  std::string s = name != nullptr ? name : "signal " + std::to_string(sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void writeLine(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    // An interrupted write has stored nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk must not stop the run; the front end still sees it
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

namespace {

// Replaces each secret by its stand-in in one left-to-right pass, longest secret
// first at each position, so a URL goes as a whole before the password inside
// it would, and no stand-in is itself rewritten.
std::string applyMasks(std::string_view text, std::vector<Mask> masks) {
  // An empty secret would match at each position and advance i by 0, so the loop below would never
  // end.
  std::erase_if(masks, [](const Mask& m) { return m.secret.empty(); });
  if (masks.empty()) return std::string(text);
  // Being stable, the sort lets the mask added first win when two secrets are the same text.
  std::stable_sort(masks.begin(), masks.end(),
                   [](const Mask& a, const Mask& b) { return a.secret.size() > b.secret.size(); });
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (const auto& m : masks) {
      // compare clips its range at the end of text, so a secret longer than the rest does not
      // match.
      if (text.compare(i, m.secret.size(), m.secret) == 0) {
        out += m.replacement;
        i += m.secret.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

}  // namespace

std::vector<Mask> databaseURLMasks(const std::string& url) {
  std::vector<Mask> masks;
  if (url.empty()) return masks;
  masks.push_back({url, "[database connection]"});
  if (auto u = parseURL(url); u && u->HasPassword && !u->Password.empty()) {
    masks.push_back({u->Password, "[redacted]"});
    // The password as written in the URL, escapes and all.
    std::string_view raw = u->RawUserinfo;
    if (size_t colon = raw.find(':'); colon != std::string_view::npos) {
      std::string rawPassword(raw.substr(colon + 1));
      // For vl:p%40ss the decoded password is p@ss, so both spellings get a mask; without escapes
      // they are equal and one is enough.
      if (rawPassword != u->Password) masks.push_back({rawPassword, "[redacted]"});
    }
  }
  return masks;
}

std::string safeError(std::string_view text, const Plan& plan) {
  std::vector<Mask> masks = databaseURLMasks(plan.DatabaseURL);
  masks.push_back({plan.AdminPassword, "[redacted]"});
  return applyMasks(text, std::move(masks));
}

std::string safeError(const Error& err, const Plan& plan) {
  if (IsOwnText(err)) return err.Message();
  return safeError(err.Message(), plan);
}

void Engine::addSecret(std::string secret, std::string replacement) {
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  secrets_.push_back({std::move(secret), std::move(replacement)});
}

void Engine::addDatabaseURL(const std::string& url) {
  auto masks = databaseURLMasks(url);
  std::lock_guard<std::mutex> lock(mu_);
  secrets_.insert(secrets_.end(), masks.begin(), masks.end());
}

std::string Engine::mask(std::string_view text, const Plan& plan) const {
  std::vector<Mask> masks = databaseURLMasks(plan.DatabaseURL);
  masks.push_back({plan.AdminPassword, "[redacted]"});
  {
    std::lock_guard<std::mutex> lock(mu_);
    masks.insert(masks.end(), secrets_.begin(), secrets_.end());
  }
  return applyMasks(text, std::move(masks));
}

std::string Engine::mask(const Error& err, const Plan& plan) const {
  if (IsOwnText(err)) return err.Message();
  return mask(err.Message(), plan);
}

Engine::~Engine() {
  closeLog();
}

void Engine::event(const Event& in) {
  // Held through Emit so that record, log and callback see the same order. The mutex is not
  // recursive: the callback must not call events, mask, addSecret or closeLog either.
  std::lock_guard<std::mutex> lock(mu_);
  Event e = in;
  // The run's own secrets (generated credentials, tokens) never show, whoever
  // wrote the text.
  if (!secrets_.empty()) {
    e.Message = applyMasks(e.Message, secrets_);
    e.Path = applyMasks(e.Path, secrets_);
    e.Version = applyMasks(e.Version, secrets_);
  }
  if (!e.Component.empty()) events_.push_back(e);
  if (log_ >= 0) writeLine(log_, encodeEventLine(e));
  if (Emit) Emit(e);
}

Status Engine::step(const std::string& name, const std::string& path, const StepFunc& fn,
                    const Plan& plan) {
  event({.Component = name, .Status = "Installing", .Path = path});
  Result<StepResult> r = fn();
  if (!r) {
    // mask takes the lock itself and has returned before event is entered, so the two do not block
    // each other.
    event({.Component = name, .Status = "Failed", .Message = mask(r.error(), plan), .Path = path});
    // The error goes back unmasked; a caller that shows it has to pass it through mask first.
    return Fail(r.error());
  }
  event({.Component = name,
         .Status = r->status,
         .Message = "Verified",
         .Path = path,
         .Version = r->version});
  return Ok();
}

CommandOutput Engine::command(const Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  if (Run) return Run(ctx, program, args);
  return runProgram(ctx, program, args);
}

CommandOutput runProgram(const Context& ctx, const std::string& program,
                         const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.extra_env = {
      {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"HOMEBREW_NO_AUTO_UPDATE", "1"},
      {"HOMEBREW_NO_ENV_HINTS", "1"},
      {"HOMEBREW_NO_INSTALL_UPGRADE", "1"},
  };
  opts.merge_stderr = true;
  // Package tools can be chatty; keep plenty, but never without bound.
  opts.max_output = 64u << 20;
  // The child is killed, not asked to stop, when the run is cancelled.
  opts.kill_grace = std::chrono::milliseconds(0);
  const std::string what = baseName(program) + " failed";
  auto r = RunProcess(ctx, opts);
  if (!r) {
    // Cancelled: the process group has been killed, as the caller asked.
    if (r.error().Is(ErrCanceled) || r.error().Is(ErrDeadlineExceeded)) {
      // The text reads like any killed program, "sh failed: signal: killed", while Also keeps the
      // context's error so that Is(ErrCanceled) still holds.
      Error e(what + ": signal: killed");
      e.Also(r.error());
      return {"", Fail(std::move(e))};
    }
    return {"", Fail(Wrap(r.error(), what))};
  }
  if (r->signal == 0 && r->exit_code == 0) return {trimSpace(r->stdout_data), Ok()};
  std::string cause = r->signal != 0 ? "signal: " + signalName(r->signal)
                                     : "exit status " + std::to_string(r->exit_code);
  return {std::move(r->stdout_data), Fail(Error(what + ": " + cause))};
}

CommandOutput Engine::privileged(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> full;
  full.reserve(args.size() + 2);
  if (wslBackend) {
    // With -n sudo fails instead of prompting for a password.
    full.push_back("-n");
    full.push_back(program);
    full.insert(full.end(), args.begin(), args.end());
    return command(ctx, "/usr/bin/sudo", full);
  }
  full.push_back(program);
  full.insert(full.end(), args.begin(), args.end());
  return command(ctx, "/usr/bin/pkexec", full);
}

Status Engine::waitFor(const Context& ctx, const std::function<Status()>& probe) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + waitTimeout;
  Status last = probe();
  // Ticks count from start, not from the last probe, so slow probes do not shift the schedule.
  // With a 1 s interval and a first probe of 2.5 s, ticks 1 and 2 are already past and probe at
  // once; tick 3 waits until second 3.
  for (int tick = 1; !last; ++tick) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return last;
    // Capped at the deadline: a wait cut short this way returns the last error without another
    // probe.
    auto next = std::min(start + tick * waitInterval, deadline);
    if (next > now && ctx.Wait(next - now)) return Fail(ctx.ErrOrCanceled());
    // Catches a context that ended during a slow probe, when there was no wait to notice it.
    if (ctx.Done()) return Fail(ctx.ErrOrCanceled());
    if (std::chrono::steady_clock::now() >= deadline) return last;
    last = probe();
  }
  return Ok();
}

Status Engine::openLog(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path element. The mode 0600 applies when the
  // file is created; an existing log keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(osError("open", path, errno));
  std::lock_guard<std::mutex> lock(mu_);
  // The old log is closed after the new one has opened, so a failed open leaves logging as it was.
  if (log_ >= 0) ::close(log_);
  log_ = fd;
  return Ok();
}

void Engine::closeLog() {
  std::lock_guard<std::mutex> lock(mu_);
  if (log_ >= 0) ::close(log_);
  // Makes a second call harmless, as when the destructor follows an explicit closeLog.
  log_ = -1;
}

std::vector<Event> Engine::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

}  // namespace vl::setup
