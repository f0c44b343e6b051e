/*
 * Turns agent commands into REST answers and collects container logs. A container operation is
 * queued and awaited; the reply or the failure then becomes a JSON body with a status. A log fetch
 * subscribes to a relay under a fresh request ID, sends the command, then reads chunks until one
 * is marked done, masking each message before it is stored. The uncapped fetch is the capped one
 * with the largest limits.
 */
#include "internal/quorlane/api/core/agent_calls.h"

#include <algorithm>
#include <limits>

#include "internal/quorlane/httpserver/http.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/text/ids.h"

namespace vl::api {

namespace v1 = agent::v1;

Result<std::shared_ptr<const v1::ContainerOpResult>> SendAndAwaitContainerOp(
    deploy::Dispatcher& d, deploy::Waiter<v1::ContainerOpResult>& waiter, deploy::Command cmd) {
  return deploy::SendAndAwait(deploy::OutlivesRequest(), d, waiter, std::move(cmd));
}

void WriteAgentCallError(httpserver::Response& w, const Error& e) {
  if (e.Is(deploy::ErrAgentNotConnected)) {
    httpserver::WriteJSON(w, 409, nlohmann::json{{"error", "server not connected"}});
    return;
  }
  if (e.Is(deploy::ErrCommandQueueFull)) {
    httpserver::WriteJSON(w, 503, nlohmann::json{{"error", deploy::ErrCommandQueueFull.Message()}});
    return;
  }
  httpserver::WriteJSON(w, 504, nlohmann::json{{"error", e.Message()}});
}

nlohmann::json ContainerOpResponse(const v1::ContainerOpResult& r) {
  nlohmann::json j{{"success", r.success()}};
  if (!r.error_message().empty()) j["error"] = r.error_message();
  if (!r.container_id().empty()) j["containerId"] = r.container_id();
  return j;
}

void WriteContainerOpResult(httpserver::Response& w, deploy::Dispatcher& d,
                            deploy::Waiter<v1::ContainerOpResult>& waiter, deploy::Command cmd,
                            int success_status) {
  auto r = SendAndAwaitContainerOp(d, waiter, std::move(cmd));
  if (!r) {
    WriteAgentCallError(w, r.error());
    return;
  }
  // An operation the agent reports as failed still reached it and was answered, so it goes out as
  // 200 with "success": false; the error statuses are left to calls that got no reply.
  httpserver::WriteJSON(w, (*r)->success() ? success_status : 200, ContainerOpResponse(**r));
}

SecretSource VaultSecretSource(vault::Vault* v, log::Logger log) {
  // The returned function holds the bare vault pointer, so the vault must outlive it.
  return
      [v, log](const Context& ctx, std::string_view server_id) -> Result<std::vector<std::string>> {
        // An empty list is a success, so callers carry on with nothing to mask, unlike the failure
        // below.
        if (!v) return std::vector<std::string>{};
        auto s = v->ServerSecrets(ctx, server_id);
        if (!s) {
          log.Error("failed to load secrets for log redaction",
                    {{"server_id", server_id}, {"error", s.error()}});
          return Fail(s.error());
        }
        return s;
      };
}

nlohmann::ordered_json ToJSON(const LogLine& l) {
  nlohmann::ordered_json j;
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // keys in the answer.
  j["containerId"] = l.ContainerID;
  j["timestampUnixNano"] = l.TimestampUnixNano;
  j["stream"] = l.Stream;
  j["message"] = l.Message;
  return j;
}

Result<CappedLogs> FetchContainerLogsCapped(
    const Context& parent, deploy::Dispatcher& d, deploy::StreamRelay<v1::LogChunk>& relay,
    std::string_view server_id, std::string_view container_id, int64_t tail,
    std::chrono::steady_clock::duration limit, int64_t since_unix, int64_t until_unix,
    const std::vector<std::string>& secrets, size_t max_lines, size_t max_bytes) {
  // One below the int32 maximum, because line_cap + 1 must still fit the message's 32-bit tail
  // field.
  const int64_t line_cap =
      static_cast<int64_t>(std::min<size_t>(max_lines, std::numeric_limits<int32_t>::max() - 1));
  // With max_lines 500, a tail of 0 or 900 becomes 501: if 501 lines come back, the oldest is
  // dropped and truncated is set. A tail of 200 is sent as it is.
  if (tail <= 0 || tail > line_cap) tail = line_cap + 1;
  std::string id = deploy::NewRequestID();
  // Subscribed before the command is sent, so that a quick first chunk already finds its receiver.
  auto slot = relay.Subscribe(id);
  v1::ControlMessage m;
  auto* c = m.mutable_stream_logs();
  c->set_request_id(id);
  c->set_server_id(std::string(server_id));
  c->set_container_id(std::string(container_id));
  c->set_follow(false);
  c->set_tail_lines(static_cast<int32_t>(tail));
  c->set_since_unix(since_unix);
  c->set_until_unix(until_unix);
  // One deadline covers both the sending and every wait for a chunk; it is not renewed as chunks
  // arrive.
  auto [ctx, cancel] = Context::WithTimeout(parent, limit);
  if (auto s = d.Send(ctx, server_id, std::move(m)); !s) return Fail(s.error());
  CappedLogs out;
  size_t bytes = 0;
  for (;;) {
    auto chunk = slot.Next(ctx);
    // The derived context ends for either reason, so the parent is asked which: its own error if
    // it has ended, otherwise the agent's time-out. Lines gathered so far are discarded.
    if (!chunk) return Fail(parent.Done() ? parent.ErrOrCanceled() : deploy::ErrAgentTimeout);
    for (const auto& l : (*chunk)->lines()) {
      out.lines.push_back(LogLine{std::string(container_id), l.timestamp_unix_nano(), l.stream(),
                                  vault::Redact(l.message(), secrets)});
      // Sizes are counted after masking, on the text really held, so the subtraction below matches
      // exactly.
      bytes += out.lines.back().Message.size();
      // With max_bytes 10 and three 4-byte messages, the third makes 12 and the first is dropped,
      // leaving 8. A single message over the limit empties the deque, itself included, which is
      // why emptiness is tested first.
      while (!out.lines.empty() &&
             (out.lines.size() > static_cast<size_t>(line_cap) || bytes > max_bytes)) {
        bytes -= out.lines.front().Message.size();
        out.lines.pop_front();
        out.truncated = true;
      }
    }
    // Checked after the lines are taken, since the last chunk may carry some too.
    if ((*chunk)->done()) {
      if (!(*chunk)->error_message().empty()) return Fail(Error((*chunk)->error_message()));
      return out;
    }
  }
}

Result<std::vector<LogLine>> FetchContainerLogs(
    deploy::Dispatcher& d, deploy::StreamRelay<v1::LogChunk>& relay, std::string_view server_id,
    std::string_view container_id, int64_t tail, std::chrono::steady_clock::duration limit,
    int64_t since_unix, int64_t until_unix, const std::vector<std::string>& secrets) {
  // Without a caller's context, only the time limit can end the wait early. The line cap is still
  // clamped to the int32 range.
  auto got = FetchContainerLogsCapped(
      Context::Background(), d, relay, server_id, container_id, tail, limit, since_unix, until_unix,
      secrets, std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max());
  if (!got) return Fail(got.error());
  return std::vector<LogLine>(std::make_move_iterator(got->lines.begin()),
                              std::make_move_iterator(got->lines.end()));
}

}  // namespace vl::api
