#include "internal/shared/fdlimit/fdlimit.h"

#include <dirent.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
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
  last_ = r;
  return r;
}

std::vector<int> ListeningSockets(int port) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage a{};
    socklen_t alen = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) continue;
    int p = -1;
    if (a.ss_family == AF_INET) p = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) p = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    if (p == port) out.push_back(fd);
  }
  ::closedir(d);
  return out;
}

AcceptGate::AcceptGate(std::vector<int> listeners, Gauge& gauge,
                       std::function<void(bool closed)> onChange)
    : listeners_(std::move(listeners)), gauge_(gauge), onChange_(std::move(onChange)) {
  // Between two checks the library accepts whatever the kernel has queued: a
  // short queue keeps that well inside the reserve (handshakes beyond it are
  // retried by their clients a second later).
  for (int fd : listeners_) ::listen(fd, kAcceptQueue);
  thread_ = std::thread([this] { run(); });
}

AcceptGate::~AcceptGate() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  set(false);
}

bool AcceptGate::Closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

void AcceptGate::run() {
  std::unique_lock<std::mutex> g(mu_);
  while (!cv_.wait_for(g, std::chrono::milliseconds(50), [this] { return stop_; })) {
    g.unlock();
    set(gauge_.Check().near);
    g.lock();
  }
}

void AcceptGate::set(bool closed) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed == closed_) return;
    closed_ = closed;
  }
  for (int fd : listeners_) {
    if (closed) {
      // On a listening TCP socket the filter sees the handshake's packets.
      static sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
      sock_fprog prog{.len = 1, .filter = dropAll};
      ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
    } else {
      int unused = 0;
      ::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
    }
  }
  if (onChange_) onChange_(closed);
}

}  // namespace vl::fdlimit
