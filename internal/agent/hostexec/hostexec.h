#pragma once
// Terminals on the managed host itself: a program (or a login shell) on a new
// pseudo-terminal with the agent's user and environment. Closing a session
// whose program still runs kills the program's whole process tree.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::hostexec {

// $SHELL, /bin/bash, /bin/sh: the first that is an absolute path to an
// executable file; "/bin/sh" when none is.
std::string defaultShell();

// Kills the descendants of `pid`, leaves first.
void killChildren(pid_t pid, const std::string& procRoot = "/proc");

class Session {
 public:
  // No arguments: the default shell with "-il". The session closes itself when
  // `ctx` ends.
  static Result<std::unique_ptr<Session>> Start(const Context& ctx, std::vector<std::string> args,
                                                uint32_t cols, uint32_t rows);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // 0 at the end (the program's side gone, or the session closed).
  Result<size_t> Read(char* buf, size_t n);
  Status Write(std::string_view data);
  // 0 means the default (80 x 24); values above 65535 are cut.
  Status Resize(const Context& ctx, uint32_t cols, uint32_t rows);
  // The exit status, or -1 when a signal ended the program.
  Result<int64_t> ExitCode(const Context& ctx);
  // Acts once: kills the tree of a program still running, ends reads and writes.
  Status Close();
  pid_t Pid() const { return pid_; }

 private:
  Session() = default;
  bool waitReady(short events);

  pid_t pid_ = -1;
  int fd_ = -1;
  int wake_ = -1;  // an eventfd that ends blocked reads and writes on Close
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int status_ = 0;
  std::atomic<bool> closed_{false};
  std::thread waiter_;
  CancelRegistration onCancel_;
};

}  // namespace vl::agent::hostexec
