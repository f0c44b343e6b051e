#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "internal/shared/pg/pg_internal.h"

namespace vl::pg {

namespace {

// Cancel requests on their way, each on a thread of its own: bounded as the
// address lookups are, so a database that takes connections and never
// answers cannot pile threads up. Past the bound the connection is closed
// instead, which ends the statement once the server notices.
std::atomic<int> g_pending_cancels{0};
// How long one cancel request may take, from dialling to the server's close.
constexpr auto kCancelTimeout = std::chrono::seconds(5);

// The start of libpq's PGcancel (libpq 15's internal header): the server's
// address and the backend's key. PQcancel waits for the server without a
// deadline, so the request is sent on a socket of our own; the layout is
// trusted only when it gives this connection's backend and address family.
struct CancelHead {
  struct {
    sockaddr_storage addr;
    socklen_t salen;
  } raddr;
  int be_pid;
  int be_key;
};

bool cancelHeadValid(const CancelHead& k, PGconn* conn) {
  if (k.be_pid == 0 || k.be_pid != PQbackendPID(conn)) return false;
  if (k.raddr.salen == 0 || k.raddr.salen > sizeof(k.raddr.addr)) return false;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(PQsocket(conn), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  return peer.ss_family == k.raddr.addr.ss_family;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// The protocol's CancelRequest: dial, send the 16 bytes, wait for the server
// to close; all within the timeout.
void sendCancel(const CancelHead& k, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = ::socket(k.raddr.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&k.raddr.addr), k.raddr.salen) == 0;
  if (!ok && (errno == EINPROGRESS || errno == EAGAIN)) ok = waitFd(fd, POLLOUT, deadline);
  if (ok) {
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (ok) {
    uint32_t packet[4] = {htonl(16), htonl(80877102), htonl(static_cast<uint32_t>(k.be_pid)),
                          htonl(static_cast<uint32_t>(k.be_key))};
    const char* p = reinterpret_cast<const char*>(packet);
    size_t left = sizeof packet;
    while (ok && left > 0) {
      ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
      if (n > 0) {
        p += n;
        left -= static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        ok = waitFd(fd, POLLOUT, deadline);
      } else {
        ok = false;
      }
    }
  }
  // The server closes once it has read the request.
  if (ok) waitFd(fd, POLLIN, deadline);
  ::close(fd);
}

}  // namespace

int PendingCancels() {
  return g_pending_cancels.load();
}

namespace detail {

bool startCancel(PGconn* conn) {
  PGcancel* c = g_pending_cancels.fetch_add(1) < kMaxPendingCancels ? PQgetCancel(conn) : nullptr;
  if (c) {
    CancelHead head{};
    bool own = false;
    if (cancelHeadValid(*reinterpret_cast<const CancelHead*>(c), conn)) {
      head = *reinterpret_cast<const CancelHead*>(c);
      own = true;
    }
    try {
      std::thread([c, head, own] {
        if (own) {
          sendCancel(head, kCancelTimeout);
        } else {
          char buf[256];
          PQcancel(c, buf, sizeof buf);
        }
        PQfreeCancel(c);
        g_pending_cancels.fetch_sub(1);
      }).detach();
      return true;
    } catch (const std::system_error&) {
      PQfreeCancel(c);
    }
  }
  g_pending_cancels.fetch_sub(1);
  return false;
}

}  // namespace detail

}  // namespace vl::pg
