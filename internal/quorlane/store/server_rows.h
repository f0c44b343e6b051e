#pragma once
// The server list kept in memory. It is read from the database once, then kept
// current by the heartbeat batches, which hand over the values they committed
// (status, last heartbeat, resources, as the database stored them); any other
// write of the store handle (enrollment, retirement, a reset inventory, a lone
// heartbeat, and every write the store cannot tell apart from those) makes the
// next caller read it again. What it gives is what ListServers reads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/quorlane/store/servers.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::store {

// A server row's values as one heartbeat batch committed them.
struct HeartbeatRow {
  std::string ID;
  std::string Status;
  std::optional<std::chrono::system_clock::time_point> LastHeartbeatAt;
  std::optional<std::string> LastResources;
};

class ServerRows {
 public:
  using Load = std::function<Result<std::vector<Server>>(const Context&)>;
  // `others` counts the writes that are not heartbeat batches.
  ServerRows(const std::atomic<uint64_t>& others, Load load)
      : others_(others), load_(std::move(load)) {}
  ServerRows(const ServerRows&) = delete;
  ServerRows& operator=(const ServerRows&) = delete;

  // The kept list, or one read now when another write has happened since it
  // was read (callers at the same time share one read). Ends early when `ctx`
  // ends; a failed read fails its caller and the next one reads again.
  Result<ServerListView> Get(const Context& ctx);
  // The kept list as the last Get gave it, while it is still current; never
  // reads (nullopt when Get would have to read or copy).
  std::optional<ServerListView> Kept() const;
  // Takes a committed batch's rows: a row older than the one kept (a read
  // meanwhile brought a later heartbeat) and unknown servers are skipped.
  void Apply(const std::vector<HeartbeatRow>& rows);

  // Reads of the database so far (for tests and figures).
  uint64_t Loads() const;

 private:
  bool applyLocked(const HeartbeatRow& row);
  // Rows applied while a read runs, replayed over what it brings; beyond
  // this many the read's list is served once but not kept.
  static constexpr size_t kMaxPending = 100'000;

  const std::atomic<uint64_t>& others_;
  const Load load_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Server> rows_;
  std::unordered_map<std::string, size_t> index_;
  bool valid_ = false;
  uint64_t base_ = 0;  // others_ before rows_ was read
  uint64_t version_ = 0;
  std::shared_ptr<const std::vector<Server>> snap_;
  uint64_t snapVersion_ = 0;
  bool loading_ = false;
  std::vector<HeartbeatRow> pending_;
  bool lost_ = false;
  uint64_t loads_ = 0;
};

}  // namespace vl::store
