#pragma once
// Container actions sent to agents one by one or in bulk: shared by the
// container routes and the whole-stack actions of deployments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/deploy/waiter.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"

namespace vl::api {

// "start", "stop", "restart", "pause", "resume", "kill", "remove", exactly;
// anything else: unknown action "name".
Result<agent::v1::ContainerAction> ParseContainerAction(std::string_view name);

struct BulkActionTarget {
  std::string ServerID;
  std::string ContainerID;
};

struct BulkActionResult {
  std::string ServerID;
  std::string ContainerID;
  bool Success = false;
  std::string Error;  // omitted when empty
};
nlohmann::json ToJSON(const BulkActionResult& r);

// One container action with its own request id. A full command queue is
// retried for a moment before it counts as a failure. Never fails: every
// failure is the row's error.
BulkActionResult BulkDispatchOne(const log::Logger& log, deploy::Dispatcher& d,
                                 deploy::Waiter<agent::v1::ContainerOpResult>& waiter,
                                 std::string_view server_id, std::string_view container_id,
                                 agent::v1::ContainerAction action, int32_t timeout_seconds,
                                 bool force);

// As many commands in flight per server as its agent's command queue holds.
inline constexpr size_t kBulkPerServer = 8;
// Every target once, in parallel (at most kBulkPerServer at a time per
// server); the results in the order of `targets`.
std::vector<BulkActionResult> BulkDispatch(const log::Logger& log, deploy::Dispatcher& d,
                                           deploy::Waiter<agent::v1::ContainerOpResult>& waiter,
                                           const std::vector<BulkActionTarget>& targets,
                                           agent::v1::ContainerAction action,
                                           int32_t timeout_seconds, bool force);

}  // namespace vl::api
