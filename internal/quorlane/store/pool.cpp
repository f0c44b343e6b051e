#include "internal/quorlane/store/pool.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>

namespace vl::store {

namespace {

// Session settings every statement relies on when reading times back; and a
// statement whose caller gave up (its connection is dropped then) is stopped
// by the server within a second even when no cancel request reached it.
constexpr std::string_view kSessionSetup =
    "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, MDY'; SET client_connection_check_interval = "
    "1000";

// The key/value form: removes the pool's own setting and returns its value.
std::string takePoolMaxConnsKeyValue(std::string& conn) {
  std::string kept, found;
  size_t i = 0;
  while (i < conn.size()) {
    while (i < conn.size() && std::isspace(static_cast<unsigned char>(conn[i]))) ++i;
    if (i >= conn.size()) break;
    size_t start = i;
    while (i < conn.size() && conn[i] != '=' && !std::isspace(static_cast<unsigned char>(conn[i])))
      ++i;
    std::string key = conn.substr(start, i - start);
    while (i < conn.size() && std::isspace(static_cast<unsigned char>(conn[i]))) ++i;
    if (i < conn.size() && conn[i] == '=') ++i;
    while (i < conn.size() && std::isspace(static_cast<unsigned char>(conn[i]))) ++i;
    size_t vstart = i;
    if (i < conn.size() && conn[i] == '\'') {
      // A quoted value: backslash escapes, up to the closing quote.
      ++i;
      while (i < conn.size() && conn[i] != '\'') i += conn[i] == '\\' ? 2 : 1;
      if (i < conn.size()) ++i;
    } else {
      while (i < conn.size() && !std::isspace(static_cast<unsigned char>(conn[i]))) ++i;
    }
    std::string value = conn.substr(vstart, std::min(i, conn.size()) - vstart);
    if (key == "pool_max_conns") {
      found = value;
    } else {
      if (!kept.empty()) kept += ' ';
      kept += key + "=" + value;
    }
  }
  conn = kept;
  return found;
}

// Removes the pool's own query parameter (libpq would refuse it) and returns its value.
std::string takePoolMaxConns(std::string& url) {
  if (pg::IsKeyValueConnString(url)) return takePoolMaxConnsKeyValue(url);
  auto q = url.find('?');
  if (q == std::string::npos) return {};
  std::string kept, found;
  size_t pos = q + 1;
  while (pos <= url.size()) {
    size_t amp = url.find('&', pos);
    if (amp == std::string::npos) amp = url.size();
    std::string_view kv(url.data() + pos, amp - pos);
    if (kv.starts_with("pool_max_conns=")) {
      found = std::string(kv.substr(15));
    } else if (!kv.empty()) {
      if (!kept.empty()) kept += '&';
      kept += kv;
    }
    pos = amp + 1;
  }
  url = url.substr(0, q) + (kept.empty() ? "" : "?" + kept);
  return found;
}

}  // namespace

PooledConn::PooledConn(PooledConn&& o) noexcept
    : pool_(std::move(o.pool_)), entry_(std::move(o.entry_)) {}

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

PooledConn::~PooledConn() {
  release();
}

void PooledConn::release() {
  if (pool_ && entry_) pool_->giveBack(std::move(entry_));
  pool_.reset();
  entry_.reset();
}

Result<std::shared_ptr<Pool>> Pool::Create(std::string_view url, PoolOptions opts) {
  std::string u(url);
  std::string maxText = takePoolMaxConns(u);
  const bool key_value = pg::IsKeyValueConnString(u);
  if (!u.starts_with("postgres://") && !u.starts_with("postgresql://") && !key_value) {
    return Failf("invalid database URL: it must start with postgres:// or postgresql://");
  }
  // Parse now, so a malformed URL fails here and not at the first statement.
  char* perr = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(u.c_str(), &perr);
  if (!parsed) {
    std::string msg = perr ? perr : "out of memory";
    if (perr) PQfreemem(perr);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    // libpq quotes pieces of a malformed key/value string, which may be a password.
    if (key_value) msg = "malformed key/value connection string";
    return Failf("invalid database URL: {}", msg);
  }
  PQconninfoFree(parsed);
  size_t max = opts.max_conns;
  if (max == 0 && !maxText.empty()) {
    auto [p, ec] = std::from_chars(maxText.data(), maxText.data() + maxText.size(), max);
    if (ec != std::errc() || p != maxText.data() + maxText.size() || max == 0) {
      return Failf("invalid database URL: pool_max_conns must be a positive number");
    }
  }
  if (max == 0) max = std::max<size_t>(4, std::thread::hardware_concurrency());
  return std::make_shared<Pool>(std::move(u), max, opts);
}

size_t Pool::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return open_;
}

bool Pool::OwnsBackend(int pid) const {
  std::lock_guard<std::mutex> g(mu_);
  return pids_.contains(pid);
}

Result<PooledConn> Pool::Acquire(const Context& ctx) {
  if (gate_ && !gate_()) return Fail(ErrNotActive);
  for (;;) {
    std::unique_ptr<PooledConn::Entry> e;
    bool dial = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      bool ready =
          ctx.WaitCondition(lock, cv_, [&] { return closed_ || !idle_.empty() || open_ < max_; });
      if (closed_) return Fail(ErrPoolClosed);
      if (!ready) return Fail(ctx.ErrOrCanceled());
      if (!idle_.empty()) {
        e = std::move(idle_.back());  // most recently used: warmest, least likely stale
        idle_.pop_back();
      } else {
        ++open_;
        dial = true;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (!dial) {
      bool usable = !e->conn->Broken() && now - e->created < opts_.max_lifetime;
      if (usable && now - e->returned >= opts_.ping_idle_after) {
        usable = e->conn->SimpleQuery(ctx, "").has_value();
        if (!usable && ctx.Done()) {
          giveBack(std::move(e));
          return Fail(ctx.ErrOrCanceled());
        }
      }
      if (usable) return PooledConn(shared_from_this(), std::move(e));
      e->conn->Close();
      giveBack(std::move(e));  // counts it out and wakes a waiter
      continue;
    }
    auto conn = pg::Conn::Connect(ctx, url_);
    if (conn) {
      if (auto st = conn->SimpleQuery(ctx, kSessionSetup); !st) conn = Fail(st.error());
    }
    if (!conn) {
      {
        std::lock_guard<std::mutex> g(mu_);
        --open_;
      }
      cv_.notify_one();
      return Fail(conn.error());
    }
    auto entry = std::make_unique<PooledConn::Entry>();
    entry->conn = std::make_unique<pg::Conn>(std::move(*conn));
    entry->created = entry->returned = now;
    entry->pid = entry->conn->BackendPid();
    {
      std::lock_guard<std::mutex> g(mu_);
      pids_.insert(entry->pid);
    }
    return PooledConn(shared_from_this(), std::move(entry));
  }
}

void Pool::giveBack(std::unique_ptr<PooledConn::Entry> e) {
  auto now = std::chrono::steady_clock::now();
  // A connection in a transaction, broken, or past its lifetime is not lent again.
  bool keep = e->conn->IsOpen() && !e->conn->Broken() && e->conn->Idle() &&
              now - e->created < opts_.max_lifetime;
  std::vector<std::unique_ptr<PooledConn::Entry>> drop;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (keep && !closed_) {
      e->returned = now;
      idle_.push_back(std::move(e));
      // Trim connections idle for long, oldest first, keeping a few warm.
      while (idle_.size() > 2 && now - idle_.front()->returned >= opts_.max_idle_time) {
        forgetLocked(*idle_.front());
        drop.push_back(std::move(idle_.front()));
        idle_.erase(idle_.begin());
        --open_;
      }
    } else {
      forgetLocked(*e);
      drop.push_back(std::move(e));
      --open_;
    }
  }
  cv_.notify_one();
  // Closing talks to the server: outside the lock.
  drop.clear();
}

void Pool::Close() {
  std::vector<std::unique_ptr<PooledConn::Entry>> drop;
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    for (const auto& e : idle_) forgetLocked(*e);
    drop.swap(idle_);
    open_ -= drop.size();
  }
  cv_.notify_all();
  drop.clear();
}

}  // namespace vl::store
