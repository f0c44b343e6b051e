#pragma once
// The whole-stack rollouts each server's agent is carrying out: sent to it and
// not yet reported finished. A server takes a bounded number at once, so a
// flood of requests is refused while nothing is stored yet, instead of being
// accepted and then turned away by the agent (which refuses commands past its
// own bound). A rollout counts until its agent reports how it ended, its
// session ends (the agent drops the work of a dead session), or it has been
// out for longer than any rollout takes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/shared/errors/error.h"

namespace vl::deploy {

// The server already carries out its bound of rollouts.
inline const Error ErrTooManyRollouts =
    Error::Fixed("too many rollouts in progress on this server");

class RolloutSlots {
 public:
  static constexpr size_t kPerServer = 8;
  static constexpr std::chrono::minutes kHoldAtMost{30};

  // A place taken by one request until its rollout is sent or given up. An
  // empty claim holds nothing.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& o) noexcept { *this = std::move(o); }
    Claim& operator=(Claim&& o) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { Release(); }

    // Names the deployment the place is for, once it is stored: its own
    // rollout then takes no second place, and sending it keeps this one.
    void Bind(std::string_view deployment_id);
    // Gives the place back unless the rollout was sent meanwhile.
    void Release();

   private:
    friend class RolloutSlots;
    RolloutSlots* owner_ = nullptr;
    std::string server_id_;
    uint64_t token_ = 0;
  };

  explicit RolloutSlots(const Dispatcher& dispatcher, size_t per_server = kPerServer,
                        std::chrono::steady_clock::duration hold = kHoldAtMost);
  RolloutSlots(const RolloutSlots&) = delete;
  RolloutSlots& operator=(const RolloutSlots&) = delete;

  // A place for a rollout of `deployment_id` (empty: one not stored yet) on
  // the server. Fails with ErrTooManyRollouts at the bound, or with
  // ErrCommandQueueFull while the agent's command queue is full. A server
  // without a session is not refused here: sending tells. A deployment whose
  // own place is already taken gets an empty claim.
  Result<Claim> Take(std::string_view server_id, std::string_view deployment_id);

  // The rollout's stack went to the server's agent: it counts from now on,
  // in the place its claim took when there is one.
  void Sent(std::string_view server_id, std::string_view deployment_id, int64_t revision);
  // The agent reported how the rollout ended.
  void Finished(std::string_view server_id, std::string_view deployment_id, int64_t revision);

  // Places in use on the server (taken or sent, live).
  size_t InUse(std::string_view server_id);
  void SetLimit(size_t per_server);

 private:
  struct Entry {
    uint64_t token = 0;
    std::string deployment_id;
    int64_t revision = 0;
    uint64_t generation = 0;  // the session it went to; 0 while only taken
    std::chrono::steady_clock::time_point since;
  };
  void sweep(std::vector<Entry>& list, const Dispatcher::ConnectionInfo& conn);
  void release(const std::string& server_id, uint64_t token);
  void bind(const std::string& server_id, uint64_t token, std::string_view deployment_id);

  const Dispatcher& dispatcher_;
  const std::chrono::steady_clock::duration hold_;
  std::mutex mu_;
  size_t limit_;
  uint64_t next_token_ = 0;
  std::map<std::string, std::vector<Entry>, std::less<>> servers_;
};

}  // namespace vl::deploy
