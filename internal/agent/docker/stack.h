#pragma once
// Compose stacks on the local engine: a whole deployment (recreate or rolling
// update with rollback), one service, and removal. The agent keeps no record of
// what it deployed; every object is found again through its name or the
// deployment label (containers.h).

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/v1/agent.pb.h"
#include "internal/agent/docker/changelog.h"
#include "internal/agent/docker/client.h"
#include "internal/agent/docker/containers.h"
#include "internal/shared/compose/project.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::docker {

// One step of a deployment: phase, service (empty for the whole stack), text.
using DeployProgress = std::function<void(::agent::v1::DeployPhase phase,
                                          const std::string& service, const std::string& message)>;

// Marks a failure after which the previous containers were put back.
inline const Error ErrRolledBack = Error::Fixed("rolled back");
// An error of that kind with exactly `message` as its text.
Error rolledBackError(std::string message);

using Env = std::map<std::string, std::string>;

// Reads, orders, pulls, replaces and verifies the stack of `cmd`, reporting each
// step through `progress` in order. An unhealthy outcome is reported (phase
// UNHEALTHY), not returned. With `changes`, every container made, set aside
// or renamed is recorded before.
// How a recreate starts its services: each as soon as the services it depends
// on have started, this many side by side; 1 starts them one after another in
// the stack's dependency order.
struct DeployTuning {
  size_t ParallelStarts = 8;
};
Status Deploy(const Context& ctx, Client& c, const ::agent::v1::DeployStackCommand& cmd,
              const DeployProgress& progress, ChangeLog* changes = nullptr,
              const DeployTuning& tuning = {});
// Redeploys (or, with scaleOnly, rescales) one service of a deployment.
Status DeployService(const Context& ctx, Client& c, const std::string& deploymentID,
                     const std::string& stackName, const std::string& composeYaml, const Env& env,
                     const std::string& serviceName, int replicas, bool scaleOnly);
// Removes the deployment's containers and the networks it made; volumes stay.
Status Undeploy(const Context& ctx, Client& c, const std::string& deploymentID);

// ---- reading the stack

// Lower case, runs outside [a-z0-9_-] as one "-", "-" and "_" trimmed; "stack" when empty.
std::string sanitizeProjectName(std::string_view name);
Result<compose::Project> parseCompose(std::string_view composeYaml, const Env& env,
                                      std::string_view stackName);
// Labels of services and networks may not use the vantorelwick. namespace: they
// would make one deployment's objects look like another's.
Status checkReservedLabels(const compose::Project& project);
// The requested count when above 0, else deploy.replicas (at least 1), else scale, else 1.
int DesiredReplicas(const compose::Service& service, int requested);
Status checkScalable(const compose::Service& service, int count);
// Service names with dependencies first; undefined dependencies and cycles fail.
Result<std::vector<std::string>> ServiceOrder(const compose::Project& project);
// Restart empty or "no".
bool isOneShot(const compose::Service& service);

// ---- engine objects of a deployment

using NameMap = std::map<std::string, std::string>;  // Compose key -> engine name

Result<NameMap> ensureNetworks(const Context& ctx, Client& c, const std::string& deploymentID,
                               const std::string& stackName, const compose::Project& project);
Result<std::string> ensureNetwork(const Context& ctx, Client& c, const std::string& deploymentID,
                                  const std::string& stackName);
// `settings` null: a bridge network without options.
Status ensureNamedNetwork(const Context& ctx, Client& c, const std::string& engineName,
                          const std::string& deploymentID, const std::string& stackName,
                          const compose::Network* settings);
// Networks still in use or already gone are skipped.
Status removeDeploymentNetworks(const Context& ctx, Client& c, const std::string& deploymentID);
Result<NameMap> ensureVolumes(const Context& ctx, Client& c, const std::string& deploymentID,
                              const std::string& stackName, const compose::Project& project);
// Network keys of a service, highest priority first, ties by key.
std::vector<std::string> serviceNetworks(const compose::Service& service);

struct ReplicaRequest {
  int Replica = 1;
  const compose::Service* Service = nullptr;
  const NameMap* Networks = nullptr;
  const NameMap* Volumes = nullptr;
  // Empty: the replica's own name (containerName).
  std::string Name;
};

// The creation body of a replica (exposed for tests); `apiVersion` decides
// whether a health check's start interval is kept.
Result<nlohmann::json> containerBody(const std::string& deploymentID, const std::string& stackName,
                                     const ReplicaRequest& req, const std::string& networkKey,
                                     const std::string& networkName, const std::string& apiVersion);
// The digest a replica created now would carry in its config-hash label.
Result<std::string> replicaConfigHash(const Context& ctx, Client& c,
                                      const std::string& deploymentID, const std::string& stackName,
                                      const std::string& serviceName, const ReplicaRequest& req);
// Created on the service's first network and connected to the others; not started.
Result<std::string> createServiceContainer(const Context& ctx, Client& c,
                                           const std::string& deploymentID,
                                           const std::string& stackName,
                                           const std::string& serviceName,
                                           const ReplicaRequest& req);

// Each container stopped and removed, several at once; the first error in the
// list's order is returned once all have been tried.
Status stopAndRemoveAll(const Context& ctx, Client& c, const std::vector<std::string>& ids);
// Every container of the deployment stopped and removed.
Status removeExisting(const Context& ctx, Client& c, const std::string& deploymentID);
Status renameContainer(const Context& ctx, Client& c, const std::string& id,
                       const std::string& name);

// ---- readiness

inline constexpr auto kReadyTimeout = std::chrono::seconds(120);

// Running and healthy (or, without a health check, running steadily for 5 s).
Status waitReady(const Context& ctx, Client& c, const std::string& id,
                 std::chrono::nanoseconds timeout, bool requireHealthCheck);
Status waitExitedSuccessfully(const Context& ctx, Client& c, const std::string& id,
                              std::chrono::nanoseconds timeout);
Status waitForDependencies(const Context& ctx, Client& c, const std::string& deploymentID,
                           const compose::Service& service);
// Every live container of the deployment waited for at once.
Status VerifyDeployment(const Context& ctx, Client& c, const std::string& deploymentID,
                        const compose::Project& project, std::chrono::nanoseconds timeout);
// ": <newest health output, trimmed, at most 200 bytes>" or empty.
std::string lastHealthOutput(const nlohmann::json& state);

// ---- strategies

// Service name -> replica count, for every service.
using ReplicaCounts = std::map<std::string, int>;

Status recreateStack(const Context& ctx, Client& c, const ::agent::v1::DeployStackCommand& cmd,
                     const compose::Project& project, const std::vector<std::string>& order,
                     const ReplicaCounts& counts, const DeployProgress& progress,
                     ChangeLog* changes = nullptr, const DeployTuning& tuning = {});
Status rollingUpdate(const Context& ctx, Client& c, const ::agent::v1::DeployStackCommand& cmd,
                     const compose::Project& project, const std::vector<std::string>& order,
                     const ReplicaCounts& counts, const DeployProgress& progress,
                     ChangeLog* changes = nullptr);

}  // namespace vl::agent::docker
