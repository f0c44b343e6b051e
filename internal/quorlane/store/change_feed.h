#pragma once
// Writes by others to the tables whose answers this process keeps: a
// connection of its own LISTENs to the channel the schema's triggers notify,
// and each batch of notifications sent by a server process that does not
// serve the pool's own connections counts as a change. A lost connection is
// dialled again; since notifications sent meanwhile are gone, the first
// LISTEN after a loss counts as a change too.
//
// And this process's own announcements of what its heartbeat writers changed
// (Announcer): owned by the Store, asked for by the writers after they commit,
// sent from a thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "internal/quorlane/store/pool.h"
#include "internal/shared/context/context.h"

namespace vl::store {

inline constexpr std::string_view kRowsChangedChannel = "rows_changed";

class ChangeFeed {
 public:
  // Listens before it returns when it can (so no write after this call goes
  // unseen), else keeps trying on its thread. `changed` runs on that thread.
  ChangeFeed(std::shared_ptr<Pool> pool, std::function<void()> changed);
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // Ends the listening; idempotent.
  void Stop();
  // Changes by others seen so far (for tests and figures).
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }
  // Whether the connection is listening now. It goes down as soon as a loss
  // is noticed, and up only after the change its return counts.
  bool Listening() const { return listening_.load(std::memory_order_acquire); }

 private:
  Result<pg::Conn> listen(const Context& ctx);
  void run(pg::Conn conn);
  void note();

  const std::shared_ptr<Pool> pool_;
  const std::function<void()> changed_;
  std::pair<Context, CancelFunc> scope_;
  std::atomic<uint64_t> changes_{0};
  std::atomic<bool> listening_{false};
  std::once_flag stopped_;
  std::thread thread_;
};

// Tells other processes, on the rows_changed channel, of inventory changes that
// this process's heartbeat writers committed without notifying (a transaction
// that notifies takes PostgreSQL's database-wide notify lock at its commit,
// until its commit record is flushed). One notification covers every change
// asked for before it is sent; they go at most once per `every`, each in a
// transaction of nothing else on a pooled connection.
class Announcer {
 public:
  Announcer(std::shared_ptr<Pool> pool, std::chrono::milliseconds every);
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // Never waits. The first call starts the thread.
  void Announce();
  // Sends what is asked for (within a few seconds at most), then ends the
  // thread; later calls to Announce are dropped. Idempotent.
  void Stop();
  // Announcements asked for, and those a sent notification covers (for tests
  // and figures): once Covered reaches a value Requested showed, the
  // notification that covers it has been committed.
  uint64_t Requested() const;
  uint64_t Covered() const;

 private:
  void run();

  const std::shared_ptr<Pool> pool_;
  const std::chrono::milliseconds every_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t requested_ = 0, covered_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vl::store
