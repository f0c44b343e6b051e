// The hand-over of the listening sockets between the control-plane processes
// of one host (here: share objects of one process, which speak to each other
// over the same abstract socket as two processes do).
#include "internal/quorlane/app/listener_share.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "internal/shared/fdlimit/fdlimit.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;

// A listener on a free loopback port and the address it stands for.
struct Listening {
  std::vector<int> fds;
  std::string addr;
  Listening() {
    EXPECT_EQ(fdlimit::ListenAll("127.0.0.1:0", fds), "");
    if (!fds.empty()) addr = "127.0.0.1:" + std::to_string(fdlimit::PortOf(fds[0]));
  }
  ~Listening() {
    for (int fd : fds) ::close(fd);
  }
};

ino_t inode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

bool obtainWithin(ListenerShare& s, std::chrono::seconds limit) {
  // The holder's offer starts on a thread of its own.
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (s.Obtain(500ms)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A connection to `addr` arrives on `fd`.
bool acceptsOn(int fd, int port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  pollfd p{fd, POLLIN, 0};
  ok = ok && ::poll(&p, 1, 10000) == 1;
  int got = ok ? ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (got >= 0) ::close(got);
  ::close(c);
  return got >= 0;
}

// The standby takes the active process's very sockets, which stay open and
// listening with it once the active one has let go of them; and then it
// offers them in turn to the next process. A process with other addresses
// finds nothing.
TEST(ListenerShareTest, AStandbyTakesTheSocketsAndKeepsThemListening) {
  Listening http, grpc;
  ASSERT_FALSE(http.addr.empty());
  ASSERT_FALSE(grpc.addr.empty());
  auto active = std::make_unique<ListenerShare>(log::Logger(), http.addr, grpc.addr);
  active->Offer(http.fds, grpc.fds);
  EXPECT_TRUE(active->Held());

  ListenerShare standby(log::Logger(), http.addr, grpc.addr);
  ASSERT_TRUE(obtainWithin(standby, 30s));
  auto h = standby.HTTP(), g = standby.GRPC();
  ASSERT_EQ(h.size(), 1u);
  ASSERT_EQ(g.size(), grpc.fds.size());
  EXPECT_EQ(inode(h[0]), inode(http.fds[0])) << "not the same socket";
  EXPECT_EQ(inode(g[0]), inode(grpc.fds[0]));

  ListenerShare other(log::Logger(), http.addr, "127.0.0.1:1");
  EXPECT_FALSE(other.Obtain(300ms));

  // The active process goes with every copy it had.
  active.reset();
  for (int& fd : http.fds) ::close(std::exchange(fd, -1));
  http.fds.clear();
  EXPECT_TRUE(acceptsOn(h[0], fdlimit::PortOf(h[0])));

  ListenerShare next(log::Logger(), http.addr, grpc.addr);
  ASSERT_TRUE(obtainWithin(next, 30s));
  auto n = next.HTTP();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(inode(n[0]), inode(h[0]));
  for (int fd : h) ::close(fd);
  for (int fd : g) ::close(fd);
  for (int fd : n) ::close(fd);
}

}  // namespace
}  // namespace vl::app
