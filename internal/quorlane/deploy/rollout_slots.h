#pragma once
// The whole-stack rollouts each server's agent is carrying out: sent to it and
// not yet reported finished. A server takes a bounded number at once, so a
// flood of requests is refused while nothing is stored yet, instead of being
// accepted and then turned away by the agent (which refuses commands past its
// own bound). A rollout counts until its agent reports how it ended, its
// session ends (the agent drops the work of a dead session), or it has been
// out for longer than any rollout takes.
//
// One deployment has at most one rollout out on its agent and one waiting
// here behind it; a newer one replaces the waiting one. Repeated pushes or
// clicks then cost one more rollout, not a queue of them on the agent that
// holds its workers and its command queue for everyone else.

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

  explicit RolloutSlots(Dispatcher& dispatcher, size_t per_server = kPerServer,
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

  // What became of a stack offered by Hold.
  struct Held {
    bool held = false;     // another rollout of the deployment is out: it waits here
    int64_t replaced = 0;  // the revision of the waiting stack it replaced, if any
  };
  // Keeps the stack of `revision` back while another rollout of the
  // deployment is out on the server; otherwise it is to be sent now.
  Held Hold(std::string_view server_id, std::string_view deployment_id, int64_t revision,
            ControlMessagePtr stack);
  // Sends the waiting stacks whose deployment has nothing out any more (its
  // rollout ended, its session is gone or it ran past the bound). A stack
  // that cannot be queued waits for the next call; one that waited longer
  // than the bound is dropped and handed over by TakeLost.
  // Returns the revisions sent, by deployment.
  std::map<std::string, int64_t> Pump();
  // Forgets the deployment's waiting stack (it is being removed); its
  // revision, or 0.
  int64_t Drop(std::string_view server_id, std::string_view deployment_id);
  // The revision waiting for the deployment, or 0.
  int64_t Waiting(std::string_view server_id, std::string_view deployment_id);

  // A rollout that went out and will never be reported: its session ended
  // first (the agent ends the work of a dead session), or it ran past the
  // bound. Kept until TakeLost hands it over.
  struct Lost {
    std::string server_id;
    std::string deployment_id;
    int64_t revision = 0;
    std::string reason;
  };
  // Looks at every server's rollouts and returns the ones lost since the
  // last call.
  std::vector<Lost> TakeLost();

  // Places in use on the server (taken or sent, live).
  size_t InUse(std::string_view server_id);

 private:
  struct Entry {
    uint64_t token = 0;
    std::string deployment_id;
    int64_t revision = 0;
    uint64_t generation = 0;  // the session it went to; 0 while only taken
    std::chrono::steady_clock::time_point since;
  };
  void sweep(const std::string& server_id, std::vector<Entry>& list,
             const Dispatcher::ConnectionInfo& conn);
  void release(const std::string& server_id, uint64_t token);
  void bind(const std::string& server_id, uint64_t token, std::string_view deployment_id);

  struct Waiter {
    int64_t revision = 0;
    ControlMessagePtr stack;
    std::chrono::steady_clock::time_point since;
  };
  bool busy(const std::string& server_id, std::vector<Entry>& list,
            const Dispatcher::ConnectionInfo& conn, std::string_view deployment_id);

  Dispatcher& dispatcher_;
  const std::chrono::steady_clock::duration hold_;
  std::mutex mu_;
  size_t limit_;
  uint64_t next_token_ = 0;
  std::map<std::string, std::vector<Entry>, std::less<>> servers_;
  static constexpr size_t kLostCap = 10000;
  std::vector<Lost> lost_;
  // server id -> deployment id -> its waiting stack
  std::map<std::string, std::map<std::string, Waiter, std::less<>>, std::less<>> waiting_;
};

}  // namespace vl::deploy
