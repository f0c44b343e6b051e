#include "internal/quorlane/grpcserver/heartbeat_writer.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "internal/quorlane/store/store.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/workpool/workpool.h"

namespace vl::grpcserver {

namespace {

void field(std::string& out, std::string_view s) {
  // Length-prefixed, so no two different lists serialise alike.
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

void field(std::string& out, int64_t v) {
  out += std::to_string(v);
  out += ';';
}

// Everything a replacement stores of one container.
void rowFields(std::string& s, const store::ContainerState& c) {
  field(s, c.ContainerID);
  field(s, c.Name);
  field(s, c.State);
  field(s, c.DeploymentID ? 1 : 0);
  if (c.DeploymentID) field(s, *c.DeploymentID);
  field(s, c.Image);
  field(s, c.ImageID);
  field(s, c.CreatedAt ? 1 : 0);
  if (c.CreatedAt) field(s, c.CreatedAt->time_since_epoch().count());
  field(s, c.Status);
  field(s, static_cast<int64_t>(c.Ports.size()));
  for (const auto& p : c.Ports) {
    field(s, p.IP);
    field(s, p.PrivatePort);
    field(s, p.PublicPort);
    field(s, p.Type);
  }
  field(s, static_cast<int64_t>(c.Networks.size()));
  for (const auto& n : c.Networks) {
    field(s, n.Name);
    field(s, n.IPAddress);
  }
  field(s, static_cast<int64_t>(c.Mounts.size()));
  for (const auto& m : c.Mounts) {
    field(s, m.Type);
    field(s, m.Name);
    field(s, m.Source);
    field(s, m.Destination);
    field(s, m.ReadWrite ? 1 : 0);
  }
}

uint64_t word(const std::string& digest, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, digest.data() + at, sizeof v);
  return v;
}

}  // namespace

namespace {

// The text a digest is taken of, in room the calling thread keeps between
// heartbeats (a few kilobytes per 50 containers), bounded so that one huge
// inventory does not pin its size for good.
std::string& digestRoom() {
  thread_local std::string s;
  if (s.capacity() > (size_t{1} << 20)) std::string().swap(s);
  s.clear();
  return s;
}

}  // namespace

std::string InventoryDigest(const std::vector<store::ContainerState>& list) {
  std::string& s = digestRoom();
  field(s, static_cast<int64_t>(list.size()));
  for (const auto& c : list) rowFields(s, c);
  return Sha256(s);
}

std::vector<HeartbeatWriter::Row> HeartbeatWriter::rowsOf(
    const std::vector<store::ContainerState>& list) {
  std::vector<Row> out;
  out.reserve(list.size());
  std::string& s = digestRoom();
  for (const auto& c : list) {
    s.clear();
    rowFields(s, c);
    // The id as it is stored (the key a second listing of it would hit).
    const std::string id = Sha256(json::SanitizeUTF8(c.ContainerID));
    const std::string content = Sha256(s);
    out.push_back({word(id, 0), {word(content, 0), word(content, 8)}});
  }
  return out;
}

// Tells the store which listed rows it holds as they are. A list that names
// a stored id twice is left to the full comparison, which fails on it.
void HeartbeatWriter::markStored(Item& item) {
  store::HeartbeatWrite& w = *item.write;
  std::vector<Row> sorted = item.rows;
  std::sort(sorted.begin(), sorted.end());
  const bool twice =
      std::adjacent_find(sorted.begin(), sorted.end(),
                         [](const Row& a, const Row& b) { return a.id == b.id; }) != sorted.end();
  if (twice) {
    item.rows = std::move(sorted);
    return;
  }
  const std::vector<Row>& prev = *item.previous;
  std::vector<bool> stored(item.rows.size(), false);
  size_t matched = 0;
  for (size_t i = 0; i < item.rows.size(); ++i) {
    auto it = std::lower_bound(prev.begin(), prev.end(), item.rows[i].id,
                               [](const Row& r, uint64_t id) { return r.id < id; });
    if (it == prev.end() || it->id != item.rows[i].id) continue;
    ++matched;
    stored[i] = it->content == item.rows[i].content;
  }
  w.StoredRows = std::move(stored);
  w.PreviousRows = prev.size();
  w.RowsGone = matched < prev.size();
  item.rows = std::move(sorted);
}

HeartbeatWriter::HeartbeatWriter(store::Store& st, Options opts)
    : st_(st), opts_(std::move(opts)), stopScope_(Context::WithCancel(Context::Background())) {
  if (opts_.writers == 0) opts_.writers = 1;
  if (opts_.max_batch == 0) opts_.max_batch = 1;
  if (opts_.eager_writers == 0) opts_.eager_writers = 1;
  threads_.reserve(opts_.writers);
  for (size_t i = 0; i < opts_.writers; ++i) threads_.emplace_back([this] { run(); });
}

HeartbeatWriter::~HeartbeatWriter() {
  Stop();
}

bool HeartbeatWriter::Submit(store::HeartbeatWrite* w, std::string digest, Done done) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_ || queue_.size() >= opts_.max_queued) {
      // Written elsewhere, it may store another list than the one remembered.
      stored_.erase(w->ServerID);
      return false;
    }
    queue_.push_back({w, std::move(digest), std::move(done)});
    // A writer already woken takes everything queued by the time it runs, and
    // a busy one comes back for it: one wake-up per batch, not per heartbeat.
    wake = idle_ > 0 && !woken_ && mayStart();
    if (wake) woken_ = true;
  }
  if (wake) cv_.notify_one();
  return true;
}

void HeartbeatWriter::Forget(const std::string& server_id) {
  std::lock_guard<std::mutex> g(mu_);
  stored_.erase(server_id);
}

size_t HeartbeatWriter::Pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size() + inFlight_.size();
}

void HeartbeatWriter::Stop(Clock::time_point deadline) {
  {
    std::unique_lock<std::mutex> l(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    cv_.notify_all();
    drained_.wait_until(l, deadline, [&] { return queue_.empty() && inFlight_.empty(); });
    abandon_ = true;
  }
  // Past the deadline: the batches in progress end, and what is left fails.
  stopScope_.second();
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

bool HeartbeatWriter::mayStart() const {
  return stopping_ || writing_ < opts_.eager_writers || queue_.size() >= opts_.max_batch;
}

void HeartbeatWriter::run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (abandon_ && !queue_.empty()) {
      // A stop's deadline passed: what is queued is not written.
      std::vector<Item> left(std::make_move_iterator(queue_.begin()),
                             std::make_move_iterator(queue_.end()));
      queue_.clear();
      l.unlock();
      std::vector<Result<bool>> results(
          left.size(), Fail(Error("heartbeat not written: the control plane is shutting down")));
      finish(left, results);
      l.lock();
      continue;
    }
    // Whatever queued up meanwhile, at most one heartbeat per server in flight
    // (a server's inventory digest then always matches what is stored).
    std::vector<Item> batch;
    bool skipped = false;
    // Writers busy enough: what is queued joins the batch of the next one to
    // finish, which comes back for it.
    const bool start = mayStart();
    for (auto it = queue_.begin(); start && it != queue_.end() && batch.size() < opts_.max_batch;) {
      const std::string& id = it->write->ServerID;
      if (inFlight_.contains(id)) {
        skipped = true;
        ++it;
        continue;
      }
      inFlight_.insert(id);
      batch.push_back(std::move(*it));
      it = queue_.erase(it);
    }
    if (!batch.empty()) ++writing_;
    // What is left (beyond a full batch) is for another writer.
    if (!batch.empty() && !queue_.empty() && !skipped && idle_ > 0 && !woken_ && mayStart()) {
      woken_ = true;
      cv_.notify_one();
    }
    if (batch.empty()) {
      if (stopping_ && queue_.empty()) {
        if (inFlight_.empty()) drained_.notify_all();
        return;
      }
      if (skipped) blocked_ = true;  // waits for a server's batch to end
      ++idle_;
      cv_.wait(l);
      --idle_;
      woken_ = false;
      continue;
    }
    for (auto& item : batch) {
      store::HeartbeatWrite& w = *item.write;
      w.InventoryUnchanged = false;
      w.StoredRows.reset();
      if (w.Containers && !item.digest.empty()) {
        auto d = stored_.find(w.ServerID);
        w.InventoryUnchanged = d != stored_.end() && d->second.digest == item.digest;
        if (d != stored_.end() && !w.InventoryUnchanged) item.previous = d->second.rows;
      }
    }
    l.unlock();
    // Outside the lock: the rows' digests, and which of them are stored.
    for (auto& item : batch) {
      store::HeartbeatWrite& w = *item.write;
      if (!w.Containers || item.digest.empty() || w.InventoryUnchanged) continue;
      item.rows = rowsOf(*w.Containers);
      if (item.previous)
        markStored(item);
      else
        std::sort(item.rows.begin(), item.rows.end());
    }

    writeBatch(batch);
    // The servers left inFlight_ in writeBatch: a write may be gone once its
    // caller has learnt the outcome. Writers that found only heartbeats of
    // servers then in flight wait for that; nobody else needs waking: this
    // writer takes what queued meanwhile itself.
    l.lock();
    --writing_;
    if (blocked_) {
      blocked_ = false;
      cv_.notify_all();
    }
  }
}

void HeartbeatWriter::writeBatch(std::vector<Item>& batch) {
  std::vector<Result<bool>> results(batch.size(), Fail(Error("heartbeat not written")));
  std::vector<const store::HeartbeatWrite*> writes;
  writes.reserve(batch.size());
  for (const Item& item : batch) writes.push_back(item.write);
  const Context& scope = stopScope_.first;
  auto [ctx, cancel] = Context::WithTimeout(scope, opts_.deadline);
  try {
    auto r = st_.WriteHeartbeats(ctx, writes);
    bool failedTogether = writes.size() > 1 && !scope.Done();
    for (const auto& x : r) failedTogether = failedTogether && !x;
    if (failedTogether) {
      // One bad heartbeat (or a passing failure) must not cost the others:
      // each on its own.
      for (size_t k = 0; k < writes.size(); ++k) {
        auto [one, c1] = Context::WithTimeout(scope, opts_.deadline);
        r[k] = std::move(st_.WriteHeartbeats(one, {writes[k]}).front());
        c1();
      }
    }
    for (size_t k = 0; k < writes.size(); ++k) results[k] = std::move(r[k]);
  } catch (const std::exception& e) {
    for (auto& x : results) x = Fail(Error(e.what()));
  }
  cancel();
  {
    // Before anyone learns the outcome: the session's next heartbeat must see
    // the digests of what is stored now.
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < batch.size(); ++i) {
      const store::HeartbeatWrite& w = *batch[i].write;
      inFlight_.erase(w.ServerID);
      if (!w.Containers) continue;
      if (!(results[i] && *results[i]) || batch[i].digest.empty()) {
        stored_.erase(w.ServerID);
        continue;
      }
      Stored& s = stored_[w.ServerID];
      s.digest = batch[i].digest;
      if (!w.InventoryUnchanged) s.rows = std::move(batch[i].rows);
    }
    if (stopping_ && queue_.empty() && inFlight_.empty()) drained_.notify_all();
  }
  finish(batch, results);
}

// Each caller learns its outcome; one whose callback throws is logged, and the
// others still learn theirs.
void HeartbeatWriter::finish(std::vector<Item>& batch, std::vector<Result<bool>>& results) {
  for (size_t i = 0; i < batch.size(); ++i) {
    Done& done = batch[i].done;
    Result<bool>& r = results[i];
    workpool::RunGuarded(opts_.log, "heartbeat writers",
                         {.kind = "heartbeat written", .run = [&done, &r] { done(std::move(r)); }});
  }
}

}  // namespace vl::grpcserver
