#pragma once
// The control plane's listening sockets, shared on one host between the
// processes started with the same addresses (an active server and its
// standbys). Whoever holds them offers them on an abstract Unix socket named
// after the user and the two addresses, and a standby takes them while the
// active process is well. On a takeover it then accepts on the very sockets
// the old process listened on, even while that one still holds them (stopped,
// or hung): new connections wait in the sockets' queue for the new active
// process instead of being refused or taken by one that no longer serves, and
// the addresses need never be free.
//
// Only a process of the same user is answered (both ends check the peer's
// credentials), only for the same two addresses, and only sockets that listen
// on the ports asked for are taken.
//
// Called by the server's start-up thread and the standby's wait; the offering
// runs on a thread of its own while sockets are held, until the object goes.
// The object owns its copies of the sockets.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/log/log.h"

namespace vl::app {

class ListenerShare {
 public:
  ListenerShare(log::Logger log, std::string http_addr, std::string grpc_addr);
  ~ListenerShare();
  ListenerShare(const ListenerShare&) = delete;
  ListenerShare& operator=(const ListenerShare&) = delete;

  // Asks the process of this host that holds the sockets for them, unless
  // they are held already; true when they are held now. Waits at most
  // `timeout` for an answer. Sockets taken are offered from then on.
  bool Obtain(std::chrono::milliseconds timeout);
  bool Held() const;
  // Copies of the held sockets (close-on-exec), the caller's; empty when none
  // are held.
  std::vector<int> HTTP() const;
  std::vector<int> GRPC() const;
  // Keeps copies of these listening sockets (the caller keeps its own) and
  // offers them from now on, unless sockets are held already.
  void Offer(const std::vector<int>& http, const std::vector<int>& grpc);

 private:
  void hold(std::vector<int> http, std::vector<int> grpc);
  void offerLoop();
  void answer(int conn);
  std::string request() const;

  log::Logger log_;
  const std::string http_addr_, grpc_addr_;
  const std::string name_;  // the abstract socket's name
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> http_, grpc_;
  bool stop_ = false;
  std::thread offering_;
};

}  // namespace vl::app
