#pragma once
// The REST listener's shared state (connections, caps, the handler pool and
// the body budget) and the I/O loops its connections run on; for the
// listener's own files, which alone see Beast.

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include "internal/quorlane/httpserver/body_budget.h"
#include "internal/quorlane/httpserver/server.h"
#include "internal/shared/workpool/workpool.h"

namespace vl::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// Request values the server reads or sets (Request::SetValue): the hand-back
// of an inline request's answer, and a handler's memory per body byte.
using DeferFn = std::function<Deferred()>;
inline char kDefer;
// Set while an inline request's handler runs: asks for the pool instead.
using ToPoolFn = std::function<void()>;
inline char kToPool;
// Set while any request's handler runs: the answer of a suspended request.
using SuspendFn = std::function<std::function<void()>()>;
inline char kSuspend;
inline char kBodyWork;
// A route's own answer to a body past its limit (WithBody with a refusal).
struct OversizeAnswer {
  int status;
  std::string message;
};
inline char kOversize;

// Where a connection is: waiting for a request (before its first or between
// two), reading one's header, serving one, or given over to a WebSocket stream.
enum class Phase { kKeepAlive, kHeader, kBusy, kStream };

// The connections of one client address. The idle count changes with every
// request, so it is kept without the server's mutex; the entry itself (and
// its connection count) is under it.
struct PeerCount {
  std::atomic<size_t> idle{0};  // waiting for a request, never authenticated
  size_t conns = 0;             // under Impl::mu
  std::set<uint64_t> ids;       // its connections, oldest first; under Impl::mu
};

struct ConnBase;

// A slot's connections that may give way to a newcomer at capacity, in the
// order they go: those waiting for (or still sending) their first request by
// age, then those idle between requests, longest idle first. Kept as they
// change phase, on the slot's I/O thread, under a lock of the slot's own; the
// acceptor takes the front of each slot's lists instead of searching every
// connection under the server's lock.
class EvictionOrder {
 public:
  enum class List { kNone, kFirst, kBetween };
  // Moves `c` to the end of `to` (kNone: out of either), stamped with the
  // moment in a count shared by every slot.
  void Place(ConnBase& c, List to);
  // The front of `which`, or null.
  ConnBase* Front(List which);

 private:
  struct Ends {
    ConnBase* head = nullptr;
    ConnBase* tail = nullptr;
  };
  Ends& ends(List l) { return l == List::kFirst ? first_ : between_; }
  static inline std::atomic<uint64_t> placed_{0};
  std::mutex mu_;
  Ends first_, between_;

 public:
  std::mutex& Mutex() { return mu_; }
};

// One I/O thread's own event loop: its connections are served only there, so
// their handlers need no strand and the loop's queue is never contended by
// the other I/O threads. Requests' contexts derive from the loop's base,
// whose own parent is the server's.
struct IOSlot final : Loop {
  net::io_context ioc{1};
  Context base;
  EvictionOrder evictable;

  bool Here() { return ioc.get_executor().running_in_this_thread(); }

  void WaitReadable(int fd, Clock::time_point deadline, std::function<void(bool)> fn) override {
    // The wait is on a copy of the descriptor, closed with it: a loop that
    // stops with the wait pending never closes the caller's.
    struct Wait {
      net::posix::stream_descriptor d;
      net::steady_timer t;
      std::function<void(bool)> fn;
      Wait(net::io_context& c, std::function<void(bool)> f) : d(c), t(c), fn(std::move(f)) {}
      void end(bool ok) {
        if (!fn) return;
        auto f = std::move(fn);
        fn = nullptr;
        beast::error_code ec;
        t.cancel();
        d.close(ec);
        f(ok);
      }
    };
    auto w = std::make_shared<Wait>(ioc, std::move(fn));
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    beast::error_code ec;
    if (copy >= 0) w->d.assign(copy, ec);
    if (copy < 0 || ec) {
      if (copy >= 0 && ec) ::close(copy);
      net::post(ioc, [w] { w->end(false); });
      return;
    }
    w->t.expires_at(deadline);
    w->t.async_wait([w](beast::error_code e) {
      if (!e) w->end(false);
    });
    w->d.async_wait(net::posix::descriptor_base::wait_read,
                    [w](beast::error_code e) { w->end(!e); });
  }

  // Runs `fn` on this loop. Answers handed back from another thread (a round
  // of health checks answered at once) run together: a burst costs the loop
  // one wake-up, not one per answer.
  void HandBack(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> g(back_mu_);
      back_.push_back(std::move(fn));
      if (back_posted_) return;
      back_posted_ = true;
    }
    net::post(ioc, [this] { runBack(); });
  }

 private:
  void runBack() {
    {
      std::lock_guard<std::mutex> g(back_mu_);
      back_.swap(running_);
      back_posted_ = false;
    }
    for (auto& fn : running_) {
      try {
        fn();
      } catch (...) {
        // As on the loop itself: a failed answer keeps the others from nothing.
      }
    }
    running_.clear();
  }

  std::mutex back_mu_;
  std::vector<std::function<void()>> back_;
  bool back_posted_ = false;
  std::vector<std::function<void()>> running_;  // on the loop's thread only
};

// What the server's shared state knows of a connection; the rest belongs to
// the connection's I/O thread.
struct ConnBase {
  uint64_t id = 0;
  int fd = -1;
  std::string remote;  // "127.0.0.1:5555"
  std::string peer;    // the client address without the port
  std::shared_ptr<PeerCount> peer_count;
  IOSlot* slot = nullptr;
  std::atomic<Phase> phase{Phase::kHeader};
  std::atomic<bool> authenticated{false};  // a request of it carried a user's token
  std::atomic<bool> served{false};         // it has sent a whole request header
  bool counted_idle = false;  // on its I/O thread: counted among its address's idle ones
  // Guarded by Impl::mu:
  bool closed = false;
  std::atomic<bool> evicted{false};       // closed to make room for a new connection
  CancelFunc cancel_req;                  // ends the context of a request that may become a stream
  std::string stream_user, stream_token;  // what its stream counts against
  std::string serving;                    // "GET /path" of the request its handler runs
  bool stream_counted = false;
  // Its place in its slot's EvictionOrder, under that order's lock.
  EvictionOrder::List evict_list = EvictionOrder::List::kNone;
  uint64_t evict_since = 0;
  ConnBase* evict_prev = nullptr;
  ConnBase* evict_next = nullptr;
};

inline void EvictionOrder::Place(ConnBase& c, List to) {
  if (c.evict_list != List::kNone) {
    Ends& e = ends(c.evict_list);
    (c.evict_prev ? c.evict_prev->evict_next : e.head) = c.evict_next;
    (c.evict_next ? c.evict_next->evict_prev : e.tail) = c.evict_prev;
    c.evict_prev = c.evict_next = nullptr;
  }
  c.evict_list = to;
  if (to == List::kNone) return;
  c.evict_since = placed_.fetch_add(1, std::memory_order_relaxed);
  Ends& e = ends(to);
  c.evict_prev = e.tail;
  (e.tail ? e.tail->evict_next : e.head) = &c;
  e.tail = &c;
}

inline ConnBase* EvictionOrder::Front(List which) {
  return ends(which).head;
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  Handler handler;
  size_t io_threads;
  std::vector<std::unique_ptr<IOSlot>> slots;  // slots[0] also runs the acceptor
  net::io_context& ioc;
  tcp::acceptor acceptor{ioc};
  // The I/O threads that run, once Serve has started them; new connections go
  // round among them.
  std::atomic<size_t> running_slots{1};
  std::atomic<size_t> next_slot{0};
  std::optional<net::ssl::context> ssl;
  std::shared_ptr<workpool::Pool> pool;
  BodyBudget budget;
  fdlimit::Gauge fds;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<ConnBase>> conns;
  std::map<std::string, std::shared_ptr<PeerCount>, std::less<>> peers;  // by client address
  std::map<std::string, size_t, std::less<>> streams_by_user, streams_by_token;
  size_t streams = 0;
  uint64_t next_id = 0;
  uint64_t fd_count_seen = 0;              // the gauge's count that fd_others is from
  size_t fd_others = 0;                    // descriptors then open besides the connections
  std::atomic<bool> shutting_down{false};  // written under mu, read without it
  bool accepting = false;                  // an async_accept is outstanding
  bool serving = false;                    // Serve runs the io threads
  bool stopped = false;                    // Shutdown has finished
  size_t abandoned = 0;                    // handlers it stopped without
  Context base;
  CancelFunc cancel_base;

  static size_t ioThreads(size_t n) {
    if (n != 0) return n;
    // The cores this process may run on: a server confined to a few cores
    // gets as many loops, not one per core of the machine.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      int cores = CPU_COUNT(&set);
      if (cores > 0) return static_cast<size_t>(cores);
    }
    return std::max(1u, std::thread::hardware_concurrency());
  }
  static std::vector<std::unique_ptr<IOSlot>> makeSlots(size_t n) {
    std::vector<std::unique_ptr<IOSlot>> v;
    for (size_t i = 0; i < n; ++i) v.push_back(std::make_unique<IOSlot>());
    return v;
  }

  Impl(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        io_threads(ioThreads(opts.io_threads)),
        slots(makeSlots(io_threads)),
        ioc(slots[0]->ioc),
        budget(opts.body_memory_bytes),
        fds(opts.descriptor_reserve) {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    base = c;
    cancel_base = cancel;
    // A shutdown's end of the base ends every loop's base, and with it every
    // request's context.
    for (auto& sl : slots) sl->base = Context::WithCancel(base).first;
    // Handler threads start as requests arrive and are kept. Streams hold
    // none: their handlers set them up and return, and a stream's blocking
    // work (its end's stop commands, database reads) comes back as short jobs.
    pool = workpool::Pool::Make({.name = "rest handlers",
                                 .max_threads = opts.handler_threads,
                                 .queue_cap = opts.handler_queue,
                                 .start_thread = opts.start_thread,
                                 .log = opts.log});
  }

  // Under mu.
  void shutFd(ConnBase& cs) {
    if (cs.closed || cs.fd < 0) return;
    ::shutdown(cs.fd, SHUT_RDWR);
  }

  // On the connection's I/O thread: whether the connection waits for a
  // request; an unauthenticated one then counts against its address, and
  // either may give way to a newcomer at capacity.
  static void setIdle(ConnBase& cs, bool idle) {
    placeEvictable(cs, idle);
    bool count = idle && !cs.authenticated.load(std::memory_order_relaxed) && !cs.closed;
    if (count == cs.counted_idle || !cs.peer_count) return;
    cs.counted_idle = count;
    if (count) {
      cs.peer_count->idle.fetch_add(1, std::memory_order_relaxed);
    } else {
      cs.peer_count->idle.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // Puts `cs` where it waits its turn to give way (idle), or out of the order.
  // A connection that has been shut for a newcomer never comes back.
  static void placeEvictable(ConnBase& cs, bool idle) {
    if (!cs.slot) return;
    using L = EvictionOrder::List;
    std::lock_guard<std::mutex> g(cs.slot->evictable.Mutex());
    if (!idle || cs.evicted.load(std::memory_order_relaxed) || cs.closed) {
      cs.slot->evictable.Place(cs, L::kNone);
      return;
    }
    const L to = cs.served.load(std::memory_order_relaxed) ? L::kBetween : L::kFirst;
    if (cs.evict_list != to) cs.slot->evictable.Place(cs, to);
  }

  // Under mu: whether a new connection must make room first.
  bool atCapacity(bool near_fd_limit) {
    if (opts.max_connections != 0 && conns.size() >= opts.max_connections) return true;
    return near_fd_limit;
  }

  // Under mu: whether the process is near its descriptor limit with one more
  // connection. The gauge counts the descriptors at most ten times a second;
  // between two counts a storm of connections would run far into the reserve,
  // so the connections made since are added to what the last count found
  // besides them.
  bool nearDescriptorLimit(const fdlimit::Gauge::Reading& r) {
    if (r.limit == 0 || r.open == 0) return r.near;
    if (r.count != fd_count_seen) {
      fd_count_seen = r.count;
      fd_others = r.open > conns.size() ? r.open - conns.size() : 0;
    }
    return fd_others + conns.size() + 1 + fds.Reserve() >= r.limit;
  }

  // Under mu: the connection that gives way to a newcomer: the oldest that
  // waits for (or is still sending) the header of its first request, else
  // the oldest idle between requests. A connection whose request has been
  // read never goes. `among`: only these (one address's), unauthenticated.
  ConnBase* pickVictim(const std::set<uint64_t>* among) {
    ConnBase* between = nullptr;
    auto consider = [&](ConnBase& c) -> bool {
      if (c.evicted || c.closed) return false;
      if (among && c.authenticated.load(std::memory_order_relaxed)) return false;
      Phase p = c.phase.load();
      if (p != Phase::kHeader && p != Phase::kKeepAlive) return false;
      if (!c.served.load(std::memory_order_relaxed)) return true;
      if (!between) between = &c;
      return false;
    };
    if (among) {
      for (uint64_t id : *among) {
        auto it = conns.find(id);
        if (it != conns.end() && consider(*it->second)) return it->second.get();
      }
      return between;
    }
    // The fronts of the slots' orders: the oldest connection that has sent no
    // request yet, else the one idle the longest. One changing phase on its
    // I/O thread meanwhile may still be at a front: it is passed over.
    using L = EvictionOrder::List;
    for (L which : {L::kFirst, L::kBetween}) {
      ConnBase* best = nullptr;
      for (auto& slot : slots) {
        std::lock_guard<std::mutex> g(slot->evictable.Mutex());
        for (ConnBase* c = slot->evictable.Front(which); c; c = c->evict_next) {
          Phase p = c->phase.load();
          if (c->evicted || c->closed || (p != Phase::kHeader && p != Phase::kKeepAlive)) continue;
          if (!best || c->evict_since < best->evict_since) best = c;
          break;
        }
      }
      if (best) return best;
    }
    return nullptr;
  }

  // Under mu.
  void evict(ConnBase& c) {
    c.evicted = true;
    placeEvictable(c, false);
    shutFd(c);
  }

  void armAccept() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (shutting_down || accepting || !acceptor.is_open()) return;
      accepting = true;
    }
    auto self = shared_from_this();
    IOSlot* slot = slots[next_slot.fetch_add(1, std::memory_order_relaxed) %
                         running_slots.load(std::memory_order_acquire)]
                       .get();
    acceptor.async_accept(slot->ioc, [self, slot](beast::error_code ec, tcp::socket sock) {
      {
        std::lock_guard<std::mutex> g(self->mu);
        self->accepting = false;
      }
      if (ec) {
        if (ec == net::error::operation_aborted) return;
        // Temporary trouble (e.g. out of descriptors): try again shortly.
        auto t = std::make_shared<net::steady_timer>(self->ioc, std::chrono::milliseconds(50));
        t->async_wait([self, t](beast::error_code) { self->armAccept(); });
        return;
      }
      if (self->opts.may_accept && !self->opts.may_accept()) {
        // No longer the process that serves this address: the connection is
        // closed unserved, and the socket is looked at again only shortly.
        beast::error_code ignored;
        sock.close(ignored);
        auto t = std::make_shared<net::steady_timer>(self->ioc, std::chrono::milliseconds(50));
        t->async_wait([self, t](beast::error_code) { self->armAccept(); });
        return;
      }
      self->startConnection(std::move(sock), slot);
      self->armAccept();
    });
  }

  // A connection that cannot be served: a short answer when it speaks plain
  // HTTP (never waiting for the client), then closed.
  void refuse(tcp::socket& sock, int status, std::string_view text) {
    if (!ssl) {
      std::string body = std::string(text) + "\r\n";
      std::string msg = "HTTP/1.1 " + std::to_string(status) + " " +
                        std::string(StatusText(status)) +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      [[maybe_unused]] auto n =
          ::send(sock.native_handle(), msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(sock.native_handle(), SHUT_WR);
    }
    beast::error_code ec;
    sock.close(ec);
  }

  void startConnection(tcp::socket sock, IOSlot* slot);

  // Ends a connection: under mu, so no one shuts a descriptor already reused.
  void endConnection(ConnBase& cs, tcp::socket& s) {
    {
      std::lock_guard<std::mutex> g(mu);
      setIdle(cs, false);
      cs.closed = true;
      beast::error_code ec;
      s.close(ec);
      releaseStream(cs);
      if (cs.peer_count) cs.peer_count->ids.erase(cs.id);
      if (cs.peer_count && --cs.peer_count->conns == 0) peers.erase(cs.peer);
      cs.peer_count.reset();
      conns.erase(cs.id);
    }
    cv.notify_all();
  }

  // Under mu.
  void releaseStream(ConnBase& cs) {
    if (!cs.stream_counted) return;
    cs.stream_counted = false;
    --streams;
    auto drop = [](auto& m, const std::string& k) {
      if (k.empty()) return;
      if (auto it = m.find(k); it != m.end() && --it->second == 0) m.erase(it);
    };
    drop(streams_by_user, cs.stream_user);
    drop(streams_by_token, cs.stream_token);
  }

  // Counts a new stream against the caps, or says why it may not open.
  std::optional<std::pair<int, std::string>> admitStream(ConnBase& cs, const std::string& user,
                                                         const std::string& token) {
    std::lock_guard<std::mutex> g(mu);
    if (streams >= opts.max_streams) return std::pair(503, std::string("too many open streams"));
    if (!user.empty()) {
      auto it = streams_by_user.find(user);
      if (it != streams_by_user.end() && it->second >= opts.max_streams_per_user)
        return std::pair(429, std::string("too many open streams for this user"));
    }
    if (!token.empty()) {
      auto it = streams_by_token.find(token);
      if (it != streams_by_token.end() && it->second >= opts.max_streams_per_token)
        return std::pair(429, std::string("too many open streams for this token"));
    }
    ++streams;
    if (!user.empty()) ++streams_by_user[user];
    if (!token.empty()) ++streams_by_token[token];
    cs.stream_user = user;
    cs.stream_token = token;
    cs.stream_counted = true;
    return std::nullopt;
  }
};

}  // namespace vl::httpserver
