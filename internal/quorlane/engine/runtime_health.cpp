// Health from the servers' inventories and sessions: a deployment that is
// meant to run reads unhealthy as soon as a heartbeat shows one of its service
// containers missing, not running or failing its health check, healthy again
// once they all run, and unknown while its server is not connected or its
// container engine does not answer. This is the one place that turns the
// inventory into a deployment's health between rollouts; the drift route and
// the database records read what it wrote.
#include "internal/quorlane/engine/runtime_health.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/store/store.h"

namespace vl::engine {

namespace {

constexpr std::string_view kNotRunning = ": container not running";
constexpr std::string_view kCheckFailing = ": health check failing";

bool ownFault(std::string_view message) {
  return message.starts_with("service ") &&
         (message.ends_with(kNotRunning) || message.ends_with(kCheckFailing));
}

bool meantToRun(std::string_view phase) {
  return phase == "running" || phase == "healthy" || phase == "unhealthy" || phase == "rolled_back";
}

}  // namespace

std::string ServiceContainerName(std::string_view deployment_id, std::string_view service,
                                 int64_t replica) {
  if (replica <= 1) return fmt::format("vl-{}-{}", deployment_id, service);
  return fmt::format("vl-{}-{}-{}", deployment_id, service, replica);
}

std::vector<ExpectedService> ExpectedServices(const compose::Project& p) {
  std::vector<ExpectedService> out;
  out.reserve(p.services.size());
  for (const auto& s : p.services)
    out.push_back({.name = s.name,
                   .one_shot = s.restart.empty() || s.restart == "no",
                   .default_replicas = compose::DesiredReplicas(s, {})});
  return out;
}

InventoryVerdict JudgeInventory(const std::vector<ExpectedService>& services,
                                std::string_view deployment_id,
                                const std::map<std::string, int64_t>& scales,
                                const std::vector<const store::DeploymentContainer*>& inventory) {
  std::map<std::string_view, const store::DeploymentContainer*, std::less<>> byName;
  for (const auto* c : inventory) byName.emplace(c->Name, c);
  std::set<std::string_view> down, failing;
  bool starting = false;
  for (const auto& s : services) {
    const int64_t n = std::min<int64_t>(compose::ScaledReplicas(s.name, s.default_replicas, scales),
                                        kMaxReplicas);
    for (int64_t i = 1; i <= n; ++i) {
      auto it = byName.find(ServiceContainerName(deployment_id, s.name, i));
      if (it == byName.end()) {
        down.insert(s.name);
        break;
      }
      const auto& c = *it->second;
      if (c.State != "running") {
        if (s.one_shot && c.State == "exited") continue;
        down.insert(s.name);
        break;
      }
      // The engine's own summary: "Up 2 minutes (unhealthy)".
      if (c.Status.find("(unhealthy)") != std::string::npos)
        failing.insert(s.name);
      else if (c.Status.find("(health: starting)") != std::string::npos)
        starting = true;
    }
  }
  if (!down.empty())
    return {InventoryVerdict::kFault, fmt::format("service {}{}", *down.begin(), kNotRunning),
            false};
  if (!failing.empty())
    return {InventoryVerdict::kFault, fmt::format("service {}{}", *failing.begin(), kCheckFailing),
            true};
  if (starting) return {InventoryVerdict::kWaiting, "", false};
  return {};
}

bool TakenBackByInventory(std::string_view status, std::string_view message) {
  if (status == "unhealthy") return ownFault(message);
  if (status != "unknown") return false;
  return message == kHealthStopped || message == kHealthStarted || message == kHealthRestarted ||
         message == kHealthNotConnected || message == kHealthEngineDown ||
         message.starts_with(kHealthRestoringPrefix);
}

InventoryHealth::InventoryHealth(const Deployer& engine, Options opts) : e_(engine), opts_(opts) {}
InventoryHealth::~InventoryHealth() = default;

bool InventoryHealth::set(const Context& ctx, const store::HealthCandidate& c,
                          std::string_view status, std::string_view message) {
  if (c.HealthStatus == status && c.HealthMessage == message) return false;
  store::HealthSeen seen{.Phase = c.Phase,
                         .CurrentRevision = c.CurrentRevision,
                         .HealthStatus = c.HealthStatus,
                         .HealthMessage = c.HealthMessage};
  auto done = e_.st().UpdateDeploymentHealthIf(ctx, c.ID, seen, status, message);
  if (!done) {
    e_.log().Error("failed to update deployment health",
                   {{"deployment_id", c.ID}, {"error", done.error()}});
    return false;
  }
  // Moved on meanwhile: a report or an action has the newer word.
  if (!*done) return false;
  e_.Event(ctx, c.ID, status, message, "");
  return true;
}

void InventoryHealth::judgePage(const Context& ctx, const std::vector<store::HealthCandidate>& page,
                                Counts& counts) {
  const deploy::Dispatcher* dispatcher = e_.d_.dispatcher;
  deploy::RolloutSlots* slots = e_.d_.rollout_slots;
  // What the inventory has to judge: candidates whose server speaks for them.
  std::vector<const store::HealthCandidate*> judged;
  for (const auto& c : page) {
    if (ctx.Done()) return;
    if (c.Phase == "stopped") {
      // A stopped stack runs nothing: whatever was verified before no longer holds.
      counts.changed += set(ctx, c, "unknown", kHealthStopped);
      continue;
    }
    if (!meantToRun(c.Phase) || c.CurrentRevision <= 0) continue;
    // A rollout still on its way (sent, building, not verified) is its own to report.
    if (c.RevisionStatus != "healthy" && c.RevisionStatus != "unhealthy") continue;
    if (slots && slots->Waiting(c.ServerID, c.ID) > 0) continue;
    if (dispatcher) {
      const auto conn = dispatcher->Connection(c.ServerID);
      if (!conn.connected) {
        // Gone since this process saw it, or silent for longer than an agent
        // takes to reconnect after a takeover.
        const bool stale =
            !c.LastHeartbeatAt ||
            std::chrono::system_clock::now() - *c.LastHeartbeatAt > opts_.absent_grace;
        if (conn.generation > 0 || stale)
          counts.changed += set(ctx, c, "unknown", kHealthNotConnected);
        continue;
      }
      if (!conn.engine_answering) {
        counts.changed += set(ctx, c, "unknown", kHealthEngineDown);
        continue;
      }
    }
    // Only an inventory taken after the deployment's last change speaks for it.
    if (!c.LastHeartbeatAt || *c.LastHeartbeatAt <= c.UpdatedAt) continue;
    judged.push_back(&c);
  }
  if (judged.empty()) return;

  std::vector<Key> missing;
  std::vector<std::string> ids;
  ids.reserve(judged.size());
  for (const auto* c : judged) {
    ids.push_back(c->ID);
    Key k{c->ID, c->CurrentRevision};
    if (auto it = cache_.find(k); it != cache_.end())
      it->second.seen = pass_;
    else
      missing.push_back(std::move(k));
  }
  if (!missing.empty()) {
    auto contents = e_.st().ListRevisionContents(ctx, missing);
    if (!contents) {
      e_.log().Error("failed to read revisions for health", {{"error", contents.error()}});
      return;
    }
    // A revision without a row, or whose text does not load, is remembered
    // as such: it is not read again every pass.
    for (auto& k : missing) cache_[std::move(k)] = {nullptr, pass_};
    for (const auto& rc : *contents) {
      auto project = LoadProject(rc.ComposeContent, rc.Env);
      ++counts.parsed;
      if (project)
        cache_[{rc.DeploymentID, rc.Revision}].services =
            std::make_shared<const std::vector<ExpectedService>>(ExpectedServices(*project));
    }
  }
  auto containers = e_.st().ListDeploymentContainers(ctx, ids);
  if (!containers) {
    e_.log().Error("failed to read the inventory", {{"error", containers.error()}});
    return;
  }
  std::map<std::string_view, std::vector<const store::DeploymentContainer*>, std::less<>> byDep;
  for (const auto& c : *containers) byDep[c.DeploymentID].push_back(&c);
  static const std::vector<const store::DeploymentContainer*> kNone;
  for (const auto* c : judged) {
    if (ctx.Done()) return;
    auto it = cache_.find({c->ID, c->CurrentRevision});
    if (it == cache_.end() || !it->second.services) continue;
    auto inv = byDep.find(c->ID);
    const auto verdict = JudgeInventory(*it->second.services, c->ID, c->Scales,
                                        inv == byDep.end() ? kNone : inv->second);
    switch (verdict.kind) {
      case InventoryVerdict::kFault:
        // A failing health check does not replace a verdict that already says
        // the stack is unhealthy (the rollout's own words are more precise).
        if (verdict.health_check && c->HealthStatus == "unhealthy" && !ownFault(c->HealthMessage))
          break;
        counts.changed += set(ctx, *c, "unhealthy", verdict.message);
        break;
      case InventoryVerdict::kWaiting:
        break;
      case InventoryVerdict::kRunning:
        // Only a verdict of this pass (or of an absence) is taken back; a
        // failed verification stays.
        if (TakenBackByInventory(c->HealthStatus, c->HealthMessage))
          counts.changed += set(ctx, *c, "healthy", kHealthRecovered);
        break;
    }
  }
}

InventoryHealth::Counts InventoryHealth::Pass(const Context& ctx) {
  Counts counts;
  ++pass_;
  std::string after;
  for (;;) {
    if (ctx.Done()) return counts;
    auto page = e_.st().ListHealthCandidates(ctx, after, opts_.page);
    if (!page) {
      e_.log().Error("failed to list deployments for health", {{"error", page.error()}});
      return counts;
    }
    if (page->empty()) break;
    ++counts.pages;
    counts.candidates += page->size();
    after = page->back().ID;
    judgePage(ctx, *page, counts);
    if (static_cast<int>(page->size()) < opts_.page) break;
  }
  // What this pass did not use belongs to revisions that are no longer
  // current (or deployments no longer judged).
  for (auto it = cache_.begin(); it != cache_.end();)
    it = it->second.seen == pass_ ? std::next(it) : cache_.erase(it);
  if (cache_.size() > opts_.max_cached) cache_.clear();
  return counts;
}

void Deployer::HealthFromInventory(const Context& ctx) const {
  InventoryHealth(*this).Pass(ctx);
}

}  // namespace vl::engine
