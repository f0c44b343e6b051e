#include "internal/quorlane/deploy/rollout_slots.h"

#include <algorithm>
#include <utility>

namespace vl::deploy {

using SteadyClock = std::chrono::steady_clock;

RolloutSlots::Claim& RolloutSlots::Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::exchange(o.owner_, nullptr);
    server_id_ = std::move(o.server_id_);
    token_ = std::exchange(o.token_, 0);
  }
  return *this;
}

void RolloutSlots::Claim::Bind(std::string_view deployment_id) {
  if (owner_) owner_->bind(server_id_, token_, deployment_id);
}

void RolloutSlots::Claim::Release() {
  if (auto* o = std::exchange(owner_, nullptr)) o->release(server_id_, token_);
}

RolloutSlots::RolloutSlots(const Dispatcher& dispatcher, size_t per_server,
                           SteadyClock::duration hold)
    : dispatcher_(dispatcher), hold_(hold), limit_(per_server) {}

void RolloutSlots::sweep(std::vector<Entry>& list, const Dispatcher::ConnectionInfo& conn) {
  const auto oldest = SteadyClock::now() - hold_;
  std::erase_if(list, [&](const Entry& e) {
    if (e.generation == 0) return false;  // a request holds it
    // The agent ends the work of a session that is gone; a newer session of
    // the server means the one it went to is gone.
    return !conn.connected || e.generation != conn.generation || e.since < oldest;
  });
}

Result<RolloutSlots::Claim> RolloutSlots::Take(std::string_view server_id,
                                               std::string_view deployment_id) {
  const auto conn = dispatcher_.Connection(server_id);
  std::lock_guard<std::mutex> g(mu_);
  auto it = servers_.find(server_id);
  if (it == servers_.end())
    it = servers_.emplace(std::string(server_id), std::vector<Entry>{}).first;
  auto& list = it->second;
  sweep(list, conn);
  if (!deployment_id.empty() && std::any_of(list.begin(), list.end(), [&](const Entry& e) {
        return e.generation == 0 && e.deployment_id == deployment_id;
      }))
    return Claim{};
  if (conn.connected && conn.queued >= CommandQueue::kCapacity) return Fail(ErrCommandQueueFull);
  if (list.size() >= limit_) return Fail(ErrTooManyRollouts);
  Entry e;
  e.token = ++next_token_;
  e.deployment_id = std::string(deployment_id);
  e.since = SteadyClock::now();
  list.push_back(std::move(e));
  Claim c;
  c.owner_ = this;
  c.server_id_ = std::string(server_id);
  c.token_ = next_token_;
  return c;
}

void RolloutSlots::bind(const std::string& server_id, uint64_t token,
                        std::string_view deployment_id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return;
  for (auto& e : it->second)
    if (e.token == token && e.generation == 0) e.deployment_id = std::string(deployment_id);
}

void RolloutSlots::release(const std::string& server_id, uint64_t token) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return;
  std::erase_if(it->second, [&](const Entry& e) { return e.token == token && e.generation == 0; });
  if (it->second.empty()) servers_.erase(it);
}

void RolloutSlots::Sent(std::string_view server_id, std::string_view deployment_id,
                        int64_t revision) {
  const auto conn = dispatcher_.Connection(server_id);
  if (!conn.connected) return;
  std::lock_guard<std::mutex> g(mu_);
  auto it = servers_.find(server_id);
  if (it == servers_.end())
    it = servers_.emplace(std::string(server_id), std::vector<Entry>{}).first;
  auto& list = it->second;
  auto taken = std::find_if(list.begin(), list.end(), [&](const Entry& e) {
    return e.generation == 0 && !deployment_id.empty() && e.deployment_id == deployment_id;
  });
  if (taken == list.end()) {
    list.push_back(Entry{.token = ++next_token_, .deployment_id = std::string(deployment_id)});
    taken = std::prev(list.end());
  }
  taken->revision = revision;
  taken->generation = conn.generation;
  taken->since = SteadyClock::now();
}

void RolloutSlots::Finished(std::string_view server_id, std::string_view deployment_id,
                            int64_t revision) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return;
  auto& list = it->second;
  auto done = std::find_if(list.begin(), list.end(), [&](const Entry& e) {
    return e.generation != 0 && e.deployment_id == deployment_id &&
           (revision == 0 || e.revision == revision);
  });
  if (done != list.end()) list.erase(done);
  if (list.empty()) servers_.erase(it);
}

size_t RolloutSlots::InUse(std::string_view server_id) {
  const auto conn = dispatcher_.Connection(server_id);
  std::lock_guard<std::mutex> g(mu_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return 0;
  sweep(it->second, conn);
  return it->second.size();
}

void RolloutSlots::SetLimit(size_t per_server) {
  std::lock_guard<std::mutex> g(mu_);
  limit_ = per_server;
}

}  // namespace vl::deploy
