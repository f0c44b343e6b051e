// The client frame: query encoding, error forms, the op-result rule, the 401
// watcher, stream addresses and the stream contract, against a scripted server.

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

#include "app/core/api_client.h"
#include "app/core/api_internal.h"
#include "app/core/container_records.h"
#include "app/core/fake_server.h"
#include "app/core/stream_socket.h"

namespace vl::app {
namespace {

using testing::await;
using testing::FakeServer;
using testing::spinUntil;

// The two encoders part ways over the blank: a query value turns it into a plus, a path segment
// into %20. Because of that, a literal plus has to become %2B in both, or it would read back as a
// blank. The last case is one accented letter of two UTF-8 bytes, and each byte gets its own
// escape.
TEST(ApiFrame, QueryAndPathEncoding) {
  struct Case {
    std::string in, query, path;
  } cases[] = {
      {"abc-._~XYZ09", "abc-._~XYZ09", "abc-._~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"1+1=2&x", "1%2B1%3D2%26x", "1%2B1%3D2%26x"},
      {"a/b?c#d%", "a%2Fb%3Fc%23d%25", "a%2Fb%3Fc%23d%25"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(encodeQueryValue(c.in), c.query) << c.in;
    EXPECT_EQ(encodePathSegment(c.in), c.path) << c.in;
  }
  // Pairs keep the order they were given in, and the separators are put in after encoding, so an
  // ampersand or equals sign inside a value cannot split it.
  EXPECT_EQ(encodeQuery({{"since", "1h"}, {"q", "a b+c"}}), "since=1h&q=a+b%2Bc");
}

// The text is picked in a fixed order: a text "error" member first, then the "errors" list joined
// with "; ", then the whole body with blanks trimmed at both ends. A body that is JSON but no
// object, such as [1], falls through to that last form, and an empty body leaves nothing after the
// colon.
TEST(ApiFrame, ServerErrorText) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string text;
    ApiError::Kind kind = ApiError::Kind::Api;
  } cases[] = {
      {"error member", 404, R"({"error":"not found"})", "ApiException(404): not found"},
      {"errors list", 400, R"({"errors":["name is required","port 70000 out of range"]})",
       "ApiException(400): name is required; port 70000 out of range"},
      {"error wins over errors", 400, R"({"error":"bad","errors":["x"]})",
       "ApiException(400): bad"},
      {"plain text trimmed", 502, "  Bad Gateway\n", "ApiException(502): Bad Gateway"},
      {"empty body", 500, "", "ApiException(500): "},
      {"array body", 500, "[1]", "ApiException(500): [1]"},
      {"maintenance", 409,
       R"({"error":"outside window","outsideMaintenanceWindow":true,"nextWindow":"2026-12-20T02:00:00Z","canOverride":true})",
       "ApiException(409): outside window", ApiError::Kind::MaintenanceWindow},
  };
  for (auto& c : cases) {
    ApiError e = serverErrorText({c.status, c.body});
    EXPECT_EQ(e.toString(), c.text) << c.name;
    EXPECT_EQ(e.kind, c.kind) << c.name;
  }
  // The table compares text and kind only, so the members that belong to a maintenance refusal are
  // checked here by themselves.
  ApiError m = serverErrorText(
      {409,
       R"({"error":"w","outsideMaintenanceWindow":true,"nextWindow":"2026-12-20T02:00:00Z","canOverride":true})"});
  ASSERT_TRUE(m.nextWindow);
  // The time is held parsed and not as the server's text, which is why it prints with milliseconds
  // that the body did not have.
  EXPECT_EQ(m.nextWindow->toIsoUtcMillis(), "2026-12-20T02:00:00.000Z");
  EXPECT_TRUE(m.canOverride);
  // The flag alone decides the kind. Without the other two members the next window stays empty and
  // overriding counts as not allowed, so callers must test nextWindow before using it.
  ApiError bare = serverErrorText({409, R"({"error":"w","outsideMaintenanceWindow":true})"});
  EXPECT_EQ(bare.kind, ApiError::Kind::MaintenanceWindow);
  EXPECT_FALSE(bare.nextWindow);
  EXPECT_FALSE(bare.canOverride);
}

// Two plainer error forms. rawBody hands over the body untouched, final newline and JSON included.
// errorMemberOrBody takes the "error" member only when it is a text; null, a number or a missing
// member gives the whole body, and neither form trims.
TEST(ApiFrame, RawBodyAndErrorMemberOrBody) {
  EXPECT_EQ(rawBody({401, "invalid email or password\n"}).error, "invalid email or password\n");
  EXPECT_EQ(rawBody({400, R"({"error":"x"})"}).error, R"({"error":"x"})");
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"error":"no such container"})", "no such container"},
      {R"({"error":null})", R"({"error":null})"},
      {R"({"error":5})", R"({"error":5})"},
      {R"({"other":1})", R"({"other":1})"},
      {"plain text\n", "plain text\n"},
      {"", ""},
  };
  for (auto& c : cases) {
    ApiError e = errorMemberOrBody({503, c.body});
    EXPECT_EQ(e.statusCode, 503);
    EXPECT_EQ(e.error, c.error) << c.body;
  }
}

// A body with a success flag is a result whatever the status, so a 500 can arrive as a value whose
// success is false. Callers therefore have two failures to look at: the missing value and the flag
// inside a value.
TEST(ApiFrame, OperationResultRule) {
  auto failed = decodeOpResult<ContainerOpResult>({500, R"({"success":false,"error":"boom"})"});
  ASSERT_TRUE(failed) << failed.error().toString();
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->error, "boom");
  auto ok = decodeOpResult<ContainerOpResult>({200, R"({"success":true,"containerId":"c1"})"});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success);
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {502, "upstream down\n", "upstream down\n"},
      {404, R"({"error":"no such container"})", "no such container"},
      {200, R"({"done":true})", R"({"done":true})"},
  };
  // Without the flag the reply becomes an Api error that keeps its status, even when that status
  // is 200: {"done":true} is reported as an error of status 200 with the body as its text, and not
  // as a Decode error.
  for (auto& c : cases) {
    auto r = decodeOpResult<ContainerOpResult>({c.status, c.body});
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, ApiError::Kind::Api);
    EXPECT_EQ(r.error().statusCode, c.status);
    EXPECT_EQ(r.error().error, c.error);
  }
}

// A flag that is off is left out and not sent as false, so default options give an empty object.
TEST(ApiFrame, GateOptions) {
  EXPECT_EQ(GateOptions{}.toJson().dump(), "{}");
  // The extra parentheses are for the preprocessor, which would otherwise take the comma inside
  // the braces as one between macro arguments.
  EXPECT_EQ((GateOptions{true, false}.toJson().dump()), R"({"overrideMaintenanceWindow":true})");
  EXPECT_EQ((GateOptions{false, true}.toJson().dump()), R"({"scheduleForMaintenanceWindow":true})");
}

TEST(ApiFrame, UnauthorizedWatcherOnlyForRequestsWithToken) {
  FakeServer server;
  ApiClient client(server.baseUrl());
  int recoveries = 0;
  client.onUnauthorized = [&] { ++recoveries; };
  // No other answer is scripted until the 403 further down, so this 401 serves the four calls in
  // between.
  server.respond({401, "unauthorized\n", "text/plain"});

  auto r = await(client.listServers());  // no token: no header, no recovery
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().statusCode, 401);
  EXPECT_FALSE(server.requests.back().header("Authorization"));
  EXPECT_EQ(recoveries, 0);

  // The token is read per request, so setting it on a live client is enough for the next call to
  // carry it. The same 401 now counts as a lost session and raises the count from 0 to 1.
  client.token = "t0k";
  r = await(client.listServers());
  ASSERT_FALSE(r);
  EXPECT_EQ(server.requests.back().header("Authorization"), "Bearer t0k");
  EXPECT_EQ(recoveries, 1);

  // The session calls never carry the token, so their 401 starts nothing.
  EXPECT_FALSE(await(client.login("a@b.c", "pw")));
  EXPECT_FALSE(await(client.localSession()));
  EXPECT_EQ(recoveries, 1);

  // The token is still set here, so it is the status alone that keeps the watcher quiet: 403
  // refuses one call and does not end the session.
  server.respond({403, "forbidden\n", "text/plain"});
  EXPECT_FALSE(await(client.listServers()));
  EXPECT_EQ(recoveries, 1);
}

TEST(ApiFrame, TransportFailureIsNotAnApiError) {
  QTcpServer closed;
  // Port 0 lets the system pick a free port. Closing the listener right after leaves an address
  // where the connection is refused, which gives a failure without any HTTP status.
  closed.listen(QHostAddress::LocalHost, 0);
  quint16 port = closed.serverPort();
  closed.close();
  ApiClient client("http://127.0.0.1:" + std::to_string(port));
  auto r = await(client.getMe());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Transport);
  EXPECT_FALSE(r.error().isApi());
}

TEST(ApiFrame, DecodeFailureOnSuccessStatus) {
  FakeServer server;
  ApiClient client(server.baseUrl());
  // Three ways for a 200 to be unusable: the token member is missing, the body is not JSON, and
  // the token has the wrong type.
  for (std::string body : {"{}", "not json", R"({"token":5})"}) {
    server.respond({200, body});
    auto r = await(client.login("a@b.c", "pw"));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, ApiError::Kind::Decode) << body;
  }
  // An object where a list is expected must fail too, and not read as an empty or one-element
  // list.
  server.respond({200, R"({"id":"x"})"});
  auto list = await(client.listServers());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, ApiError::Kind::Decode);
}

TEST(ApiFrame, ClosedContextIsNeverCalledBack) {
  FakeServer server;
  ApiClient client(server.baseUrl());
  server.respond({200, "[]"});
  bool called = false;
  auto context = std::make_unique<QObject>();
  auto p = client.listServers();
  p.then(context.get(), [&](ApiResult<std::vector<Server>>) { called = true; });
  // The context goes away before the test next waits, so the answer comes in when its receiver is
  // already gone.
  context.reset();
  // A second call on the same server shows the first answer has arrived too.
  ASSERT_TRUE(await(client.listServers()));
  // The await above covers only the second call, so the first is given time to finish as well
  // before the flag is read.
  spinUntil([&] { return p.done(); });
  EXPECT_FALSE(called);
}

TEST(ApiFrame, RestAddressKeepsBasePathAndTrailingSlash) {
  FakeServer server;
  server.respond({200, "[]"});
  ApiClient slash(server.baseUrl() + "/");
  ASSERT_TRUE(await(slash.listServers()));
  // Qt's HTTP client normalises the path it sends, so the doubled slash of a
  // base URL that ends in one reaches the server as one.
  EXPECT_EQ(server.requests.back().requestLine, "GET /api/servers HTTP/1.1");
  // A path in the base URL is kept and put before the API path. Stream addresses follow another
  // rule, tested further down.
  ApiClient prefixed(server.baseUrl() + "/cp");
  ASSERT_TRUE(await(prefixed.listServers()));
  EXPECT_EQ(server.requests.back().requestLine, "GET /cp/api/servers HTTP/1.1");
}

TEST(ApiFrame, TokenNeverFollowsARedirectToAnotherHost) {
  FakeServer other;
  other.respond({200, "[]"});
  // A redirect to another port is one to another origin. (The scripted
  // server sends no Location header, so this one is made by hand.)
  QTcpServer redirector;
  redirector.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&redirector, &QTcpServer::newConnection, [&] {
    QTcpSocket* s = redirector.nextPendingConnection();
    QObject::connect(s, &QTcpSocket::readyRead, s, [s, &other] {
      // Peeking leaves the bytes in the buffer, so a request that comes in several pieces is
      // looked at again from its start until the blank line after the headers is there.
      if (!s->peek(s->bytesAvailable()).contains("\r\n\r\n")) return;
      s->readAll();
      s->write(QByteArray::fromStdString(
          "HTTP/1.1 302 Found\r\nLocation: " + other.baseUrl() +
          "/api/servers\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
      // Qt sends what is still waiting to be written before it closes, so the redirect goes out
      // whole.
      s->disconnectFromHost();
    });
  });
  ApiClient redirected("http://127.0.0.1:" + std::to_string(redirector.serverPort()));
  redirected.token = "tok";
  auto r = await(redirected.listServers());
  // The call has to fail instead of following the redirect, and the other server must have seen no
  // request at all, with or without a token.
  ASSERT_FALSE(r);
  EXPECT_TRUE(other.requests.empty());
}

// http turns into ws and https into wss, whatever the case of the scheme. Host and port stay, the
// path of the base URL is dropped, and the token travels as a query value, encoded like any other:
// "a+b c" becomes a%2Bb+c.
TEST(ApiFrame, StreamAddressRules) {
  struct Case {
    std::string base;
    std::optional<std::string> token;
    std::string address;
  } cases[] = {
      {"https://cp.example:8443/base/", "abc",
       "wss://cp.example:8443/api/servers/s1/stream?token=abc"},
      {"http://127.0.0.1:8080/", std::nullopt, "ws://127.0.0.1:8080/api/servers/s1/stream"},
      {"HTTPS://[::1]:9/x", "a+b c", "wss://[::1]:9/api/servers/s1/stream?token=a%2Bb+c"},
      {"http://localhost", "t", "ws://localhost/api/servers/s1/stream?token=t"},
  };
  for (auto& c : cases) {
    ApiClient client(c.base);
    client.token = c.token;
    EXPECT_EQ(client.serverStreamUri("s1").toEncoded().toStdString(), c.address) << c.base;
  }
  // The token comes before the caller's own parameters, which keep their order.
  ApiClient client("http://h:1");
  client.token = "t";
  EXPECT_EQ(client.streamUri("/api/x", {{"tail", "100"}, {"q", "a b"}}).toEncoded().toStdString(),
            "ws://h:1/api/x?token=t&tail=100&q=a+b");
}

// What a stream delivered, in order.
struct StreamLog {
  std::vector<std::string> events;
  // The handlers hold this log's address, so the log must stay where it is while the stream can
  // still call them. Setting them replaces earlier ones, and a test may replace one again
  // afterwards.
  void attach(StreamSocket& s) {
    s.onText = [this](const QString& t) { events.push_back("text:" + t.toStdString()); };
    s.onBinary = [this](const QByteArray& b) { events.push_back("binary:" + b.toStdString()); };
    // The message text is dropped, so the tests compare the order of events and not wording that
    // depends on the system.
    s.onError = [this](const QString&) { events.push_back("error"); };
    s.onDone = [this] { events.push_back("done"); };
  }
  bool ended() const { return !events.empty() && events.back() == "done"; }
};

TEST(StreamSocketContract, MessagesThenExactlyOneDone) {
  FakeServer server;
  server.onWebSocket = [](QWebSocket* w) {
    w->sendTextMessage("one");
    w->sendBinaryMessage("two");
    w->close();
  };
  StreamSocket s;
  StreamLog log;
  log.attach(s);
  ApiClient client(server.baseUrl());
  client.token = "tok";
  s.open(client.serverStreamUri("s1"));
  ASSERT_TRUE(spinUntil([&] { return log.ended(); }));
  // Comparing the whole list checks the order across text and binary messages, and that an orderly
  // close brings no error.
  EXPECT_EQ(log.events, (std::vector<std::string>{"text:one", "binary:two", "done"}));
  EXPECT_EQ(server.requests.back().requestLine, "GET /api/servers/s1/stream?token=tok HTTP/1.1");
}

TEST(StreamSocketContract, FailureGivesOneErrorThenDone) {
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  quint16 port = closed.serverPort();
  closed.close();
  StreamSocket s;
  StreamLog log;
  log.attach(s);
  s.open(QUrl("ws://127.0.0.1:" + QString::number(port) + "/x"));
  ASSERT_TRUE(spinUntil([&] { return log.ended(); }));
  EXPECT_EQ(log.events, (std::vector<std::string>{"error", "done"}));

  // A refused upgrade (a plain 401 answer) is a failure as well.
  FakeServer server;
  server.respond({401, "unauthorized\n", "text/plain"});
  // With upgrades turned off, the server answers the handshake with the scripted 401.
  server.acceptWebSockets = false;
  StreamSocket refused;
  StreamLog refusedLog;
  refusedLog.attach(refused);
  refused.open(
      QUrl(QString::fromStdString("ws://127.0.0.1:" + std::to_string(server.port()) + "/x")));
  ASSERT_TRUE(spinUntil([&] { return refusedLog.ended(); }));
  // The wait ended on "done", so an error in front and a size of two leave room for nothing else.
  EXPECT_EQ(refusedLog.events.front(), "error");
  EXPECT_EQ(refusedLog.events.size(), 2u);
}

TEST(StreamSocketContract, NothingAfterCancel) {
  FakeServer server;
  QWebSocket* peer = nullptr;
  server.onWebSocket = [&](QWebSocket* w) {
    peer = w;
    w->sendTextMessage("first");
  };
  StreamSocket s;
  StreamLog log;
  log.attach(s);
  // Replaces the handler that attach set, so that the stream is cancelled from inside its own
  // callback, the hardest moment for it.
  s.onText = [&](const QString& t) {
    log.events.push_back("text:" + t.toStdString());
    s.cancel();
  };
  s.open(QUrl(QString::fromStdString("ws://127.0.0.1:" + std::to_string(server.port()) + "/x")));
  ASSERT_TRUE(spinUntil([&] { return !log.events.empty(); }));
  ASSERT_TRUE(peer);
  // The peer sees the close; anything it sent meanwhile is not delivered.
  peer->sendTextMessage("late");
  // Waiting for the peer to be disconnected gives the late message its chance to arrive before the
  // log is checked.
  ASSERT_TRUE(spinUntil([&] { return peer->state() == QAbstractSocket::UnconnectedState; }));
  // Cancelling also silences the end: no "done" follows, though the stream counts as finished.
  // Code that cancels must do its own cleanup and not wait for onDone.
  EXPECT_EQ(log.events, (std::vector<std::string>{"text:first"}));
  EXPECT_TRUE(s.finished());
}

}  // namespace
}  // namespace vl::app
