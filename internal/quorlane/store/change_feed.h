#pragma once
// Writes by others to the tables whose answers this process keeps: a
// connection of its own LISTENs to the channel the schema's triggers notify,
// and each batch of notifications sent by a server process that does not
// serve the pool's own connections counts as a change. A lost connection is
// dialled again; since notifications sent meanwhile are gone, the first
// LISTEN after a loss counts as a change too.

#include <atomic>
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

}  // namespace vl::store
