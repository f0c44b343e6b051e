#pragma once
// Connections that never send a byte, held open against a TCP server from
// chosen loopback source addresses and opened again as soon as the server
// closes one, as a client that floods a server with silent connections does.
// Runs on a thread of its own until destroyed.

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace vl::systemtest {

class SilentFlood {
 public:
  // `per_source` connections from each of `sources` (e.g. "127.0.4.1") to
  // 127.0.0.1:`port`.
  SilentFlood(int port, std::vector<std::string> sources, size_t per_source);
  ~SilentFlood();
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;

  // Connections the server has closed so far (each was opened again).
  size_t Closed() const { return closed_; }
  // Connections open now (dialled or connected).
  size_t Open() const { return open_; }

 private:
  int dial(const std::string& source) const;
  void run();

  int port_;
  std::vector<std::string> sources_;
  size_t per_source_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> closed_{0}, open_{0};
  std::thread thread_;
};

}  // namespace vl::systemtest
