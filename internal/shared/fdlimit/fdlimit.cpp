#include "internal/shared/fdlimit/fdlimit.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace vl::fdlimit {

size_t Limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(lim.rlim_cur);
}

namespace {

// Entries of /proc/self/fd, less "." and ".." and the directory's own
// descriptor; 0 when it cannot be read. Kernels from 6.2 on give the count as
// the directory's size: listing 15,000 descriptors ten times a second cost the
// agent service a tenth of a core.
size_t countOpen() {
  struct stat st {};
  if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) return static_cast<size_t>(st.st_size);
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n > 0 ? n - 1 : 0;
}

}  // namespace

Gauge::Reading Gauge::Check() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(mu_);
  if (now - checked_ < std::chrono::milliseconds(100)) return last_;
  checked_ = now;
  Reading r;
  r.limit = Limit();
  if (r.limit != 0) {
    r.open = countOpen();
    r.near = r.open != 0 && r.open + reserve_ >= r.limit;
  }
  r.count = ++counts_;
  last_ = r;
  return r;
}

GatedListener::GatedListener(Gauge& gauge, Take take, std::function<void(bool held)> onHold)
    : gauge_(gauge), take_(std::move(take)), onHold_(std::move(onHold)) {}

GatedListener::~GatedListener() {
  Stop();
}

std::string ListenAll(const std::string& addr, std::vector<int>& fds) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return "address must be host:port";
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res))
    return ::gai_strerror(rc);
  std::string why;
  int bound_port = 0;
  size_t before = fds.size();
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // IPv4 and IPv6 of the same name are bound side by side.
    if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage sa{};
    std::memcpy(&sa, ai->ai_addr, ai->ai_addrlen);
    // Every address gets the port the first one was given.
    if (bound_port != 0) {
      if (sa.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(bound_port);
      if (sa.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(bound_port);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), ai->ai_addrlen) != 0 ||
        ::listen(fd, GatedListener::kAcceptQueue) != 0) {
      why = std::strerror(errno);
      ::close(fd);
      continue;
    }
    if (bound_port == 0) bound_port = PortOf(fd);
    fds.push_back(fd);
  }
  ::freeaddrinfo(res);
  if (fds.size() == before) return why.empty() ? "no address to listen on" : why;
  return "";
}

int PortOf(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return 0;
}

std::string GatedListener::Listen(const std::string& addr) {
  std::string why = ListenAll(addr, listeners_);
  if (!listeners_.empty()) port_ = PortOf(listeners_.front());
  return why;
}

void GatedListener::Adopt(std::vector<int> fds) {
  for (int fd : fds) listeners_.push_back(fd);
  if (!listeners_.empty()) port_ = PortOf(listeners_.front());
}

void GatedListener::Start() {
  thread_ = std::thread([this] { run(); });
}

void GatedListener::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
}

bool GatedListener::Held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

void GatedListener::hold(bool held) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (held == held_) return;
    held_ = held;
  }
  if (onHold_) onHold_(held);
}

void GatedListener::run() {
  std::vector<pollfd> fds;
  for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
  uint64_t counted = 0;  // the count the room below is from
  size_t room = 0;       // connections that count left room for, less those taken since
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_) return;
    }
    auto r = gauge_.Check();
    if (r.count != counted) {
      counted = r.count;
      room = r.limit == 0                          ? SIZE_MAX
             : r.open + gauge_.Reserve() < r.limit ? r.limit - r.open - gauge_.Reserve()
                                                   : 0;
    }
    if (room == 0) {
      // Nothing is accepted until a later count shows room again.
      hold(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    hold(false);
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (gate_ && !gate_()) {
      // Left for the process that serves these sockets now.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    for (auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      while (room > 0) {
        int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          // Out of descriptors after all (another part of the process took
          // them): wait for the next count.
          if (errno == EMFILE || errno == ENFILE) room = 0;
          break;
        }
        if (room != SIZE_MAX) --room;
        // Small messages (heartbeats, replies) go out at once, as on the
        // library's own listener.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        take_(p.fd, fd);
      }
    }
  }
}

}  // namespace vl::fdlimit
