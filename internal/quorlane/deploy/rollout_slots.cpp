/*
 * Limits how many rollouts a server carries at once and holds back a stack while an earlier
 * rollout of the same deployment still runs. A slot starts as a request's claim with generation 0;
 * Sent turns it into a running rollout by storing the session's generation, and Finished or a
 * sweep removes it. Stacks put aside by Hold leave through Pump, Drop or a timeout. mu_ guards the
 * slots, the waiting stacks and the lost list, and the dispatcher is called without holding it, so
 * connection data is a snapshot.
 */
#include "internal/quorlane/deploy/rollout_slots.h"

#include <algorithm>

#include <fmt/format.h>
#include <utility>

namespace vl::deploy {

using SteadyClock = std::chrono::steady_clock;

// Gives up the slot this claim already holds before taking over the other's. The source is left
// without an owner, so its own Release does nothing and the slot is not freed twice.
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

RolloutSlots::RolloutSlots(Dispatcher& dispatcher, size_t per_server, SteadyClock::duration hold)
    : dispatcher_(dispatcher), hold_(hold), limit_(per_server) {}

// Removes running rollouts whose session is gone or replaced, or that are older than hold_, and
// notes them for TakeLost. The caller holds mu_. An entry sent at generation 3 goes once the
// server is at 4, however young it is. An entry without a deployment id, or one found when lost_
// is full, is removed without being reported.
void RolloutSlots::sweep(const std::string& server_id, std::vector<Entry>& list,
                         const Dispatcher::ConnectionInfo& conn) {
  const auto oldest = SteadyClock::now() - hold_;
  std::erase_if(list, [&](const Entry& e) {
    if (e.generation == 0) return false;  // a request holds it
    // The agent ends the work of a session that is gone; a newer session of
    // the server means the one it went to is gone.
    const bool gone = !conn.connected || e.generation != conn.generation;
    if (!gone && e.since >= oldest) return false;
    if (!e.deployment_id.empty() && lost_.size() < kLostCap) {
      lost_.push_back(Lost{
          .server_id = server_id,
          .deployment_id = e.deployment_id,
          .revision = e.revision,
          .reason =
              gone ? "the agent's session ended before it reported how the rollout ended"
                   : fmt::format("the rollout did not finish within {} minutes",
                                 std::chrono::duration_cast<std::chrono::minutes>(hold_).count())});
    }
    return true;
  });
}

std::vector<RolloutSlots::Lost> RolloutSlots::TakeLost() {
  std::vector<std::string> servers;
  {
    // The ids are copied so that mu_ can be released around each Connection call; a server erased
    // in the meantime is skipped below.
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [id, _] : servers_) servers.push_back(id);
  }
  for (const auto& server_id : servers) {
    const auto conn = dispatcher_.Connection(server_id);
    std::lock_guard<std::mutex> g(mu_);
    auto it = servers_.find(server_id);
    if (it == servers_.end()) continue;
    sweep(server_id, it->second, conn);
    if (it->second.empty()) servers_.erase(it);
  }
  std::lock_guard<std::mutex> g(mu_);
  return std::exchange(lost_, {});
}

// Sweeps first, so lost rollouts do not count against the limit; claims and running rollouts both
// do. With a limit of 2 and two entries left, another deployment is refused. A request for a
// deployment that another request has already claimed gets an ownerless claim: this counts as
// success, but takes no slot and releases nothing.
Result<RolloutSlots::Claim> RolloutSlots::Take(std::string_view server_id,
                                               std::string_view deployment_id) {
  const auto conn = dispatcher_.Connection(server_id);
  std::lock_guard<std::mutex> g(mu_);
  auto it = servers_.find(server_id);
  if (it == servers_.end())
    it = servers_.emplace(std::string(server_id), std::vector<Entry>{}).first;
  auto& list = it->second;
  sweep(it->first, list, conn);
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

// Names the deployment of a claim that was taken before its id was known, which is what lets Sent
// find that claim.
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
  // A claim that Sent has turned into a running rollout no longer has generation 0 and stays, so a
  // request may let go of its claim after sending.
  std::erase_if(it->second, [&](const Entry& e) { return e.token == token && e.generation == 0; });
  if (it->second.empty()) servers_.erase(it);
}

// Turns the claim for this deployment into a running rollout, or adds an entry when there is none,
// without checking limit_. The time restarts here, so hold_ counts from sending and not from Take.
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

// Revision 0 matches any revision. Claims are passed over, so a late report cannot free the slot
// of a request that has not sent yet.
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

// A claim alone does not make a deployment busy, and sweeping first keeps a lost rollout from
// blocking the next one. The caller holds mu_.
bool RolloutSlots::busy(const std::string& server_id, std::vector<Entry>& list,
                        const Dispatcher::ConnectionInfo& conn, std::string_view deployment_id) {
  sweep(server_id, list, conn);
  return std::any_of(list.begin(), list.end(), [&](const Entry& e) {
    return e.generation != 0 && e.deployment_id == deployment_id;
  });
}

// When held comes back false, the stack was not stored and sending it is left to the caller.
// Otherwise replaced names the revision that lost its turn: with 7 waiting, an arriving 5 gives 5
// and 7 stays, while an arriving 8 gives 7 and takes its place.
RolloutSlots::Held RolloutSlots::Hold(std::string_view server_id, std::string_view deployment_id,
                                      int64_t revision, ControlMessagePtr stack) {
  const auto conn = dispatcher_.Connection(server_id);
  std::lock_guard<std::mutex> g(mu_);
  Held out;
  if (deployment_id.empty()) return out;
  auto it = servers_.find(server_id);
  const bool out_now = it != servers_.end() && busy(it->first, it->second, conn, deployment_id);
  auto w = waiting_.find(server_id);
  const bool has_held = w != waiting_.end() && w->second.contains(deployment_id);
  // A stack that waits keeps its turn until the next pump, even when the
  // rollout before it has just ended: a newer stack replaces it there.
  if (!out_now && !has_held) return out;
  auto& slot = waiting_[std::string(server_id)][std::string(deployment_id)];
  out.held = true;
  if (has_held && slot.revision > revision) {
    out.replaced = revision;  // a late older stack never replaces a newer one
    return out;
  }
  out.replaced = slot.revision;
  slot = Waiter{.revision = revision, .stack = std::move(stack), .since = SteadyClock::now()};
  return out;
}

// Returns the revision it removed, or 0 when nothing was waiting.
int64_t RolloutSlots::Drop(std::string_view server_id, std::string_view deployment_id) {
  std::lock_guard<std::mutex> g(mu_);
  auto w = waiting_.find(server_id);
  if (w == waiting_.end()) return 0;
  auto h = w->second.find(deployment_id);
  if (h == w->second.end()) return 0;
  int64_t revision = h->second.revision;
  w->second.erase(h);
  if (w->second.empty()) waiting_.erase(w);
  return revision;
}

int64_t RolloutSlots::Waiting(std::string_view server_id, std::string_view deployment_id) {
  std::lock_guard<std::mutex> g(mu_);
  auto w = waiting_.find(server_id);
  if (w == waiting_.end()) return 0;
  auto h = w->second.find(deployment_id);
  return h == w->second.end() ? 0 : h->second.revision;
}

// Takes due stacks out of waiting_ under mu_, then sends them without it. A stack is due once its
// server is connected and no rollout of its deployment is running; one that has waited longer than
// hold_ is reported as lost instead. The result holds only the revisions that were queued.
std::map<std::string, int64_t> RolloutSlots::Pump() {
  struct Due {
    std::string server_id, deployment_id;
    Waiter w;
  };
  std::vector<Due> due;
  {
    std::vector<std::string> servers;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (const auto& [id, _] : waiting_) servers.push_back(id);
    }
    for (const auto& server_id : servers) {
      const auto conn = dispatcher_.Connection(server_id);
      std::lock_guard<std::mutex> g(mu_);
      auto w = waiting_.find(server_id);
      if (w == waiting_.end()) continue;
      const auto oldest = SteadyClock::now() - hold_;
      auto it = servers_.find(server_id);
      for (auto h = w->second.begin(); h != w->second.end();) {
        if (h->second.since < oldest) {
          if (lost_.size() < kLostCap)
            lost_.push_back(Lost{.server_id = server_id,
                                 .deployment_id = h->first,
                                 .revision = h->second.revision,
                                 .reason = "it waited too long for the rollout before it to end"});
          h = w->second.erase(h);
        } else if (conn.connected &&
                   (it == servers_.end() || !busy(it->first, it->second, conn, h->first))) {
          due.push_back(Due{server_id, h->first, std::move(h->second)});
          h = w->second.erase(h);
        } else {
          ++h;
        }
      }
      if (w->second.empty()) waiting_.erase(w);
    }
  }
  std::map<std::string, int64_t> sent;
  for (auto& d : due) {
    if (dispatcher_.Send(d.server_id, d.w.stack)) {
      // Recorded right after queueing, so that later calls to Hold and Pump see the deployment as
      // busy.
      Sent(d.server_id, d.deployment_id, d.w.revision);
      sent[d.deployment_id] = d.w.revision;
      continue;
    }
    // Not queued (queue full, or the session went away just now): it waits
    // on, unless a newer stack took its place meanwhile.
    std::lock_guard<std::mutex> g(mu_);
    auto& slot = waiting_[d.server_id][d.deployment_id];
    // The waiter goes back with its first since, so failed sends do not extend its time limit.
    if (slot.revision < d.w.revision) slot = std::move(d.w);
  }
  return sent;
}

size_t RolloutSlots::InUse(std::string_view server_id) {
  const auto conn = dispatcher_.Connection(server_id);
  std::lock_guard<std::mutex> g(mu_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return 0;
  sweep(it->first, it->second, conn);
  return it->second.size();
}

}  // namespace vl::deploy
