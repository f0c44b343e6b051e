// Hostile and demanding clients against the real listener over real sockets:
// oversized headers, bodies nobody asked for, no threads left, silent and
// idle connections at the cap.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/quorlane/httpserver/server.h"
#include "internal/quorlane/httpserver/server_testing.h"
#include "internal/quorlane/httpserver/testclient.h"
#include "internal/shared/chan/keyed_bus.h"
#include "internal/shared/testsupport/netns.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/testsupport/time_scale.h"

namespace vl::httpserver {
namespace {

using testing::Client;
using testing::ShellOutput;
using testing::Fetch;
using testing::RunningServer;
using testing::SelfSignedKeyPair;

// A raw connection: the test decides every byte the server sees.
class Raw {
 public:
  explicit Raw(const std::string& addr, const char* source = nullptr, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (source) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, source, &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // False once the server stopped taking bytes (it closed the connection).
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What the server sends until it closes or falls silent for `wait`.
  std::string ReadAll(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // The status line and headers of the first answer.
  std::string ReadHead(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      if (::recv(fd_, &c, 1, 0) <= 0) break;
      out += c;
    }
    return out;
  }
  // One short text frame from the server (unmasked, under 126 bytes).
  std::optional<std::string> ReadSmallText(
      std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    auto head = readExactly(2, wait);
    if (!head || ((*head)[0] & 0x0f) != 1 || ((*head)[1] & 0x7f) >= 126) return std::nullopt;
    return readExactly(static_cast<size_t>((*head)[1] & 0x7f), wait);
  }
  // True when the server closed the connection within `wait`.
  bool Closed(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  std::optional<std::string> readExactly(size_t n, std::chrono::milliseconds wait) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
      char buf[256];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return std::nullopt;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// The opening handshake of a WebSocket on `target`.
std::string upgradeRequest(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

Handler echoPath() {
  return [](Request& req, Response& w) { w.body = "ok " + req.path; };
}

TEST(ServerAbuse, AHugeHeaderFieldIsAnswered431AndTheServerGoesOn) {
  // The default header limit, and one far above the size of a single field
  // (where the HTTP library itself refuses the field).
  for (size_t limit : {size_t{64} << 10, size_t{1} << 20}) {
    SCOPED_TRACE(limit);
    RunningServer r(echoPath(), {.max_header_bytes = limit});
    for (const char* name :
         {static_cast<const char*>("Authorization"), static_cast<const char*>(nullptr)}) {
      Raw c(r.addr());
      ASSERT_TRUE(c.connected());
      std::string big(70000, 'a');
      std::string req = "GET / HTTP/1.1\r\nHost: x\r\n";
      req += name ? std::string(name) + ": " + big : big + ": v";
      req += "\r\n\r\n";
      c.Send(req);
      EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 431 ")) << (name ? name : "long name");
    }
    auto after = Fetch(r.addr(), "GET", "/still");
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_EQ(after->body, "ok /still");
  }
}

TEST(ServerAbuse, AHugeHeaderFieldOverHTTPSIsAnswered431) {
  SelfSignedKeyPair tls;
  ASSERT_TRUE(tls.made);
  const std::string &cert = tls.cert, &key = tls.key;
  RunningServer r(
      echoPath(),
      {.tls_cert_file = cert, .tls_key_file = key, .max_header_bytes = size_t{1} << 20});
  std::string big(70000, 'b');
  std::string cmd =
      "curl -sk --max-time 10 -o /dev/null -w '%{http_code}' -H 'Authorization: " + big +
      "' https://" + r.addr() + "/a";
  EXPECT_EQ(ShellOutput(cmd), "431");
  EXPECT_EQ(ShellOutput("curl -sk --max-time 10 https://" + r.addr() + "/b"), "ok /b");
}

TEST(ServerAbuse, BodiesAreReadOnlyWhenAskedAndCutAtTheLimit) {
  std::atomic<int> handled{0};
  RunningServer r([&](Request& req, Response& w) {
    if (req.path == "/guarded") {
      Error(w, "unauthorized", 401);  // a guard that never looks at the body
      return;
    }
    WithBody(1024, [&](Request& q, Response& a) {
      ++handled;
      a.body = "got " + std::to_string(q.body.size());
    })(req, w);
  });

  struct Case {
    const char* name;
    std::string head;  // everything up to and including the blank line
    std::string body;  // sent after the head (the server may cut it short)
    std::string want;  // the status line's start
    bool handler_runs;
  };
  const std::string declared_huge = "Content-Length: 104857600\r\n";
  std::vector<Case> cases = {
      {"small body", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "hello",
       "HTTP/1.1 200 ", true},
      {"declared too long", "POST /x HTTP/1.1\r\nHost: x\r\n" + declared_huge + "\r\n", "",
       "HTTP/1.1 413 ", false},
      {"chunked past the limit",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "", "HTTP/1.1 413 ",
       false},
      {"refused before the body",
       "POST /guarded HTTP/1.1\r\nHost: x\r\n" + declared_huge + "Expect: 100-continue\r\n\r\n", "",
       "HTTP/1.1 401 ", false},
  };
  // Chunks of 512 bytes, far more of them than the limit allows; the answer
  // comes as soon as the limit is passed, long before the client is done.
  for (int i = 0; i < 64; ++i) cases[2].body += "200\r\n" + std::string(512, 'c') + "\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = handled;
    Raw conn(r.addr());
    ASSERT_TRUE(conn.connected());
    conn.Send(c.head);
    conn.Send(c.body);
    std::string head = conn.ReadHead();
    EXPECT_TRUE(head.starts_with(c.want)) << head;
    EXPECT_EQ(handled - before, c.handler_runs ? 1 : 0);
    // Never a 100 Continue for a body that will not be read.
    EXPECT_EQ(head.find("100 Continue"), std::string::npos);
  }
  // The server keeps serving.
  auto ok = Fetch(r.addr(), "POST", "/x", {}, "abc");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "got 3");
}

// A long body ends exactly where its framing says, however the handler reads
// it: the request sent right behind it on the same connection is served as
// itself, and a body left half read is never taken for a request.
TEST(ServerAbuse, ALongBodyEndsWhereItsFramingSays) {
  RunningServer r([](Request& req, Response& w) {
    if (req.method != "PUT") {
      w.body = "next " + req.path;
      return;
    }
    const size_t piece = std::stoul(std::string(req.headers.Get("X-Piece")));
    const size_t stop = std::stoul(std::string(req.headers.Get("X-Stop")));
    std::vector<char> buf(piece);
    uint64_t got = 0, fnv = 14695981039346656037ull;
    while (got < stop) {
      auto n = req.ReadBodySome(buf.data(), std::min<uint64_t>(buf.size(), stop - got), 64 << 20);
      if (!n) return Error(w, n.error().Message(), 400);
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i)
        fnv = (fnv ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
      got += *n;
    }
    w.body = std::to_string(got) + " " + std::to_string(fnv);
  });
  auto fnvOf = [](const std::string& d) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : d) h = (h ^ c) * 1099511628211ull;
    return h;
  };
  struct Case {
    const char* name;
    size_t size, piece, stop;
    bool chunked;
  };
  const Case cases[] = {
      {"declared, small reads", 300000, 1000, SIZE_MAX, false},
      {"declared, reads larger than a trip", (3 << 20) + 1, 2 << 20, SIZE_MAX, false},
      {"declared, reads of several trips", (9 << 20) + 5, 6 << 20, SIZE_MAX, false},
      {"declared, left half read after whole trips", 9 << 20, 5 << 20, 6 << 20, false},
      {"chunked", 300000, 7777, SIZE_MAX, true},
      {"declared, left half read", 300000, 4096, 100000, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string data(tc.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    std::string req = "PUT /blob HTTP/1.1\r\nHost: x\r\nX-Piece: " + std::to_string(tc.piece) +
                      "\r\nX-Stop: " + std::to_string(std::min(tc.stop, tc.size)) + "\r\n";
    if (tc.chunked) {
      req += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < data.size(); at += 65536) {
        size_t k = std::min<size_t>(65536, data.size() - at);
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx\r\n", k);
        req += hex + data.substr(at, k) + "\r\n";
      }
      req += "0\r\n\r\n";
    } else {
      req += "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data;
    }
    // The next request follows in the same bytes, before any answer.
    req += "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    Raw conn(r.addr());
    ASSERT_TRUE(conn.connected());
    std::thread sender([&] { conn.Send(req); });
    std::string got = conn.ReadAll();
    sender.join();
    const bool whole = tc.stop >= tc.size;
    const std::string first = std::to_string(std::min(tc.stop, tc.size)) + " " +
                              std::to_string(fnvOf(data.substr(0, std::min(tc.stop, tc.size))));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
    EXPECT_NE(got.find("\r\n\r\n" + first), std::string::npos) << got.substr(0, 400);
    EXPECT_EQ(got.find("next /after") != std::string::npos, whole) << got.substr(0, 400);
    // One answer for each request read, never one for body bytes.
    size_t answers = 0;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
         at = got.find("HTTP/1.1 ", at + 1))
      ++answers;
    EXPECT_EQ(answers, whole ? 2u : 1u);
  }
}

// A sender that falls silent partway through a long declared body fails the
// read that waits for it once the read timeout passes, however much of that
// read had already arrived; the handler is told and the connection closes.
TEST(ServerAbuse, ALongBodyThatStopsMidwayFailsItsReadAtTheTimeout) {
  std::promise<std::string> outcome;
  RunningServer r(
      [&](Request& req, Response& w) {
        std::vector<char> buf(8 << 20);
        uint64_t got = 0;
        for (;;) {
          auto n = req.ReadBodySome(buf.data(), buf.size(), 64 << 20);
          if (!n) {
            outcome.set_value("failed after " + std::to_string(got));
            return Error(w, n.error().Message(), 400);
          }
          if (*n == 0) break;
          got += *n;
        }
        outcome.set_value("read " + std::to_string(got));
      },
      {.read_timeout = std::chrono::milliseconds(300)});
  Raw conn(r.addr());
  ASSERT_TRUE(conn.connected());
  // Two and a half of the first trip's reads, then nothing more.
  const size_t sent = (5 << 20) / 2;
  ASSERT_TRUE(conn.Send("PUT /blob HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(16 << 20) + "\r\n\r\n" + std::string(sent, 'b')));
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(f.get().starts_with("failed after "));
  (void)conn.ReadAll(std::chrono::seconds(30));
  EXPECT_TRUE(conn.Closed(std::chrono::seconds(1)));
}

TEST(ServerAbuse, AClientThatSendsItsWholeBodyBeforeReadingGetsTheRefusalNotAReset) {
  RunningServer r([](Request& req, Response& w) {
    if (req.path == "/guarded") return Error(w, "unauthorized", 401);
    WithBody(1024, [](Request&, Response& a) { a.body = "got"; })(req, w);
  });
  struct Case {
    const char* path;
    size_t size;
    bool chunked;
    const char* want;
  } cases[] = {
      {"/x", 2048, false, "HTTP/1.1 413 "},           // just past the limit
      {"/x", 1 << 20, false, "HTTP/1.1 413 "},        // a sign-in's worth of junk
      {"/x", 6 << 20, false, "HTTP/1.1 413 "},        // a push webhook's body past its cap
      {"/x", 15 << 20, false, "HTTP/1.1 413 "},       // close to the bound
      {"/x", 6 << 20, true, "HTTP/1.1 413 "},         // of a length not declared
      {"/guarded", 6 << 20, false, "HTTP/1.1 401 "},  // refused before it is read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size) +
                 (c.chunked ? " chunked" : ""));
    Raw conn(r.addr());
    ASSERT_TRUE(conn.connected());
    std::string msg = "POST " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\n";
    if (c.chunked) {
      msg += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t sent = 0; sent < c.size; sent += 64 << 10)
        msg += "10000\r\n" + std::string(64 << 10, 'b') + "\r\n";
      msg += "0\r\n\r\n";
    } else {
      msg += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'b');
    }
    // Everything goes out before the client reads a byte.
    ASSERT_TRUE(conn.Send(msg));
    EXPECT_TRUE(conn.ReadHead().starts_with(c.want));
  }
}

TEST(ServerAbuse, ARefusedBodyDrippedSlowlyDoesNotKeepItsConnection) {
  RunningServer r(WithBody(1024, [](Request&, Response& a) { a.body = "got"; }));
  Raw conn(r.addr());
  ASSERT_TRUE(conn.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"));
  EXPECT_TRUE(conn.ReadHead().starts_with("HTTP/1.1 413 "));
  // A byte now and then, each well inside the quiet time: only the bound on
  // the whole drain ends it, long before the body would.
  bool cut = false;
  for (int i = 0; i < 600 && !cut; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cut = !conn.Send("b") || conn.Closed(std::chrono::milliseconds(0));
  }
  EXPECT_TRUE(cut) << "the server kept reading a dripped body for a minute";
}

TEST(ServerAbuse, AConnectionWithoutAThreadIsRefusedAndTheNextIsServed) {
  std::atomic<int> refusals{1};
  ServerOptions o;
  o.start_thread = [&](std::function<void()> fn) {
    if (refusals.fetch_sub(1) > 0) return false;  // as when the pids limit is reached
    std::thread(std::move(fn)).detach();
    return true;
  };
  RunningServer r(echoPath(), o);
  Raw first(r.addr());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(first.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(first.ReadAll().starts_with("HTTP/1.1 503 "));
  auto next = Fetch(r.addr(), "GET", "/n");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->body, "ok /n");
}

// Waits (without a time limit of its own) until the server counts `n` connections.
void awaitConnections(const Server& s, size_t n) {
  while (s.OpenConnections() != n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Waits (without a time limit of its own) until `n` handlers have started.
void awaitBlocked(const std::atomic<int>& started, int n) {
  while (started.load() != n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(ServerAbuse, AConnectionThatSendsNoHeaderIsCut) {
  RunningServer r(echoPath(), {.header_timeout = std::chrono::milliseconds(300)});
  Raw silent(r.addr());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.Closed(std::chrono::seconds(10)));
  Raw slow(r.addr());  // a header that never ends is cut the same way
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(slow.Closed(std::chrono::seconds(10)));
}

TEST(ServerAbuse, AtTheCapWaitingConnectionsMakeRoomElseNewcomersAreRefused) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};  // /block requests whose handler runs
  RunningServer r(
      [released, &blocked](Request& req, Response& w) {
        if (req.path == "/block") {
          ++blocked;
          released.wait();
        }
        w.body = "ok " + req.path;
      },
      {.max_connections = 2, .idle_timeout = std::chrono::seconds(30)});
  Raw mute(r.addr());  // still sending its first header: it has completed no request
  ASSERT_TRUE(mute.Send("GET / HTTP/1.1\r\n"));
  auto idle = Client::Connect(r.addr());
  ASSERT_TRUE(idle);
  ASSERT_TRUE((*idle)->Do("GET", "/first"));
  awaitConnections(*r.srv, 2);
  // The client has its answer a moment before the server marks the connection idle.
  while (r.srv->IdleConnections() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // At the cap, the connection that never completed a request goes first...
  auto third = Fetch(r.addr(), "GET", "/third");
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(third->body, "ok /third");
  EXPECT_TRUE(mute.Closed(std::chrono::seconds(5)));
  EXPECT_FALSE((*idle)->ServerClosed(std::chrono::milliseconds(100)));
  awaitConnections(*r.srv, 1);
  // ...then the keep-alive one that idles between requests...
  Raw busy(r.addr());
  ASSERT_TRUE(busy.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Counted is not read: while its request still sits unread in the socket,
  // it has sent no whole request as far as the server knows, and the
  // newcomer would rightly close it instead of the idle one.
  awaitBlocked(blocked, 1);
  awaitConnections(*r.srv, 2);
  auto fourth = Fetch(r.addr(), "GET", "/fourth");
  ASSERT_TRUE(fourth) << fourth.error().Message();
  EXPECT_EQ(fourth->body, "ok /fourth");
  EXPECT_TRUE((*idle)->ServerClosed(std::chrono::seconds(5)));
  awaitConnections(*r.srv, 1);
  // ...and a connection whose request is being served never: with nothing
  // else to close, a newcomer is refused at once.
  Raw busy2(r.addr());
  ASSERT_TRUE(busy2.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  awaitBlocked(blocked, 2);
  awaitConnections(*r.srv, 2);
  Raw refused(r.addr());
  EXPECT_TRUE(refused.ReadAll(std::chrono::seconds(5)).starts_with("HTTP/1.1 503 "));
  release.set_value();
  EXPECT_TRUE(busy.ReadHead().starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(busy2.ReadHead().starts_with("HTTP/1.1 200 "));
}

TEST(ServerAbuse, AnIdleKeepAliveConnectionIsClosedAfterTheIdleTimeout) {
  RunningServer r(echoPath(), {.idle_timeout = std::chrono::milliseconds(200)});
  auto c = Client::Connect(r.addr());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Do("GET", "/"));
  EXPECT_TRUE((*c)->ServerClosed(std::chrono::seconds(10)));
  EXPECT_TRUE(Fetch(r.addr(), "GET", "/"));
}

TEST(ServerAbuse, AThrowingHandlerIsAnswered500) {
  RunningServer r([](Request& req, Response&) {
    if (req.path == "/int") throw 42;  // not even a std::exception
    throw std::runtime_error("boom");
  });
  for (const char* path : {"/int", "/std"}) {
    auto res = Fetch(r.addr(), "GET", path);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 500);
  }
}

// The process's resident memory in bytes.
size_t rss() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) << 10;
  }
  return 0;
}

// The soft descriptor limit raised (up to the hard one) for a test.
class RaisedFdLimit {
 public:
  explicit RaisedFdLimit(rlim_t want) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit r = saved_;
    r.rlim_cur = std::min(std::max(want, saved_.rlim_cur), saved_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
  }
  ~RaisedFdLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Health checks on fresh connections from another loopback address until
// stopped; counts the answers that were not 200.
class HealthProbe {
 public:
  explicit HealthProbe(const std::string& addr) {
    thread_ = std::thread([this, addr] {
      while (!stop_) {
        bool good = false;
        if (auto c = Client::Connect(addr, "127.0.0.2")) {
          auto res = (*c)->Do("GET", "/api/health");
          good = res && res->status == 200;
        }
        (good ? ok_ : failed_)++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~HealthProbe() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int ok() const { return ok_; }
  int failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> ok_{0}, failed_{0};
  std::thread thread_;
};

// Opens `n` silent connections from `source`; false when one failed.
bool openSilent(std::vector<std::unique_ptr<Raw>>& into, const std::string& addr, size_t n,
                const char* source) {
  for (size_t i = 0; i < n; ++i) {
    into.push_back(std::make_unique<Raw>(addr, source));
    if (!into.back()->connected()) return false;
  }
  return true;
}

// How many of `conns` the server has closed, once at least `expected` are (or
// a limit passed). Called after a client that connected behind all of them was
// served: the server has taken every one of them by then and decided which
// go, so what follows can only be closes already decided.
size_t closedByServer(std::vector<std::unique_ptr<Raw>>& conns, size_t expected) {
  std::vector<pollfd> fds;
  for (auto& c : conns) fds.push_back(pollfd{c->fd(), POLLIN, 0});
  size_t closed = 0;
  testsupport::WaitFor(std::chrono::seconds(60), [&] {
    for (auto& p : fds) p.revents = 0;
    ::poll(fds.data(), fds.size(), 0);
    closed = 0;
    for (auto& p : fds) closed += (p.revents & (POLLIN | POLLHUP)) != 0;
    return closed >= expected;
  });
  return closed;
}

TEST(ServerAbuse, AnAddressAtItsCapLosesItsOldestIdleConnectionNotItsNewcomers) {
  constexpr size_t kFlood = 16000;
  constexpr size_t kPerAddress = 256;  // the default cap
  // A loopback of its own: sixteen thousand connections from one address need
  // that many free local ports, which the machine's other tests also draw on.
  VL_ENTER_NETNS(ns, {});
  RaisedFdLimit lim(kFlood + 2048);
  VL_SKIP_UNLESS(fdlimit::Limit() >= kFlood + 1024, "descriptor limit too low");
  RunningServer r(echoPath(), {.header_timeout = std::chrono::seconds(120)});
  HealthProbe health(r.addr());

  // One address: each newcomer takes the place of the address's oldest idle
  // connection, so the newest stay and a client that sends its request at
  // once is served, though the address is at its cap throughout.
  {
    std::vector<std::unique_ptr<Raw>> flood;
    flood.reserve(kFlood);
    ASSERT_TRUE(openSilent(flood, r.addr(), kFlood, nullptr));
    for (int i = 0; i < 20; ++i) {
      auto same = Client::Connect(r.addr());
      ASSERT_TRUE(same) << i;
      auto res = (*same)->Do("GET", "/same-address");
      ASSERT_TRUE(res) << i << ": " << res.error().Message();
      EXPECT_EQ(res->status, 200);
    }
    size_t closed = closedByServer(flood, kFlood - kPerAddress);
    EXPECT_GE(closed, kFlood - kPerAddress);
    EXPECT_LE(closed, kFlood - kPerAddress + 20);  // each prompt client took one place
    // The closed ones were simply closed, with no answer to a request never sent;
    // the newest are the ones that stay.
    EXPECT_TRUE(flood.front()->Closed(std::chrono::seconds(5)));
    EXPECT_FALSE(flood.back()->Closed(std::chrono::milliseconds(100)));
    EXPECT_LE(r.srv->OpenConnections(), kPerAddress + 2);  // and the probe's
  }
  // Many addresses: far more than a thread apiece would allow.
  {
    constexpr int kAddresses = 24;
    std::vector<std::unique_ptr<Raw>> held;
    for (int a = 0; a < kAddresses; ++a) {
      std::string src = "127.0.1." + std::to_string(a + 1);
      ASSERT_TRUE(openSilent(held, r.addr(), kPerAddress, src.c_str()));
    }
    while (r.srv->OpenConnections() < held.size())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto direct = Fetch(r.addr(), "GET", "/api/health");
    ASSERT_TRUE(direct) << direct.error().Message();
    EXPECT_EQ(direct->status, 200);
  }
  health.Stop();
  EXPECT_GT(health.ok(), 0);
  EXPECT_EQ(health.failed(), 0);
}

TEST(ServerAbuse, NearTheDescriptorLimitSilentConnectionsGiveWayToNewcomers) {
  constexpr size_t kRoom = 300;      // connections the server takes before its reserve
  constexpr size_t kAddresses = 20;  // the flood's, each well under its cap
  constexpr size_t kPerAddress = 100;
  constexpr size_t kSlack = 16;  // the probes' own sockets
  RaisedFdLimit lim(8192);
  size_t limit = fdlimit::Limit();
  VL_SKIP_UNLESS(limit >= 4096, "descriptor limit too low: " << limit);
  // The flood's sockets live in this process too. Descriptors held for them
  // from the start, each given up as its socket opens, keep what the server
  // counts besides its own connections the same throughout, as when the
  // flood comes from elsewhere.
  std::vector<int> placeholders;
  for (size_t i = 0; i < kAddresses * kPerAddress; ++i)
    placeholders.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  size_t open_now = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++open_now;
  }
  RunningServer r(echoPath(), {.descriptor_reserve = limit - open_now - kRoom,
                               .header_timeout = std::chrono::seconds(120)});
  HealthProbe health(r.addr());
  std::vector<std::unique_ptr<Raw>> flood;
  for (size_t a = 0; a < kAddresses; ++a) {
    std::string src = "127.0.2." + std::to_string(a + 1);
    for (size_t i = 0; i < kPerAddress; ++i) {
      ::close(placeholders.back());
      placeholders.pop_back();
      flood.push_back(std::make_unique<Raw>(r.addr(), src.c_str()));
      ASSERT_TRUE(flood.back()->connected());
    }
  }
  // Sign-in's shape (a small body) and health, from a fresh address, while
  // the silent ones hold every place the server has.
  for (int i = 0; i < 20; ++i) {
    auto fresh = Client::Connect(r.addr(), "127.0.3.1");
    ASSERT_TRUE(fresh) << i;
    auto res = (*fresh)->Do("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                            R"({"email":"a@b","password":"p"})");
    ASSERT_TRUE(res) << i << ": " << res.error().Message();
    EXPECT_EQ(res->status, 200);
  }
  health.Stop();
  EXPECT_GT(health.ok(), 0);
  EXPECT_EQ(health.failed(), 0);
  size_t closed = closedByServer(flood, flood.size() - kRoom);
  EXPECT_GE(closed, flood.size() - kRoom);
  EXPECT_LE(r.srv->OpenConnections(), kRoom + kSlack);
  // The oldest went, with no answer to a request never sent; the newest stay.
  EXPECT_TRUE(flood.front()->Closed(std::chrono::seconds(5)));
  EXPECT_FALSE(flood.back()->Closed(std::chrono::milliseconds(100)));
}

// A stream handler as the routes have them: authenticated by the query, then
// one message, and the stream holds no thread until the client goes.
Handler streamHandler() {
  return [](Request& req, Response&) {
    req.Authenticated(req.QueryValue("user"), req.QueryValue("token"));
    auto ws = req.OpenStream();
    if (ws) (*ws)->Send("hello");
  };
}

// The threads of this process.
size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Streams fed from a bus, keyed by the "key" query parameter, as the live
// routes feed theirs: a frame per published value.
Handler busStreamHandler(KeyedBus<std::string>& bus, std::atomic<int>* ended = nullptr) {
  return [&bus, ended](Request& req, Response&) {
    auto sub = std::make_shared<Subscription<std::string>>(bus.Subscribe(req.QueryValue("key")));
    auto opened = req.OpenStream();
    if (!opened) return;
    auto ws = *opened;
    if (ended) ws->OnEnd([ended] { ++*ended; });
    ws->Watch(*sub, [ws, sub] {
      while (auto v = sub->TryNext()) ws->Send(std::move(*v));
    });
    ws->Send("open");
  };
}

TEST(ServerAbuse, TwoThousandStreamsHoldNoThreadsAndEachGetsItsFrames) {
  constexpr int kStreams = 2000;
  RaisedFdLimit raised(2 * kStreams + 2048);
  VL_SKIP_UNLESS(fdlimit::Limit() >= 2 * kStreams + 1024, "descriptor limit too low");
  KeyedBus<std::string> bus(8);
  std::atomic<int> ended{0};
  ServerOptions o;
  o.handler_threads = 8;
  o.max_streams_per_user = kStreams;
  RunningServer r(busStreamHandler(bus, &ended), o);
  // The io threads and a first handler thread are there before the count.
  ASSERT_TRUE(Fetch(r.addr(), "GET", "/warm"));
  size_t before = threadCount();
  // Clients of raw sockets, so that every thread counted is the server's.
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < kStreams; ++i) {
    auto c = std::make_unique<Raw>(r.addr());
    ASSERT_TRUE(c->Send(upgradeRequest("/s?key=k" + std::to_string(i)))) << i;
    ASSERT_TRUE(c->ReadHead().starts_with("HTTP/1.1 101 ")) << i;
    ASSERT_EQ(c->ReadSmallText(), "open") << i;
    clients.push_back(std::move(c));
  }
  EXPECT_EQ(r.srv->OpenStreams(), size_t{kStreams});
  // Every stream waits on its source and its peer; only the bounded pool may have grown.
  EXPECT_LE(threadCount(), before + o.handler_threads) << before;
  for (int i = 0; i < kStreams; ++i) {
    bus.Publish("k" + std::to_string(i), "a" + std::to_string(i));
    bus.Publish("k" + std::to_string(i), "b" + std::to_string(i));
  }
  for (int i = 0; i < kStreams; ++i) {
    for (const char* want : {"a", "b"})
      EXPECT_EQ(clients[i]->ReadSmallText(), want + std::to_string(i)) << i;
  }
  // Leaving clients end their streams, and the streams let go of their sources.
  clients.clear();
  for (int i = 0; i < 3000 && (r.srv->OpenStreams() != 0 || ended.load() != kStreams); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r.srv->OpenStreams(), 0u);
  EXPECT_EQ(ended.load(), kStreams);
  EXPECT_EQ(bus.Keys(), 0u);
}

TEST(ServerAbuse, StreamsAreCappedPerUserAndPerToken) {
  RunningServer r(streamHandler(), {.max_streams_per_token = 2});
  auto dial = [&](const std::string& user, const std::string& token,
                  testing::ClientResponse* refusal) {
    return testing::WSClient::Dial(r.addr(), "/s?user=" + user + "&token=" + token, refusal);
  };
  // A viewer's 65th stream is refused while the first 64 stream.
  std::vector<std::unique_ptr<testing::WSClient>> open;
  for (int i = 0; i < 64; ++i) {
    auto c = dial("viewer", "t" + std::to_string(i), nullptr);
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    auto m = (*c)->Read(std::chrono::seconds(10));
    ASSERT_TRUE(m) << i;
    open.push_back(std::move(*c));
  }
  testing::ClientResponse refusal;
  EXPECT_FALSE(dial("viewer", "t64", &refusal));
  EXPECT_EQ(refusal.status, 429);
  EXPECT_EQ(refusal.body, "too many open streams for this user\n");
  // Another user is not held back, and a closed stream frees its place.
  auto other = dial("admin", "a1", nullptr);
  ASSERT_TRUE(other) << other.error().Message();
  open.front()->Close();
  open.erase(open.begin());
  while (r.srv->OpenStreams() != 64) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(dial("viewer", "t64", nullptr));

  // One token shared by several users counts against itself.
  auto s1 = dial("u1", "shared", nullptr);
  auto s2 = dial("u2", "shared", nullptr);
  ASSERT_TRUE(s1 && s2);
  testing::ClientResponse third;
  EXPECT_FALSE(dial("u3", "shared", &third));
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "too many open streams for this token\n");
}

TEST(ServerAbuse, AWebSocketClientThatNeverReadsIsCutOffAndMemoryStaysFlat) {
  // What the server may hold for it: the queue of the stream and the frame in
  // flight, with room for the allocator's own slack.
  constexpr size_t kRssGrowthBound = 24 << 20;
  KeyedBus<std::string> bus(8);
  std::atomic<int> ended{0};
  RunningServer r(busStreamHandler(bus, &ended));
  size_t before = rss();
  Raw c(r.addr(), nullptr, 4096);
  ASSERT_TRUE(c.Send(upgradeRequest("/ws?key=slow")));
  ASSERT_TRUE(c.ReadHead().starts_with("HTTP/1.1 101 "));
  while (bus.Subscribers("slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The source keeps publishing as fast as it can; the stream's queue fills
  // and the stream is cut, never buffering without end.
  const std::string frame(64 << 10, 'x');
  size_t published = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ended.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    bus.Publish("slow", frame);
    published += frame.size();
    if (published % (4 << 20) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(ended.load(), 1);
  size_t after = rss();
  EXPECT_LT(after, before + kRssGrowthBound) << before << " -> " << after;
  while (r.srv->OpenStreams() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(bus.Subscribers("slow"), 0u);
  c.ReadAll(std::chrono::seconds(10));  // what reached it before the cut
  EXPECT_TRUE(c.Closed(std::chrono::seconds(1)));
}

TEST(ServerAbuse, ConcurrentLargeBodiesStayWithinTheBodyMemoryBudget) {
  constexpr int kClients = 64;
  constexpr size_t kBody = 4 << 20;
  // The budget's 64 MiB of bodies, a working copy of each body being parsed
  // and what the allocator keeps: glibc gives every thread that allocates an
  // arena of its own, which keeps the last body it held. The server caps its
  // arenas at start-up; here the 16 handler threads stand for that cap.
  // Without the budget the burst held 470 MiB.
  constexpr size_t kPeakGrowthBound = 192 << 20;
  ServerOptions o;
  o.handler_threads = 16;
  RunningServer r(WithBody(kBody,
                           [](Request& req, Response& w) {
                             std::string parsed =
                                 req.body;  // stands in for the document the parser builds
                             std::this_thread::sleep_for(std::chrono::milliseconds(20));
                             w.body = std::to_string(parsed.size());
                           }),
                  o);
  const std::string body(kBody, 'y');
  const std::string head = "POST /api/compose-files/parse HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(kBody) + "\r\n\r\n";
  size_t before = rss();
  std::atomic<size_t> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      size_t now = rss();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Raw c(r.addr());
      if (!c.Send(head) || !c.Send(body)) return;
      // A body that found no room in the budget in time is refused, never held.
      auto got = c.ReadHead(std::chrono::seconds(60));
      if (got.starts_with("HTTP/1.1 200 ")) {
        ++ok;
      } else if (!got.starts_with("HTTP/1.1 503 ")) {
        ADD_FAILURE() << got.substr(0, 40);
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  sampler.join();
  EXPECT_GT(ok.load(), 0);
  EXPECT_LT(peak.load(), before + kPeakGrowthBound) << before << " -> " << peak.load();
}

TEST(ServerAbuse, WhatAHandlerBuildsFromItsBodyCountsAgainstTheBodyMemory) {
  // Bodies that would fit the budget side by side, but not with the work
  // their handler holds per byte: they run one at a time. The second case's
  // bodies are small enough to come along with their header.
  struct Case {
    size_t body;
    size_t work;
  };
  for (const auto& c : {Case{2 << 20, 4}, Case{48 << 10, 200}}) {
    SCOPED_TRACE(c.body);
    ServerOptions o;
    o.body_memory_bytes = 8 << 20;
    o.body_memory_timeout = std::chrono::seconds(60);
    std::atomic<int> running{0}, most{0};
    RunningServer r(WithBody(4 << 20, c.work,
                             [&](Request& req, Response& w) {
                               int now = ++running;
                               for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
                               }
                               std::this_thread::sleep_for(std::chrono::milliseconds(30));
                               --running;
                               w.body = std::to_string(req.body.size());
                             }),
                    o);
    const std::string head =
        "POST /doc HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.body) + "\r\n\r\n";
    const std::string body(c.body, 'd');
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        Raw conn(r.addr());
        if (conn.Send(head) && conn.Send(body) &&
            conn.ReadHead(std::chrono::seconds(60)).starts_with("HTTP/1.1 200 "))
          ++ok;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_EQ(most.load(), 1);
  }
}

TEST(ServerAbuse, RequestsWhoseFramingHopsCouldReadDifferentlyAreRefusedAndClosed) {
  std::atomic<int> smuggled{0};
  RunningServer r([&](Request& req, Response& w) {
    if (req.path == "/smuggled") ++smuggled;
    WithBody(1024, [](Request& q, Response& a) {
      a.body = q.method + " " + q.path + " " + std::to_string(q.body.size());
    })(req, w);
  });
  // What a front end that reads the framing otherwise would pass on as a
  // second request on the same connection.
  const std::string second = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // up to and including the blank line
    std::string rest;  // sent at once after it
    const char* want;  // the first answer's status line
  };
  auto post = [](const std::string& fields) {
    return "POST /x HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
  };
  const std::vector<Case> cases = {
      {"plain chunked", post("Transfer-Encoding: chunked\r\n"), chunked_body, "HTTP/1.1 200 "},
      {"chunked in upper case", post("Transfer-Encoding: CHUNKED\r\n"), chunked_body,
       "HTTP/1.1 200 "},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n"), second, "HTTP/1.1 400 "},
      {"gzip", post("Transfer-Encoding: gzip\r\n"), second, "HTTP/1.1 400 "},
      {"identity", post("Transfer-Encoding: identity\r\n"), second, "HTTP/1.1 400 "},
      {"chunked then identity", post("Transfer-Encoding: chunked, identity\r\n"), second,
       "HTTP/1.1 400 "},
      {"chunked with a parameter", post("Transfer-Encoding: chunked;x=1\r\n"), second,
       "HTTP/1.1 400 "},
      {"empty coding", post("Transfer-Encoding: \r\n"), second, "HTTP/1.1 400 "},
      {"gzip in a second field", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
       second, "HTTP/1.1 400 "},
      {"coding and length", post("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n"),
       "abc" + second, "HTTP/1.1 400 "},
      {"length and chunked", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"),
       "abc" + second, "HTTP/1.1 400 "},
      {"a coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n"), chunked_body,
       "HTTP/1.1 501 "},
      {"chunked from HTTP/1.0", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunked_body, "HTTP/1.1 400 "},
      {"no Host", "GET /x HTTP/1.1\r\n\r\n", second, "HTTP/1.1 400 "},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", second, "HTTP/1.1 400 "},
      {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", "", "HTTP/1.0 200 "},
      {"a blank inside Host", "GET /x HTTP/1.1\r\nHost: local host\r\n\r\n", second,
       "HTTP/1.1 400 "},
      {"a tab inside Host", "GET /x HTTP/1.1\r\nHost: x\ty\r\n\r\n", second, "HTTP/1.1 400 "},
      {"a path in Host", "GET /x HTTP/1.1\r\nHost: x/y\r\n\r\n", second, "HTTP/1.1 400 "},
      {"user info in Host", "GET /x HTTP/1.1\r\nHost: u@x\r\n\r\n", second, "HTTP/1.1 400 "},
      {"an IPv6 Host with a port", "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "",
       "HTTP/1.1 200 "},
      {"folded field", "GET /x HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", second,
       "HTTP/1.1 400 "},
      {"folded after an empty line", "GET /x HTTP/1.1\r\nHost: x\r\nX-A:\r\n\tb\r\n\r\n", second,
       "HTTP/1.1 400 "},
      {"folded length", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 3\r\n\r\n",
       "abc" + second, "HTTP/1.1 400 "},
      {"blanks inside a value", "GET /x HTTP/1.1\r\nHost: x\r\nX-A: a \t b\r\n\r\n", "",
       "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw conn(r.addr());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.head + c.rest));
    bool served = std::string_view(c.want).find(" 200 ") != std::string_view::npos;
    // A served request's connection stays open for the next one.
    std::string got = served ? conn.ReadHead() : conn.ReadAll(std::chrono::seconds(10));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    if (!served) {
      // One answer, then the connection ends: nothing after it is served.
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    }
  }
  EXPECT_EQ(smuggled.load(), 0);
  auto chunked = Fetch(r.addr(), "GET", "/after");
  ASSERT_TRUE(chunked) << chunked.error().Message();
  EXPECT_EQ(chunked->body, "GET /after 0");
}

}  // namespace
}  // namespace vl::httpserver
