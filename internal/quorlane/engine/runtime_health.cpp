// Health from the servers' inventories: a deployment that is meant to run
// reads unhealthy as soon as a heartbeat shows one of its service containers
// missing or not running, and healthy again once they all run. This is the
// one place that turns the inventory into a deployment's health; the drift
// route and the database records read what it wrote.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/store/store.h"

namespace vl::engine {

namespace {

constexpr std::string_view kFaultSuffix = ": container not running";
constexpr std::string_view kStoppedText = "the stack is stopped";
constexpr std::string_view kRecoveredText = "every service container is running again";

// Phases in which every service container is meant to run. A rollout in
// flight, a failed one (its own reason stays) and a stop are left alone.
bool meantToRun(std::string_view phase) {
  return phase == "running" || phase == "healthy" || phase == "unhealthy" || phase == "rolled_back";
}

}  // namespace

std::string ServiceContainerName(std::string_view deployment_id, std::string_view service,
                                 int64_t replica) {
  if (replica <= 1) return fmt::format("vl-{}-{}", deployment_id, service);
  return fmt::format("vl-{}-{}-{}", deployment_id, service, replica);
}

std::string InventoryFault(const compose::Project& p, std::string_view deployment_id,
                           const std::map<std::string, int64_t>& scales,
                           const std::vector<store::FleetContainer>& inventory) {
  std::map<std::string, std::string_view, std::less<>> state;
  for (const auto& c : inventory) {
    std::string_view name = c.Name;
    if (name.starts_with('/')) name.remove_prefix(1);
    state.emplace(std::string(name), c.State);
  }
  std::vector<std::string> down;
  for (const auto& s : p.services) {
    // A one-shot service has done its work once it exited.
    const bool one_shot = s.restart.empty() || s.restart == "no";
    const int64_t n = std::min<int64_t>(engine::DesiredReplicas(s, scales), kMaxReplicas);
    for (int64_t i = 1; i <= n; ++i) {
      auto it = state.find(ServiceContainerName(deployment_id, s.name, i));
      if (it == state.end() || (it->second != "running" && !(one_shot && it->second == "exited"))) {
        down.push_back(s.name);
        break;
      }
    }
  }
  if (down.empty()) return "";
  std::sort(down.begin(), down.end());
  return fmt::format("service {}{}", down.front(), kFaultSuffix);
}

void Deployer::HealthFromInventory(const Context& ctx) const {
  auto& st = *d_.st;
  auto list = st.ListDeployments(ctx, store::DeploymentFilter{.Limit = 500});
  if (!list) {
    d_.log.Error("failed to list deployments for health", {{"error", list.error()}});
    return;
  }
  auto set = [&](const store::Deployment& d, std::string_view status, std::string_view message) {
    if (auto s = st.UpdateDeploymentHealth(ctx, d.ID, status, message); !s) {
      d_.log.Error("failed to update deployment health",
                   {{"deployment_id", d.ID}, {"error", s.error()}});
      return;
    }
    Event(ctx, d.ID, status, std::string(message), "");
  };
  for (const auto& d : *list) {
    if (ctx.Done()) return;
    if (d.Phase == "stopped") {
      // A stopped stack runs nothing: whatever was verified before no longer holds.
      if (d.HealthStatus != "unknown") set(d, "unknown", kStoppedText);
      continue;
    }
    if (!meantToRun(d.Phase) || d.CurrentRevision <= 0) continue;
    if (d_.dispatcher && !d_.dispatcher->Connection(d.ServerID).connected) continue;
    if (d_.rollout_slots && d_.rollout_slots->Waiting(d.ServerID, d.ID) > 0) continue;
    // Only an inventory taken after the deployment's last change speaks for it.
    auto server = st.GetServer(ctx, d.ServerID);
    if (!server || !server->LastHeartbeatAt || *server->LastHeartbeatAt <= d.UpdatedAt) continue;
    auto rev = st.GetDeploymentRevision(ctx, d.ID, d.CurrentRevision);
    // A rollout still on its way (sent, building, not verified) is its own to report.
    if (!rev || (rev->Status != "healthy" && rev->Status != "unhealthy")) continue;
    auto project = LoadProject(rev->ComposeContent,
                               rev->Env ? *rev->Env : std::map<std::string, std::string>{});
    if (!project) continue;
    store::ContainerFilter f;
    f.DeploymentID = d.ID;
    auto inventory = st.ListContainersFiltered(ctx, f);
    if (!inventory) {
      d_.log.Error("failed to read the inventory",
                   {{"deployment_id", d.ID}, {"error", inventory.error()}});
      continue;
    }
    std::string fault = InventoryFault(*project, d.ID, d.Scales, *inventory);
    if (!fault.empty()) {
      if (d.HealthStatus != "unhealthy" || d.HealthMessage != fault) set(d, "unhealthy", fault);
    } else if (d.HealthStatus == "unhealthy" && d.HealthMessage.starts_with("service ") &&
               d.HealthMessage.ends_with(kFaultSuffix)) {
      // Only a verdict of this pass is taken back; a failed health check stays.
      set(d, "healthy", kRecoveredText);
    }
  }
}

}  // namespace vl::engine
