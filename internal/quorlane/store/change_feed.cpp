/*
 * Keeps processes on one database aware of each other's writes through a PostgreSQL notification
 * channel, with one thread that listens and another that sends. The listener holds its own
 * connection, redials it after a loss, and reports a batch when some sender in it is not one of
 * the pool's backends. The sender gathers requests in two counters under a mutex, so that one
 * notification can cover many of them. Stopping either one joins its thread.
 */
#include "internal/quorlane/store/change_feed.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

namespace vl::store {

namespace {
constexpr auto kRedialAfter = std::chrono::seconds(1);
constexpr auto kDialTimeout = std::chrono::seconds(10);
}  // namespace

// If the first attempt fails, the thread starts with an unopened connection, which sends it
// straight to the redial branch of its loop.
ChangeFeed::ChangeFeed(std::shared_ptr<Pool> pool, std::function<void()> changed)
    : pool_(std::move(pool)),
      changed_(std::move(changed)),
      scope_(Context::WithCancel(Context::Background())) {
  auto first = listen(scope_.first);
  listening_.store(first.has_value(), std::memory_order_release);
  try {
    thread_ = std::thread(
        [this, c = first ? std::move(*first) : pg::Conn()]() mutable { run(std::move(c)); });
  } catch (const std::system_error&) {
    listening_.store(false, std::memory_order_release);
    // No thread: others' writes show after this process's own next write, as
    // they would without the feed.
  }
}

ChangeFeed::~ChangeFeed() {
  Stop();
}

// Cancelling the scope ends both the redial pause and the wait for notifications, so the join does
// not hang on a quiet channel. The callback must not call this, as it runs on the thread being
// joined.
void ChangeFeed::Stop() {
  std::call_once(stopped_, [this] {
    listening_.store(false, std::memory_order_release);
    scope_.second();
    if (thread_.joinable()) thread_.join();
  });
}

// One time limit covers both the dial and the LISTEN. A connection that opened but could not
// LISTEN is dropped and returned as the error.
Result<pg::Conn> ChangeFeed::listen(const Context& ctx) {
  auto [dial, cancel] = Context::WithTimeout(ctx, kDialTimeout);
  auto conn = pg::Conn::Connect(dial, pool_->URL());
  if (conn)
    if (auto r = conn->SimpleQuery(dial, fmt::format("LISTEN {}", kRowsChangedChannel)); !r)
      conn = Fail(r.error());
  cancel();
  return conn;
}

void ChangeFeed::note() {
  changes_.fetch_add(1, std::memory_order_acq_rel);
  if (changed_) changed_();
}

void ChangeFeed::run(pg::Conn conn) {
  const Context& ctx = scope_.first;
  while (!ctx.Done()) {
    if (!conn.IsOpen()) {
      if (ctx.Wait(kRedialAfter)) return;
      auto again = listen(ctx);
      if (!again) continue;
      conn = std::move(*again);
      note();  // what was written while nobody listened
      listening_.store(true, std::memory_order_release);
    }
    auto got = conn.WaitNotifications(ctx);
    if (!got) {
      listening_.store(false, std::memory_order_release);
      conn.Close();
      continue;
    }
    // Mostly the pool's own few server processes: a run of one process's
    // notifications is asked about once.
    int owned = 0;
    // With senders 41, 41, 77 and 41 being the pool's own, the pool is asked twice and 77 counts
    // as one change. The rest of the batch is skipped, since one change already stands for all of
    // it.
    for (const auto& n : *got) {
      if (n.pid == owned) continue;
      if (!pool_->OwnsBackend(n.pid)) {
        note();
        break;
      }
      owned = n.pid;
    }
  }
}

Announcer::Announcer(std::shared_ptr<Pool> pool, std::chrono::milliseconds every)
    : pool_(std::move(pool)), every_(every) {}

Announcer::~Announcer() {
  Stop();
}

void Announcer::Announce() {
  std::lock_guard<std::mutex> g(mu_);
  if (stopping_) return;
  ++requested_;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: the change is announced with the next one that gets one.
      return;
    }
  }
  cv_.notify_one();
}

void Announcer::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t Announcer::Requested() const {
  std::lock_guard<std::mutex> g(mu_);
  return requested_;
}

uint64_t Announcer::Covered() const {
  std::lock_guard<std::mutex> g(mu_);
  return covered_;
}

void Announcer::run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stopping_ || requested_ > covered_; });
    if (requested_ == covered_) return;  // stopping, nothing left
    // Taken before the lock is released: if this is 5 and two more requests arrive during the
    // send, covered becomes 5 and the next round sends again for 7.
    const uint64_t upTo = requested_;
    // Read together with the count, because no request is accepted after stopping. A final round
    // thus covers everything, and it ends the thread even if its send fails.
    const bool last = stopping_;
    l.unlock();
    bool sent = false;
    {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
      if (auto conn = pool_->Acquire(ctx))
        sent = (*conn)->SimpleQuery(ctx, fmt::format("NOTIFY {}", kRowsChangedChannel)).has_value();
      cancel();
    }
    l.lock();
    if (sent) covered_ = std::max(covered_, upTo);
    if (last) return;
    // At most one a period, and a failed one tried again a period later.
    cv_.wait_for(l, every_, [&] { return stopping_; });
  }
}

}  // namespace vl::store
