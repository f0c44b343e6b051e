/*
 * Starts a child with posix_spawn and moves its stdin, stdout and stderr through one poll loop on
 * the calling thread. A run resolves the program, makes the pipes, spawns, then loops until the
 * child has exited and its output pipes are closed, or until a cancellation has run its course.
 * Cancellation arrives through an eventfd, so signals to the group are sent from the loop itself.
 * The child is reaped last, because its pid also names the process group being signalled. The
 * captured result can then be turned into a Status whose message quotes the end of the output.
 */
#include "internal/shared/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "internal/shared/text/quote.h"

extern char** environ;

namespace vl {
namespace {

std::string errnoText(int e) {
  return std::strerror(e);
}

// Closes on scope exit; -1 means nothing to close.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  // The argument is evaluated before the old descriptor is closed, so a self-move releases and
  // takes back the same number without closing it.
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the current descriptor before storing the new one, so fd must not be the number already
  // held.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Close-on-exec keeps both ends out of children that other threads spawn at the same moment; a
// stray copy of a write end would hold back end of file. On failure r and w stay as they were.
Status makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Failf("pipe: {}", errnoText(errno));
  r.reset(p[0]);
  w.reset(p[1]);
  return Ok();
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // Directories carry execute bits too, hence the regular-file test. The mode needs at least one
  // execute bit, and access() then asks whether this user may run the file.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// Keeps the base entries in order, minus those being overridden, then appends the extras sorted by
// key. Base A=1, B=2 with extras B=3, C=4 gives A=1, B=3, C=4.
std::vector<std::string> buildEnv(const ProcessOptions& opts) {
  std::vector<std::string> env;
  if (opts.env) {
    env = *opts.env;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  if (opts.extra_env.empty()) return env;
  // Used only to look up keys. Its values do not matter: building from a range keeps the first of
  // two equal keys, while the values written out come from the map below.
  std::map<std::string, std::string> extra(opts.extra_env.begin(), opts.extra_env.end());
  std::vector<std::string> out;
  for (auto& kv : env) {
    // An entry without '=' gives npos, so the whole entry counts as its key.
    auto eq = kv.find('=');
    std::string key = kv.substr(0, eq);
    if (!extra.contains(key)) out.push_back(std::move(kv));
  }
  // Later duplicates in extra_env win, as with repeated assignments.
  std::map<std::string, std::string> last;
  for (const auto& [k, v] : opts.extra_env) last[k] = v;
  for (const auto& [k, v] : last) out.push_back(k + "=" + v);
  return out;
}

// Captures one output stream: keeps the first `cap` bytes, drops the rest, and
// optionally hands out complete lines.
struct Capture {
  // The capture does not own data or truncated; both must stay in place for as long as bytes are
  // added.
  std::string* data = nullptr;
  bool* truncated = nullptr;
  size_t cap = 0;
  const std::function<void(std::string_view)>* on_line = nullptr;
  std::string partial;

  // With a cap of 1024 and 1000 bytes stored, a chunk of 100 adds 24 and sets truncated. Filling
  // the cap exactly does not set it; the next byte does.
  void add(const char* p, size_t n) {
    if (data->size() < cap) {
      size_t take = std::min(n, cap - data->size());
      data->append(p, take);
      if (take < n) *truncated = true;
    } else if (n > 0) {
      *truncated = true;
    }
    // Line splitting sees the whole chunk, whatever the cap kept. A chunk "ab\ncd" hands out "ab"
    // and leaves "cd" in partial for the next read to continue.
    if (on_line && *on_line) {
      std::string_view chunk(p, n);
      while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          partial.append(chunk);
          // A line longer than the cap is handed out in pieces rather than held without bound.
          if (partial.size() >= std::max<size_t>(cap, 4096)) flush();
          break;
        }
        partial.append(chunk.substr(0, nl));
        flush();
        chunk.remove_prefix(nl + 1);
      }
    }
  }
  // Needs a callable on_line, which the callers check. The view points into partial, so it is
  // valid only during the callback.
  void flush() {
    (*on_line)(partial);
    partial.clear();
  }
  void finish() {
    if (on_line && *on_line && !partial.empty()) flush();
  }
};

// Writes without letting a closed reader raise SIGPIPE in this process: the
// signal is blocked for this thread around the write and a pending one consumed.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already pending did not come from this write and must be left for whoever
  // expects it.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t r = ::write(fd, p, n);
  int saved = errno;
  // A failed write leaves its SIGPIPE pending on this thread while blocked. It has to be taken off
  // before the old mask returns, or it would be delivered then. The zero timeout means this does
  // not wait.
  if (r < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The caller tells EAGAIN and EINTR from real failures by errno, which the signal calls may have
  // changed.
  errno = saved;
  return r;
}

// A pidfd becomes readable when the process exits, which lets poll wait for it. On -1 the run loop
// falls back to short timeouts.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// True once the child has exited; it stays a zombie (not reaped) so its
// process group id cannot be reused while we may still signal the group.
bool childExited(pid_t pid) {
  siginfo_t info;
  // With WNOHANG, waitid also returns 0 when nothing has exited. The zeroed si_pid then differs
  // from pid, which tells the two cases apart.
  std::memset(&info, 0, sizeof info);
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r == 0 && info.si_pid == pid;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.empty()) return Fail(Error("exec: no command").Also(ErrExecNotFound));
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    // For a missing file errno still holds the reason stat failed. If the file exists, errno may
    // be stale, so the reason is taken from the file type instead.
    int e = errno;
    struct stat st;
    if (::stat(n.c_str(), &st) == 0) e = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return Fail(Error(fmt::format("exec: {}: {}", Quote(n), errnoText(e))).Also(ErrExecNotFound));
  }
  const char* path = std::getenv("PATH");
  // The default list applies only when PATH is unset. A PATH that is set but empty has no usable
  // entry, so the lookup fails.
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Relative entries (including the empty one, meaning ".") are skipped: a
    // program must never be picked up from whatever directory we run in.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + n;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(n)))
                  .Also(ErrExecNotFound));
}

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& opts) {
  if (opts.argv.empty()) return Fail(Error("exec: no command").Also(ErrExecNotFound));
  const std::string& name = opts.argv[0];
  // Checked before anything is created, so a context that has already ended starts no process.
  if (auto err = ctx.Err()) return Fail(Wrap(*err, "run " + name));
  // The search uses this process's PATH, not one given in opts.env or extra_env.
  auto path = LookPath(name);
  if (!path) return Fail(path.error());
  if (!opts.cwd.empty()) {
    struct stat st;
    // Tested ahead of the spawn, where a missing directory would come back as ENOENT and be
    // mistaken for a missing program.
    if (::stat(opts.cwd.c_str(), &st) != 0) {
      return Failf("chdir {}: {}", opts.cwd, errnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Failf("chdir {}: {}", opts.cwd, errnoText(ENOTDIR));
  }

  // Pairs that are not needed stay at -1. Later code tests the descriptors rather than the
  // options, so a merged stderr is simply a stream that is already closed.
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (auto s = makePipe(out_r, out_w); !s) return Fail(s.error());
  if (!opts.merge_stderr) {
    if (auto s = makePipe(err_r, err_w); !s) return Fail(s.error());
  }
  if (opts.stdin_data) {
    if (auto s = makePipe(in_r, in_w); !s) return Fail(s.error());
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  if (in_r) {
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // File actions run in the order they are added: the pipe ends must be copied to 0, 1 and 2
  // before closefrom closes the originals. The copies made by dup2 lose close-on-exec.
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, opts.merge_stderr ? out_w.get() : err_w.get(), 2);
  // Nothing else of ours reaches the child, even fds another thread opened
  // without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  // Own process group (so the whole tree can be stopped), an empty signal mask
  // and default dispositions: the child must not inherit our blocked or ignored
  // signals (an ignored SIGPIPE breaks pipelines, a blocked SIGTERM breaks stop).
  sigset_t empty_mask, all_default;
  sigemptyset(&empty_mask);
  sigfillset(&all_default);
  sigdelset(&all_default, SIGKILL);
  sigdelset(&all_default, SIGSTOP);
  // Group 0 makes the child's group id equal to its pid, which is what lets kill(-pid) reach the
  // whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  // Each attribute set above takes effect only if its flag is given here.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // envp points into these strings, so env must stay alive and unchanged until the spawn returns.
  std::vector<std::string> env = buildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
  // posix_spawn returns the error code itself, so errno is not consulted.
  if (rc != 0) {
    Error e(fmt::format("fork/exec {}: {}", *path, errnoText(rc)));
    if (rc == ENOENT) e.Also(ErrExecNotFound);
    return Fail(e);
  }
  // The child's ends belong to the child now.
  out_w.reset();
  err_w.reset();
  // Once our copy of the read end is gone, a child that closes its stdin makes our write end
  // report an error. In the same way, output reaches end of file only when no write end is left
  // open here.
  in_r.reset();

  ProcessResult res;
  Capture out{&res.stdout_data, &res.stdout_truncated, opts.max_output, &opts.on_stdout_line, {}};
  Capture err{&res.stderr_data, &res.stderr_truncated, opts.max_output, nullptr, {}};

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Fd pidfd(pidfdOpen(pid));
  int wake_fd = wake.get();
  auto reg = ctx.OnCancel([wake_fd] {
    if (wake_fd >= 0) {
      uint64_t one = 1;
      ssize_t n = ::write(wake_fd, &one, sizeof one);
      (void)n;
    }
  });

  // A blocking write could wait on a full stdin pipe while the child waits for us to read its
  // output, and neither would move.
  if (in_w) ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  size_t in_off = 0;
  const std::string empty;
  const std::string& in_data = opts.stdin_data ? *opts.stdin_data : empty;
  // With nothing to send, closing at once gives the child an immediate end of file.
  if (in_w && in_data.empty()) in_w.reset();

  // The states advance from running to canceled to killed. kill_at has meaning only once canceled
  // is set, and drain_until only once killed is set.
  bool exited = false, canceled = false, killed = false;
  Clock::time_point kill_at{};
  // After the kill, a descendant that left the group may still hold the pipes;
  // read what is already there, then stop waiting for them.
  constexpr auto kDrainAfterKill = std::chrono::milliseconds(500);
  Clock::time_point drain_until{};
  auto cancel = [&] {
    if (canceled) return;
    canceled = true;
    in_w.reset();
    if (opts.kill_grace.count() <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      drain_until = Clock::now() + kDrainAfterKill;
    } else {
      ::kill(-pid, SIGTERM);
      kill_at = Clock::now() + opts.kill_grace;
    }
  };

  std::vector<char> heapBuf(65536);  // off the small thread stack
  char* const buf = heapBuf.data();
  while (true) {
    if (!exited) exited = childExited(pid);
    // Both conditions are needed: output may still be in the pipes after the exit, and a child may
    // close its output long before it exits.
    if (exited && !out_r && !err_r) break;
    if (!canceled && ctx.Done()) cancel();
    if (canceled && !killed && Clock::now() >= kill_at) {
      ::kill(-pid, SIGKILL);
      killed = true;
      drain_until = Clock::now() + kDrainAfterKill;
    }
    if (exited && killed && Clock::now() >= drain_until) break;

    pollfd fds[5];
    int nfds = 0;
    // An index of -1 marks a descriptor that is not polled in this round.
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_wake = -1;
    if (out_r) fds[i_out = nfds++] = {out_r.get(), POLLIN, 0};
    if (err_r) fds[i_err = nfds++] = {err_r.get(), POLLIN, 0};
    if (in_w) fds[i_in = nfds++] = {in_w.get(), POLLOUT, 0};
    if (!exited && pidfd) fds[i_pid = nfds++] = {pidfd.get(), POLLIN, 0};
    if (!canceled && wake) fds[i_wake = nfds++] = {wake.get(), POLLIN, 0};

    int timeout = -1;
    if ((!exited && !pidfd) || (!canceled && !wake)) timeout = 20;  // no fd to wake us
    if (canceled && !killed) {
      // Rounded up so that 0.4 ms left waits 1 ms; rounding down to 0 would spin until the
      // deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(kill_at - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, left));
    } else if (killed && exited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(drain_until - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, left));
    }
    int n = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (n < 0) {
      // Starting the round again recomputes the timeout from the deadlines.
      if (errno == EINTR) continue;
      int e = errno;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return Failf("poll: {}", errnoText(e));
    }
    auto drain = [&](int idx, Fd& fd, Capture& cap) {
      // A hangup counts as readable, because buffered data may remain. Reads go on, one per round,
      // until one returns 0; the stream is then closed and drops out of the poll set.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd.get(), buf, heapBuf.size());
      if (r > 0) {
        cap.add(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        cap.finish();
        fd.reset();
      }
    };
    drain(i_out, out_r, out);
    drain(i_err, err_r, err);
    if (i_in >= 0 && fds[i_in].revents) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        in_w.reset();  // the child closed its stdin; the rest is not wanted
      } else {
        ssize_t w = writeNoSigpipe(in_w.get(), in_data.data() + in_off, in_data.size() - in_off);
        if (w > 0) {
          // A write may take only part of the data; the offset carries the rest into later rounds.
          in_off += static_cast<size_t>(w);
          if (in_off >= in_data.size()) in_w.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          in_w.reset();
        }
      }
    }
    // The counter is not read back, since the eventfd is no longer polled once canceled is set.
    if (i_wake >= 0 && (fds[i_wake].revents & POLLIN)) cancel();
  }

  // Stragglers that left the pipes alone still belong to the stopped tree.
  if (canceled) ::kill(-pid, SIGKILL);
  // Released while wake is still open, because the callback writes to its raw number.
  reg.Release();
  int status = 0;
  // Reaping frees the pid, so this must come after the last signal to the group.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failf("wait {}: {}", name, errnoText(errno));
  }
  // A canceled run is an error even if the child managed to exit with 0, and its captured output
  // is dropped.
  if (canceled) return Fail(Wrap(ctx.ErrOrCanceled(), "run " + name));
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exit_code = -1;
    res.signal = WTERMSIG(status);
  }
  return res;
}

namespace {
std::string trimmedTail(std::string_view s, size_t max) {
  auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  // Trailing space is removed first so it does not use up the limit: "abcdef\n" with max 4 gives
  // "cdef". Skipping a split character can make the result shorter than max.
  if (s.size() > max) {
    s.remove_prefix(s.size() - max);
    // Do not start in the middle of a UTF-8 sequence.
    while (!s.empty() && (static_cast<unsigned char>(s.front()) & 0xC0) == 0x80) s.remove_prefix(1);
  }
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return std::string(s);
}
}  // namespace

Status CheckExit(const ProcessResult& r, std::string_view what) {
  // A default ProcessResult has exit_code -1, so it does not pass as success.
  if (r.exit_code == 0 && r.signal == 0) return Ok();
  std::string msg;
  if (r.signal != 0) {
    const char* desc = ::strsignal(r.signal);
    std::string name = desc ? desc : std::to_string(r.signal);
    // "killed", "terminated": the lowercase form Go programs print.
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] - 'A' + 'a');
    msg = fmt::format("{}: signal: {}", what, name);
  } else {
    msg = fmt::format("{}: exit status {}", what, r.exit_code);
  }
  // The stream is chosen before trimming, so a stderr of only blanks gives no tail and does not
  // fall back to stdout.
  std::string tail = trimmedTail(r.stderr_data.empty() ? r.stdout_data : r.stderr_data, 512);
  if (!tail.empty()) msg += ": " + tail;
  return Fail(Error(std::move(msg)));
}

}  // namespace vl
