#pragma once
// What the deployment routes share: the governance fields of creation and
// of the metadata route, and the binders of each file. Internal to the api
// package.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/engine/engine.h"

namespace vl::registryclient {
class Client;
}

namespace vl::api {

// The newest events the detail and the stream replay carry: a long-lived
// deployment's log must not make one answer unbounded.
inline constexpr int kMaxDeploymentEvents = 500;

// The governance members of the create request and of PATCH metadata.
struct GovernanceFields {
  std::string Environment;
  std::vector<std::string> Tags;
  std::string ChangeRequest;
  std::string Notes;
  std::string RollbackPlan;
  bool AutoRollback = false;
  std::string UpdateStrategy;
  bool AutoDeploy = false;
  std::string GitRef;

  // Nothing, or the 400 action error of an unknown environment or strategy.
  Status Validate() const;
  // The environment name; none when empty.
  std::optional<std::string> EnvironmentName() const;
};
// False when a member has the wrong type; absent members keep their zero value.
bool ReadGovernanceFields(const nlohmann::json& j, GovernanceFields& out);
bool ReadGateOptions(const nlohmann::json& j, engine::GateOptions& out);

// A host port a Compose text publishes.
struct RequestedPort {
  std::string Service;
  uint16_t HostPort = 0;
  std::string Protocol;
};
// Every fixed published port (0..65535, no ranges) with its protocol or "tcp".
std::vector<RequestedPort> PublishedHostPorts(const compose::Project& p);

struct PortConflict {
  std::string Service;
  uint16_t HostPort = 0;
  std::string Protocol;
  std::string ContainerID;
};
nlohmann::json ToJSON(const std::vector<PortConflict>& list);
// The stored containers of the server that hold a requested port. No ports:
// no store read.
Result<std::vector<PortConflict>> CheckDeploymentPortConflicts(
    const Context& ctx, store::Store& st, std::string_view server_id,
    const std::vector<RequestedPort>& ports);

// The blocking checks before a new deployment is stored: the server's id and
// row, and the host ports its text publishes (409 with "portConflicts").
Status PreflightNewDeployment(const Context& ctx, const engine::Deployer& e,
                              std::string_view server_id, std::string_view compose_text,
                              const std::map<std::string, std::string>& vars);

struct NewDeploymentSpec {
  store::NewDeployment Insert;
  engine::GateOptions Gate;
  std::string Summary;
};
// Stores the deployment and submits its first deploy. `created_id` is set
// once the row exists, also when a later step fails; any failure after the
// insert leaves the deployment "failed" with the reason in its events.
Result<engine::ActionOutcome> CreateDeployment(const Context& ctx, const engine::Deployer& e,
                                               const engine::Actor& actor,
                                               const NewDeploymentSpec& spec,
                                               std::string& created_id);

// Whether the request's caller is a viewer.
bool IsViewerRequest(const httpserver::Request& r);

// List, detail, metadata, revisions.
void AddDeploymentReadRoutes(PatternHandlers& out,
                             const std::shared_ptr<const engine::Deployer>& e);
// Preview and creation.
void AddDeploymentCreateRoutes(PatternHandlers& out,
                               const std::shared_ptr<const engine::Deployer>& e,
                               registryclient::Client* registry);
// Whole-stack start, stop, restart and removal.
void AddDeploymentStackActionRoute(PatternHandlers& out,
                                   const std::shared_ptr<const engine::Deployer>& e,
                                   link::Link* link);
// Promotion into another environment.
void AddDeploymentPromoteRoute(PatternHandlers& out,
                               const std::shared_ptr<const engine::Deployer>& e);
// Drift of the source, the Git ref and the running containers.
void AddDeploymentDriftRoute(PatternHandlers& out,
                             const std::shared_ptr<const engine::Deployer>& e);
// The names the agent gives a Compose deployment's containers.
std::string ReplicaContainerName(std::string_view deployment_id, std::string_view service,
                                 int64_t replica);
// An image reference in the form drift compares: without Docker Hub's host
// and "library/", with ":latest" when it has no tag or digest.
std::string NormalizeImage(std::string_view image);
// Equal once counts of 0 and below are dropped.
bool ScalesEqual(const std::map<std::string, int64_t>& a, const std::map<std::string, int64_t>& b);
// The live event stream.
void AddDeploymentStreamRoute(PatternHandlers& out,
                              const std::shared_ptr<const engine::Deployer>& e,
                              const auth::Manager& m);

}  // namespace vl::api
