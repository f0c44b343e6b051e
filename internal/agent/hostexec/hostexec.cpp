/*
 * Runs a program on a new pseudo-terminal and looks after it until it is gone. Start forks the
 * child, learns through a pipe whether the exec worked, and leaves a waiter thread to reap the
 * child and publish its status under mu_, where ExitCode waits for it. Reads and writes are
 * non-blocking and sleep in waitReady, which watches the terminal and an eventfd together. Close
 * sets closed_, kills a process tree still running and signals the eventfd; the descriptors
 * themselves stay open until the destructor.
 */
#include "internal/agent/hostexec/hostexec.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace vl::agent::hostexec {

namespace {

bool executableFile(const std::string& p) {
  struct stat st {};
  // Any one of the three execute bits is enough; stat follows links, so a link to a shell counts
  // too.
  return !p.empty() && p[0] == '/' && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & 0111);
}

// 0 gives the default and larger values are capped to what winsize can hold: 70000 becomes 65535
// instead of wrapping to 4464.
unsigned short dim(uint32_t v, unsigned short def) {
  if (v == 0) return def;
  return v > 65535 ? 65535 : static_cast<unsigned short>(v);
}

// The executable for a name without a slash, from PATH; the name as it is otherwise.
std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH element stands for the current directory.
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Takes the error number as an argument because callers may have to close descriptors first, which
// can change errno.
Error errnoError(std::string_view what, int e) {
  return Error(fmt::format("{}: {}", what, std::strerror(e)));
}

}  // namespace

std::string defaultShell() {
  const char* sh = std::getenv("SHELL");
  for (std::string c :
       {std::string(sh ? sh : ""), std::string("/bin/bash"), std::string("/bin/sh")})
    if (executableFile(c)) return c;
  return "/bin/sh";
}

void killChildren(pid_t pid, const std::string& procRoot) {
  // Parent links of every process, read once: /proc/<pid>/stat field 4.
  std::multimap<pid_t, pid_t> children;
  DIR* d = ::opendir(procRoot.c_str());
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    // Only entries that are a number throughout are processes; names such as "self" stop strtol
    // early.
    if (!end || *end || p <= 0) continue;
    std::ifstream in(procRoot + "/" + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one. In "42 (a) b) S 7" the rest is "S 7": state S, parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(p));
  }
  ::closedir(d);
  // Depth first, so a child's own descendants go before the child. The name hides the system call
  // inside the lambda, hence ::kill there. The starting pid itself is left to the caller.
  std::function<void(pid_t)> kill = [&](pid_t parent) {
    auto [b, e] = children.equal_range(parent);
    std::vector<pid_t> kids;
    for (auto it = b; it != e; ++it) kids.push_back(it->second);
    for (pid_t k : kids) {
      kill(k);
      ::kill(k, SIGKILL);
    }
  };
  kill(pid);
}

Result<std::unique_ptr<Session>> Session::Start(const Context& ctx, std::vector<std::string> args,
                                                uint32_t cols, uint32_t rows) {
  if (auto e = ctx.Err()) return Fail(*e);
  if (args.empty()) args = {defaultShell(), "-il"};
  if (args[0].empty()) return Fail(Error("host terminal requires an executable"));
  std::string exe = lookPath(args[0]);
  if (exe.empty())
    return Fail(Error(fmt::format(
        "start host terminal: exec: \"{}\": executable file not found in $PATH", args[0])));

  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> env;
  // The agent's own TERM is left out, so that the one added below is the only one the program
  // sees.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "TERM=", 5) != 0) env.emplace_back(*e);
  env.emplace_back("TERM=dumb");
  std::vector<char*> envp, argv;
  // The pointers are taken only once env is complete; growing the vector afterwards could move the
  // strings and leave them dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* home = std::getenv("HOME");
  std::string dir = home && *home ? home : "";

  // A successful exec closes the child's write end, and the parent reads end of file; a failed one
  // sends its errno through the pipe first.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(errnoError("start host terminal", errno));
  winsize ws{};
  ws.ws_col = dim(cols, 80);
  ws.ws_row = dim(rows, 24);
  int master = -1;
  // forkpty also makes the child the leader of a new session and process group, which is why -pid
  // addresses the whole group later on.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(errnoError("start host terminal", e));
  }
  if (pid == 0) {
    ::close(report[0]);
    // Descriptors another thread opened without close-on-exec (the slave of a
    // terminal being started at the same moment, above all) must not live on in
    // this shell: a slave held here would keep that terminal from ever seeing
    // its shell exit. The report pipe stays open until the exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Without close_range the descriptors are closed outright, all but the pipe that must still
      // carry the exec's error.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != report[1]) ::close(fd);
    }
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      // the agent's own directory then
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent's own write end is closed above; held open, it would keep this read from seeing the
  // end of file after a good exec.
  int childErr = 0;
  ssize_t got;
  do got = ::read(report[0], &childErr, sizeof childErr);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);

  auto s = std::unique_ptr<Session>(new Session());
  s->pid_ = pid;
  // For failures before the waiter thread runs, so the child is reaped here. pid_ goes back to -1
  // because the destructor still calls Close, which must not signal a number that may have been
  // reused.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Session>> {
    ::kill(-pid, SIGKILL);
    if (master >= 0) ::close(master);
    ::waitpid(pid, nullptr, 0);
    s->pid_ = -1;
    return Fail(std::move(e));
  };
  if (got == sizeof childErr) return fail(errnoError("start host terminal: exec", childErr));
  // forkpty offers no close-on-exec flag, so the master is replaced by a duplicate that has it.
  // Setting master to -1 afterwards keeps fail from closing it twice.
  int fd = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError("start host terminal", errno));
  ::close(master);
  master = -1;
  s->fd_ = fd;
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    s->fd_ = -1;
    return fail(errnoError("start host terminal", errno));
  }
  s->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_ < 0) {
    ::close(fd);
    s->fd_ = -1;
    return fail(errnoError("start host terminal", errno));
  }
  Session* raw = s.get();
  try {
    // Once started, this thread is the one that reaps the child. It may use the raw pointer
    // because the destructor joins it before the members go.
    s->waiter_ = std::thread([raw] {
      int st = 0;
      pid_t r;
      do r = ::waitpid(raw->pid_, &st, 0);
      while (r < 0 && errno == EINTR);
      std::lock_guard<std::mutex> g(raw->mu_);
      raw->status_ = r < 0 ? -1 : st;
      raw->done_ = true;
      raw->cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    ::close(s->wake_);
    s->wake_ = -1;
    ::close(fd);
    s->fd_ = -1;
    return fail(Error(fmt::format("start host terminal: {}", e.what())));
  }
  // Registered last, when the fields Close uses are all set.
  s->onCancel_ = ctx.OnCancel([raw] { (void)raw->Close(); });
  return s;
}

// Close comes before the join, since killing the program is what lets waitpid return. The
// descriptors go last: closed earlier, their numbers could be reused while another thread still
// polls them.
Session::~Session() {
  onCancel_.Release();
  (void)Close();
  if (waiter_.joinable()) waiter_.join();
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

bool Session::waitReady(short events) {
  pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (closed_) return false;
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The eventfd is not drained, so one signal wakes every waiter. A hang-up on the terminal
    // counts as ready, and the caller's next read or write then finds out what happened.
    if (r < 0 || (p[1].revents & POLLIN) || closed_) return false;
    return true;
  }
}

Result<size_t> Session::Read(char* buf, size_t n) {
  for (;;) {
    if (closed_) return 0;
    ssize_t r = ::read(fd_, buf, n);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0 || (r < 0 && errno == EIO)) return 0;  // the program's side has gone
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(errnoError("read", errno));
    if (!waitReady(POLLIN)) return 0;
  }
}

Status Session::Write(std::string_view data) {
  while (!data.empty()) {
    if (closed_) return Fail(Error("write: terminal closed"));
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r > 0) {
      // The terminal may take only part of the data; the loop goes on with the remainder.
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) return Fail(errnoError("write", errno));
    if (!waitReady(POLLOUT)) return Fail(Error("write: terminal closed"));
  }
  return Ok();
}

Status Session::Resize(const Context& ctx, uint32_t cols, uint32_t rows) {
  if (auto e = ctx.Err()) return Fail(*e);
  if (closed_) return Fail(Error("resize: terminal closed"));
  winsize ws{};
  ws.ws_col = dim(cols, 80);
  ws.ws_row = dim(rows, 24);
  if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) return Fail(errnoError("resize", errno));
  return Ok();
}

Result<int64_t> Session::ExitCode(const Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!ctx.WaitCondition(lk, cv_, [&] { return done_; })) return Fail(ctx.ErrOrCanceled());
  if (status_ == -1) return int64_t{-1};
  // An exit with 7 gives 7; death by a signal is no exit and falls through to -1. The status is
  // kept, so later calls get the same answer.
  if (WIFEXITED(status_)) return int64_t{WEXITSTATUS(status_)};
  return int64_t{-1};
}

Status Session::Close() {
  if (closed_.exchange(true)) return Ok();
  bool running;
  {
    std::lock_guard<std::mutex> g(mu_);
    running = !done_;
  }
  // The check on pid_ matters after a failed start: kill with -1 would signal every process the
  // agent is permitted to.
  if (running && pid_ > 0) {
    // The shell is stopped first: left running, it could see its children die
    // and exit on its own (status 137) before the group's kill reaches it.
    // Then the leaves, then the group; a background job moved to another
    // group is a descendant still.
    ::kill(pid_, SIGSTOP);
    killChildren(pid_);
    ::kill(-pid_, SIGKILL);
  }
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  return Ok();
}

}  // namespace vl::agent::hostexec
