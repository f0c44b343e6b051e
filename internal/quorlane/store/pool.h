#pragma once
// A bounded pool of PostgreSQL connections. A caller waits for a free
// connection under its context; broken connections are dropped and replaced by
// new ones, so the pool outlives a restart of the database server.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/pg/pg.h"

namespace vl::store {

inline const Error ErrPoolClosed = Error::Fixed("connection pool closed");
// The process no longer holds the active lease (or its term has ended):
// another control plane may be acting on the database.
inline const Error ErrNotActive = Error::Fixed("this control plane is no longer the active one");

struct PoolOptions {
  // Upper bound of open connections; 0 = the URL's pool_max_conns, else
  // max(4, number of CPUs).
  size_t max_conns = 0;
  // A connection that sat idle this long is pinged before it is lent out, so a
  // connection that the server dropped meanwhile is replaced, not handed over.
  std::chrono::milliseconds ping_idle_after{1000};
  // Connections are replaced after this long, spreading server-side memory growth.
  std::chrono::minutes max_lifetime{60};
  // Idle connections beyond the first few are closed after this long.
  std::chrono::minutes max_idle_time{30};
};

class Pool;

// A connection on loan; goes back to the pool (or is closed when it is no longer
// usable) when destroyed.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&& o) noexcept;
  PooledConn& operator=(PooledConn&& o) noexcept;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
  ~PooledConn();

  pg::Conn& operator*() const { return *entry_->conn; }
  pg::Conn* operator->() const { return entry_->conn.get(); }

  struct Entry {
    std::unique_ptr<pg::Conn> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point returned;
    int pid = 0;  // the server process behind it
  };

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Entry> e)
      : pool_(std::move(pool)), entry_(std::move(e)) {}
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Entry> entry_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks the URL and reads its pool settings; connects nothing yet.
  static Result<std::shared_ptr<Pool>> Create(std::string_view url, PoolOptions opts = {});

  // A connection: an idle one, a new one while below the bound, or the next one
  // given back; fails with the context's error when it ends first.
  Result<PooledConn> Acquire(const Context& ctx);

  // Closes idle connections now and the lent ones as they come back; later
  // Acquire calls fail with ErrPoolClosed.
  void Close();
  // From now on every Acquire first asks `acting` (any thread, cheap) and
  // fails with ErrNotActive while it says no. Set once, before the pool is shared.
  void SetGate(std::function<bool()> acting) { gate_ = std::move(acting); }

  size_t MaxConns() const { return max_; }
  // Open connections (idle and lent).
  size_t Size() const;
  // Whether a server process serves one of this pool's open connections (so a
  // notification it sent came from this pool's own writes).
  bool OwnsBackend(int pid) const;
  // The connection URL as libpq takes it (the pool's own settings removed).
  const std::string& URL() const { return url_; }

  Pool(std::string url, size_t max, PoolOptions opts)
      : url_(std::move(url)), max_(max), opts_(opts) {}

 private:
  friend class PooledConn;
  void giveBack(std::unique_ptr<PooledConn::Entry> e);
  void forgetLocked(const PooledConn::Entry& e) { pids_.erase(e.pid); }

  const std::string url_;
  const size_t max_;
  const PoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PooledConn::Entry>> idle_;
  size_t open_ = 0;  // idle + lent + being dialled
  std::unordered_set<int> pids_;
  bool closed_ = false;
  std::function<bool()> gate_;
};

}  // namespace vl::store
