/*
 * Runs the agent's stream runner against a fake control plane and checks what arrives there, what
 * is logged and how Run ends; smaller parts such as back-off, credentials, memory tier, outbound
 * queue and heartbeat building are called directly. In the session tests a Runner is configured
 * first, a RunningAgent then drives it in the background, and the test waits on predicates over
 * the messages the fake has collected. Sessions are numbered from 1 in the order they open, which
 * is how reconnects are told apart. Data written by the agent's callbacks is shared with the test
 * thread under a mutex. Timing is shortened through the runner's fields, and a fixed random draw
 * makes the waits exact.
 */
#include "internal/agent/stream/runner.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/testing_engine.h"
#include "internal/agent/stream/fake_control_plane.h"
#include "internal/agent/stream/runner_testing.h"

namespace vl::agent::stream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::agent::v1::AgentMessage;
using ::agent::v1::ControlMessage;
using testing::FakeControlPlane;
using testing::Received;
using namespace testing;

// Each wait lies between half of the current step and the whole of it, and the step doubles up to
// 60s. At the 4s step a draw of 0 gives 2s and the largest draw gives 4s.
TEST(BackoffTest, DoublesToCapWithinJitterBounds) {
  const std::chrono::seconds want[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (auto pick : {0, 1, 2}) {  // lowest, highest and middle draw
    SCOPED_TRACE(pick);
    // The draw function receives its inclusive upper bound n, so returning n itself is a legal
    // draw and must produce the full wait.
    Backoff b([pick](uint64_t n) { return pick == 0 ? 0 : pick == 1 ? n : n / 2; });
    for (auto w : want) {
      // Current is read before NextWait because NextWait moves on to the next step; the other way
      // round each comparison would be one doubling ahead.
      EXPECT_EQ(b.Current(), w);
      auto wait = b.NextWait();
      auto half = std::chrono::nanoseconds(w) / 2;
      EXPECT_GE(wait, half);
      EXPECT_LE(wait, std::chrono::nanoseconds(w));
      if (pick == 0) {
        EXPECT_EQ(wait, half);
      }
      if (pick == 1) {
        EXPECT_EQ(wait, std::chrono::nanoseconds(w));
      }
    }
  }
  // An out-of-range draw from a broken source still stays in bounds.
  Backoff wild([](uint64_t n) { return n * 3 + 7; });
  // The draw of n * 3 + 7 is above its bound n, so the wait is cut to the full first step of 1s,
  // not stretched past it.
  EXPECT_EQ(wild.NextWait(), 1s);
}

TEST(TransportTest, SecurityFollowsHostAndSettings) {
  TempDir t;
  std::string empty = t.path + "/empty.pem";
  // This file exists and can be read but holds no PEM block, so it takes a different error path
  // from the missing file further down.
  std::ofstream(empty) << "no certificates here\n";
  struct Case {
    std::string addr;
    bool tls;
    std::string ca;
    std::string wantErr;  // empty: success
  } cases[] = {
      {"localhost:8443", false, "", ""},
      {"LOCALHOST:8443", false, "", ""},
      {"[::1]:8443", false, "", ""},
      {"127.0.0.2:1", false, "", ""},
      {"cp.example.com:8443", false, "", ""},
      {"no-port", false, "", "server must be a host:port address: \"no-port\""},
      {":8443", false, "", "server must be a host:port address: \":8443\""},
      {"localhost:8443", false, empty, "TLS CA file contains no certificates"},
      {"localhost:8443", false, t.path + "/missing.pem",
       "read TLS CA file: open " + t.path + "/missing.pem: no such file or directory"},
  };
  // Rows without wantErr check only that credentials are produced. Error texts are compared whole,
  // so the quoted address and the file path are part of what must stay stable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + " ca=" + c.ca);
    auto creds = transportCredentials(c.addr, c.tls, c.ca);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(creds) << creds.error().Message();
    } else {
      ASSERT_FALSE(creds);
      EXPECT_EQ(creds.error().Message(), c.wantErr);
    }
  }
  for (auto [host, loop] :
       std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true},
                                                 {"127.9.9.9", true},
                                                 {"::1", true},
                                                 {"localhost", true},
                                                 {"LocalHost", true},
                                                 {"128.0.0.1", false},
                                                 {"localhost.localdomain", false},
                                                 {"::2", false},
                                                 {"example.com", false}}) {
    EXPECT_EQ(isLoopbackHost(host), loop) << host;
  }
}

// The threshold is inclusive: 1.5 GiB is 1.5 * 1024 * 1024 = 1572864 kB and gets the 20s interval
// with a container list in every heartbeat; one kB less gets 60s and every third. MemAvailable is
// tiny in both rows to show that only the total decides, and unreadable content falls back to the
// faster tier.
TEST(TierTest, TotalMemoryPicksTheTier) {
  TempDir proc;
  struct Case {
    const char* meminfo;
    std::chrono::seconds interval;
    int every;
  } cases[] = {
      {"MemTotal: 1572864 kB\nMemAvailable: 1 kB\n", 20s, 1},  // exactly 1.5 GiB
      {"MemTotal: 1572863 kB\nMemAvailable: 1 kB\n", 60s, 3},
      {"garbage\n", 20s, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meminfo);
    // The temporary stream truncates the previous case's content and closes at the end of this
    // statement, so detectTier reads a complete file.
    std::ofstream(proc.path + "/meminfo") << c.meminfo;
    LogCapture logs;
    // detectTier writes its choice into the runner's fields, so a fresh Runner keeps one case from
    // passing on values left by the one before.
    Runner r;
    r.log = logs.Logger();
    r.procRoot = proc.path;
    r.detectTier(Context::Background());
    EXPECT_EQ(r.heartbeatInterval, c.interval);
    EXPECT_EQ(r.containerListEvery, c.every);
  }
}

TEST(SessionTest, EnrollsOnceThenReusesIdentity) {
  FakeControlPlane cp;
  cp.AddToken("tok-1");
  TempDir t;
  std::string statePath = t.path + "/state/identity.json";
  LogCapture logs;
  {
    Runner r;
    baseRunner(r, cp.Addr(), logs);
    r.Token = "tok-1";
    r.StatePath = statePath;
    // Declared after r, so at the end of the scope the running agent is destroyed before the
    // runner it was given.
    RunningAgent a(r);
    ASSERT_TRUE(cp.WaitFor([](auto& all) { return heartbeatsOf(1)(all) >= 1; }));
    // A requested stop surfaces as a cancellation, which sets it apart from Run ending on a
    // refusal, as happens later in this test.
    EXPECT_TRUE(a.Stop().Is(ErrCanceled));
  }
  EXPECT_EQ(cp.Enrollments(), 1);
  auto req = cp.LastEnroll();
  EXPECT_EQ(req.token(), "tok-1");
  EXPECT_EQ(req.hostname(), "test-host");
  EXPECT_EQ(req.agent_version(), "1.0.0");
  struct stat st {};
  ASSERT_EQ(::stat(statePath.c_str(), &st), 0);
  // The credential is stored in clear text, so only the owner may read the file or enter its
  // directory. The 0777 mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((t.path + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string serverID = cp.Messages()[0].msg.heartbeat().server_id();
  // The whole file is compared, so member order and the absence of spaces or a final newline are
  // fixed as well.
  EXPECT_EQ(slurp(statePath),
            R"({"server_id":")" + serverID + R"(","credential":")" + std::string(64, 'b') + "\"}");

  // A second start uses the file: no enrollment, and the token is not needed.
  {
    Runner r;
    baseRunner(r, cp.Addr(), logs);
    // tok-1 is already spent, as the third start shows, so a heartbeat in session 2 can only come
    // from the stored identity.
    r.Token = "tok-1";
    r.StatePath = statePath;
    RunningAgent a(r);
    ASSERT_TRUE(cp.WaitFor([](auto& all) { return heartbeatsOf(2)(all) >= 1; }));
  }
  EXPECT_EQ(cp.Enrollments(), 1);
  EXPECT_EQ(cp.Messages().back().msg.heartbeat().server_id(), serverID);

  // Without the file the used token is refused and Run ends with the refusal.
  fs::remove(statePath);
  Runner r;
  baseRunner(r, cp.Addr(), logs);
  r.Token = "tok-1";
  r.StatePath = statePath;
  RunningAgent a(r);
  // A refused enrollment ends Run instead of entering the back-off loop, since repeating it with
  // the same spent token could not succeed.
  auto err = a.WaitExit(10s);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(),
            "rpc error: code = Unauthenticated desc = enrollment token invalid or expired");

  // An identity file with empty members counts as none: the agent enrolls anew.
  cp.AddToken("tok-2");
  std::ofstream(statePath) << "{}";
  Runner r2;
  baseRunner(r2, cp.Addr(), logs);
  r2.Token = "tok-2";
  r2.StatePath = statePath;
  RunningAgent a2(r2);
  // The refused start opened no session, so this one is number 3. Nor did it count as an
  // enrollment or a rejection, hence the 2 and the empty list below.
  ASSERT_TRUE(cp.WaitFor([](auto& all) { return heartbeatsOf(3)(all) >= 1; }));
  EXPECT_EQ(cp.Enrollments(), 2);
  EXPECT_TRUE(cp.Rejections().empty());
}

TEST(SessionTest, TLSWithPrivateCA) {
  TempDir t;
  // Creates a CA and a server certificate signed by it. The subjectAltName entries matter because
  // TLS clients match the host against them, and the agent connects as localhost. The commands are
  // chained with &&, so any failing step makes the whole status non-zero.
  std::string cmd = "cd " + t.path +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout ca.key -out ca.pem"
                    " -days 1 -subj /CN=vl-test-ca"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout srv.key -out srv.csr"
                    " -subj /CN=localhost"
                    " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
                    " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                    "-out srv.pem -days 1"
                    " -extfile ext.cnf) >/dev/null 2>&1";
  // Pairs with the closing parenthesis at the end of the chain, so the redirection silences every
  // openssl call and not only the last one.
  cmd = "(" + cmd;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  FakeControlPlane cp(
      FakeControlPlane::TLSFiles{slurp(t.path + "/srv.pem"), slurp(t.path + "/srv.key")});
  cp.AddToken("tls-token");
  LogCapture logs;

  // Without the CA the server's certificate is not trusted: enrollment fails.
  {
    Runner r;
    baseRunner(r, cp.Addr("localhost"), logs);
    r.Token = "tls-token";
    // TLS has to be requested here because the address is loopback and no CA file is given;
    // otherwise the certificate check would not be reached.
    r.TLS = true;
    RunningAgent a(r);
    // With no stored identity, a failed enrollment ends Run. The token is not used up, since the
    // handshake fails before any request is sent, so the second runner can enroll with the same
    // one.
    auto err = a.WaitExit(20s);
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->Message(), ::testing::HasSubstr("code = Unavailable"));
  }
  // A CA file alone switches loopback to TLS, and the session works.
  Runner r;
  baseRunner(r, cp.Addr("localhost"), logs);
  r.Token = "tls-token";
  r.TLSCAFile = t.path + "/ca.pem";
  RunningAgent a(r);
  ASSERT_TRUE(cp.WaitFor([](auto& all) { return heartbeatsOf(1)(all) >= 1; }));
  EXPECT_EQ(cp.Enrollments(), 1);
}

TEST(SessionTest, DroppedSessionReconnectsAndFlushesOfflineSamplesInOrder) {
  FakeControlPlane cp;
  cp.AddToken("tok");
  cp.DropSessionAfter(1, 1);  // the first session breaks right after its first heartbeat
  TempDir t;
  LogCapture logs;
  Runner r;
  baseRunner(r, cp.Addr(), logs);
  r.Token = "tok";
  r.StatePath = t.path + "/identity.json";
  r.heartbeatOverride = 100ms;
  // With a sample every 100ms the 1s wait yields about nine, so a cap of three forces the buffer
  // to discard and shows which end it discards from.
  r.bufferLimit = 3;
  r.randUpTo = [](uint64_t n) { return n; };  // the whole back-off: 1s, so ~9 samples
  std::vector<std::chrono::nanoseconds> waits;
  // onBackoff runs on the agent's side while the test thread reads waits. Both objects are
  // declared before the RunningAgent so that they outlive it.
  std::mutex wmu;
  r.onBackoff = [&](std::chrono::nanoseconds w) {
    std::lock_guard<std::mutex> g(wmu);
    waits.push_back(w);
  };
  RunningAgent a(r);
  // Session 2: three buffered samples (the cap) and then the live heartbeat.
  ASSERT_TRUE(cp.WaitFor([](auto& all) { return heartbeatsOf(2)(all) >= 4; }));
  a.Stop();

  std::vector<Received> s2;
  for (const auto& m : cp.Messages())
    if (m.session == 2) s2.push_back(m);
  ASSERT_GE(s2.size(), 4u);
  const auto start2 = cp.SessionStart(2);
  // Despite its name this is the start of session 1. That session breaks right after its first
  // heartbeat, so its start serves as the lower bound for samples taken while disconnected.
  const auto end1 = cp.SessionStart(1);
  int64_t prev = 0;
  for (int i = 0; i < 3; ++i) {
    const auto& hb = s2[i].msg.heartbeat();
    // Buffered samples carry host figures only. The false flags tell the receiver that the
    // container list was left out, which is different from a host with no containers.
    EXPECT_FALSE(hb.containers_included());
    EXPECT_FALSE(hb.container_stats_included());
    EXPECT_TRUE(hb.has_resources());
    EXPECT_GT(hb.resources().total_memory_bytes(), 0u);
    int64_t at = hb.sent_at().seconds() * 1000000000 + hb.sent_at().nanos();
    EXPECT_GT(at, prev) << "buffered samples must arrive oldest first";
    prev = at;
    // Measured while disconnected: between the two sessions.
    auto tp = std::chrono::system_clock::time_point(std::chrono::nanoseconds(at));
    EXPECT_LT(tp, start2);
    EXPECT_GT(tp, end1);
  }
  // The oldest samples beyond the cap were dropped: the kept ones are the last
  // ~300ms of a 1s wait.
  auto firstKept = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(s2[0].msg.heartbeat().sent_at().seconds() * 1000000000 +
                               s2[0].msg.heartbeat().sent_at().nanos()));
  // Samples fall roughly at 100ms, 200ms and so on up to 900ms, so the last three begin near
  // 700ms. Had the buffer kept the oldest three instead, the first would sit near 100ms and fail
  // here.
  EXPECT_GT(firstKept, end1 + 500ms);
  // The live heartbeat follows, built after the session opened.
  const auto& live = s2[3].msg.heartbeat();
  auto liveAt =
      std::chrono::system_clock::time_point(std::chrono::seconds(live.sent_at().seconds()) +
                                            std::chrono::nanoseconds(live.sent_at().nanos()));
  // The 50ms of slack absorbs the small difference between the agent stamping the heartbeat and
  // the fake noting the start of the session.
  EXPECT_GE(liveAt, start2 - 50ms);
  EXPECT_FALSE(fs::exists(t.path + "/heartbeat-buffer.jsonl"));
  {
    std::lock_guard<std::mutex> g(wmu);
    ASSERT_GE(waits.size(), 1u);
    EXPECT_EQ(waits[0], 1s);
  }
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("msg=\"session ended, reconnecting\""));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("backoff=1s"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("msg=\"flushing buffered heartbeats\" count=3"));
}

TEST(SessionTest, SamplesSurviveAttemptsWhileControlPlaneIsDown) {
  TempDir t;
  LogCapture logs;
  const std::string statePath = t.path + "/identity.json";
  int port = 0;
  state::Identity id;
  {
    FakeControlPlane cp;
    cp.AddToken("tok");
    // The port is remembered so that the second fake can listen on the same address after this one
    // has been destroyed at the end of the block.
    port = cp.Port();
    Runner r;
    baseRunner(r, cp.Addr(), logs);
    r.Token = "tok";
    r.StatePath = statePath;
    RunningAgent a(r);
    ASSERT_TRUE(cp.WaitFor([](auto& all) { return heartbeatsOf(1)(all) >= 1; }));
    a.Stop();
    // Copied out because the second fake knows nothing of this enrollment and has to be told the
    // server id and credential directly.
    id = **state::Load(statePath);
  }
  // The control plane is gone: attempts fail at once, and the samples of every
  // wait must reach the session that finally succeeds.
  Runner r;
  baseRunner(r, "127.0.0.1:" + std::to_string(port), logs);
  r.StatePath = statePath;
  r.heartbeatOverride = 100ms;
  // Bounds each failing attempt, so the test spends its time in the back-off waits of 1s, 2s and
  // 4s and not in connecting.
  r.connectTimeout = 300ms;
  r.randUpTo = [](uint64_t n) { return n; };
  std::mutex wmu;
  std::vector<std::chrono::system_clock::time_point> waitStarts;
  r.onBackoff = [&](std::chrono::nanoseconds) {
    std::lock_guard<std::mutex> g(wmu);
    waitStarts.push_back(std::chrono::system_clock::now());
  };
  auto waits = [&] {
    std::lock_guard<std::mutex> g(wmu);
    return waitStarts.size();
  };
  RunningAgent a(r);
  // Polls for up to 10s. The third wait starts after the 1s and 2s waits plus the failed attempts
  // between them, a little over 3s in.
  for (int i = 0; i < 100 && waits() < 3; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GE(waits(), 3u);  // two failed attempts after the first wait
  FakeControlPlane cp(std::nullopt, port);
  cp.AddCredential(id.ServerID, id.Credential);
  // About 70 samples can gather over waits of 1s, 2s and 4s, so the first 20 messages reach well
  // into the backlog. The 30s limit leaves room for the rest of the third wait.
  ASSERT_TRUE(cp.WaitFor([](auto& all) { return all.size() >= 20; }, 30s));
  a.Stop();
  auto all = cp.Messages();
  // The oldest sample that arrived was taken during the first wait, before two
  // failed attempts; they arrive oldest first.
  auto timeOf = [](const AgentMessage& m) {
    const auto& at = m.heartbeat().sent_at();
    return std::chrono::system_clock::time_point(std::chrono::seconds(at.seconds()) +
                                                 std::chrono::nanoseconds(at.nanos()));
  };
  {
    std::lock_guard<std::mutex> g(wmu);
    // waitStarts[1] is the moment the second wait began, so an earlier stamp proves the sample
    // comes from the first wait and was not lost when an attempt failed.
    EXPECT_LT(timeOf(all[0].msg), waitStarts[1]);
  }
  for (size_t i = 1; i < 15; ++i) EXPECT_GT(timeOf(all[i].msg), timeOf(all[i - 1].msg));
}

ControlMessage cmd(std::function<void(ControlMessage&)> fill) {
  ControlMessage m;
  fill(m);
  return m;
}

// Replies of session 1 by their request id.
std::map<std::string, AgentMessage> repliesByRequest(const std::vector<Received>& all) {
  // A repeated id keeps its last message, so a deployment that reports several phases ends up with
  // the latest. Heartbeats and other messages leave no entry, which lets the map's size serve as a
  // count of answered requests.
  std::map<std::string, AgentMessage> out;
  for (const auto& r : all) {
    const auto& m = r.msg;
    if (m.has_container_op_result()) out[m.container_op_result().request_id()] = m;
    if (m.has_image_op_result()) out[m.image_op_result().request_id()] = m;
    if (m.has_image_list_result()) out[m.image_list_result().request_id()] = m;
    if (m.has_container_detail()) out[m.container_detail().request_id()] = m;
    if (m.has_log_chunk()) out[m.log_chunk().request_id()] = m;
    // A deploy status has no request id, so the deployment id takes its place as the key.
    if (m.has_deploy_status()) out[m.deploy_status().deployment_id()] = m;
  }
  return out;
}

TEST(SessionTest, CommandsWithoutEngineGetTheirErrorReplies) {
  FakeControlPlane cp;
  cp.AddToken("tok");
  cp.SendOnConnect(cmd([](auto& m) { m.mutable_ack()->set_message_id("a"); }));
  // A message with no command set must be passed over without ending the session, or none of the
  // requests queued after it would be answered.
  cp.SendOnConnect(ControlMessage());
  cp.SendOnConnect(cmd([](auto& m) {
    m.mutable_container_action()->set_request_id("r-action");
    m.mutable_container_action()->set_container_id("c1");
  }));
  cp.SendOnConnect(cmd([](auto& m) { m.mutable_create_container()->set_request_id("r-create"); }));
  cp.SendOnConnect(cmd([](auto& m) { m.mutable_push_image()->set_request_id("r-push"); }));
  cp.SendOnConnect(cmd([](auto& m) { m.mutable_list_images()->set_request_id("r-list"); }));
  cp.SendOnConnect(cmd([](auto& m) {
    m.mutable_inspect_container()->set_request_id("r-inspect");
    m.mutable_inspect_container()->set_container_id("c9");
  }));
  cp.SendOnConnect(cmd([](auto& m) {
    m.mutable_deploy_stack()->set_deployment_id("dep-1");
    m.mutable_deploy_stack()->set_revision(4);
  }));
  cp.SendOnConnect(cmd([](auto& m) { m.mutable_stop_stream()->set_request_id("nothing"); }));
  LogCapture logs;
  Runner r;
  baseRunner(r, cp.Addr(), logs);
  r.Token = "tok";
  // The runtime name is matched with its letter case, so this spelling fails where "docker" is
  // accepted. The runner logs the failure and keeps the session open without an engine.
  r.ContainerRuntime = "Docker";  // refused: the agent runs without an engine client
  RunningAgent a(r);
  // Nine messages are sent but only six have an answer: the ack, the empty message and the stop
  // for an unknown stream produce none.
  ASSERT_TRUE(cp.WaitFor([](auto& all) { return repliesByRequest(all).size() >= 6; }));
  // The tracked commands raise a refresh heartbeat long before the 10s timer.
  ASSERT_TRUE(cp.WaitFor([](auto& all) { return heartbeatsOf(1)(all) >= 2; }, 5s));
  // Indexing with an absent id yields an empty message, on which checks such as found() being
  // false would hold by default. The wait for six replies and the echoed ids guard against that.
  auto got = repliesByRequest(cp.Messages());
  EXPECT_THAT(
      logs.Text(),
      ::testing::HasSubstr(
          "failed to create docker client, deploy commands will fail until this is resolved"));

  const auto& action = got["r-action"].container_op_result();
  EXPECT_FALSE(action.success());
  EXPECT_EQ(action.container_id(), "c1");
  EXPECT_EQ(action.error_message(), "docker client unavailable on this agent");
  // A create request names no existing container, so there is no id to echo, unlike the action
  // above.
  EXPECT_EQ(got["r-create"].container_op_result().container_id(), "");
  EXPECT_EQ(got["r-create"].container_op_result().error_message(),
            "docker client unavailable on this agent");
  // Pushes are refused for their own reason, not for the lack of an engine.
  EXPECT_EQ(got["r-push"].image_op_result().error_message(),
            "image builds and pushes are disabled on this server");
  // This reply reports no failure: without an engine the list simply comes back empty, so the
  // requester still gets its answer.
  EXPECT_TRUE(got["r-list"].has_image_list_result());
  EXPECT_EQ(got["r-list"].image_list_result().images_size(), 0);
  EXPECT_FALSE(got["r-inspect"].container_detail().found());
  EXPECT_EQ(got["r-inspect"].container_detail().container_id(), "c9");
  EXPECT_EQ(got["dep-1"].deploy_status().phase(), ::agent::v1::DEPLOY_PHASE_FAILED);
  EXPECT_EQ(got["dep-1"].deploy_status().revision(), 4);
  // Without an engine nothing is known about containers, so nothing is claimed.
  for (const auto& m : cp.Messages())
    if (m.msg.has_heartbeat()) {
      EXPECT_FALSE(m.msg.heartbeat().containers_included());
    }
}

TEST(OutboundTest, HandlerGivesUpWhenSessionEnds) {
  // Room for one message, so the first Put fills the queue and the second has to wait for space or
  // for its context to end.
  Outbound out(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(out.Put(ctx, AgentMessage()));
  // The init-capture copies cancel under its own name; before C++20 a structured binding cannot be
  // captured directly.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  EXPECT_FALSE(out.Put(ctx, AgentMessage()));  // full queue: waits, then drops
  t.join();
  // Refresh signals coalesce.
  out.Refresh();
  out.Refresh();
  auto far = Clock::now() + 1h;
  // The refresh is delivered ahead of the message queued before it, and the second call already
  // returns that message, so two signals became one. The third finds nothing left, which also
  // shows that the abandoned Put was really dropped.
  EXPECT_EQ(out.Next(Context::Background(), far).kind, Outbound::Kind::kRefresh);
  EXPECT_EQ(out.Next(Context::Background(), far).kind, Outbound::Kind::kMessage);
  EXPECT_EQ(out.Next(Context::Background(), Clock::now()).kind, Outbound::Kind::kTimer);
}

TEST(EngineHeartbeatTest, InventoryStatsAndInspectionFromRealEngine) {
  REQUIRE_DOCKER_HOST(host);
  auto engine = docker::NewClientForRuntime("docker", host);
  ASSERT_TRUE(engine);
  docker::testing::Containers cs(*engine);
  // A fresh id makes the container's name and label unique to this run, so the search below cannot
  // match something else on a shared engine.
  std::string dep = vl::NewUUID();
  std::string name = docker::containerName(dep, "web", 1);
  std::string id =
      cs.Create(name, {"sleep", "60"},
                {{"vantorelwick.deployment_id", dep}, {"vantorelwick.service", "web"}}, true);
  ASSERT_FALSE(id.empty());

  LogCapture logs;
  Runner r;
  r.log = logs.Logger();
  r.containerListEvery = 3;  // the constrained tier
  // auto copies the heartbeat out of the temporary message, so hb0 and the pointer taken into it
  // below stay valid after this statement.
  auto hb0 = r.heartbeatMessage(Context::Background(), engine->get(), "srv", 0).heartbeat();
  EXPECT_EQ(hb0.server_id(), "srv");
  ASSERT_TRUE(hb0.containers_included());
  ASSERT_TRUE(hb0.container_stats_included());
  const ::agent::v1::ContainerSummary* mine = nullptr;
  for (const auto& c : hb0.containers())
    if (c.id() == id) mine = &c;
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->name(), name);
  EXPECT_EQ(mine->deployment_id(), dep);
  EXPECT_EQ(mine->state(), "running");
  bool statsFound = false;
  for (const auto& s : hb0.container_stats())
    if (s.container_id() == id) statsFound = s.pids() >= 1 && s.mem_limit_bytes() > 0;
  EXPECT_TRUE(statsFound);
  // The list goes out when the counter is a multiple of containerListEvery: with 3, counters 0 and
  // 3 include it while 1 and 2 only say that it was left out.
  for (int64_t counter : {1, 2}) {
    auto hb = r.heartbeatMessage(Context::Background(), engine->get(), "srv", counter).heartbeat();
    EXPECT_FALSE(hb.containers_included()) << counter;
    EXPECT_EQ(hb.containers_size(), 0);
  }
  EXPECT_TRUE(r.heartbeatMessage(Context::Background(), engine->get(), "srv", 3)
                  .heartbeat()
                  .containers_included());

  // Inspection through the handler: found with the labels, and a missing one.
  Outbound out;
  auto inspect = [&](const std::string& cid) {
    ControlMessage m;
    m.mutable_inspect_container()->set_request_id("q");
    m.mutable_inspect_container()->set_container_id(cid);
    // The reply is read from the queue with a 5s deadline, so this works whether handle answers
    // before returning or later from elsewhere.
    r.handle(Context::Background(), engine->get(), m, out);
    return out.Next(Context::Background(), Clock::now() + 5s).msg.container_detail();
  };
  auto d = inspect(name);
  EXPECT_TRUE(d.found());
  // The reply echoes the reference that was asked for, here the name, and not the engine's full
  // id, so the requester can match it to its question.
  EXPECT_EQ(d.container_id(), name);
  EXPECT_EQ(d.labels().at("vantorelwick.deployment_id"), dep);
  EXPECT_EQ(d.image(), "busybox:latest");
  auto missing = inspect("vl-i8-none");
  EXPECT_FALSE(missing.found());
  EXPECT_THAT(missing.error_message(), ::testing::HasSubstr("No such container: vl-i8-none"));

  // An operation the volume-file command does not know.
  ControlMessage vf;
  vf.mutable_volume_file()->set_request_id("x");
  vf.mutable_volume_file()->set_operation("LIST");
  r.handle(Context::Background(), engine->get(), vf, out);
  auto reply = out.Next(Context::Background(), Clock::now() + 5s).msg.volume_file_result();
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.request_id(), "x");
  EXPECT_EQ(reply.error_message(), "unknown volume file operation");
}

}  // namespace
}  // namespace vl::agent::stream

namespace vl::agent::stream {
namespace {

// Two short sessions double the back-off, one that lasted resets it, one
// turned away because another agent holds the identity goes on at the usual
// pace, and one the control plane ended for a newer session of the same
// identity waits the whole maximum; both say so as an error naming the
// identity.
TEST(SessionTest, BackoffResetsAfterALastingSessionAndWaitsWhenReplaced) {
  FakeControlPlane cp;
  cp.AddToken("tok");
  cp.DropSessionAfter(1, 1);
  cp.DropSessionAfter(2, 1);
  // One of the 46 messages is the buffered sample, leaving 45 live heartbeats. Their 44 gaps of
  // 100ms make 4.4s, just over the 4s of stableSession; a lower count could end the session too
  // early to reset the back-off.
  cp.DropSessionAfter(3, 46);  // 4.4 s of live heartbeats at least: past stableSession
  cp.DropSessionAfter(
      4, 1,
      {grpc::StatusCode::ALREADY_EXISTS, "another agent is connected with this server's identity"});
  cp.DropSessionAfter(5, 1,
                      {grpc::StatusCode::ABORTED, "replaced by a newer session of this server"});
  TempDir t;
  LogCapture logs;
  Runner r;
  baseRunner(r, cp.Addr(), logs);
  r.Token = "tok";
  r.StatePath = t.path + "/identity.json";
  r.heartbeatOverride = 100ms;
  r.stableSession = 4s;
  r.bufferLimit = 1;  // samples taken while away count among a session's messages
  r.randUpTo = [](uint64_t n) { return n; };
  std::vector<std::chrono::nanoseconds> waits;
  std::mutex wmu;
  std::condition_variable wcv;
  r.onBackoff = [&](std::chrono::nanoseconds w) {
    std::lock_guard<std::mutex> g(wmu);
    waits.push_back(w);
    wcv.notify_all();
  };
  RunningAgent a(r);
  {
    std::unique_lock<std::mutex> lk(wmu);
    // Waits and sessions before the fifth callback add up to about 10.4s (1 + 2 + 4.4 + 1 + 2),
    // far inside the 60s allowed.
    ASSERT_TRUE(wcv.wait_for(lk, 60s, [&] { return waits.size() >= 5; }));
  }
  // The callback fires as a wait begins, so this stop arrives during the 60s wait and has to
  // interrupt it.
  a.Stop();
  // In order: two short sessions give 1s and 2s, the lasting third resets to 1s, the
  // ALREADY_EXISTS refusal goes on to 2s, and the ABORTED replacement jumps straight to the
  // maximum.
  std::vector<std::chrono::nanoseconds> want = {1s, 2s, 1s, 2s, 60s};
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(waits.begin(), waits.begin() + 5), want);
  const std::string text = logs.Text();
  size_t errors = 0;
  for (size_t at = 0; (at = text.find("level=ERROR", at)) != std::string::npos; ++at) ++errors;
  // Only the fourth and fifth sessions log at ERROR; ordinary drops are reported at a lower level.
  EXPECT_EQ(errors, 2u) << text;
  EXPECT_THAT(
      text, ::testing::HasSubstr("level=ERROR msg=\"another agent is connected with this server's "
                                 "identity; reconnecting later\" server_id=" +
                                 std::string("00000000-0000-4000-8000-000000000001")));
  EXPECT_EQ(cp.Sessions(), 5);
}

}  // namespace
}  // namespace vl::agent::stream

namespace vl::agent::stream {
namespace {

// What the engine's list says, as the protocol and the control plane's
// database can take it: NUL dropped, invalid UTF-8 replaced, so the message
// parses on the other side and the inventory can be written.
TEST(HeartbeatTest, EngineTextIsMadeValid) {
  auto j = nlohmann::json::parse(R"([{"Id": "abc\u0000d", "Names": ["/web\u0000x"],
      "Image": "busybox\u0000:latest", "State": "running", "Status": "Up\u0000 1 second",
      "Labels": {"vantorelwick.deployment_id": "dep\u0000"},
      "Mounts": [{"Type": "bind", "Source": "/srv/\u0000d", "Destination": "/d", "RW": true}]}])");
  // The byte 0xff cannot occur anywhere in valid UTF-8, so it has to be replaced.
  std::string badUTF8 = "img\xff";
  std::vector<docker::ContainerSummary> list{docker::containerSummaryFromJSON(j[0])};
  list.push_back(list[0]);
  list[1].Image = badUTF8;
  std::vector<::agent::v1::ContainerResourceUsage> stats(1);
  // The explicit length of 5 keeps the embedded NUL; building the string from the literal alone
  // would stop at "abc".
  stats[0].set_container_id(std::string("abc\0d", 5));
  auto m = Runner::buildHeartbeat("s", std::chrono::system_clock::now(), &list, {}, &stats);
  ::agent::v1::AgentMessage back;
  // The round trip is the real check, because protobuf refuses to parse a proto3 string field that
  // holds invalid UTF-8.
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  const auto& c = back.heartbeat().containers(0);
  EXPECT_EQ(c.id(), "abcd");
  EXPECT_EQ(c.name(), "webx");
  EXPECT_EQ(c.image(), "busybox:latest");
  EXPECT_EQ(c.status(), "Up 1 second");
  EXPECT_EQ(c.deployment_id(), "dep");
  EXPECT_EQ(c.mounts(0).source(), "/srv/d");
  // The bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character: a bad byte is
  // substituted, whereas a NUL is removed.
  EXPECT_EQ(back.heartbeat().containers(1).image(), "img\xEF\xBF\xBD");
  // The id in the statistics is cleaned in the same way as the container's own id, so the two
  // still match after sending.
  EXPECT_EQ(back.heartbeat().container_stats(0).container_id(), "abcd");
}

// A heartbeat stays under the message limit: the statistics go first, then the
// list, each with its flag, so the control plane keeps the inventory it has
// instead of taking a partial one. A host of 65,000 containers is well over.
TEST(HeartbeatTest, FitsTheMessageLimit) {
  auto many = [](size_t n) {
    std::vector<docker::ContainerSummary> v(n);
    for (size_t i = 0; i < n; ++i) {
      // i % 6 gives the letters a to f, so each id has the length and alphabet of a real one. Ids
      // repeat, which does no harm because only the size counts here.
      v[i].ID = std::string(64, 'a' + static_cast<char>(i % 6));
      v[i].Name = "service-replica-" + std::to_string(i);
      v[i].Image = "registry.example.com/team/app:1.2.3";
      v[i].State = "running";
      v[i].Status = "Up 3 hours";
      v[i].Networks = {{"vl-stack-network", "10.1.2.3"}};
    }
    return v;
  };
  auto usage = [](size_t n) {
    std::vector<::agent::v1::ContainerResourceUsage> v(n);
    for (auto& u : v) u.set_container_id(std::string(64, 'f'));
    return v;
  };
  // Taken from a default Runner so that the cases follow the limit actually in use.
  const size_t limit = Runner{}.heartbeatLimit;
  struct Case {
    size_t containers, stats, limit;
    bool wantList, wantStats;
  } cases[] = {
      {100, 100, limit, true, true},
      {65000, 65000, limit, false, false},
      {20000, 20000, limit, true, false},  // the list fits once the figures are out
      {0, 0, 10, false, false},            // host figures alone are never cut
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.containers);
    auto list = many(k.containers);
    auto st = usage(k.stats);
    auto m = Runner::buildHeartbeat("s", std::chrono::system_clock::now(), &list, {}, &st);
    // fitHeartbeat trims the message in place and returns the resulting size, which is why every
    // case builds its own message.
    auto fit = Runner::fitHeartbeat(m, k.limit);
    EXPECT_EQ(fit.bytes, m.ByteSizeLong());
    // The case without containers is exempt: its host figures exceed the limit of 10 bytes and are
    // still sent.
    if (k.containers > 0) {
      EXPECT_LE(m.ByteSizeLong(), k.limit);
    }
    EXPECT_EQ(m.heartbeat().containers_included(), k.wantList);
    // The flag and the content have to change together. A list left behind with its flag off, or a
    // flag left on over a removed list, would mislead the receiver about the inventory.
    EXPECT_EQ(m.heartbeat().containers_size() > 0, k.wantList && k.containers > 0);
    EXPECT_EQ(m.heartbeat().container_stats_included(), k.wantStats);
    EXPECT_TRUE(m.heartbeat().has_resources());
  }
}

}  // namespace
}  // namespace vl::agent::stream
