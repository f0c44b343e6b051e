/*
 * Keeps a set of non-blocking TCP connections to a local port and dials again when the server
 * closes one. The constructor starts a thread whose poll loop owns the sockets. The destructor
 * sets a flag, which the loop checks after waiting at most 50 ms in poll(), and joins the thread
 * before the members go away.
 */
#include "tests/support/silent_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace vl::systemtest {

SilentFlood::SilentFlood(int port, std::vector<std::string> sources, size_t per_source)
    : port_(port), sources_(std::move(sources)), per_source_(per_source) {
  thread_ = std::thread([this] { run(); });
}

SilentFlood::~SilentFlood() {
  stop_ = true;
  thread_.join();
}

int SilentFlood::dial(const std::string& source) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

void SilentFlood::run() {
  struct Slot {
    size_t source;
  };
  std::vector<pollfd> fds;
  // Runs parallel to `fds`, so a replacement is dialled from the same source.
  std::vector<Slot> slots;
  for (size_t s = 0; s < sources_.size(); ++s) {
    for (size_t i = 0; i < per_source_; ++i) {
      fds.push_back({dial(sources_[s]), POLLIN | POLLOUT, 0});
      slots.push_back({s});
    }
  }
  open_ = fds.size();
  char buf[512];
  while (!stop_) {
    ::poll(fds.data(), fds.size(), 50);
    for (size_t i = 0; i < fds.size(); ++i) {
      auto& p = fds[i];
      if (p.fd < 0) {
        // An earlier dial failed; poll() skips negative descriptors, so each round tries again.
        p = {dial(sources_[slots[i].source]), POLLIN | POLLOUT, 0};
        continue;
      }
      // An idle connected socket stays writable, so keeping POLLOUT would make poll() return at
      // once and spin.
      if (p.revents & POLLOUT) p.events = POLLIN;  // connected: watch for the server's close
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        if (::read(p.fd, buf, sizeof buf) <= 0 || (p.revents & (POLLHUP | POLLERR))) {
          ::close(p.fd);
          ++closed_;
          p = {dial(sources_[slots[i].source]), POLLIN | POLLOUT, 0};
        }
      }
      p.revents = 0;
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
}

}  // namespace vl::systemtest
