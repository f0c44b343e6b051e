#pragma once
// Deployment requests: changes that wait for an approval or for a maintenance
// window. Deciding, cancelling and claiming are compare-and-set updates that
// report whether they won, so two administrators (or an administrator and the
// governance worker) never both act on one request.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

struct DeploymentRequest {
  std::string ID;
  std::string DeploymentID;
  std::string Action;
  std::string Params;  // raw JSON, passed through
  std::string
      Status;  // "pending_approval", "scheduled", "executed", "failed", "rejected", "cancelled"
  std::string Reason;
  std::optional<std::string> RequestedBy;
  std::optional<std::string> RequestedByEmail;
  std::chrono::system_clock::time_point RequestedAt;
  std::optional<std::string> DecidedBy;
  std::optional<std::string> DecidedByEmail;
  std::optional<std::chrono::system_clock::time_point> DecidedAt;
  std::string DecisionComment;
  std::optional<std::chrono::system_clock::time_point> ScheduledFor;
  std::optional<std::chrono::system_clock::time_point> ExecutedAt;
  std::string ResultMessage;
  std::string SourceName;
  std::string ServerName;
  std::optional<std::string> Environment;
  std::string ChangeRequest;
};
void to_json(nlohmann::json& j, const DeploymentRequest& r);

class DeploymentRequestQueries : protected virtual StoreBase {
 public:
  // `params` is stored as its JSON encoding.
  Result<std::string> CreateDeploymentRequest(
      const Context& ctx, std::string_view deployment_id, std::string_view action,
      const nlohmann::json& params, std::string_view status, std::string_view reason,
      std::string_view requested_by,
      const std::optional<std::chrono::system_clock::time_point>& scheduled_for);
  Result<DeploymentRequest> GetDeploymentRequest(const Context& ctx, std::string_view id);
  // Empty filters match all; newest first, at most 500.
  Result<std::vector<DeploymentRequest>> ListDeploymentRequests(const Context& ctx,
                                                                std::string_view status,
                                                                std::string_view deployment_id);
  // Only from "pending_approval".
  Result<bool> DecideDeploymentRequest(
      const Context& ctx, std::string_view id, std::string_view status, std::string_view decided_by,
      std::string_view comment,
      const std::optional<std::chrono::system_clock::time_point>& scheduled_for);
  // Only from "pending_approval" or "scheduled".
  Result<bool> CancelDeploymentRequest(const Context& ctx, std::string_view id,
                                       std::string_view cancelled_by, std::string_view comment);
  // Every "pending_approval" or "scheduled" request of the deployment, cancelled
  // with `comment`; how many were.
  Result<int64_t> CancelOpenDeploymentRequests(const Context& ctx, std::string_view deployment_id,
                                               std::string_view comment);
  // Only from one of `expected`: to "executed", claimed now.
  Result<bool> ClaimDeploymentRequest(const Context& ctx, std::string_view id,
                                      const std::vector<std::string>& expected);
  Status FinishDeploymentRequest(const Context& ctx, std::string_view id, bool failed,
                                 std::string_view result_message);
  // "scheduled" and due at or before `now`, earliest first.
  Result<std::vector<DeploymentRequest>> ListDueScheduledRequests(
      const Context& ctx, std::chrono::system_clock::time_point now);
  Status RescheduleDeploymentRequest(const Context& ctx, std::string_view id,
                                     std::chrono::system_clock::time_point scheduled_for);
  Result<int64_t> CountOpenRequests(const Context& ctx, std::string_view deployment_id);
};

}  // namespace vl::store
