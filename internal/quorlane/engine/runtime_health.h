#pragma once
// Health between rollouts: what the servers' inventories and sessions say of
// every deployment that is meant to run. The governance worker runs one
// InventoryHealth on a thread of its own (a pass reads every deployment, page
// by page, and must not hold up scheduled requests or automatic rollbacks);
// the stack action routes use the texts below for the health they write when
// they stop or start a stack. An InventoryHealth belongs to one thread; it
// owns the parsed services of the revisions it has judged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/quorlane/store/backups.h"
#include "internal/shared/context/context.h"

namespace vl::compose {
struct Project;
}
namespace vl::store {
struct DeploymentContainer;
struct HealthCandidate;
}  // namespace vl::store

namespace vl::engine {

class Deployer;

// Health texts of the stack's own lifecycle and of its absent server; the
// pass takes each of them back once an inventory shows every container running.
inline constexpr std::string_view kHealthStopped = "the stack is stopped";
inline constexpr std::string_view kHealthStarted =
    "the stack was started; waiting for the state of its containers";
inline constexpr std::string_view kHealthRestarted =
    "the stack was restarted; waiting for the state of its containers";
inline constexpr std::string_view kHealthNotConnected = "the server is not connected";
inline constexpr std::string_view kHealthEngineDown =
    "the server's container engine is not answering";
// Starts the health message of a deployment whose volumes are being replaced.
inline constexpr std::string_view kHealthRestoringPrefix = store::kRestoringHealthPrefix;
inline constexpr std::string_view kHealthRecovered = "every service container is running again";

// A service as the inventory is judged against it.
struct ExpectedService {
  std::string name;
  bool one_shot = false;         // done once it exited
  int64_t default_replicas = 1;  // without a scale of the deployment's own
};
std::vector<ExpectedService> ExpectedServices(const compose::Project& p);

struct InventoryVerdict {
  enum Kind { kRunning, kWaiting, kFault };
  Kind kind = kRunning;
  // For a fault: the first service by name whose containers are not all
  // running ("service db: container not running"), else the first whose
  // health check fails ("service db: health check failing").
  std::string message;
  bool health_check = false;  // the fault is a failing health check
};
// `inventory`: the deployment's stored containers. A container whose health
// check is still starting makes the verdict wait.
InventoryVerdict JudgeInventory(const std::vector<ExpectedService>& services,
                                std::string_view deployment_id,
                                const std::map<std::string, int64_t>& scales,
                                const std::vector<const store::DeploymentContainer*>& inventory);

// Whether a health message is one the pass may take back when the inventory
// shows every container running (one of its own, or one of the texts above).
bool TakenBackByInventory(std::string_view status, std::string_view message);

class InventoryHealth {
 public:
  struct Options {
    int page = 500;
    // A server never seen connected by this process (a takeover, a restart)
    // is reported absent only once its last heartbeat is this old: its agent
    // reconnects within its back-off.
    std::chrono::seconds absent_grace{90};
    size_t max_cached = 50000;  // parsed revisions kept between passes
  };
  struct Counts {
    size_t pages = 0, candidates = 0, changed = 0, parsed = 0;
  };

  explicit InventoryHealth(const Deployer& engine) : InventoryHealth(engine, Options{}) {}
  InventoryHealth(const Deployer& engine, Options opts);
  ~InventoryHealth();
  InventoryHealth(const InventoryHealth&) = delete;
  InventoryHealth& operator=(const InventoryHealth&) = delete;

  // One pass over every deployment that may be judged. Store failures end the
  // pass (logged); the next starts from the beginning.
  Counts Pass(const Context& ctx);

 private:
  using Key = std::pair<std::string, int64_t>;  // deployment, revision
  struct Cached {
    std::shared_ptr<const std::vector<ExpectedService>> services;  // null: not loadable
    uint64_t seen = 0;                                             // the last pass that used it
  };
  void judgePage(const Context& ctx, const std::vector<store::HealthCandidate>& page,
                 Counts& counts);
  bool set(const Context& ctx, const store::HealthCandidate& c, std::string_view status,
           std::string_view message);

  const Deployer& e_;
  Options opts_;
  std::map<Key, Cached> cache_;
  uint64_t pass_ = 0;
};

}  // namespace vl::engine
