#include "internal/shared/testsupport/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace vl::testsupport {

TcpRelay::TcpRelay(std::string host, int port) : host_(std::move(host)), target_port_(port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(listen_fd_, 64) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpRelay::~TcpRelay() {
  stop_ = true;
  Cut();
  acceptor_.join();
  for (auto& t : pumps_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void TcpRelay::Cut() {
  cut_ = true;
  std::lock_guard g(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TcpRelay::Resume() {
  cut_ = false;
}

void TcpRelay::acceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (cut_) {
      ::close(client);
      continue;
    }
    std::lock_guard g(mu_);
    pumps_.emplace_back([this, client] { pump(client); });
  }
}

void TcpRelay::pump(int client) {
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(target_port_));
  ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(client);
    if (upstream >= 0) ::close(upstream);
    return;
  }
  {
    std::lock_guard g(mu_);
    open_.insert(client);
    open_.insert(upstream);
  }
  if (cut_) {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
  }
  std::array<char, 16384> buf;  // a test thread's own stack, not an agent's
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!stop_) {
    if (::poll(fds, 2, 200) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      // Once cut, nothing more passes, not even what was still queued.
      if (n <= 0 || cut_) {
        done = true;
        break;
      }
      int to = fds[1 - i].fd;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf.data() + off, static_cast<size_t>(n - off));
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  std::lock_guard g(mu_);
  open_.erase(client);
  open_.erase(upstream);
  ::close(client);
  ::close(upstream);
}

}  // namespace vl::testsupport
