#pragma once
// What every table group of the Store shares: the pool, the cipher for
// credential columns and the statement helpers. Each table group is a class
// deriving virtually from StoreBase, and Store derives from all of them, so they
// share one pool.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quorlane/store/errors.h"
#include "internal/quorlane/store/pool.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/pg/pg.h"

namespace vl::crypto {
class Cipher;
}

namespace vl::store {

struct Parameter;
class ServerRows;
class Announcer;

// Whether a statement may change rows: anything but a lone SELECT.
bool MayWrite(std::string_view sql);
// Whether a statement that may change rows changed none: a lone INSERT,
// UPDATE or DELETE whose command tag counts no row (the schema's statement
// triggers read only their transition tables, empty then). One under WITH may
// have changed rows in its other parts, so it is not taken as unchanged.
bool ChangedNothing(std::string_view sql, const Result<pg::Rows>& rows);

class StoreBase {
 public:
  StoreBase(const StoreBase&) = delete;
  StoreBase& operator=(const StoreBase&) = delete;

 protected:
  StoreBase() = default;
  virtual ~StoreBase();

  // One statement on a connection of its own.
  Result<pg::Rows> query(const Context& ctx, std::string_view sql, const pg::Params& params) const;
  template <class... A>
  Result<pg::Rows> exec(const Context& ctx, std::string_view sql, const A&... args) const {
    return query(ctx, sql, pg::Params{pg::ToParam(args)...});
  }
  // The same for a hot statement: prepared once per pooled connection.
  template <class... A>
  Result<pg::Rows> execPrepared(const Context& ctx, std::string_view sql, const A&... args) const {
    auto conn = pool_->Acquire(ctx);
    if (!conn) return Fail(conn.error());
    auto rows = (*conn)->ExecPreparedParams(ctx, sql, pg::Params{pg::ToParam(args)...});
    if (MayWrite(sql) && !ChangedNothing(sql, rows)) wrote();
    return rows;
  }
  // What a write may have changed, for the versions that answers are kept by.
  enum class Wrote {
    kAnything,
    // a batch of heartbeats: server rows (status, last heartbeat, resources,
    // inventory renewal), samples, and inventories only when `WithInventories`
    kHeartbeats,
    kHeartbeatsWithInventories,
    // the alert evaluator's sample windows, which only its own pass reads
    kAlertWindows,
  };
  // Runs `body` in one transaction and commits when it succeeds; any failure
  // (or the context ending) rolls everything back. `settings` (SET LOCAL
  // statements) are sent with the BEGIN, in one round trip.
  Status inTx(const Context& ctx, const std::function<Status(pg::Conn&)>& body,
              Wrote what = Wrote::kAnything, std::string_view settings = {}) const;

  // A transaction that claims what must happen once in the system (a
  // schedule's run, a rollout's start, a backup's dispatch): it first reads
  // the term (control_plane_epoch) FOR SHARE and runs `body` only while that
  // is still this process's own, else fails with ErrNotActive. A takeover's
  // raise of the term waits for a claim in progress to commit, and a claim
  // after it finds the new term.
  Status inClaim(const Context& ctx, const std::function<Status(pg::Conn&)>& body) const;

  // Credential columns: a non-empty value is sealed and stored as Base64; empty
  // stays empty. Reading a value that does not decode or open is an error.
  Result<std::string> sealCredential(std::string_view plain) const;
  Result<std::string> openCredential(std::string_view stored) const;
  // A parameter list as stored (JSON array), each non-empty secret default
  // sealed; and back, with those defaults opened.
  Result<std::string> encodeParameters(const std::vector<Parameter>& params) const;
  Result<std::vector<Parameter>> decodeParameters(std::string_view text) const;

  // Raises the write versions; called when a statement or transaction that
  // may have changed rows has ended, committed or not.
  void wrote(Wrote what = Wrote::kAnything) const {
    write_version_.fetch_add(1, std::memory_order_acq_rel);
    if (what == Wrote::kAlertWindows) return;
    if (what == Wrote::kAnything) {
      other_writes_.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
    heartbeat_writes_.fetch_add(1, std::memory_order_acq_rel);
    if (what == Wrote::kHeartbeatsWithInventories)
      inventory_writes_.fetch_add(1, std::memory_order_acq_rel);
  }

  std::shared_ptr<Pool> pool_;
  // The term this process acts in (Store::SetFencing); 0, the term of a
  // database no control plane has taken yet, for a store that is not fenced.
  std::atomic<int64_t> epoch_{0};
  std::atomic<std::shared_ptr<const crypto::Cipher>> cipher_;
  mutable std::atomic<uint64_t> write_version_{0};
  // Writes other than heartbeat batches; heartbeat batches; those of them that
  // carried an inventory.
  mutable std::atomic<uint64_t> other_writes_{0};
  mutable std::atomic<uint64_t> heartbeat_writes_{0};
  mutable std::atomic<uint64_t> inventory_writes_{0};
  // The server list in memory (server_rows.h), kept by the heartbeat batches.
  std::shared_ptr<ServerRows> server_rows_;
  // Tells other processes what the heartbeat batches changed, after they
  // committed (change_feed.h); null until the store is open.
  std::shared_ptr<Announcer> announcer_;
};

}  // namespace vl::store
