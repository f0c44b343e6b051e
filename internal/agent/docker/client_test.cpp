/*
 * Checks the engine client at three levels: how runtime, host and environment variables become
 * client options, how the pure helpers behave, and how requests run against a socket. The option
 * and helper tests contact no engine. The deadline test builds its own Unix socket that never
 * accepts, while the ClientEngineTest cases take a host from REQUIRE_DOCKER_HOST and talk to a
 * real engine. Those go from plain requests to streamed bodies and upgraded connections, where
 * readStdout unpacks the engine's framed output. The environment is process-wide state, so tests
 * that depend on it set it up through EnvGuard before they create a client.
 */
#include "internal/agent/docker/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/testing_engine.h"

namespace vl::agent::docker {
namespace {

using namespace std::chrono_literals;

// Unsets the five variables first and then applies the given ones, so a case starts from the same
// environment whatever the developer's shell or an earlier case had set.
struct EnvGuard {
  explicit EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* k : {"DOCKER_HOST", "DOCKER_API_VERSION", "DOCKER_CERT_PATH",
                          "DOCKER_TLS_VERIFY", "XDG_RUNTIME_DIR"})
      ::unsetenv(k);
    for (auto [k, v] : vars) ::setenv(k, v, 1);
  }
};

TEST(NewClientForRuntimeTest, HostAndVersionRules) {
  const std::string uid = std::to_string(::getuid());
  const std::string podmanDefault = ::getuid() == 0
                                        ? "unix:///run/podman/podman.sock"
                                        : "unix:///run/user/" + uid + "/podman/podman.sock";
  struct Case {
    const char* name;
    std::string runtime, host;
    std::initializer_list<std::pair<const char*, const char*>> env;
    // In this table a row expects either a pinned version or negotiation: wantNegotiate is true
    // exactly where wantVersion is empty.
    std::string wantHost, wantVersion;
    bool wantNegotiate;
  } cases[] = {
      {"empty runtime uses the default socket",
       "",
       "",
       {},
       "unix:///var/run/docker.sock",
       "",
       true},
      {"DOCKER_HOST when no host is given",
       "docker",
       "",
       {{"DOCKER_HOST", "tcp://10.0.0.1:2375"}},
       "tcp://10.0.0.1:2375",
       "",
       true},
      {"host argument over DOCKER_HOST",
       "docker",
       "unix:///x.sock",
       {{"DOCKER_HOST", "tcp://h:1"}},
       "unix:///x.sock",
       "",
       true},
      {"DOCKER_API_VERSION pins docker",
       "docker",
       "",
       {{"DOCKER_API_VERSION", "1.41"}},
       "unix:///var/run/docker.sock",
       "1.41",
       false},
      {"podman default socket", "podman", "", {}, podmanDefault, "1.40", false},
      {"podman ignores DOCKER_API_VERSION",
       "podman",
       "unix:///p.sock",
       {{"DOCKER_API_VERSION", "1.43"}},
       "unix:///p.sock",
       "1.40",
       false},
      {"podman under XDG_RUNTIME_DIR",
       "podman",
       "",
       {{"XDG_RUNTIME_DIR", "/run/me"}},
       ::getuid() == 0 ? podmanDefault : "unix:///run/me/podman/podman.sock",
       "1.40",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard must come before NewClientForRuntime, which reads the variables while it builds
    // the options.
    EnvGuard env(c.env);
    auto cl = NewClientForRuntime(c.runtime, c.host);
    ASSERT_TRUE(cl) << cl.error().Message();
    EXPECT_EQ((*cl)->Host(), c.wantHost);
    EXPECT_EQ((*cl)->Options().api_version, c.wantVersion);
    EXPECT_EQ((*cl)->Options().negotiate, c.wantNegotiate);
  }
}

TEST(NewClientForRuntimeTest, RefusesUnknownRuntimesAndHosts) {
  EnvGuard env({});
  // Runtime names are matched case-sensitively, so the capital D is enough to be refused, and the
  // message quotes the name as given.
  auto r = NewClientForRuntime("Docker", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported container runtime \"Docker\" (use docker or podman)");
  // One host for each way to be malformed: no scheme, no socket path, no host name before the
  // port, and a scheme the client does not speak.
  for (const char* bad : {"no-scheme", "unix://", "tcp://:2375", "ssh://host"}) {
    EXPECT_FALSE(NewClientForRuntime("docker", bad)) << bad;
  }
  // TLS settings from the environment turn tcp into https.
  EnvGuard tls({{"DOCKER_CERT_PATH", "/certs"}, {"DOCKER_TLS_VERIFY", "1"}});
  auto c = NewClientForRuntime("docker", "tcp://127.0.0.1:2376");
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Options().tls.has_value());
  // The CA file is ca.pem inside the DOCKER_CERT_PATH directory. Only the options are compared
  // here; no connection is made.
  EXPECT_EQ((*c)->Options().tls->ca_file, "/certs/ca.pem");
  EXPECT_TRUE((*c)->Options().tls->verify);
}

TEST(ClientHelpersTest, EscapingStatusesAndVersions) {
  EXPECT_EQ(EscapePathSegment("abc-1.2_x~"), "abc-1.2_x~");
  // Dots are unreserved and stay, but the slash becomes %2F and the question mark %3F, so
  // "../info?x=1" remains one path segment and cannot start a query.
  EXPECT_EQ(EscapePathSegment("../info?x=1"), "..%2Finfo%3Fx%3D1");
  EXPECT_LT(CompareVersions("1.41", "1.44"), 0);
  // Compared as text, "1.100" would sort before "1.45"; as numbers, 100 is greater than 45.
  EXPECT_GT(CompareVersions("1.100", "1.45"), 0);
  EXPECT_EQ(CompareVersions("1.40", "1.40"), 0);

  auto nf = CheckStatus({404, {}, R"({"message":"No such container: x"})"});
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().Message(), "Error response from daemon: No such container: x");
  EXPECT_TRUE(nf.error().Is(ErrNotFound));
  // A body that is not JSON is used as the message itself, without its trailing newline.
  auto plain = CheckStatus({500, {}, "boom\n"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "Error response from daemon: boom");
  EXPECT_TRUE(CheckStatus({204, {}, ""}));
}

// Connecting to a Unix socket whose listen queue is full blocks, so the deadline has to cover the
// connect as well as the exchange that follows it.
TEST(ClientTest, AnEngineThatStoppedAcceptingDoesNotHoldTheCallerPastItsDeadline) {
  char dir[] = "/tmp/vl-docker-full-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/engine.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  // Fill the listen queue; nothing is ever accepted.
  std::vector<int> fillers;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that a full queue shows up as EAGAIN and ends the loop instead of hanging
    // the test. The 64 is only an upper bound.
    int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fillers.push_back(f);
    if (::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EAGAIN) break;
  }
  // A fixed version without negotiation makes the request below the only one the client has to
  // send.
  auto c = Client::New({.host = "unix://" + path, .api_version = "1.41"});
  ASSERT_TRUE(c);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  Request r;
  r.path = "/containers/json";
  auto resp = (*c)->Do(ctx, r);
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrDeadlineExceeded)) << resp.error().Message();
  for (int f : fillers) ::close(f);
  ::close(lfd);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(ClientEngineTest, NegotiatesVersionAndReportsUnreachableEngine) {
  REQUIRE_DOCKER_HOST(host);
  ClientOptions o;
  o.host = host;
  o.negotiate = true;
  auto c = Client::New(o);
  ASSERT_TRUE(c);
  auto v = (*c)->APIVersion(Context::Background());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_LE(CompareVersions(*v, kMaxAPIVersion), 0);
  // The negotiated version is the one the engine itself reports (it is older than ours here).
  auto info = GetJSON(Context::Background(), **c, "/version");
  ASSERT_TRUE(info) << info.error().Message();
  // Equality needs an engine no newer than kMaxAPIVersion: an engine reporting 1.47 would be
  // negotiated down to 1.45 and differ from its own ApiVersion.
  EXPECT_EQ(*v, (*info)["ApiVersion"].get<std::string>());

  o.host = "unix:///nonexistent/docker.sock";
  auto dead = Client::New(o);
  // New only checks the URL, so a missing socket shows up at the first request, not here.
  ASSERT_TRUE(dead);
  auto r = GetJSON(Context::Background(), **dead, "/info");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              ::testing::HasSubstr(
                  "Cannot connect to the Docker daemon at unix:///nonexistent/docker.sock"));
}

TEST(ClientEngineTest, StreamsBodiesAndEndsThemOnCancel) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  testing::Containers cs(*c);
  std::string id = cs.Create(testing::UniqueName("vl-i8-logs"),
                             {"sh", "-c", "for i in 1 2 3 4 5; do echo line$i; done"}, {}, true);
  ASSERT_FALSE(id.empty());
  // Once the container has exited its log is complete, so the read loop below sees all five lines
  // and then the end.
  cs.Wait(id);
  Request logs;
  logs.path = "/containers/" + id + "/logs";
  logs.query = {{"stdout", "1"}};
  auto s = (*c)->Open(Context::Background(), logs);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Status(), 200);
  // Read in small pieces to go through the incremental path.
  std::string all;
  // Smaller than the 8-byte frame header, so even a header is split over several reads.
  char buf[7];
  for (;;) {
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    all.append(buf, *n);
  }
  // Multiplexed frames: 8-byte header each, then the line.
  EXPECT_EQ(all.size(), 5 * (8 + 6));
  EXPECT_THAT(all, ::testing::HasSubstr("line5\n"));

  // An events stream never ends by itself; cancelling the context ends the read.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Request ev;
  ev.path = "/events";
  // Only events of a container that never exists: other tests run in parallel.
  ev.query = {{"filters", R"({"container":["vl-i8-never-there"]})"}};
  auto es = (*c)->Open(ctx, ev);
  ASSERT_TRUE(es) << es.error().Message();
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto n = (*es)->Read(buf, sizeof buf);
  // Joined before the assertions, because a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  t.join();
  // Cancelling must give an error rather than a count of 0, which would look like a normal end of
  // the stream.
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrCanceled)) << n.error().Message();
}

// Reads demultiplexed stdout of a non-terminal exec until the stream ends.
std::string readStdout(UpgradedConn& conn) {
  std::string raw, out;
  char buf[4096];
  for (;;) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    raw.append(buf, *n);
  }
  // A frame is a stream number (1 is stdout), three unused bytes, a big-endian length in bytes 4
  // to 7, then the payload. For "ping\n" the length is 5, so the next frame starts 13 bytes on.
  // Decoding waits until everything is read because a read can end anywhere inside a frame.
  size_t i = 0;
  while (i + 8 <= raw.size()) {
    uint32_t len = (uint8_t(raw[i + 4]) << 24) | (uint8_t(raw[i + 5]) << 16) |
                   (uint8_t(raw[i + 6]) << 8) | uint8_t(raw[i + 7]);
    if (raw[i] == 1) out += raw.substr(i + 8, len);
    i += 8 + len;
  }
  return out;
}

TEST(ClientEngineTest, UpgradedExecCarriesInputAndOutput) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  testing::Containers cs(*c);
  std::string id = cs.Create(testing::UniqueName("vl-i8-exec"), {"sleep", "60"}, {}, true);
  ASSERT_FALSE(id.empty());

  // Running a command takes two requests: one creates the exec and yields its id, the other starts
  // it and turns the connection into a raw stream. ASSERT macros need a function returning void,
  // so failures are recorded with EXPECT and reported to the caller as nullptr.
  auto startExec = [&](std::vector<std::string> cmd, bool stdin) -> std::unique_ptr<UpgradedConn> {
    Request cr;
    cr.method = "POST";
    cr.path = "/containers/" + id + "/exec";
    cr.content_type = "application/json";
    cr.body = nlohmann::json{
        {"Cmd", cmd},
        {"AttachStdout", true},
        {"AttachStdin", stdin},
        {"AttachStderr",
         true}}.dump();
    auto resp = (*c)->Do(Context::Background(), cr);
    EXPECT_TRUE(resp && resp->status == 201) << (resp ? resp->body : resp.error().Message());
    if (!resp || resp->status != 201) return nullptr;
    std::string execID = nlohmann::json::parse(resp->body)["Id"];
    Request sr;
    sr.method = "POST";
    sr.path = "/exec/" + execID + "/start";
    sr.content_type = "application/json";
    // Without a terminal the engine frames stdout and stderr separately, which is the format
    // readStdout decodes.
    sr.body = R"({"Detach":false,"Tty":false})";
    auto conn = (*c)->Upgrade(Context::Background(), sr);
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return nullptr;
    EXPECT_EQ((*conn)->Status(), 101);
    return std::move(*conn);
  };

  // Output that the engine writes right behind its header must not be lost.
  auto echo = startExec({"sh", "-c", "echo hello-from-exec"}, false);
  ASSERT_TRUE(echo);
  EXPECT_EQ(readStdout(*echo), "hello-from-exec\n");

  auto cat = startExec({"cat"}, true);
  ASSERT_TRUE(cat);
  ASSERT_TRUE(cat->Write("ping\n"));
  // cat exits only when its input ends. Without the half-close readStdout would wait forever, and
  // a full close would lose the echoed line.
  ASSERT_TRUE(cat->CloseWrite());
  EXPECT_EQ(readStdout(*cat), "ping\n");

  // An upgrade the engine refuses is an error with the engine's text.
  Request bad;
  bad.method = "POST";
  bad.path = "/exec/does-not-exist/start";
  bad.content_type = "application/json";
  bad.body = R"({"Detach":false,"Tty":false})";
  auto refused = (*c)->Upgrade(Context::Background(), bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotFound)) << refused.error().Message();
}

}  // namespace
}  // namespace vl::agent::docker
