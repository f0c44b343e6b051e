/*
 * Plays the host's system programs for tests: the hook records each call, answers the scripted
 * ones itself and passes the rest to runProgram. A systemctl restart reads the unit file under the
 * home folder, parses it, stops the old process and forks the new one into its own session, so
 * that terminate can later signal the whole group. The call list and the pid map are shared
 * between calls and guarded by mu_; the destructor stops what is still running.
 */
#include "internal/setup/fake_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/setup/files.h"
#include "internal/setup/paths.h"

extern char** environ;

namespace vl::setup::testing {
namespace {

CommandOutput ok(std::string out = "") {
  return {std::move(out), Ok()};
}
CommandOutput failed(std::string what, int status) {
  return {"", Fail(Errorf("{} failed: exit status {}", what, status))};
}

// systemd's word splitting: double-quoted words with C escapes, "%%" as "%"
// and, in command lines, "$$" as "$".
std::vector<std::string> words(std::string_view s, bool command) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) break;
    std::string w;
    // Only a quote at the start of a word opens quoting. The closing quote also ends the word, so
    // "a b"c gives the two words a b and c.
    bool quoted = s[i] == '"';
    if (quoted) ++i;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (quoted && c == '"') {
        ++i;
        break;
      }
      if (!quoted && c == ' ') break;
      // The escaped character is taken here, before the quote test can see it, so \" does not end
      // a quoted word. A backslash at the very end of the input is kept as it is.
      if (c == '\\' && i + 1 < s.size()) {
        char n = s[++i];
        w += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
      } else if ((c == '%' || (command && c == '$')) && i + 1 < s.size() && s[i + 1] == c) {
        w += c;
        ++i;
      } else {
        w += c;
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

// For values that run to the end of the line, such as paths, where words would split at spaces:
// "a%%b c" becomes "a%b c". A single percent sign is kept.
std::string unpercent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

// Stops a service as systemd does: SIGTERM to every process of the service
// (each runs in a process group of its own), SIGKILL to what is left after the
// timeout. Signalling only the main process would leave PostgreSQL's backends
// running, holding its shared memory, and a restart could not start.
void terminate(pid_t pid) {
  // stop passes 0 for a unit that is not running; kill with a negated 0 would signal the test's
  // own process group.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  bool reaped = false;
  // 200 polls 50 ms apart give the service about ten seconds to end by itself.
  for (int i = 0; i < 200 && !reaped; ++i) {
    reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block. It is skipped once the process is reaped,
  // since its pid is no longer a child.
  if (!reaped) ::waitpid(pid, nullptr, 0);
  // Killed children outlive their parent for a moment; a restart must not
  // find them still holding the service's port or shared memory.
  for (int i = 0; i < 250 && ::kill(-pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

FakeHost::~FakeHost() {
  std::map<std::string, pid_t> pids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Emptying the map under the lock lets the slow terminate calls below run without it.
    pids.swap(pids_);
  }
  // The agent first, so it does not spin on a vanished server.
  for (const char* unit :
       {"vantorelwick-setup-agent.service", "vantorelwick-setup-quorlane.service"}) {
    if (auto it = pids.find(unit); it != pids.end()) {
      terminate(it->second);
      // Removed so that the last loop does not signal a pid that is already reaped and may have
      // been reused.
      pids.erase(it);
    }
  }
  for (auto& [unit, pid] : pids) terminate(pid);
}

// Keys must stand at the start of a line; other lines, section headers included, are ignored.
// Environment= lines add up, while for the other keys the last line wins. Each substr offset is
// the length of the matched prefix. A unit without a program to run gives nullopt.
std::optional<FakeHost::Service> FakeHost::parseUnit(const std::string& text) {
  Service s;
  std::string_view rest = text;
  bool exec = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line feed is still read: rest then becomes empty and ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("ExecStart=")) {
      s.argv = words(line.substr(10), true);
      exec = true;
    } else if (line.starts_with("Environment=")) {
      for (auto& w : words(line.substr(12), false)) s.env.push_back(w);
    } else if (line.starts_with("WorkingDirectory=")) {
      s.workdir = unpercent(line.substr(17));
    } else if (line.starts_with("StandardOutput=append:")) {
      s.log = unpercent(line.substr(22));
    }
  }
  if (!exec || s.argv.empty()) return std::nullopt;
  return s;
}

// The returned function keeps a pointer to this object, which must therefore outlive every holder
// of the hook.
RunFunc FakeHost::hook() {
  return [this](const Context& ctx, const std::string& program,
                const std::vector<std::string>& args) -> CommandOutput {
    std::vector<std::string> call = {program};
    call.insert(call.end(), args.begin(), args.end());
    {
      // Held only for the push: systemctl below locks mu_ again through mainPID, stop and restart,
      // and std::mutex is not recursive.
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(call);
    }
    if (program == "/usr/bin/pkexec" || program == "/usr/bin/sudo") {
      // For sudo the first argument is dropped as an option, so there must be at least one; for
      // pkexec the program comes first. count relies on the same positions.
      std::vector<std::string> elevated(args.begin() + (program == "/usr/bin/sudo" ? 1 : 0),
                                        args.end());
      if (privileged) return privileged(elevated);
      return ok();
    }
    if (program == "/usr/bin/systemctl") return systemctl(args);
    if (program == "/usr/bin/curl") {
      // Never to the network: scripted answers only.
      std::string url, output;
      for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].starts_with("https://")) url = args[i];
        if (args[i] == "--output" && i + 1 < args.size()) output = args[i + 1];
      }
      auto it = downloads.find(url);
      if (it == downloads.end() || output.empty()) return failed("curl", 6);
      if (!atomicWrite(output, it->second, 0644)) return failed("curl", 23);
      return ok();
    }
    if (program == "/usr/bin/pgrep") return appRunning ? ok("4242") : failed("pgrep", 1);
    if (program == "/usr/bin/dpkg-query" && !args.empty()) {
      // The package name is the last argument. A name mapped to false answers with a failure; a
      // name not in the map falls through to the real program.
      if (auto it = packages.find(args.back()); it != packages.end()) {
        if (it->second) return ok("install ok installed");
        return failed("dpkg-query", 1);
      }
    }
    return runProgram(ctx, program, args);
  };
}

CommandOutput FakeHost::systemctl(const std::vector<std::string>& all) {
  std::vector<std::string> args = all;
  if (!args.empty() && args[0] == "--user") args.erase(args.begin());
  if (args.empty()) return failed("systemctl", 1);
  const std::string& verb = args[0];
  if (verb == "show-environment") {
    return userSession ? ok("HOME=" + home_) : failed("systemctl", 1);
  }
  // These verbs succeed without doing anything; only restart launches a process.
  if (verb == "daemon-reload" || verb == "enable" || verb == "disable" || verb == "start") {
    return ok();
  }
  if (verb == "restart" && args.size() == 2) return restart(args[1]);
  // With --user removed, the property name is at index 2 and the unit at index 4; the words
  // between them are not checked. A stopped unit prints 0.
  if (verb == "show" && args.size() == 5 && args[2] == "MainPID") {
    return ok(std::to_string(mainPID(args[4])));
  }
  return failed("systemctl", 1);
}

CommandOutput FakeHost::restart(const std::string& unit) {
  auto text = readFile(joinPath(home_, ".config/systemd/user/" + unit));
  if (!text) return failed("systemctl", 5);  // "Unit not found"
  auto service = parseUnit(*text);
  if (!service) return failed("systemctl", 1);
  // Comes after the unit file is read and parsed, so an unusable file leaves the old process
  // running. mu_ must not be held here, as stop takes it.
  stop(unit);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), service->env.begin(), service->env.end());
  // Built before the fork because the test may have several threads, and a child of such a process
  // should not allocate memory before exec. The pointers refer to the strings in service and env,
  // which must stay unchanged until then.
  std::vector<char*> argv, envp;
  for (auto& a : service->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Until the child has exec'd it still holds every descriptor of this process (a
  // test's listener among them); like systemd, a start is done once the program
  // runs. The pipe closes at exec and carries errno if it fails.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return failed("systemctl", 1);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return failed("systemctl", 1);
  }
  // setsid makes the child the leader of a new process group whose id is its own pid, which is
  // what the kill(-pid) calls in terminate depend on.
  if (pid == 0) {
    ::close(ready[0]);
    ::setsid();
    int in = ::open("/dev/null", O_RDONLY);
    int log = ::open(service->log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    // _exit skips the exit handlers and buffered output that the child copied from the test
    // process.
    if (in < 0 || log < 0 || ::chdir(service->workdir.c_str()) != 0) ::_exit(200);
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execve(argv[0], argv.data(), envp.data());
    // Saved at once, before the write can change errno.
    int err = errno;
    [[maybe_unused]] auto n = ::write(ready[1], &err, sizeof err);
    ::_exit(203);
  }
  ::close(ready[1]);
  // The write end had to be closed in this process first; while it stayed open here, the read
  // would never see the end of file that a successful exec causes.
  int err = 0;
  ssize_t got;
  do {
    got = ::read(ready[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(ready[0]);
  std::lock_guard<std::mutex> lock(mu_);
  pids_[unit] = pid;
  return ok();
}

pid_t FakeHost::mainPID(const std::string& unit) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pids_.find(unit);
  if (it == pids_.end()) return 0;
  // A service that has exited has no main process.
  if (::waitpid(it->second, nullptr, WNOHANG) == it->second) {
    // The waitpid above released the pid, so the entry goes too; otherwise a later stop could
    // signal an unrelated process.
    pids_.erase(it);
    return 0;
  }
  return it->second;
}

void FakeHost::stop(const std::string& unit) {
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = pids_.find(unit); it != pids_.end()) {
      pid = it->second;
      pids_.erase(it);
    }
  }
  // Runs without the lock, as it can take many seconds. An unknown unit leaves pid at 0, which
  // terminate ignores.
  terminate(pid);
}

std::vector<std::vector<std::string>> FakeHost::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// An elevated call counts under both names: pkexec running a program adds one for pkexec and one
// for that program. For sudo the program is at index 2, after the option.
size_t FakeHost::count(const std::string& program) const {
  size_t n = 0;
  for (const auto& c : calls()) {
    if (c[0] == program) ++n;
    if ((c[0] == "/usr/bin/pkexec" && c.size() > 1 && c[1] == program) ||
        (c[0] == "/usr/bin/sudo" && c.size() > 2 && c[2] == program)) {
      ++n;
    }
  }
  return n;
}

}  // namespace vl::setup::testing
