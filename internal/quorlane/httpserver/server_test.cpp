#include "internal/quorlane/httpserver/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/quorlane/httpserver/mux.h"
#include "internal/quorlane/httpserver/server_testing.h"
#include "internal/quorlane/httpserver/testclient.h"
#include "internal/shared/gzip/gzip.h"

namespace vl::httpserver {
namespace {

using testing::Client;
using testing::ShellOutput;
using testing::Fetch;
using testing::RunningServer;
using testing::SelfSignedKeyPair;
using testing::WSClient;

// A plain TCP connection to "127.0.0.1:port", or -1.
int rawConnect(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Server, ServesKeepAliveRequestsWithPeerAddressAndHead) {
  RunningServer r(WithBody(1024, [](Request& req, Response& w) {
    w.headers.Set("X-Peer", req.remote_addr);
    w.headers.Set("X-Path", req.path + "?" + req.raw_query);
    w.body = req.method + ":" + req.body;
  }));
  auto c = Client::Connect(r.addr());
  ASSERT_TRUE(c) << c.error().Message();
  auto a = (*c)->Do("POST", "/x?y=1", {}, "hello");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "POST:hello");
  EXPECT_EQ(a->headers.Get("X-Path"), "/x?y=1");
  EXPECT_TRUE(a->headers.Get("X-Peer").starts_with("127.0.0.1:"));
  auto b = (*c)->Do("HEAD", "/y");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->headers.Get("Content-Length"), "5");
  EXPECT_EQ(b->body, "");
  auto d = (*c)->Do("GET", "/z");  // the same connection still works after HEAD
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->body, "GET:");
  EXPECT_EQ(r.srv->OpenConnections(), 1u);
}

// A handler that throws, on a handler thread or inline, is answered 500 and
// logged with its route and what it threw; the server serves on.
TEST(Server, AThrowingHandlerIsLoggedWithItsRouteAndAnswered500) {
  std::mutex mu;
  std::vector<std::string> lines;
  ServerOptions o;
  o.handler_threads = 1;
  o.runs_inline = [](const Request& r) { return r.path.starts_with("/inline/"); };
  o.log = log::Logger([&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  });
  auto mux = std::make_shared<ServeMux>();
  auto boom = [](Request&, Response&) { throw std::runtime_error("row went missing"); };
  ASSERT_TRUE(mux->Handle("GET /things/{id}", boom));
  ASSERT_TRUE(mux->Handle("GET /inline/{id}", boom));
  ASSERT_TRUE(mux->Handle("GET /fine", [](Request&, Response& w) { w.body = "fine"; }));
  RunningServer r([mux](Request& q, Response& w) { mux->Serve(q, w); }, o);
  struct Case {
    std::string path, route;
  };
  for (const auto& c : std::vector<Case>{{"/things/7?token=secret", "GET /things/{id}"},
                                         {"/inline/7?token=secret", "GET /inline/{id}"}}) {
    SCOPED_TRACE(c.path);
    auto c1 = Client::Connect(r.addr());
    ASSERT_TRUE(c1) << c1.error().Message();
    auto failed = (*c1)->Do("GET", c.path);
    ASSERT_TRUE(failed) << failed.error().Message();
    EXPECT_EQ(failed->status, 500);
    EXPECT_NE(failed->body.find("internal server error"), std::string::npos) << failed->body;
    auto after = (*c1)->Do("GET", "/fine");  // the same connection, the same single thread
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_EQ(after->body, "fine");
    std::lock_guard<std::mutex> g(mu);
    ASSERT_FALSE(lines.empty());
    const std::string& line = lines.back();
    EXPECT_NE(line.find("level=ERROR msg=\"work failed\" pool=\"rest handlers\" kind=\"" + c.route +
                        "\" error=\"row went missing\""),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

// What throws outside a handler, on the I/O loop (a socket wait's callback)
// or in a stream's end work, is logged with what threw; the loop serves on and
// the end work after it still runs.
TEST(Server, ThrowsOnTheIOLoopOrInAStreamsEndWorkAreLoggedAndServingGoesOn) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  auto logged = [&](const std::string& text) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& s) { return s.find(text) != std::string::npos; });
    });
  };
  ServerOptions o;
  o.io_threads = 1;  // the request after the throw is served by the same loop
  o.runs_inline = [](const Request& r) { return r.path == "/wait"; };
  o.log = log::Logger([&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
    cv.notify_all();
  });
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  std::atomic<bool> later_hook_ran{false};
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("GET /wait", [&](Request& req, Response& w) {
    auto d = DeferOnLoop(req);
    ASSERT_TRUE(d.loop);
    w.body = "answered";
    d.answer();
    d.loop->WaitReadable(ready[0], Clock::now() + std::chrono::seconds(30),
                         [](bool) { throw std::runtime_error("socket wait went wrong"); });
  }));
  ASSERT_TRUE(mux->Handle("GET /fine", [](Request&, Response& w) { w.body = "fine"; }));
  ASSERT_TRUE(mux->Handle("GET /ws", [&](Request& req, Response& w) {
    auto ws = req.OpenStream([](LiveStream&, LiveStream::Message&) { return true; });
    if (!ws) {
      Error(w, "no", 400);
      return;
    }
    (*ws)->OnEnd([] { throw std::runtime_error("unsubscribe went wrong"); });
    (*ws)->OnEnd([&] { later_hook_ran = true; });
  }));
  RunningServer r([mux](Request& q, Response& w) { mux->Serve(q, w); }, o);

  auto waited = Fetch(r.addr(), "GET", "/wait");
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(waited->body, "answered");
  EXPECT_TRUE(
      logged("level=ERROR msg=\"work failed\" pool=\"rest i/o\" kind=\"rest i/o loop\" "
             "error=\"socket wait went wrong\""));
  auto after = Fetch(r.addr(), "GET", "/fine");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->body, "fine");

  auto ws = WSClient::Dial(r.addr(), "/ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  (*ws)->Close();
  EXPECT_TRUE(
      logged("level=ERROR msg=\"work failed\" pool=\"websocket streams\" kind=\"stream "
             "end\" error=\"unsubscribe went wrong\""));
  for (int i = 0; i < 1000 && !later_hook_ran; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(later_hook_ran);
  ::close(ready[0]);
  ::close(ready[1]);
}

// Suspended requests, inline or from the pool, hold no thread while they wait:
// the one handler thread answers others meanwhile, and each suspended one is
// answered when its answer is given, from another thread. A client that hangs
// up while its request waits ends the request's context.
TEST(Server, SuspendedRequestsHoldNoThreadAndEndWhenTheClientHangsUp) {
  std::mutex mu;
  std::condition_variable cv;
  struct Parked {
    Response* w;
    std::function<void()> answer;
    std::string id;
    CancelRegistration left;
  };
  std::vector<std::shared_ptr<Parked>> parked;
  std::set<std::string> hung_up;
  ServerOptions o;
  o.handler_threads = 1;
  o.runs_inline = [](const Request& r) { return r.path == "/inline"; };
  auto park = [&](Request& req, Response& w) {
    auto p = std::make_shared<Parked>();
    p->w = &w;
    p->id = req.QueryValue("id");
    p->answer = Suspend(req);
    ASSERT_TRUE(p->answer);
    EXPECT_FALSE(Suspend(req)) << "suspended twice";
    p->left = req.ctx.OnCancel([&, id = p->id] {
      std::lock_guard<std::mutex> g(mu);
      hung_up.insert(id);
      cv.notify_all();
    });
    std::lock_guard<std::mutex> g(mu);
    parked.push_back(p);
    cv.notify_all();
  };
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("GET /pool", park));
  ASSERT_TRUE(mux->Handle("GET /inline", park));
  ASSERT_TRUE(mux->Handle("GET /fine", [](Request&, Response& w) { w.body = "fine"; }));
  RunningServer r([mux](Request& q, Response& w) { mux->Serve(q, w); }, o);

  std::vector<std::future<Result<testing::ClientResponse>>> waiting;
  for (int i = 0; i < 6; ++i) {
    std::string path = (i % 2 ? "/inline?id=" : "/pool?id=") + std::to_string(i);
    waiting.push_back(
        std::async(std::launch::async, [&, path] { return Fetch(r.addr(), "GET", path); }));
  }
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return parked.size() == 6; }));
  }
  auto fine = Fetch(r.addr(), "GET", "/fine");
  ASSERT_TRUE(fine) << fine.error().Message();
  EXPECT_EQ(fine->body, "fine");
  std::thread([&] {
    std::lock_guard<std::mutex> g(mu);
    for (auto& p : parked) {
      p->w->body = "answered " + p->id;
      p->left = CancelRegistration();
      p->answer();
      p->answer();  // once only
    }
  }).join();
  for (size_t i = 0; i < waiting.size(); ++i) {
    auto got = waiting[i].get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->body, "answered " + std::to_string(i));
  }

  // A client that gives up while its request waits.
  for (std::string path : {"/pool?id=gone-pool", "/inline?id=gone-inline"}) {
    SCOPED_TRACE(path);
    int c = rawConnect(r.addr());
    ASSERT_GE(c, 0);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(c, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string id = path.substr(path.find('=') + 1);
    {
      std::unique_lock<std::mutex> l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30),
                              [&] { return !parked.empty() && parked.back()->id == id; }));
    }
    ::close(c);  // hangs up
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return hung_up.count(id) > 0; }));
    parked.back()->answer();  // answered into the void
  }
  auto after = Fetch(r.addr(), "GET", "/fine");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "fine");
}

// A suspended request may answer with a produced body longer than the
// window: its producer waits for the client on a thread of the pool, never on
// the thread that gave the answer, whichever of the handler's return and the
// answer comes last.
TEST(Server, SuspendedRequestsAnswerWithAProducedBody) {
  constexpr int kPieces = 300;  // of 10,000 bytes: past the window
  std::string want;
  for (int i = 0; i < kPieces; ++i) want += std::string(10000, static_cast<char>('a' + i % 26));
  auto produce = [](BodyWriter& out) -> Status {
    for (int i = 0; i < kPieces; ++i)
      if (auto st = out.Write(std::string(10000, static_cast<char>('a' + i % 26))); !st) return st;
    return Ok();
  };
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> later;  // the answer of a request answered after its handler returned
  ServerOptions o;
  o.handler_threads = 2;
  o.runs_inline = [](const Request& r) { return r.path == "/inline"; };
  RunningServer r(
      [&](Request& req, Response& w) {
        auto answer = Suspend(req);
        ASSERT_TRUE(answer);
        bool before = req.QueryValue("answer") == "before";
        auto give = [&req, &w, answer, produce] {
          ProduceBody(req, w, 200, produce);
          answer();
        };
        if (before) return give();
        std::lock_guard<std::mutex> g(mu);
        later = give;
        cv.notify_all();
      },
      o);
  for (std::string path : {"/pool?answer=before", "/pool?answer=after", "/inline?answer=before",
                           "/inline?answer=after"}) {
    SCOPED_TRACE(path);
    auto got = std::async(std::launch::async, [&] {
      auto c = Client::Connect(r.addr());
      if (!c) return Result<testing::ClientResponse>(std::unexpected(c.error()));
      auto a = (*c)->Do("GET", path);
      if (!a) return a;
      // The connection stays usable after it.
      auto b = (*c)->Do("GET", "/pool?answer=before");
      if (!b) return b;
      if (b->body != a->body)
        return Result<testing::ClientResponse>(Failf("second answer differs"));
      return a;
    });
    if (path.ends_with("after")) {
      std::function<void()> give;
      {
        std::unique_lock<std::mutex> l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return bool(later); }));
        give = std::exchange(later, nullptr);
      }
      std::thread(give).join();
    }
    auto a = got.get();
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->headers.Get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(a->body.size(), want.size());
    EXPECT_TRUE(a->body == want);
  }
}

TEST(Server, InlineRequestsAnswerWhileEveryHandlerThreadIsBusy) {
  // The one handler thread is held by /block until the test lets it go; the
  // inline routes answer meanwhile, at once or later from another thread.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::vector<std::thread> later;
  ServerOptions o;
  o.handler_threads = 1;
  o.handler_queue = 0;
  o.runs_inline = [](const Request& r) { return r.path.starts_with("/inline"); };
  RunningServer r(WithBody(1024,
                           [&](Request& req, Response& w) {
                             if (req.path == "/block") {
                               std::unique_lock<std::mutex> l(mu);
                               entered = true;
                               cv.notify_all();
                               cv.wait(l, [&] { return release; });
                               w.body = "unblocked";
                             } else if (req.path == "/inline/now") {
                               w.body = "now:" + req.body;
                             } else if (auto answer = Defer(req)) {
                               std::lock_guard<std::mutex> g(mu);
                               later.emplace_back([&w, answer] {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 w.status = 202;
                                 w.body = "later";
                                 answer();
                               });
                             }
                           }),
                  o);
  auto blocked = std::async(std::launch::async, [&] { return Fetch(r.addr(), "GET", "/block"); });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return entered; }));
  }
  auto refused = Fetch(r.addr(), "GET", "/probe");  // the pool has no room
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->status, 503);

  auto c = Client::Connect(r.addr());
  ASSERT_TRUE(c) << c.error().Message();
  for (int i = 0; i < 3; ++i) {  // keep-alive across inline answers of both kinds
    auto now = (*c)->Do("POST", "/inline/now", {}, "small body");
    ASSERT_TRUE(now) << now.error().Message();
    EXPECT_EQ(now->status, 200);
    EXPECT_EQ(now->body, "now:small body");
    auto deferred = (*c)->Do("GET", "/inline/later");
    ASSERT_TRUE(deferred) << deferred.error().Message();
    EXPECT_EQ(deferred->status, 202);
    EXPECT_EQ(deferred->body, "later");
    auto head = (*c)->Do("HEAD", "/inline/later");
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(head->headers.Get("Content-Length"), "5");
  }
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  auto b = blocked.get();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->body, "unblocked");
  std::lock_guard<std::mutex> g(mu);
  for (auto& t : later) t.join();
}

TEST(Server, InlineHandlersHandToThePoolWhatWouldWait) {
  // An inline handler that finds it would wait leaves its half-written answer
  // and the body unread; the whole chain runs again on the pool, which reads
  // the body and answers, on the same kept connection.
  std::atomic<int> inline_runs{0}, pool_runs{0};
  ServerOptions o;
  o.runs_inline = [](const Request& r) { return r.path == "/maybe"; };
  RunningServer r(WithBody(1024,
                           [&](Request& req, Response& w) {
                             if (RunsInline(req)) {
                               ++inline_runs;
                               if (req.QueryValue("kept") == "1") {
                                 w.body = "inline";
                                 return;
                               }
                               w.status = 500;
                               w.headers.Set("X-Half", "written");
                               w.body = "half";
                               EXPECT_TRUE(HandToPool(req));
                               return;
                             }
                             ++pool_runs;
                             EXPECT_FALSE(HandToPool(req));  // already where it may wait
                             w.body = "pool:" + req.body;
                           }),
                  o);
  auto c = Client::Connect(r.addr());
  ASSERT_TRUE(c) << c.error().Message();
  for (int i = 0; i < 3; ++i) {
    auto handed = (*c)->Do("POST", "/maybe", {}, "body " + std::to_string(i));
    ASSERT_TRUE(handed) << handed.error().Message();
    EXPECT_EQ(handed->status, 200);
    EXPECT_EQ(handed->body, "pool:body " + std::to_string(i));
    EXPECT_EQ(handed->headers.Get("X-Half"), "");
    auto kept = (*c)->Do("GET", "/maybe?kept=1");
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ(kept->body, "inline");
  }
  EXPECT_EQ(inline_runs.load(), 6);
  EXPECT_EQ(pool_runs.load(), 3);
}

TEST(Server, LargeAnswersArriveWholeOnAKeptConnection) {
  RunningServer r(
      [](Request& req, Response& w) { w.body = std::string(3 << 20, req.path.back()); });
  auto c = Client::Connect(r.addr());
  ASSERT_TRUE(c) << c.error().Message();
  for (const char* path : {"/a", "/b"}) {
    auto a = (*c)->Do("GET", path, {}, "");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, std::string(3 << 20, path[1]));
  }
}

// Requests sent back to back before any answer is read (inline and on the
// pool, small answers and large): each is answered once, in order, and a long
// run of them is no deeper a call chain than one.
TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer r([](Request& req,
               Response& w) { w.body = req.path == "/big" ? std::string(200000, 'b') : req.path; },
            {.runs_inline = [](const Request& req) { return req.path != "/pool"; }});
  int fd = rawConnect(r.addr());
  ASSERT_GE(fd, 0);
  constexpr int kRequests = 3000;
  std::vector<std::string> paths;
  std::string all;
  for (int i = 0; i < kRequests; ++i) {
    paths.push_back(i % 100 == 7 ? "/big" : i % 10 == 3 ? "/pool" : "/p" + std::to_string(i));
    all += "GET " + paths.back() + " HTTP/1.1\r\nHost: x\r\n";
    if (i == kRequests - 1) all += "Connection: close\r\n";
    all += "\r\n";
  }
  // Written from a thread of its own: the answers must be read meanwhile.
  std::thread writer([&] {
    size_t at = 0;
    while (at < all.size()) {
      ssize_t n = ::send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  });
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::close(fd);
  size_t at = 0;
  int answered = 0;
  for (const auto& path : paths) {
    auto head_end = got.find("\r\n\r\n", at);
    ASSERT_NE(head_end, std::string::npos) << "answers: " << answered;
    auto head = got.substr(at, head_end - at);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
    auto cl = head.find("Content-Length: ");
    ASSERT_NE(cl, std::string::npos);
    size_t len = std::stoul(head.substr(cl + 16));
    std::string want = path == "/big" ? std::string(200000, 'b') : path;
    ASSERT_EQ(got.substr(head_end + 4, len), want) << "answer " << answered;
    at = head_end + 4 + len;
    ++answered;
  }
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(at, got.size());
}

// A header that arrives in pieces (split anywhere, a byte at a time, its body
// in the same write or after) is read as the same request as when it comes
// whole; a broken one is still refused.
TEST(Server, HeadersInPiecesAreReadAsWhole) {
  RunningServer r(
      [](Request& req, Response& w) {
        auto read = req.ReadBody(64);
        w.body = req.method + " " + req.target + " " + std::string(req.headers.Get("X-Tag")) + " " +
                 (read ? req.body : "?");
      },
      {.runs_inline = [](const Request& req) { return req.method == "GET"; }});
  const std::string get = "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nX-Tag: t1\r\n\r\n";
  const std::string post =
      "POST /p HTTP/1.1\r\nHost: x\r\nX-Tag: t2\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    const char* name;
    std::string request;
    std::vector<size_t> cuts;  // where the request is split into writes
    std::string answer;        // the first line and body, or "" for a refusal
  };
  std::vector<size_t> bytes;
  for (size_t i = 1; i < get.size(); ++i) bytes.push_back(i);
  for (const Case& c : std::vector<Case>{
           {"whole", get, {}, "GET /a?b=1 t1 "},
           {"split in the request line", get, {5}, "GET /a?b=1 t1 "},
           {"split before the blank line", get, {get.size() - 2}, "GET /a?b=1 t1 "},
           {"a byte at a time", get, bytes, "GET /a?b=1 t1 "},
           {"body in the same write", post, {}, "POST /p t2 hello"},
           {"body after the header", post, {post.size() - 5}, "POST /p t2 hello"},
           {"broken", "GET /a HTTP/1.1\r\nHost x\r\n\r\n", {}, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto addr = r.addr();
    auto colon = addr.rfind(':');
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    size_t at = 0;
    auto cuts = c.cuts;
    cuts.push_back(c.request.size());
    for (size_t cut : cuts) {
      ASSERT_EQ(::send(fd, c.request.data() + at, cut - at, MSG_NOSIGNAL),
                static_cast<ssize_t>(cut - at));
      at = cut;
      // Lets the server see the piece on its own before the next comes.
      if (cut != c.request.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (c.answer.empty()) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.answer)) << got;
    }
  }
}

// A kept answer is sent from where it is kept: whole, with its line feed, as
// often as asked, and never changed by being sent.
TEST(Server, KeptAnswersGoOutWholeAndStayAsKept) {
  auto kept = std::make_shared<const std::string>(std::string(300000, 'k'));
  RunningServer r([kept](Request&, Response& w) { WriteKeptJSONText(w, 200, kept); });
  auto c = Client::Connect(r.addr());
  ASSERT_TRUE(c) << c.error().Message();
  for (const char* method : {"GET", "HEAD", "GET"}) {
    SCOPED_TRACE(method);
    auto a = (*c)->Do(method, "/kept", {}, "");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->headers.Get("Content-Length"), "300001");
    EXPECT_EQ(a->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(a->body, std::string_view(method) == "HEAD" ? "" : *kept + "\n");
  }
  EXPECT_EQ(*kept, std::string(300000, 'k'));
}

TEST(Server, NoContentAnswersCarryNoBody) {
  RunningServer r([](Request&, Response& w) {
    w.status = 204;
    w.body = "ignored";
  });
  auto c = Client::Connect(r.addr());
  ASSERT_TRUE(c);
  for (int i = 0; i < 2; ++i) {
    auto a = (*c)->Do("DELETE", "/x");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, 204);
    EXPECT_EQ(a->body, "");
  }
}

// A streamed answer: pieces pulled after the handler, announced length or
// chunked; a pull that fails or ends off the announced length never reaches
// the client as a whole body.
TEST(Server, StreamsAnswersAndCutsThemOnAFailedPull) {
  struct Case {
    const char* name;
    std::optional<uint64_t> length;
    size_t total;      // bytes the source gives
    bool fail_at_end;  // the source fails instead of giving its last piece
    bool whole;        // the client gets a complete answer
  };
  const Case cases[] = {
      {"announced", 300000, 300000, false, true},
      {"chunked", std::nullopt, 200001, false, true},
      {"empty", 0, 0, false, true},
      {"failed pull", 300000, 300000, true, false},
      {"short of the length", 300000, 299999, false, false},
      {"past the length", 1000, 300000, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunningServer r([&tc](Request&, Response& w) {
      w.headers.Set("Content-Type", "application/x-tar");
      w.stream_length = tc.length;
      auto left = std::make_shared<size_t>(tc.total);
      w.body_stream = [left, &tc](char* out, size_t n) -> Result<size_t> {
        if (*left == 0) return size_t{0};
        size_t k = std::min({n, *left, size_t{7000}});
        // Like a digest check: the piece that would end the body fails instead.
        if (tc.fail_at_end && k == *left) return Failf("digest mismatch");
        std::fill_n(out, k, 'a');
        *left -= k;
        return k;
      };
    });
    auto c = Client::Connect(r.addr());
    ASSERT_TRUE(c) << c.error().Message();
    auto a = (*c)->Do("GET", "/blob");
    if (!tc.whole) {
      EXPECT_FALSE(a) << "status " << a->status << " with " << a->body.size() << " bytes";
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, std::string(tc.total, 'a'));
    EXPECT_EQ(a->headers.Get("Content-Type"), "application/x-tar");
    // The connection stays usable after a whole streamed answer.
    auto b = (*c)->Do("GET", "/again");
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->body.size(), tc.total);
  }
}

// A produced answer: made by its producer on a handler thread after the
// handler returned, sent chunked as it is made, compressed when the client
// takes gzip; one that fails midway never reaches the client whole, and a
// HEAD request never runs it.
TEST(Server, ProducesAnswersWhileTheyAreSent) {
  struct Case {
    const char* name;
    const char* method;
    std::string accept;  // Accept-Encoding
    int pieces;          // of 10,000 bytes
    bool fail;           // the producer fails after its pieces
    bool whole;          // the client gets a complete answer
  };
  const Case cases[] = {
      {"chunked", "GET", "", 500, false, true},
      {"empty", "GET", "", 0, false, true},
      {"gzip", "GET", "gzip, deflate", 500, false, true},
      {"failed midway", "GET", "", 500, true, false},
      {"failed midway, gzip", "GET", "gzip", 500, true, false},
      {"head", "HEAD", "", 500, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> runs{0};
    RunningServer r([&](Request& req, Response& w) {
      w.headers.Set("Content-Type", "application/json");
      ProduceBody(req, w, 200, [&](BodyWriter& out) -> Status {
        ++runs;
        for (int i = 0; i < tc.pieces; ++i) {
          std::string piece(10000, static_cast<char>('a' + i % 26));
          if (auto st = out.Write(piece); !st) return st;
        }
        if (tc.fail) return Failf("the store went away");
        return Ok();
      });
    });
    auto c = Client::Connect(r.addr());
    ASSERT_TRUE(c) << c.error().Message();
    std::vector<std::pair<std::string, std::string>> h;
    if (!tc.accept.empty()) h.emplace_back("Accept-Encoding", tc.accept);
    auto a = (*c)->Do(tc.method, "/list", h);
    if (!tc.whole) {
      EXPECT_FALSE(a) << "status " << a->status << " with " << a->body.size() << " bytes";
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(a->headers.Get("Vary"), "Accept-Encoding");
    std::string want;
    for (int i = 0; i < tc.pieces; ++i) want += std::string(10000, static_cast<char>('a' + i % 26));
    if (std::string_view(tc.method) == "HEAD") {
      EXPECT_EQ(runs, 0);
      EXPECT_EQ(a->body, "");
    } else if (!tc.accept.empty()) {
      EXPECT_EQ(a->headers.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(a->headers.Get("Transfer-Encoding"), "chunked");
      EXPECT_LT(a->body.size(), want.size() / 20);
      auto back = gzip::Inflate(a->body, want.size());
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, want);
    } else {
      EXPECT_FALSE(a->headers.Has("Content-Encoding"));
      EXPECT_EQ(a->headers.Get("Transfer-Encoding"), "chunked");
      EXPECT_EQ(a->body, want);
    }
    // The connection stays usable after a whole produced answer.
    auto b = (*c)->Do("GET", "/again");
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->body.size(), want.size());
  }
}

// A client that stops reading holds its producer back: what the producer
// has written stays within the window and the sockets' buffers, and once the
// client goes, the producer's next write fails and it returns.
TEST(Server, AProducerWaitsForItsClientAndStopsWhenItGoes) {
  std::mutex mu;
  std::condition_variable cv;
  size_t written = 0;
  std::optional<Status> ended;
  RunningServer r([&](Request& req, Response& w) {
    ProduceBody(req, w, 200, [&](BodyWriter& out) -> Status {
      const std::string piece(64 << 10, 'x');
      for (;;) {
        auto st = out.Write(piece);
        std::lock_guard<std::mutex> g(mu);
        if (!st) {
          ended = st;
          cv.notify_all();
          return st;
        }
        written += piece.size();
        cv.notify_all();
        // Without a bound it would write forever: stop well past any buffer.
        if (written >= (size_t{1} << 30)) {
          ended = Ok();
          return Ok();
        }
      }
    });
  });
  int fd = rawConnect(r.addr());
  ASSERT_GE(fd, 0);
  std::string req = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char head[16];
  ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60),
                            [&] { return written >= kProducedWindow || ended; }));
    ASSERT_FALSE(ended);
  }
  ::close(fd);  // unread bytes: the server's next write meets a reset
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return ended.has_value(); }));
  ASSERT_FALSE(*ended) << "wrote " << written << " bytes to a client that read none";
  EXPECT_TRUE(ended->error().Is(ErrClientGone)) << ended->error().Message();
  EXPECT_LT(written, size_t{64} << 20);
}

// Bodies read whole stop at the server's ceiling; a streamed one only at its
// route's own limit.
TEST(Server, StreamedBodiesAreBoundOnlyByTheirOwnLimit) {
  ServerOptions o;
  o.max_body_bytes = 1000;
  RunningServer r(
      [](Request& req, Response& w) {
        if (req.path == "/whole") {
          auto st = req.ReadBody(1 << 20);
          w.status = st ? 200 : 413;
          w.body = std::to_string(req.body.size());
          return;
        }
        size_t got = 0;
        char buf[4096];
        for (;;) {
          auto n = req.ReadBodySome(buf, sizeof buf, 5000);
          if (!n) {
            w.status = n.error().Is(ErrBodyTooLarge) ? 413 : 400;
            return;
          }
          if (*n == 0) break;
          got += *n;
        }
        w.body = std::to_string(got);
      },
      o);
  struct Case {
    const char* path;
    size_t size;
    int status;
  };
  const Case cases[] = {{"/whole", 1000, 200},
                        {"/whole", 1001, 413},
                        {"/streamed", 5000, 200},
                        {"/streamed", 5001, 413}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.path) + " " + std::to_string(tc.size));
    auto a = Fetch(r.addr(), "PUT", tc.path, {}, std::string(tc.size, 'b'));
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(a->body, std::to_string(tc.size));
    }
  }
}

TEST(Server, RefusesAPortInUse) {
  RunningServer r([](Request&, Response&) {});
  Server second({.addr = r.addr()}, [](Request&, Response&) {});
  auto st = second.Listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "listen tcp " + r.addr() + ": Address already in use");
}

TEST(Server, WebSocketEchoesUntilTheClientCloses) {
  std::atomic<bool> stream_ended{false};
  RunningServer r([&](Request& req, Response& w) {
    if (!req.IsWebSocketUpgrade()) {
      Error(w, "no", 400);
      return;
    }
    auto ws = req.OpenStream([](LiveStream& s, LiveStream::Message& m) {
      s.Send("echo:" + m.data);
      return true;
    });
    if (ws) (*ws)->OnEnd([&] { stream_ended = true; });
  });
  auto ws = WSClient::Dial(r.addr(), "/ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  for (const char* m : {"one", "two"}) {
    ASSERT_TRUE((*ws)->Write(m));
    auto got = (*ws)->Read(std::chrono::seconds(5));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::string("echo:") + m);
  }
  (*ws)->Close();
  for (int i = 0; i < 1500 && !stream_ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(stream_ended);

  auto plain = Fetch(r.addr(), "GET", "/ws");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
}

TEST(Server, ShutdownEndsIdleAtOnceAndStreamsAfterTheGrace) {
  std::atomic<bool> stream_saw_cancel{false};
  RunningServer r([&](Request& req, Response& w) {
    if (req.path == "/ws") {
      // A stream that would never end by itself.
      auto ws = req.OpenStream();
      if (ws) (*ws)->OnEnd([&] { stream_saw_cancel = true; });
      return;
    }
    w.body = "ok";
  });
  auto idle = Client::Connect(r.addr());
  ASSERT_TRUE(idle);
  ASSERT_TRUE((*idle)->Do("GET", "/"));
  auto ws = WSClient::Dial(r.addr(), "/ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  auto started = Clock::now();
  r.stop(std::chrono::milliseconds(300));
  auto took = Clock::now() - started;
  EXPECT_TRUE(stream_saw_cancel);
  EXPECT_TRUE((*idle)->ServerClosed(std::chrono::seconds(2)));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.srv->OpenConnections(), 0u);
}

TEST(Server, ShutdownStopsWithoutAHandlerThatIgnoresItsContextAndSaysWhichOne) {
  std::mutex mu;
  std::string logged;
  ServerOptions o;
  o.handler_stop_timeout = std::chrono::milliseconds(300);
  o.log = log::Logger([&](std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    logged += line;
  });
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ran_out{false};
  RunningServer r(
      [&, released](Request& req, Response& w) {
        if (req.path == "/stuck") {
          entered.set_value();
          released.wait();  // deaf to its context, as a wait on a peer without a deadline
          ran_out = true;
        }
        w.body = "ok";
      },
      o);
  std::thread client([&] { (void)Fetch(r.addr(), "GET", "/stuck"); });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async,
                            [&] { return r.srv->Shutdown(std::chrono::milliseconds(100)); });
  // Without the second bound this never returns while the handler waits.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 1u);
  r.thread.join();
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_NE(
        logged.find("level=WARN msg=\"request still running at shutdown; stopping without it\""),
        std::string::npos)
        << logged;
    EXPECT_NE(logged.find("request=\"GET /stuck\""), std::string::npos) << logged;
  }
  // Once it returns, the handler finds what it holds still there.
  release.set_value();
  client.join();
  while (!ran_out) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(r.srv->Shutdown(std::chrono::milliseconds(0)), 1u);
}

TEST(Server, ShutdownClosesStreamsWithACloseFrameBeforeTheGraceRunsOut) {
  std::mutex mu;
  std::condition_variable cv;
  bool release_slow = false, slow_started = false;
  RunningServer r([&](Request& req, Response& w) {
    if (req.path == "/slow") {
      std::unique_lock<std::mutex> l(mu);
      slow_started = true;
      cv.notify_all();
      cv.wait(l, [&] { return release_slow; });
      w.body = "done";
      return;
    }
    (void)req.OpenStream();
  });
  auto ws = WSClient::Dial(r.addr(), "/ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  std::thread slow([&] { EXPECT_TRUE(Fetch(r.addr(), "GET", "/slow")); });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return slow_started; });
  }
  std::thread stopper([&] { r.stop(std::chrono::seconds(60)); });
  // The stream ends with a proper close while a request still holds the grace open.
  auto m = (*ws)->Read(std::chrono::seconds(30));
  EXPECT_FALSE(m);
  EXPECT_EQ((*ws)->CloseCode(), 1000);
  {
    std::lock_guard<std::mutex> g(mu);
    release_slow = true;
  }
  cv.notify_all();
  slow.join();
  stopper.join();
}

}  // namespace
}  // namespace vl::httpserver

namespace vl::httpserver {
namespace {

TEST(Server, ServesHTTPSWithTheGivenKeyPair) {
  SelfSignedKeyPair tls;
  ASSERT_TRUE(tls.made);
  const std::string& dir = tls.dir.path();
  const std::string &cert = tls.cert, &key = tls.key;
  auto kept = std::make_shared<const std::string>(std::string(200000, 'k'));
  RunningServer r(
      [kept](Request& req, Response& w) {
        if (req.path == "/kept") return WriteKeptJSONText(w, 200, kept);
        if (req.method == "PUT") {
          // A long body of declared length, read in pieces from the TLS stream.
          std::vector<char> buf(1 << 20);
          std::string got;
          for (;;) {
            auto n = req.ReadBodySome(buf.data(), buf.size(), 16 << 20);
            if (!n) return Error(w, n.error().Message(), 400);
            if (*n == 0) break;
            got.append(buf.data(), *n);
          }
          w.body = got;
          return;
        }
        w.body = "secure " + req.path;
      },
      {.tls_cert_file = cert, .tls_key_file = key});
  EXPECT_EQ(ShellOutput("curl -sk --max-time 10 https://" + r.addr() + "/a"), "secure /a");
  {
    std::string body((3 << 20) + 11, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 23);
    std::FILE* f = std::fopen((dir + "/body").c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
    EXPECT_TRUE(ShellOutput("curl -sk --max-time 20 -T " + dir + "/body https://" + r.addr() +
                              "/put") == body);
  }
  EXPECT_EQ(ShellOutput("curl -sk --max-time 10 https://" + r.addr() + "/kept"), *kept + "\n");
  // A client that does not speak TLS gets nothing useful.
  auto plain = Fetch(r.addr(), "GET", "/a");
  EXPECT_TRUE(!plain || plain->status != 200);

  Server broken({.addr = "127.0.0.1:0", .tls_cert_file = dir + "/missing.pem", .tls_key_file = key},
                [](Request&, Response&) {});
  EXPECT_FALSE(broken.Listen());
}

}  // namespace
}  // namespace vl::httpserver
