/*
 * Passes listening TCP sockets between processes of one user on one host over an abstract Unix
 * socket. A share gets sockets from Offer, as copies of the caller's, or from Obtain, which
 * connects, sends a request text and receives a line of counts with the descriptors attached. Both
 * end in hold, which stores the sockets and starts the offering thread. That thread binds the
 * shared name, or retries while it is taken, and answers matching requests. The first set held is
 * kept until destruction; mu_ guards the two vectors and stop_.
 */
#include "internal/quorlane/app/listener_share.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "internal/quorlane/httpserver/http.h"
#include "internal/shared/fdlimit/fdlimit.h"

namespace vl::app {
namespace {

using Steady = std::chrono::steady_clock;

// Sockets per address at most (one per address family the host name gives).
constexpr size_t kMaxSockets = 8;
// The answering side compares the whole request byte for byte, so builds that differ in this text
// do not share sockets.
constexpr std::string_view kMagic = "vl-quorlane listeners 1\n";

// FNV-1a gives the same result in every build, which the shared name needs and std::hash does not
// promise. A collision does no harm, since the request carries the full addresses.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Abstract names are compared over the full length passed, so len counts just the family, the
// leading NUL and the n name bytes; sizeof a would add the trailing zeros to the name.
sockaddr_un abstractAddress(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path + 1, name.data(), n);  // a leading NUL: no file on disk
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

// The kernel supplies these credentials, not the peer. A failed lookup counts as another user.
bool sameUser(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) == 0 && c.uid == ::geteuid();
}

// The port of "host:port"; 0 when there is none to share (none, or a free one).
int portOf(const std::string& addr) {
  auto hp = httpserver::SplitHostPort(addr);
  if (!hp) return 0;
  int port = 0;
  const std::string& tail = hp->second;
  auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), port);
  // The whole tail must be digits: "8443x" stops before the end and gives 0, as a service name
  // does.
  if (ec != std::errc() || p != tail.data() + tail.size()) return 0;
  return port;
}

// A socket handed over is taken only when it is a TCP listener on the port asked for.
bool listensOn(int fd, int port) {
  int on = 0, type = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0 || !on) return false;
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  return port != 0 && fdlimit::PortOf(fd) == port;
}

// The time left is computed anew each round, so an interrupted poll does not prolong the wait.
// True may also mean an error or hang-up, which the caller's next read reveals.
bool waitFor(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// All or nothing: if one duplication fails, those already made are closed and the result is empty.
std::vector<int> copies(const std::vector<int>& fds) {
  std::vector<int> out;
  for (int fd : fds) {
    int c = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (c < 0) {
      closeAll(out);
      return {};
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

// name_ is built from the members, not the moved-from parameters, which relies on the addresses
// being declared before it.
ListenerShare::ListenerShare(log::Logger log, std::string http_addr, std::string grpc_addr)
    : log_(std::move(log)),
      http_addr_(std::move(http_addr)),
      grpc_addr_(std::move(grpc_addr)),
      name_(fmt::format("vl-quorlane/{}/{:016x}", ::geteuid(),
                        fnv1a(http_addr_ + "\n" + grpc_addr_))) {}

// The lock is released before the join because the offering thread needs it to see stop_. The
// sockets are closed only after the join, since answer() uses them outside the lock.
ListenerShare::~ListenerShare() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (offering_.joinable()) offering_.join();
  closeAll(http_);
  closeAll(grpc_);
}

std::string ListenerShare::request() const {
  return std::string(kMagic) + http_addr_ + "\n" + grpc_addr_ + "\n";
}

bool ListenerShare::Held() const {
  std::lock_guard<std::mutex> g(mu_);
  return !http_.empty() && !grpc_.empty();
}

std::vector<int> ListenerShare::HTTP() const {
  std::lock_guard<std::mutex> g(mu_);
  return copies(http_);
}

std::vector<int> ListenerShare::GRPC() const {
  std::lock_guard<std::mutex> g(mu_);
  return copies(grpc_);
}

void ListenerShare::Offer(const std::vector<int>& http, const std::vector<int>& grpc) {
  auto h = copies(http), g = copies(grpc);
  if (h.empty() || g.empty()) {
    closeAll(h);
    closeAll(g);
    return;
  }
  hold(std::move(h), std::move(g));
}

void ListenerShare::hold(std::vector<int> http, std::vector<int> grpc) {
  std::lock_guard<std::mutex> g(mu_);
  // Takes ownership in either case: when a set is already held or the object is stopping, the new
  // sockets are closed.
  if (!http_.empty() || stop_) {
    closeAll(http);
    closeAll(grpc);
    return;
  }
  http_ = std::move(http);
  grpc_ = std::move(grpc);
  if (!offering_.joinable()) offering_ = std::thread([this] { offerLoop(); });
}

bool ListenerShare::Obtain(std::chrono::milliseconds timeout) {
  if (Held()) return true;
  const int http_port = portOf(http_addr_), grpc_port = portOf(grpc_addr_);
  if (http_port == 0 || grpc_port == 0) return false;
  const auto deadline = Steady::now() + timeout;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  std::vector<int> got;
  bool ok = [&] {
    socklen_t len = 0;
    sockaddr_un a = abstractAddress(name_, len);
    // A Unix connect does not stay in progress, so when nobody listens under the name this fails
    // at once without using up the timeout.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return false;
    if (!sameUser(fd)) return false;
    std::string req = request();
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return false;
    if (!waitFor(fd, POLLIN, deadline)) return false;
    char text[64] = {};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2 * kMaxSockets)] = {};
    iovec io{text, sizeof text - 1};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
    // The kernel has already installed the received descriptors in this process, so they are
    // collected before any check; got owns them, and closeAll below releases them on every
    // failure.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < k; ++i) {
        int r;
        std::memcpy(&r, CMSG_DATA(c) + i * sizeof(int), sizeof r);
        got.push_back(r);
      }
    }
    if (n <= 0 || (m.msg_flags & MSG_CTRUNC)) return false;
    size_t nh = 0, ng = 0;
    // The text says how to divide got: "1 2" means the first socket is for HTTP and the next two
    // for gRPC, and three must have arrived.
    if (std::sscanf(text, "%zu %zu", &nh, &ng) != 2 || nh == 0 || ng == 0 || nh + ng != got.size())
      return false;
    for (size_t i = 0; i < got.size(); ++i)
      if (!listensOn(got[i], i < nh ? http_port : grpc_port)) return false;
    std::vector<int> http(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(nh));
    std::vector<int> grpc(got.begin() + static_cast<std::ptrdiff_t>(nh), got.end());
    // The sockets now belong to http and grpc; clearing without closing keeps closeAll below away
    // from them.
    got.clear();
    hold(std::move(http), std::move(grpc));
    return true;
  }();
  ::close(fd);
  closeAll(got);
  if (ok)
    log_.Info("keeping the sockets of this host's control plane for a takeover",
              {{"http_addr", http_addr_}, {"grpc_addr", grpc_addr_}});
  // Asked again because hold() discards the sockets when the object is stopping.
  return ok && Held();
}

void ListenerShare::offerLoop() {
  int lfd = -1;
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    if (lfd < 0) {
      l.unlock();
      // One holder at a time answers under the name; the others try again
      // now and then, for when it goes.
      lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      socklen_t len = 0;
      sockaddr_un a = abstractAddress(name_, len);
      if (lfd >= 0 &&
          (::bind(lfd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(lfd, 8) != 0)) {
        ::close(lfd);
        lfd = -1;
      }
      l.lock();
      if (lfd < 0) {
        cv_.wait_for(l, std::chrono::seconds(2), [&] { return stop_; });
        continue;
      }
    }
    l.unlock();
    pollfd p{lfd, POLLIN, 0};
    // Notifying cv_ does not wake a poll, so the 250 ms limit bounds how long the destructor waits
    // for an idle thread.
    if (::poll(&p, 1, 250) > 0) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        answer(c);
        ::close(c);
      }
    }
    l.lock();
  }
  if (lfd >= 0) ::close(lfd);
}

void ListenerShare::answer(int conn) {
  if (!sameUser(conn)) return;
  const std::string want = request();
  std::string got;
  // One deadline covers the whole request, so a silent or slow peer holds up the offering thread
  // for a second at most here.
  const auto deadline = Steady::now() + std::chrono::seconds(1);
  while (got.size() < want.size()) {
    if (!waitFor(conn, POLLIN, deadline)) return;
    char buf[512];
    ssize_t n = ::recv(conn, buf, std::min(sizeof buf, want.size() - got.size()), 0);
    if (n <= 0) return;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got != want) return;
  std::vector<int> fds;
  std::string text;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The receiver's control buffer has room for this many per address; more would arrive
    // truncated and be rejected.
    if (http_.size() > kMaxSockets || grpc_.size() > kMaxSockets) return;
    text = fmt::format("{} {}\n", http_.size(), grpc_.size());
    fds = http_;
    fds.insert(fds.end(), grpc_.begin(), grpc_.end());
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2 * kMaxSockets)] = {};
  iovec io{text.data(), text.size()};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  // The fds are this object's until it goes, which waits for this thread.
  (void)::sendmsg(conn, &m, MSG_NOSIGNAL);
}

}  // namespace vl::app
