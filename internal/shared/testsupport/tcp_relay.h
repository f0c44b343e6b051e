#pragma once
// A loopback relay that a test can cut, to take a service away from a process and give it
// back without stopping the service for the other tests that share it: Cut() closes every
// relayed connection and closes new ones at once (as a stopped server does), Resume() relays
// again on the same address. TcpRelay stands in front of a TCP port, UnixRelay in front of a
// Unix socket (a container engine's).

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vl::testsupport {

class Relay {
 public:
  virtual ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void Cut();
  void Resume();

 protected:
  // `listen_fd`: a listening socket; `dial`: a new connection to the target, -1 on failure.
  Relay() = default;
  void start(int listen_fd, std::function<int()> dial);
  void stop();

 private:
  void acceptLoop();
  void pump(int client);

  int listen_fd_ = -1;
  std::function<int()> dial_;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<int> open_;  // both ends of every relayed connection
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

class TcpRelay final : public Relay {
 public:
  // Relays 127.0.0.1:Port() to `host`:`port`.
  TcpRelay(std::string host, int port);
  ~TcpRelay() override { stop(); }
  int Port() const { return port_; }

 private:
  int port_ = 0;
};

class UnixRelay final : public Relay {
 public:
  // Relays the socket made at `path` to the one at `target`.
  UnixRelay(std::string path, std::string target);
  ~UnixRelay() override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vl::testsupport
