#pragma once
// Stand-ins for the agent's peers that misbehave on purpose: an engine on a
// Unix socket that answers late or never, and a TCP forwarder that can drop
// every packet like a broken network while keeping the connections open.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::agent::stream::testing {

// Speaks just enough of the engine's HTTP API: "/_ping", the container list
// (empty) and anything else as 404. Each request gets its own connection.
class FakeEngine {
 public:
  enum class Mode { kAnswer, kHang };

  FakeEngine(std::string socketPath, Mode mode, std::chrono::milliseconds delay = {})
      : path_(std::move(socketPath)), mode_(mode), delay_(delay) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeEngine() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Host() const { return "unix://" + path_; }
  int Connections() const { return connections_; }
  int PeakOpen() const { return peak_; }
  int Requests(const std::string& pathPart) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& [p, c] : requests_)
      if (p.find(pathPart) != std::string::npos) n += c;
    return n;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      int open = ++open_;
      for (int peak = peak_; open > peak && !peak_.compare_exchange_weak(peak, open);) {
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string target = req.substr(0, req.find("\r\n"));
    {
      std::lock_guard<std::mutex> g(mu_);
      ++requests_[target];
    }
    // Hung: hold the connection until the client gives up (or the test ends).
    auto until = std::chrono::steady_clock::now() + delay_;
    while (!stop_ && (mode_ == Mode::kHang || std::chrono::steady_clock::now() < until)) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::read(c, buf, sizeof buf) <= 0) break;  // client left
    }
    if (mode_ == Mode::kAnswer && !stop_) {
      std::string body = target.find("/containers/json") != std::string::npos ? "[]"
                         : target.find("/_ping") != std::string::npos         ? "OK"
                                                                      : "{\"message\":\"no\"}";
      int status = body == "{\"message\":\"no\"}" ? 404 : 200;
      std::string resp = "HTTP/1.1 " + std::to_string(status) +
                         " X\r\nApi-Version: 1.45\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    }
    ::close(c);
    --open_;
  }

  std::string path_;
  Mode mode_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, open_{0}, peak_{0};
  std::mutex mu_;
  std::map<std::string, int> requests_;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// Forwards loopback TCP connections to a port. Partition() stops moving bytes
// in both directions without closing anything, as a network that silently
// drops packets; Heal() discards the connections that lived through it (their
// packets are lost, never delivered late) and lets new ones through again.
class StallingProxy {
 public:
  explicit StallingProxy(int targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StallingProxy() {
    stop_ = true;
    thread_.join();
    for (auto& p : pairs_) {
      ::close(p.a);
      ::close(p.b);
    }
    ::close(listen_);
  }
  int Port() const { return port_; }
  void Partition() { partitioned_ = true; }
  void Heal() { healRequested_ = true; }

 private:
  struct Pair {
    int a, b;
    bool doomed = false;
  };

  void run() {
    char buf[65536];
    while (!stop_) {
      if (healRequested_.exchange(false)) {
        for (auto it = pairs_.begin(); it != pairs_.end();) {
          if (it->doomed) {
            ::close(it->a);
            ::close(it->b);
            it = pairs_.erase(it);
          } else {
            ++it;
          }
        }
        partitioned_ = false;
      }
      std::vector<pollfd> p{{listen_, POLLIN, 0}};
      if (!partitioned_)
        for (const auto& pr : pairs_) {
          p.push_back({pr.a, POLLIN, 0});
          p.push_back({pr.b, POLLIN, 0});
        }
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(static_cast<uint16_t>(target_));
          ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a);
          pairs_.push_back({c, up});
        }
      }
      if (partitioned_) {
        for (auto& pr : pairs_) pr.doomed = true;
        continue;
      }
      std::vector<size_t> closed;
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const Pair& pr = pairs_[(i - 1) / 2];
        int from = p[i].fd, to = from == pr.a ? pr.b : pr.a;
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) {
          closed.push_back((i - 1) / 2);
          continue;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
      }
      // A side that closed ends its pair (indices from the back, so they stay valid).
      for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
        if (*it >= pairs_.size() || pairs_[*it].a < 0) continue;
        ::close(pairs_[*it].a);
        ::close(pairs_[*it].b);
        pairs_[*it].a = pairs_[*it].b = -1;
      }
      std::erase_if(pairs_, [](const Pair& pr) { return pr.a < 0; });
    }
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, partitioned_{false}, healRequested_{false};
  std::vector<Pair> pairs_;
  std::thread thread_;
};

}  // namespace vl::agent::stream::testing
