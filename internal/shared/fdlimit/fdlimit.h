#pragma once
// How close the process is to its limit of open descriptors. The listeners
// stop taking new connections and sessions while fewer than a reserve are
// left, so the database pool, the other listener and the files keep the
// descriptors they need.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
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
    size_t limit = 0;    // 0: no limit
    uint64_t count = 0;  // which count this is: a new one is a larger number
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
  uint64_t counts_ = 0;
};

// A TCP listener of our own for a library that takes connections accepted
// elsewhere (gRPC's external connection acceptor). It accepts only while the
// process keeps more than the gauge's reserve of descriptors, and between two
// counts at most as many connections as the last count left room for, so a
// connection storm can never eat into the reserve. Held connections wait in
// the kernel (its queue is cut to kAcceptQueue; handshakes beyond it are
// retried by their clients a second or more later).
// Binds and listens on every address of "host:port" (empty host: every
// interface; "[::1]" for IPv6; port 0: a free one, the same for all), with
// GatedListener's queue; the sockets (non-blocking, close-on-exec) go into
// `fds`, the caller's. Empty on success, else why not.
std::string ListenAll(const std::string& addr, std::vector<int>& fds);
// The port a bound socket listens on; 0 when it cannot be told.
int PortOf(int fd);

class GatedListener {
 public:
  static constexpr int kAcceptQueue = 128;
  // Gets each accepted connection (non-blocking, close-on-exec) and owns it.
  using Take = std::function<void(int listener_fd, int fd)>;
  // `onHold` hears each start (true) and end (false) of holding connections.
  GatedListener(Gauge& gauge, Take take, std::function<void(bool held)> onHold);
  ~GatedListener();  // Stop()
  GatedListener(const GatedListener&) = delete;
  GatedListener& operator=(const GatedListener&) = delete;

  // Binds every address of "host:port" (empty host: every interface; "[::1]"
  // for IPv6; port 0: a free one, the same for all). Empty on success, else
  // why not.
  std::string Listen(const std::string& addr);
  // Accepts on sockets already listening (handed over by another process)
  // instead; the listener owns them.
  void Adopt(std::vector<int> fds);
  int Port() const { return port_; }
  // The listening sockets, still the listener's.
  const std::vector<int>& Sockets() const { return listeners_; }
  // Asked before each accept: while false nothing is accepted, and the
  // connections wait in the kernel for whoever accepts on the same sockets.
  // Set before Start.
  void SetGate(std::function<bool()> may_accept) { gate_ = std::move(may_accept); }
  // Starts accepting on a thread of its own.
  void Start();
  // Stops accepting and closes the listening sockets. Idempotent.
  void Stop();
  bool Held() const;

 private:
  void run();
  void hold(bool held);
  Gauge& gauge_;
  Take take_;
  std::function<void(bool)> onHold_;
  std::function<bool()> gate_;
  std::vector<int> listeners_;
  int port_ = 0;
  mutable std::mutex mu_;
  bool stop_ = false;
  bool held_ = false;
  std::thread thread_;
};

}  // namespace vl::fdlimit
