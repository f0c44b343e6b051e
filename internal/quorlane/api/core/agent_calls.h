#pragma once
// The REST side of commanding an agent (deploy::SendAndAwait): the answers of
// a failed call and of a container operation, the log fetch and the secrets
// masked in logs.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/agent_call.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/deploy/waiter.h"
#include "internal/quorlane/httpserver/http.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"

namespace vl::vault {
class Vault;
}

namespace vl::api {

// A container operation, applied even when the client has gone.
Result<std::shared_ptr<const agent::v1::ContainerOpResult>> SendAndAwaitContainerOp(
    deploy::Dispatcher& d, deploy::Waiter<agent::v1::ContainerOpResult>& waiter,
    deploy::Command cmd);

// The answer for a failed send-and-wait: 409 {"error":"server not connected"}
// for ErrAgentNotConnected, 503 {"error":"agent command queue full"} for a queue
// still full at the deadline, else 504 {"error": text} (the time-out).
void WriteAgentCallError(httpserver::Response& w, const Error& e);

// {"success", "error" (omitted when empty), "containerId" (omitted when empty)}.
nlohmann::json ContainerOpResponse(const agent::v1::ContainerOpResult& r);

// SendAndAwaitContainerOp, answered: WriteAgentCallError on an error; the
// reply as ContainerOpResponse with `success_status` when it succeeded, 200
// when it did not.
void WriteContainerOpResult(httpserver::Response& w, deploy::Dispatcher& d,
                            deploy::Waiter<agent::v1::ContainerOpResult>& waiter,
                            deploy::Command cmd, int success_status);

// The secrets whose values are masked in a server's logs.
using SecretSource =
    std::function<Result<std::vector<std::string>>(const Context&, std::string_view server_id)>;
// From the vault's ServerSecrets; a failure is logged ("failed to load secrets
// for log redaction") and returned. Without a vault there is nothing to mask.
SecretSource VaultSecretSource(vault::Vault* v, log::Logger log);

struct LogLine {
  std::string ContainerID;
  int64_t TimestampUnixNano = 0;
  std::string Stream;
  std::string Message;  // masked
};
nlohmann::ordered_json ToJSON(const LogLine& l);

// The one-shot fetch of a container's recent logs (follow off). The time limit
// bounds the whole collection (ErrAgentTimeout); an agent's error on the last
// chunk is returned with exactly its text. Unset times are zero.
Result<std::vector<LogLine>> FetchContainerLogs(deploy::Dispatcher& d,
                                                deploy::StreamRelay<agent::v1::LogChunk>& relay,
                                                std::string_view server_id,
                                                std::string_view container_id, int64_t tail,
                                                std::chrono::steady_clock::duration limit,
                                                int64_t since_unix, int64_t until_unix,
                                                const std::vector<std::string>& secrets);

// The same fetch holding at most the newest `max_lines` lines and `max_bytes` of
// messages: older lines are let go as newer ones arrive, and `truncated` says so.
// A `tail` outside 1..max_lines asks for one line more than is kept, so a log
// longer than the cap is seen as truncated. The wait also ends with `parent`
// (the request's context: its client went away).
struct CappedLogs {
  std::deque<LogLine> lines;
  bool truncated = false;
};
Result<CappedLogs> FetchContainerLogsCapped(
    const Context& parent, deploy::Dispatcher& d, deploy::StreamRelay<agent::v1::LogChunk>& relay,
    std::string_view server_id, std::string_view container_id, int64_t tail,
    std::chrono::steady_clock::duration limit, int64_t since_unix, int64_t until_unix,
    const std::vector<std::string>& secrets, size_t max_lines, size_t max_bytes);

}  // namespace vl::api
