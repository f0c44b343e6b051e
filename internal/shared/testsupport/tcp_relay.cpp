/*
 * Forwards bytes between clients and a target, with one acceptor thread and one pump thread per
 * accepted connection. The derived constructors make the listening socket and pass it to start()
 * with a dial function; the acceptor then starts a pump for each client, and the pump dials the
 * target itself. The threads watch the atomics cut_ and stop_, while mu_ guards open_, through
 * which Cut() reaches sockets that pumps own. The derived destructors must call stop(), which
 * joins the threads.
 */
#include "internal/shared/testsupport/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace vl::testsupport {

namespace {

bool unixAddress(const std::string& path, sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  // The path must leave one byte for the terminating NUL, which the zeroed struct supplies, so a
  // path as long as sun_path is refused.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

// Joins nothing itself: destroying a std::thread that is still joinable ends the process, so
// stop() must have run by now.
Relay::~Relay() = default;

void Relay::start(int listen_fd, std::function<int()> dial) {
  listen_fd_ = listen_fd;
  dial_ = std::move(dial);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void Relay::stop() {
  // The exchange lets only the first call through, so a repeated stop() neither joins nor closes
  // twice.
  if (stop_.exchange(true)) return;
  Cut();
  // The acceptor goes first because it is what adds to pumps_. Once it has ended, the vector can
  // be walked without mu_, which the ending pumps still need to leave open_.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : pumps_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void Relay::Cut() {
  // Set before the sockets are shut down: a pump that registers its pair after the loop below sees
  // the flag in its own check and shuts the pair down itself.
  cut_ = true;
  std::lock_guard g(mu_);
  // Shut down, not closed, because the pump still owns the descriptors; this wakes its poll, and
  // the pump closes them.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void Relay::Resume() {
  cut_ = false;
}

void Relay::acceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit bounds how long stop() waits for this thread. With a listen_fd_ of -1, poll
    // ignores the entry and the loop idles.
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

void Relay::pump(int client) {
  int upstream = dial_();
  if (upstream < 0) {
    ::close(client);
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
  // Erased and closed under one lock, so Cut() cannot shut down a descriptor number that has been
  // reused.
  std::lock_guard g(mu_);
  open_.erase(client);
  open_.erase(upstream);
  ::close(client);
  ::close(upstream);
}

TcpRelay::TcpRelay(std::string host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(fd, 64) == 0) {
    // Port 0 was bound, so the kernel chose a free port, which is read back here. If the set-up
    // failed, port_ stays 0.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  start(fd, [host = std::move(host), port] {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &t.sin_addr);
    if (up >= 0 && ::connect(up, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) return up;
    if (up >= 0) ::close(up);
    return -1;
  });
}

UnixRelay::UnixRelay(std::string path, std::string target) : path_(std::move(path)) {
  ::unlink(path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a;
  if (fd >= 0 &&
      (!unixAddress(path_, a) || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
       ::listen(fd, 64) != 0)) {
    ::close(fd);
    // With -1 the relay starts all the same but accepts nothing, and stop() skips the close.
    fd = -1;
  }
  start(fd, [target = std::move(target)] {
    int up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un t;
    if (up >= 0 && unixAddress(target, t) &&
        ::connect(up, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0)
      return up;
    if (up >= 0) ::close(up);
    return -1;
  });
}

UnixRelay::~UnixRelay() {
  stop();
  ::unlink(path_.c_str());
}

}  // namespace vl::testsupport
