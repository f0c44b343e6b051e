// The real vl-quorlane under a low descriptor limit, flooded with agent
// connections far past its reserve: the REST API and the database pool keep
// answering throughout, and the agent port takes calls again afterwards.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>

#include <grpcpp/grpcpp.h>

#include "agent/v1/agent.grpc.pb.h"
#include "internal/shared/testsupport/skip.h"
#include "tests/e2e_fleet.h"

namespace vl::e2e {
namespace {

constexpr int kLimit = 1400;  // the server's; its reserve is 512
constexpr int kFlood = 2500;

// Holds kFlood connections to the agent port, opening each one again as soon
// as the server drops it, as agents reconnect, until stopped.
class Flood {
 public:
  explicit Flood(int port) : port_(port) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }

 private:
  int open() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void run() {
    std::vector<pollfd> fds(kFlood);
    for (auto& p : fds) p = {open(), POLLIN | POLLOUT, 0};
    char buf[4096];
    while (!stop_) {
      ::poll(fds.data(), fds.size(), 50);
      for (auto& p : fds) {
        if (p.revents & POLLOUT) p.events = POLLIN;  // connected: watch for the server's close
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
          if (::read(p.fd, buf, sizeof buf) <= 0 || (p.revents & (POLLHUP | POLLERR))) {
            ::close(p.fd);
            p = {open(), POLLIN | POLLOUT, 0};
          }
        }
        p.revents = 0;
      }
    }
    for (auto& p : fds) ::close(p.fd);
  }
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DescriptorFloodTest : public ServerTest {
 protected:
  DescriptorFloodTest() {
    server_wrapper_ = {"prlimit",
                       "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit)};
  }
  int GrpcPort() const { return std::stoi(grpc_.substr(grpc_.rfind(':') + 1)); }
  // The server's open descriptors (found by its agent address); -1 when unknown.
  int ServerDescriptors() const {
    for (const auto& p : fs::directory_iterator("/proc")) {
      std::ifstream f(p.path() / "cmdline");
      std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (cmd.find("--grpc-addr=" + grpc_) == std::string::npos ||
          cmd.find("prlimit") != std::string::npos)
        continue;
      std::error_code ec;
      int n = 0;
      for (fs::directory_iterator it(p.path() / "fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
      return n;
    }
    return -1;
  }
};

TEST_F(DescriptorFloodTest, RestAndDatabaseKeepAnsweringAndTheAgentPortRecovers) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  VL_SKIP_UNLESS(own.rlim_max >= kFlood + 1024, "descriptor limit too low for the flood");
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

  {
    Flood flood(GrpcPort());
    ASSERT_TRUE(Eventually(
        [&] { return Logs().find("holding new agent connections") != std::string::npos; }, 20s))
        << Logs();
    // Signed-in reads (the guard's user look-up and the list) and health (a
    // database ping) through new connections, while the flood goes on.
    int failures = 0, most = 0;
    std::string last;
    for (int i = 0; i < 25; ++i) {
      most = std::max(most, ServerDescriptors());
      for (const char* path : {"/api/health", "/api/servers"}) {
        auto r = Call("GET", path);
        if (r.status != 200) {
          ++failures;
          last = std::string(path) + ": " + std::to_string(r.status) + " " + r.body;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(failures, 0) << last << "\n" << Logs();
    // The flood got in only up to the reserve; the rest waits in the kernel.
    EXPECT_GT(most, 0);
    EXPECT_LT(most, kLimit - 256) << "descriptors taken into the reserve";
  }

  // The flood is gone: the agent port answers calls again (a bogus
  // enrollment is refused by the service, not by the transport).
  auto channel = grpc::CreateChannel(grpc_, grpc::InsecureChannelCredentials());
  auto stub = agent::v1::AgentSession::NewStub(channel);
  grpc::Status st;
  ASSERT_TRUE(Eventually(
      [&] {
        grpc::ClientContext c;
        c.set_deadline(std::chrono::system_clock::now() + 2s);
        agent::v1::EnrollRequest req;
        req.set_token("0000");
        agent::v1::EnrollResponse resp;
        st = stub->Enroll(&c, req, &resp);
        return st.error_code() != grpc::StatusCode::UNAVAILABLE &&
               st.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED;
      },
      30s))
      << st.error_code() << " " << st.error_message() << "\n"
      << Logs();
  EXPECT_FALSE(st.ok());
}

}  // namespace
}  // namespace vl::e2e
