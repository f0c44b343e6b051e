#pragma once
// How close the process is to its limit of open descriptors. The listeners
// stop taking new connections and sessions while fewer than a reserve are
// left, so the database pool, the other listener and the files keep the
// descriptors they need.

#include <chrono>
#include <cstddef>
#include <mutex>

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

}  // namespace vl::fdlimit
