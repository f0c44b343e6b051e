#pragma once
// Runs one non-interactive command in a container of a managed server through the
// agent's exec stream, with a cap on the collected output and a time-out.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/deploy/waiter.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace agent::v1 {
class ExecOutputChunk;
}

namespace vl::deploy {

inline constexpr int64_t kMaxCommandOutput = 8 * 1024 * 1024;

struct CommandResult {
  // At most the limit: a terminal's output (stdout and stderr merged, CRLF),
  // or for a command given input its stdout alone.
  std::string Output;
  std::string Stderr;  // a command given input: its stderr (within the same limit)
  int64_t ExitCode = 0;
  // At least one byte was left out because of the limit. A command whose end
  // does not come within 5 s after that is stopped and returned as it is
  // (ExitCode 0).
  bool Truncated = false;
};

// A non-zero exit code is a result, not an error. Fails with "empty command",
// "output limit must be between 1 byte and 8 MB", the dispatcher's error, the
// context's error, "command timed out after <d>" (after asking the agent to stop
// the command) or "command failed to run: <message>".
Result<CommandResult> RunCommandWithLimit(const Context& ctx, Dispatcher& dispatcher,
                                          StreamRelay<agent::v1::ExecOutputChunk>& exec_relay,
                                          std::string_view server_id, std::string_view container,
                                          std::chrono::nanoseconds timeout,
                                          const std::vector<std::string>& command, int64_t limit);

// The same for a command that reads `input` on its standard input: it runs
// without a terminal, stdin is closed after the input, and its stdout and
// stderr come back apart. What a command must not show on its command line
// (credentials, statements holding them) goes here.
Result<CommandResult> RunCommandWithInput(const Context& ctx, Dispatcher& dispatcher,
                                          StreamRelay<agent::v1::ExecOutputChunk>& exec_relay,
                                          std::string_view server_id, std::string_view container,
                                          std::chrono::nanoseconds timeout,
                                          const std::vector<std::string>& command,
                                          std::string_view input, int64_t limit);

}  // namespace vl::deploy
