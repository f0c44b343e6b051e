/*
 * Runs apiRequestBody against real HTTP servers on the loopback interface and checks both sides:
 * what the caller gets back and what went over the wire. LoopbackHTTP accepts connections on its
 * own thread, records each parsed request and then sends whatever the test's handler returns.
 * Tests read the record through requests(), which shares a mutex with the server thread. The cases
 * cover method choice, headers, error texts, the body cap, cancellation, redirects and proxy
 * bypass.
 */
#include "internal/setup/api_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/setup/setup_testutil.h"

namespace vl::setup {
namespace {

// A tiny HTTP/1.1 server on 127.0.0.1: one request per connection, answered by
// a handler that returns the whole response.
class LoopbackHTTP {
 public:
  struct Request {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names in lower case
  };
  using Handler = std::function<std::string(const Request&)>;

  explicit LoopbackHTTP(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port in the address is still 0, so the kernel picks a free one and tests can run in
    // parallel; getsockname then tells which.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since serve() uses the socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  // Joins before closing, so the thread never polls a closed descriptor. A handler that is still
  // running has to return first.
  ~LoopbackHTTP() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string base(std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_);
  }
  // Returns a copy, so a test can go through it while the server thread adds more.
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  bool stopping() const { return stop_; }

  // Each header line in extra must bring its own "\r\n", because the blank line that ends the head
  // follows directly.
  static std::string respond(int code, std::string_view body, std::string_view extra = "") {
    return "HTTP/1.1 " + std::to_string(code) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           std::string(extra) + "\r\n" + std::string(body);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice stop_ when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Connections are served one after another on this thread, so a handler that blocks holds up
      // the next one.
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string buf;
    char chunk[65536];
    size_t headerEnd;
    // A request may arrive in pieces, and the last piece read may already hold the start of the
    // body, which is kept further down.
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    Request r;
    std::string head = buf.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    r.method = first.substr(0, first.find(' '));
    // In "GET /api/health HTTP/1.1" the spaces are at 3 and 15, so this takes 11 characters from
    // 4: "/api/health".
    r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The head was cut before its closing blank line, so the last header has no "\r\n" of its
      // own.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
      pos = e + 2;
    }
    // Without a Content-Length the body is taken as complete with what has been read so far.
    size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = buf.substr(headerEnd + 4);
    while (r.body.size() < want) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      r.body.append(chunk, static_cast<size_t>(n));
    }
    {
      // Recorded before the handler runs: CancelEndsAWaitingCall waits for this entry while its
      // handler blocks. The lock ends with the block, so requests() can still be called meanwhile.
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(r);
    }
    std::string out = handler_(r);
    std::string_view rest = out;
    while (!rest.empty()) {
      // The client may hang up early, as it does at the body cap or on a cancel. Without
      // MSG_NOSIGNAL the resulting SIGPIPE would end the test process.
      ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on the test's thread while serve() reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards requests_; mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

const Context kBg = Context::Background();

TEST(APIRequest, GetDecodesTheFirstValueOfTheAnswer) {
  LoopbackHTTP srv([](const LoopbackHTTP::Request&) {
    // The text after the closing brace must not cause an error, since just the first JSON value is
    // decoded.
    return LoopbackHTTP::respond(200, R"({"service":"vantorelwick","version":"1.4.0"} and more)");
  });
  nlohmann::ordered_json out;
  // The three extra slashes must be trimmed, or the target recorded below would start with "///".
  auto st = apiRequestBody(kBg, srv.base() + "///", "/api/health", "", std::nullopt, &out);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(out["service"], "vantorelwick");
  EXPECT_EQ(out["version"], "1.4.0");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/health");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[0].headers.count("content-type"), 0u);
}

TEST(APIRequest, MethodHeadersAndBody) {
  LoopbackHTTP srv(
      [](const LoopbackHTTP::Request&) { return LoopbackHTTP::respond(200, R"({"token":"t"})"); });
  nlohmann::ordered_json body = {{"email", "a@b.c"}, {"password", "p<&"}};
  nlohmann::ordered_json out;
  ASSERT_TRUE(apiRequestBody(kBg, srv.base(), "/api/auth/login", "", body, &out).has_value());
  ASSERT_TRUE(apiRequestBody(kBg, srv.base(), "/api/auth/local-session", "", std::nullopt, &out)
                  .has_value());
  ASSERT_TRUE(
      apiRequestBody(kBg, srv.base(), "/api/servers/enroll-token", "sess", std::nullopt, &out)
          .has_value());
  ASSERT_TRUE(
      apiRequestBody(kBg, srv.base(), "/api/servers", "sess", std::nullopt, &out).has_value());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);

  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"email":"a@b.c","password":"p\u003c\u0026"})");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);

  // A POST without a payload still announces a length of 0, and the empty "Content-Type:" entry
  // keeps curl from adding its form type.
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].headers["content-length"], "0");
  EXPECT_EQ(reqs[1].headers.count("content-type"), 0u);

  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].headers["authorization"], "Bearer sess");
  EXPECT_EQ(reqs[3].method, "GET");
  EXPECT_EQ(reqs[3].headers["authorization"], "Bearer sess");
}

TEST(APIRequest, FailuresHaveTheirTexts) {
  LoopbackHTTP srv([](const LoopbackHTTP::Request& r) {
    if (r.target == "/busy") return LoopbackHTTP::respond(503, "{}");
    if (r.target == "/bad") return LoopbackHTTP::respond(200, "{\"a\":");
    // 2 MiB of x between quotes is twice the cap, so the closing quote is never read and decoding
    // fails just as it does for the unfinished object of "/bad".
    if (r.target == "/huge")
      return LoopbackHTTP::respond(200, "\"" + std::string(2 << 20, 'x') + "\"");
    return LoopbackHTTP::respond(404, "not found");
  });
  nlohmann::ordered_json out;
  auto busy = apiRequestBody(kBg, srv.base(), "/busy", "", std::nullopt, &out);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Message(),
            "control plane returned HTTP 503; check access settings and logs");
  auto missing = apiRequestBody(kBg, srv.base(), "/nothing", "", std::nullopt, &out);
  EXPECT_EQ(missing.error().Message(),
            "control plane returned HTTP 404; check access settings and logs");
  EXPECT_EQ(apiRequestBody(kBg, srv.base(), "/bad", "", std::nullopt, &out).error().Message(),
            "unexpected EOF");
  // Only the first MiB is read: the value is cut short.
  EXPECT_EQ(apiRequestBody(kBg, srv.base(), "/huge", "", std::nullopt, &out).error().Message(),
            "unexpected EOF");

  int closedPort;
  {
    // Starts and stops a server just to learn a port on which nothing listens any more, so the
    // connection is refused.
    LoopbackHTTP gone([](const LoopbackHTTP::Request&) { return std::string(); });
    closedPort = gone.port();
  }
  auto down = apiRequestBody(kBg, "http://127.0.0.1:" + std::to_string(closedPort), "/api/health",
                             "", std::nullopt, &out);
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().Is(ErrControlPlaneUnavailable));
  EXPECT_EQ(down.error().Message(), "control plane is unavailable at the selected address");
}

TEST(APIRequest, CancelEndsAWaitingCall) {
  // Declared before srv, so they outlive the server thread whose handler uses them.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  LoopbackHTTP srv([&](const LoopbackHTTP::Request&) {
    std::unique_lock<std::mutex> l(mu);
    // Waits longer than the client's 5 seconds, so no answer can arrive before the call ends by
    // itself.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return release; });
    return LoopbackHTTP::respond(200, "{}");
  });
  auto [ctx, cancel] = Context::WithCancel(kBg);
  // Cancels once the server has recorded the request, so the transfer is under way and it is the
  // progress callback that has to end it.
  std::thread t([&, c = cancel] {
    while (srv.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c();
  });
  nlohmann::ordered_json out;
  auto st = apiRequestBody(ctx, srv.base(), "/api/health", "", std::nullopt, &out);
  t.join();
  {
    // Releases the handler before the assertions, since srv's destructor joins its thread and
    // would otherwise wait out the 10 seconds.
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrControlPlaneUnavailable));
  // Tells a cancel from the 5-second limit, which would give the unavailable error without
  // ErrCanceled.
  EXPECT_TRUE(st.error().Is(ErrCanceled));
}

TEST(APIRequest, RedirectsStayOnTheSameOrigin) {
  // Same host but another port, which is enough to make it a different origin.
  LoopbackHTTP other(
      [](const LoopbackHTTP::Request&) { return LoopbackHTTP::respond(200, "{\"stolen\":true}"); });
  const std::string otherBase = other.base();
  LoopbackHTTP srv([&](const LoopbackHTTP::Request& r) {
    if (r.target == "/api/auth/local-session") {
      // A relative Location, which has to be resolved against the first URL before the origins are
      // compared.
      return LoopbackHTTP::respond(302, "", "Location: /api/landing\r\n");
    }
    if (r.target == "/away")
      return LoopbackHTTP::respond(302, "", "Location: " + otherBase + "/steal\r\n");
    return LoopbackHTTP::respond(200, "{\"token\":\"ok\"}");
  });
  nlohmann::ordered_json out;
  ASSERT_TRUE(apiRequestBody(kBg, srv.base(), "/api/auth/local-session", "tok", std::nullopt, &out)
                  .has_value());
  EXPECT_EQ(out["token"], "ok");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");  // a 302 after POST continues as GET
  EXPECT_EQ(reqs[1].target, "/api/landing");
  // The token goes along on the second hop because the origin is unchanged.
  EXPECT_EQ(reqs[1].headers["authorization"], "Bearer tok");

  // The redirect isn't followed, so its own status comes back as the error; the empty record of
  // the other server shows that the token never reached it.
  auto away = apiRequestBody(kBg, srv.base(), "/away", "tok", std::nullopt, &out);
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().Message(),
            "control plane returned HTTP 302; check access settings and logs");
  EXPECT_TRUE(other.requests().empty());
}

// Both servers answer 200 and differ in "via", so the body tells which route the request took.
TEST(APIRequest, LoopbackNeverGoesThroughAProxy) {
  LoopbackHTTP proxy([](const LoopbackHTTP::Request&) {
    return LoopbackHTTP::respond(200, "{\"via\":\"proxy\"}");
  });
  LoopbackHTTP srv([](const LoopbackHTTP::Request&) {
    return LoopbackHTTP::respond(200, "{\"via\":\"direct\"}");
  });
  testing::ScopedEnv a("http_proxy", proxy.base());
  testing::ScopedEnv b("HTTP_PROXY", proxy.base());
  // The no_proxy variables get no value, so an exemption in the environment can't make the test
  // pass.
  testing::ScopedEnv c("no_proxy", std::nullopt);
  testing::ScopedEnv d("NO_PROXY", std::nullopt);
  // One host for each way of recognising loopback: the parsed IPv4 address and the name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    nlohmann::ordered_json out;
    auto st = apiRequestBody(kBg, srv.base(host), "/api/health", "", std::nullopt, &out);
    ASSERT_TRUE(st.has_value()) << host << ": " << st.error().Message();
    EXPECT_EQ(out["via"], "direct") << host;
  }
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace vl::setup
