#pragma once
// A loopback TCP relay that a test can cut, to take a service away from a process and give it
// back without stopping the service for the other tests that share it: Cut() closes every
// relayed connection and closes new ones at once (as a stopped server does), Resume() relays
// again on the same port.

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vl::testsupport {

class TcpRelay {
 public:
  // Relays 127.0.0.1:Port() to `host`:`port`.
  TcpRelay(std::string host, int port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int Port() const { return port_; }
  void Cut();
  void Resume();

 private:
  void acceptLoop();
  void pump(int client);

  std::string host_;
  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<int> open_;  // both ends of every relayed connection
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace vl::testsupport
