#pragma once
// Container operations through the agents: the shared pieces of the
// container, terminal, log and schedule routes. Internal to the api package.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/api/core/agent_calls.h"
#include "internal/quorlane/api/core/container_actions.h"
#include "internal/quorlane/api/core/fleet_calls.h"
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/containerspec/container_config.h"

namespace vl::api {

// "KEY=VALUE" becomes "KEY=••••"; an entry without "=" gains "=••••".
std::vector<std::string> RedactEnvValues(const std::vector<std::string>& env);

// The body of a create or recreate: false when a member has the wrong type or
// is out of its range (a port beyond 0 to 65535, a retry count beyond 32 bits).
bool DecodeContainerConfig(const nlohmann::json& j, containerspec::ContainerConfig& out);

// The body's container configuration, checked: decoded (400 "invalid request
// body"), with an image (400), allowed by the image policy (403) and with no
// host port another container than `exclude_id` holds on the server (409).
// nullopt after the answer was written.
std::optional<containerspec::ContainerConfig> CheckedContainerConfig(
    httpserver::Request& r, httpserver::Response& w, store::Store& st, const log::Logger& log,
    std::string_view server_id, std::string_view exclude_id);

struct PortCheck {
  bool Conflict = false;
  std::string Message;  // "host port 8080/tcp already used by container abc"
};
// Against the stored inventory of the server; the container `exclude_id`
// (being recreated) is no conflict with itself.
Result<PortCheck> CheckPortConflicts(const Context& ctx, store::Store& st,
                                     std::string_view server_id, std::string_view exclude_id,
                                     const std::vector<containerspec::ContainerPortSpec>& ports);

// The container of the server's stored inventory; "container not found" when absent.
Result<store::ContainerState> FindContainerState(const Context& ctx, store::Store& st,
                                                 std::string_view server_id,
                                                 std::string_view container_id);
// The agent's inspection (kInspectTimeout); a not-found reply is returned as is.
Result<std::shared_ptr<const agent::v1::ContainerDetail>> AwaitInspect(
    deploy::Dispatcher& d, deploy::Waiter<agent::v1::ContainerDetail>& waiter,
    std::string_view server_id, std::string_view container_id);

// Recreates history.OldContainerID on history.ServerID with `config`. When the
// agent succeeded, the image rollback history is written (with the reply's new
// container id) under a deadline of its own: the container has changed even if
// the client left. A failed write is only logged.
Result<std::shared_ptr<const agent::v1::ContainerOpResult>> RecreateContainer(
    store::Store& st, link::Link& link, const log::Logger& log, agent::v1::ContainerConfig config,
    store::ContainerRecreate history);

// The inventory entry, polled every second until it appears; the last
// failure once more than 25 seconds have passed, or the context's error.
Result<store::ContainerState> AwaitContainerState(const Context& ctx, store::Store& st,
                                                  std::string_view server_id,
                                                  std::string_view container_id);
// The configuration that recreates the container on `image` (rollback).
agent::v1::ContainerConfig ContainerConfigFromState(const store::ContainerState& s,
                                                    const agent::v1::ContainerDetail* d,
                                                    const std::string& image);

// The session token of a stream request: "Bearer <token>" from the
// Authorization header when there is one (another scheme: empty), else the
// `token` query parameter.
std::string StreamToken(const httpserver::Request& r);

inline constexpr size_t kExecMaxArgs = 128;
inline constexpr size_t kExecMaxBytes = 16 << 10;
Result<std::vector<std::string>> ParseExecCommand(std::vector<std::string> args);
// "resize:<cols>x<rows>", both above 0.
std::optional<std::pair<uint32_t, uint32_t>> ParseResize(std::string_view text);

// The route groups of the container area, merged by ContainerRoutes.
PatternHandlers ContainerOperationRoutes(const Deps& d);  // containers.cpp
PatternHandlers ContainerConfigRoutes(const Deps& d);     // container_config.cpp
PatternHandlers RollbackRoutes(const Deps& d);            // rollback.cpp
PatternHandlers ExecRoutes(const Deps& d);                // exec.cpp
PatternHandlers LogRoutes(const Deps& d);                 // logs.cpp
PatternHandlers ScheduleRoutes(const Deps& d);            // schedules.cpp

}  // namespace vl::api
