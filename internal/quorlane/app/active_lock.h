#pragma once
// One active control plane per database, and a lease that says it still lives.
//
// The active process holds a PostgreSQL session advisory lock on a connection
// of its own and renews its lease (table control_plane_lease, in the
// database's clock) on that connection every few seconds. A second process on
// the database waits as a standby: it takes the lock as soon as the active
// one's connection goes (its process ended), and it ends that connection
// itself once the lease has run out (the active process hangs, or has lost the
// database while its host keeps the connection open; the kernel of a stopped
// process keeps answering keepalives). Each taking starts a new term
// (control_plane_epoch), the fencing token of the process's claims.
//
// The active process acts only while its last renewal is recent enough:
// Acting() turns false well before the lease runs out in the database,
// however the process's threads fare (stopped, starved), so a standby never
// takes over from a process that still acts. A process whose term has ended
// never takes the lock back.
//
// Called by the server's start-up: Acquire on its thread, Hold and WaitLapse
// each on a thread of their own, Acting and Epoch on any thread. The object
// owns the lock's connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"

namespace vl::app {

class ActiveLock {
 public:
  struct Options {
    // A standby's wait between two tries.
    std::chrono::milliseconds poll{std::chrono::seconds(1)};
    // The active process renews its lease this often; each renewal holds for
    // `lease` in the database's clock.
    std::chrono::milliseconds renew_every{std::chrono::seconds(2)};
    std::chrono::milliseconds lease{std::chrono::seconds(12)};
    // How long after sending a renewal this process acts on it: shorter than
    // the lease by a margin for the clocks' rates and for the time the stop
    // takes.
    std::chrono::milliseconds act_for{std::chrono::seconds(8)};
    // Each statement on the lock's connection ends after this.
    std::chrono::milliseconds statement_timeout{std::chrono::seconds(3)};
    // Called between two tries while another process holds the lock (the
    // standby's own upkeep); on the Acquire thread.
    std::function<void()> while_standby;
  };

  // Returns once this process holds the lock in a new term; logs once that it
  // waits as a standby. Fails only when ctx ends first.
  static Result<std::unique_ptr<ActiveLock>> Acquire(const Context& ctx, const log::Logger& log,
                                                     std::string database_url, Options opts);
  static Result<std::unique_ptr<ActiveLock>> Acquire(const Context& ctx, const log::Logger& log,
                                                     std::string database_url) {
    return Acquire(ctx, log, std::move(database_url), Options{});
  }

  ~ActiveLock();
  ActiveLock(const ActiveLock&) = delete;
  ActiveLock& operator=(const ActiveLock&) = delete;

  // The term this process took the lock in.
  int64_t Epoch() const;
  // Whether Acquire found the lock held by another process first.
  bool WaitedAsStandby() const;
  // Whether this process may act: its last renewal was sent less than
  // `act_for` ago (a steady clock, which runs on while the process is stopped).
  bool Acting() const;

  // Renews the lease until ctx ends (nullopt) or the lease is lost (the
  // reason). When the lock's connection breaks, the lock is taken again at
  // once on a new one while it is free and the term is still this one's; a
  // lock another process holds, or a term that has moved on, is lost for good.
  std::optional<Error> Hold(const Context& ctx);
  // Blocks until Acting() turns false (true) or ctx ends (false).
  bool WaitLapse(const Context& ctx) const;

 private:
  struct Impl;
  explicit ActiveLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::app
