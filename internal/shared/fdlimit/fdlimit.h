#pragma once
// How close the process is to its limit of open descriptors. The listeners
// stop taking new connections and sessions while fewer than a reserve are
// left, so the database pool, the other listener and the files keep the
// descriptors they need.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vl::fdlimit {

// What every listener leaves free of the process limit.
inline constexpr size_t kDescriptorReserve = 512;

// The soft limit on open descriptors; 0 when there is none.
size_t Limit();

class Gauge {
 public:
  explicit Gauge(size_t reserve = kDescriptorReserve) : reserve_(reserve) {}

  struct Reading {
    bool near = false;  // fewer than the reserve left
    size_t open = 0;
    size_t limit = 0;  // 0: no limit
  };
  // Counted at most ten times a second: a connection storm asks thousands of
  // times at once.
  Reading Check();
  size_t Reserve() const { return reserve_; }

 private:
  const size_t reserve_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point checked_{};
  Reading last_;
};

// The listening sockets of this process bound to TCP `port` (a server library
// that keeps its own listener, found by its port).
std::vector<int> ListeningSockets(int port);

// Holds new connections to `listeners` back in the kernel while the gauge
// says the process is near its limit: the listeners drop connection requests
// (a filter that drops every packet), so the clients retry their handshake a
// second or more later and nothing here accepts, refuses or closes a
// descriptor it does not have. The listeners' queue of handshakes waiting to
// be accepted is cut to kAcceptQueue, so a burst between two checks stays
// small. Checked every 50 ms (the gauge counts at most every 100 ms);
// `onChange` hears each closing (true) and opening (false).
class AcceptGate {
 public:
  static constexpr int kAcceptQueue = 128;
  AcceptGate(std::vector<int> listeners, Gauge& gauge, std::function<void(bool closed)> onChange);
  ~AcceptGate();  // opens the gate again
  AcceptGate(const AcceptGate&) = delete;
  AcceptGate& operator=(const AcceptGate&) = delete;

  bool Closed() const;

 private:
  void run();
  void set(bool closed);
  std::vector<int> listeners_;
  Gauge& gauge_;
  std::function<void(bool)> onChange_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace vl::fdlimit
