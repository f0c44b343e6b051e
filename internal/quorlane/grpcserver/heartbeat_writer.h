#pragma once
// Group commit of heartbeat writes. Sessions hand their heartbeat to a small,
// fixed set of writer threads; each writer takes whatever has queued up while
// it was busy (a batch, at most one heartbeat per server) and writes it in one
// transaction. Every heartbeat's caller learns its own outcome through its
// callback. Nothing waits for a timer: an idle writer starts at once while
// fewer than `eager_writers` are writing, so under light load a batch is one
// heartbeat; beyond that, heartbeats wait for a transaction in progress and
// join the next batch, unless a full batch waits, which brings in another
// writer. A steady fleet's heartbeats so share a transaction's fixed cost
// (its round trips, the statement's set-up, the commit's flush) instead of
// paying it one by one, and a backlog still has every writer.
//
// The writer also remembers, per server, a digest of the inventory it last
// stored and one of each of its rows, so an unchanged inventory is only
// renewed, not rewritten, and a changed one writes only the rows that changed.
//
// What is handed over has been read from an agent already: it is written under
// the writer's own deadline whatever becomes of the session that read it, and
// a stop writes what is queued before the writers end.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/quorlane/store/metrics.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"

namespace vl::store {
class Store;
}

namespace vl::grpcserver {

// A digest of everything a replacement stores of the list (not UpdatedAt).
std::string InventoryDigest(const std::vector<store::ContainerState>& list);

class HeartbeatWriter {
 public:
  struct Options {
    size_t writers = 4;
    // Writing at once while less than a batch waits. One: a steady fleet's
    // heartbeats queue behind the transaction in progress and go in the next
    // one together, so PostgreSQL pays a transaction's fixed cost (its round
    // trips, the statement's and its triggers' set-up, the commit) once for
    // several of them; a backlog still brings in every writer.
    size_t eager_writers = 1;
    size_t max_batch = 16;                       // heartbeats per transaction
    size_t max_queued = 20000;                   // beyond this Submit refuses
    std::chrono::milliseconds deadline{15'000};  // per transaction
    // Where a callback that throws is logged.
    log::Logger log = log::Default();
  };
  // Runs on a writer thread; must not block on the database for long. What it
  // throws is logged and the writer goes on with the other callbacks.
  using Done = std::function<void(Result<bool>)>;

  HeartbeatWriter(store::Store& st, Options opts);
  ~HeartbeatWriter();  // Stop()
  HeartbeatWriter(const HeartbeatWriter&) = delete;
  HeartbeatWriter& operator=(const HeartbeatWriter&) = delete;

  // Queues `w` (which must stay untouched until `done` runs). `digest`:
  // InventoryDigest of w->Containers (empty when there are none). False,
  // nothing queued, when full or stopping: the caller then writes it some
  // other way, so what the writers remember of that server's inventory is
  // forgotten (their next heartbeat of it compares every row).
  bool Submit(store::HeartbeatWrite* w, std::string digest, Done done);
  // Forgets the stored digest of a server (its inventory was written some
  // other way), so its next inventory is replaced in full.
  void Forget(const std::string& server_id);
  // Refuses new heartbeats and writes what is queued until `deadline`; then
  // the batch in progress is cancelled and what is still queued fails unwritten.
  // Joins the threads. Idempotent.
  void Stop(Clock::time_point deadline = Clock::time_point::max());
  // Heartbeats queued or being written (for tests and figures).
  size_t Pending() const;

 private:
  // One stored row: a digest of its container id and one of all it stores.
  struct Row {
    uint64_t id;
    std::array<uint64_t, 2> content;
    auto operator<=>(const Row&) const = default;
  };
  struct Stored {
    std::string digest;     // InventoryDigest of the list
    std::vector<Row> rows;  // by id
  };
  struct Item {
    store::HeartbeatWrite* write;
    std::string digest;
    Done done;
    std::optional<std::vector<Row>> previous;  // what the writer stored last
    std::vector<Row> rows;                     // of write->Containers, by id
  };
  static std::vector<Row> rowsOf(const std::vector<store::ContainerState>& list);
  static void markStored(Item& item);
  void run();
  // Whether an idle writer is to start a batch now (mu_ held).
  bool mayStart() const;
  void writeBatch(std::vector<Item>& batch);
  void finish(std::vector<Item>& batch, std::vector<Result<bool>>& results);

  store::Store& st_;
  Options opts_;
  // Ends the batches in progress once a stop's deadline has passed.
  std::pair<Context, CancelFunc> stopScope_;
  mutable std::mutex mu_;
  std::condition_variable cv_, drained_;
  std::deque<Item> queue_;
  std::set<std::string, std::less<>> inFlight_;  // servers in a batch being written
  std::unordered_map<std::string, Stored> stored_;
  bool stopping_ = false;
  bool abandon_ = false;  // the stop's deadline passed: what is queued fails
  size_t idle_ = 0;       // writers waiting for work
  size_t writing_ = 0;    // writers between taking a batch and learning its outcome
  bool woken_ = false;    // one of them is woken and has not run yet
  bool blocked_ = false;  // one waits for a server's batch to end
  std::vector<std::thread> threads_;
};

}  // namespace vl::grpcserver
