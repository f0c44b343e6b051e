#pragma once
// Runs a program directly (never through a shell) in its own process group,
// captures its output up to a cap, and stops the whole group when the context
// ends. A non-zero exit is a result, not an error: callers read exit_code or use
// CheckExit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl {

// The program named by argv[0] was not found on PATH (or is not executable).
inline const Error ErrExecNotFound = Error::Fixed("executable file not found in $PATH");

struct ProcessOptions {
  std::vector<std::string> argv;
  // The full environment as "K=V"; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // Added to (and overriding) the inherited or given environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Working directory; empty keeps ours.
  std::string cwd;
  // Written to the child's stdin, which is then closed; nullopt gives /dev/null.
  std::optional<std::string> stdin_data;
  // Bytes kept per stream; the rest is read and dropped so the child never blocks.
  size_t max_output = 1 << 20;
  // Send stderr into the stdout capture (and on_stdout_line).
  bool merge_stderr = false;
  // Called with each stdout line (without '\n'; a final unterminated line too),
  // from the calling thread, including lines beyond the capture cap.
  std::function<void(std::string_view)> on_stdout_line;
  // Between SIGTERM and SIGKILL to the process group when the context ends.
  std::chrono::milliseconds kill_grace = std::chrono::seconds(2);
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the terminating signal, 0 when it exited
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Fails when the program cannot be started (ErrExecNotFound, bad cwd, ...) or when
// ctx ends first (the error keeps ErrCanceled / ErrDeadlineExceeded identity; the
// group has been killed and reaped by then).
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& opts);

// OK for exit status 0; otherwise "<what>: exit status N: <stderr tail>" (or
// "<what>: signal: killed: ..."), the tail being the last 512 bytes of stderr,
// trimmed (of stdout when stderr is empty, e.g. with merge_stderr).
Status CheckExit(const ProcessResult& r, std::string_view what);

// The path execvp would run for `name` (names holding '/' are taken as given).
Result<std::string> LookPath(std::string_view name);

}  // namespace vl
