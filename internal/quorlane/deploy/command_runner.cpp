/*
 * Sends an exec_start to a server's agent and gathers the output chunks that the relay delivers
 * under the same random request id. Both public functions lead to one routine and differ in
 * whether the message carries input. A loop reads chunks until one is marked done, the time-out
 * passes or the caller's context ends. Output past the limit switches the loop to a short wait, so
 * a missing last chunk does not cost the whole time-out.
 */
#include "internal/quorlane/deploy/command_runner.h"

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/agent_call.h"
#include "internal/shared/text/duration.h"
#include "internal/shared/text/ids.h"

namespace vl::deploy {

namespace {

constexpr std::chrono::seconds kCutGrace{5};

// `input` is a pointer so that an empty input still sets the field, while nullptr leaves it unset.
// `limit` covers stdout and stderr together.
Result<CommandResult> runCommand(const Context& ctx, Dispatcher& dispatcher,
                                 StreamRelay<agent::v1::ExecOutputChunk>& exec_relay,
                                 std::string_view server_id, std::string_view container,
                                 std::chrono::nanoseconds timeout,
                                 const std::vector<std::string>& command,
                                 const std::string_view* input, int64_t limit) {
  if (command.empty()) return Failf("empty command");
  // 8388608 passes, 8388609 does not. The lower bound also keeps the later cast to size_t from
  // turning a negative limit into a huge one.
  if (limit < 1 || limit > kMaxCommandOutput)
    return Failf("output limit must be between 1 byte and 8 MB");

  auto made_id = TryRandomHex(16);
  if (!made_id) return Fail(made_id.error());
  const std::string request_id = std::move(*made_id);
  // Subscribed before the send, as a fast agent could otherwise answer before anyone listens for
  // this id.
  auto slot = exec_relay.Subscribe(request_id);

  agent::v1::ControlMessage start;
  auto* exec = start.mutable_exec_start();
  exec->set_request_id(request_id);
  exec->set_server_id(std::string(server_id));
  exec->set_container_id(std::string(container));
  for (const auto& arg : command) exec->add_cmd(arg);
  exec->set_cols(250);
  exec->set_rows(50);
  exec->set_host_shell(false);
  if (input) exec->set_input(std::string(*input));
  if (auto sent = dispatcher.Send(server_id, std::move(start)); !sent) return Fail(sent.error());

  auto [wait_ctx, cancel] =
      Context::WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout));
  CommandResult result;
  const auto cap = static_cast<size_t>(limit);
  // Once the output passed the cap, its end is waited for only briefly: a
  // reader that falls behind a large output loses chunks, the last one too.
  std::optional<std::pair<Context, CancelFunc>> cut_wait;
  for (;;) {
    auto chunk = slot.Next(cut_wait ? cut_wait->first : wait_ctx);
    if (!chunk) {
      // Read before cancel() below, which would itself end wait_ctx and make a passed cap look
      // like a time-out.
      const bool cut_over = cut_wait && !wait_ctx.Err();
      if (cut_wait) cut_wait->second();
      cancel();
      // The caller's own end takes precedence and returns without a stop request.
      if (auto err = ctx.Err()) return Fail(*err);
      StopStream(dispatcher, server_id, request_id);
      if (cut_over) return result;  // over the cap whatever the end would have said
      return Failf("command timed out after {}", FormatDuration(timeout));
    }
    const auto& c = **chunk;
    // Output past the cap is read and dropped, so the agent is never held up.
    const size_t room = cap - result.Output.size() - result.Stderr.size();
    std::string& into = c.is_stderr() ? result.Stderr : result.Output;
    if (c.data().size() > room) {
      into.append(c.data(), 0, room);
      result.Truncated = true;
      // Started once, at the first cut, so further output does not extend the grace.
      if (!cut_wait) cut_wait.emplace(Context::WithTimeout(wait_ctx, kCutGrace));
    } else {
      into.append(c.data());
    }
    if (!c.done()) continue;
    if (cut_wait) cut_wait->second();
    // Chunks dropped below the cap would make a short answer look whole.
    if (slot.Lost() && !result.Truncated)
      return Failf("command output was lost on its way from the agent");
    // A message with exit code 0 means failure; beside a non-zero code the message is dropped and
    // the code returned.
    if (!c.error_message().empty() && c.exit_code() == 0) {
      return Failf("command failed to run: {}", c.error_message());
    }
    result.ExitCode = c.exit_code();
    return result;
  }
}

}  // namespace

Result<CommandResult> RunCommandWithLimit(const Context& ctx, Dispatcher& dispatcher,
                                          StreamRelay<agent::v1::ExecOutputChunk>& exec_relay,
                                          std::string_view server_id, std::string_view container,
                                          std::chrono::nanoseconds timeout,
                                          const std::vector<std::string>& command, int64_t limit) {
  return runCommand(ctx, dispatcher, exec_relay, server_id, container, timeout, command, nullptr,
                    limit);
}

Result<CommandResult> RunCommandWithInput(const Context& ctx, Dispatcher& dispatcher,
                                          StreamRelay<agent::v1::ExecOutputChunk>& exec_relay,
                                          std::string_view server_id, std::string_view container,
                                          std::chrono::nanoseconds timeout,
                                          const std::vector<std::string>& command,
                                          std::string_view input, int64_t limit) {
  return runCommand(ctx, dispatcher, exec_relay, server_id, container, timeout, command, &input,
                    limit);
}

}  // namespace vl::deploy
