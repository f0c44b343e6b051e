#pragma once
// The one way the REST handlers command an agent and wait for its answer:
// reserve the reply slot, queue the command, wait for the reply with a
// deadline of its own (the HTTP request ending does not cut it short, so a
// reply is never left half-applied). Internal to the api package.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/v1/agent.pb.h"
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

inline const Error ErrAgentTimeout = Error::Fixed("timed out waiting for agent response");
inline constexpr std::chrono::seconds kAgentReplyTimeout{60};

// A fresh request id: 64 lowercase hex characters (the random source aborts
// the process rather than fail, so there is no error path).
std::string NewRequestID();

// Reserve, send, wait. A send error comes back unchanged (so
// deploy::ErrAgentNotConnected stays comparable); no reply in `timeout` is
// ErrAgentTimeout. The slot is released on every way out.
template <class T>
Result<std::shared_ptr<const T>> SendAndAwait(
    deploy::Dispatcher& d, deploy::Waiter<T>& waiter, std::string_view server_id,
    const std::string& request_id, agent::v1::ControlMessage msg,
    std::chrono::steady_clock::duration timeout = kAgentReplyTimeout) {
  auto slot = waiter.Await(request_id);
  if (auto s = d.Send(server_id, std::move(msg)); !s) return Fail(s.error());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  auto v = slot.Next(ctx);
  cancel();
  if (!v) return Fail(ErrAgentTimeout);
  return *v;
}

Result<std::shared_ptr<const agent::v1::ContainerOpResult>> SendAndAwaitContainerOp(
    deploy::Dispatcher& d, deploy::Waiter<agent::v1::ContainerOpResult>& waiter,
    std::string_view server_id, const std::string& request_id, agent::v1::ControlMessage msg);

// The answer for a failed send-and-wait: 409 {"error":"server not connected"}
// for ErrAgentNotConnected, else 504 {"error": text} (a full queue, the time-out).
void WriteAgentCallError(httpserver::Response& w, const Error& e);

// {"success", "error" (omitted when empty), "containerId" (omitted when empty)}.
nlohmann::json ContainerOpResponse(const agent::v1::ContainerOpResult& r);

// SendAndAwaitContainerOp, answered: WriteAgentCallError on an error; the
// reply as ContainerOpResponse with `success_status` when it succeeded, 200
// when it did not.
void WriteContainerOpResult(httpserver::Response& w, deploy::Dispatcher& d,
                            deploy::Waiter<agent::v1::ContainerOpResult>& waiter,
                            std::string_view server_id, const std::string& request_id,
                            agent::v1::ControlMessage msg, int success_status);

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

}  // namespace vl::api
