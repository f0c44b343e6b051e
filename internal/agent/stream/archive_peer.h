/*
 * Runs a small HTTP/1.1 server on a thread of its own, over plain sockets. Connections are taken
 * one at a time; each carries one request, gets at most one answer and is then closed. The
 * credential is checked before the method matters, and whatever is not a PUT is answered like a
 * GET, whatever its path. Tests steer the answers through atomics and read the outcome from
 * counters and the stored archive, which a mutex guards because the server thread uses it too.
 */
#pragma once
// The control plane's archive routes as a test peer on loopback: PUT stores a
// chunked upload when it ends cleanly, GET serves the stored archive. Requests
// without the expected bearer credential get 401.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace vl::agent::stream::testing {

class ArchivePeer {
 public:
  explicit ArchivePeer(std::string credential) : cred_(std::move(credential)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // No port was set before bind, so the system picked a free one; it is read back here for
    // URL().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Started in the body, not the initializer list: the thread uses members declared after
    // thread_, which are all initialized by now.
    thread_ = std::thread([this] { loop(); });
  }
  ~ArchivePeer() {
    // The order matters: the flag and the shutdown end the accept loop, join waits for a request
    // still being served, and the descriptor is closed once the thread no longer uses it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The upload's answer (204 normally).
  std::atomic<int> putStatus{204};
  // GET answers with a redirect to the same path elsewhere.
  std::atomic<bool> redirect{false};
  // GET sends only this many bytes of the archive, then drops the connection.
  std::atomic<long> cutAfter{-1};
  std::string Stored() {
    std::lock_guard<std::mutex> g(mu_);
    return stored_;
  }
  void Store(std::string s) {
    std::lock_guard<std::mutex> g(mu_);
    stored_ = std::move(s);
  }
  int Uploads() const { return uploads_; }
  int Aborted() const { return aborted_; }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      serve(c);
      ::close(c);
    }
  }
  // False at the end of the connection as well as on an error. May append more than the caller is
  // waiting for, so leftovers stay in `buf`.
  static bool readMore(int c, std::string& buf) {
    char tmp[65536];
    ssize_t n = ::read(c, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  static void writeAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a client that hung up into an error here; without it SIGPIPE could end
      // the test process. A send may also take just part of the data, hence the loop.
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void serve(int c) {
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(c, buf)) return;
    // Keeps the last header's line end, so the search below also matches when Authorization comes
    // last, and "abc" does not match a longer "abcd".
    std::string head = buf.substr(0, end + 2);
    buf.erase(0, end + 4);
    const bool put = head.starts_with("PUT ");
    if (head.find("Authorization: Bearer " + cred_ + "\r\n") == std::string::npos) {
      writeAll(c,
               "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
               "unauthorized");
      return;
    }
    if (put) {
      // Chunked body: complete only with its last chunk.
      std::string body;
      for (;;) {
        size_t nl;
        while ((nl = buf.find("\r\n")) == std::string::npos)
          if (!readMore(c, buf)) {
            ++aborted_;
            return;
          }
        // Chunk sizes are hexadecimal: "1a" means 26 bytes of data, and the loop below waits for
        // 28 to include the chunk's closing line end.
        size_t size = std::stoul(buf.substr(0, nl), nullptr, 16);
        buf.erase(0, nl + 2);
        while (buf.size() < size + 2)
          if (!readMore(c, buf)) {
            ++aborted_;
            return;
          }
        body.append(buf, 0, size);
        buf.erase(0, size + 2);
        if (size == 0) break;
      }
      // Stored before it is counted, so a test that sees the new count also finds the archive.
      // This happens whatever putStatus is set to.
      Store(body);
      ++uploads_;
      int st = putStatus;
      std::string reason = st == 204 ? "No Content" : "OK";
      writeAll(c, "HTTP/1.1 " + std::to_string(st) + " " + reason +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (redirect) {
      writeAll(c,
               "HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n");
      return;
    }
    std::string body = Stored();
    // Announces the full size even when the body is cut: with 1000 bytes stored and cutAfter at
    // 300, the client is promised 1000 and sees the connection close after 300.
    writeAll(c, "HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    long cut = cutAfter;
    // Negative means no cut, 0 sends the headers alone, and a cut beyond the end sends the whole
    // body.
    writeAll(c, cut >= 0 ? body.substr(0, static_cast<size_t>(cut)) : body);
  }

  std::string cred_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string stored_;
  std::atomic<int> uploads_{0}, aborted_{0};
};

}  // namespace vl::agent::stream::testing
