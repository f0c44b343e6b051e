#include "internal/quorlane/grpcserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "internal/quorlane/grpcserver/auth.h"
#include "internal/quorlane/grpcserver/grpcserver_testing.h"
#include "internal/shared/process/process.h"

namespace vl::grpcserver {
namespace {

using namespace testing;

bool IsHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

v1::AgentMessage OpResult(const std::string& request_id) {
  v1::AgentMessage m;
  m.mutable_container_op_result()->set_request_id(request_id);
  m.mutable_container_op_result()->set_container_id("c1");
  m.mutable_container_op_result()->set_success(true);
  return m;
}

v1::ControlMessage Inspect(const std::string& request_id, size_t padding = 0) {
  v1::ControlMessage m;
  m.mutable_inspect_container()->set_request_id(request_id);
  m.mutable_inspect_container()->set_container_id(std::string(padding, 'x'));
  return m;
}

TEST(LoopbackHost, Forms) {
  for (auto h : {"127.0.0.1", "127.1.2.3", "localhost", "LocalHost", "::1", "[::1]"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (auto h : {"", "0.0.0.0", "10.0.0.1", "127.0.0", "127.0.0.256", "[::]", "localhost.example",
                 "128.0.0.1"})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

TEST_F(ServiceTest, EnrollTradesATokenOnceForAServerAndACredential) {
  auto stub = Stub();
  std::string token = NewToken();
  std::string expired = NewToken(-1s);

  v1::EnrollRequest req;
  req.set_token(token);
  req.set_os("linux");
  req.set_arch("amd64");
  req.set_agent_version("1.0.0");  // hostname left empty: allowed
  v1::EnrollResponse resp;
  grpc::ClientContext c1;
  auto st = stub->Enroll(&c1, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(IsUUID(resp.server_id())) << resp.server_id();
  EXPECT_TRUE(IsHex64(resp.agent_credential())) << resp.agent_credential();
  const std::string where = "FROM servers WHERE id = '" + resp.server_id() + "'";
  EXPECT_EQ(SqlText("SELECT agent_token_hash " + where), Sha256Hex(resp.agent_credential()));
  EXPECT_EQ(SqlText("SELECT name || '|' || hostname || '|' || status " + where), "||online");
  EXPECT_EQ(SqlText("SELECT server_id FROM enrollment_tokens WHERE token_hash = '" +
                    Sha256Hex(token) + "'"),
            resp.server_id());
  EXPECT_EQ(logs_.Matching({"msg=\"agent enrolled\"", resp.server_id()}).size(), 1u);
  for (const auto& l : logs_.Lines())
    EXPECT_EQ(l.find(resp.agent_credential()), std::string::npos) << "credential logged: " << l;

  struct Case {
    const char* name;
    std::string token;
    grpc::StatusCode code;
    const char* message;
  } cases[] = {
      {"empty token", "", grpc::StatusCode::INVALID_ARGUMENT, "token is required"},
      {"used twice", token, grpc::StatusCode::UNAUTHENTICATED,
       "enrollment token invalid or expired"},
      {"expired", expired, grpc::StatusCode::UNAUTHENTICATED,
       "enrollment token invalid or expired"},
      {"unknown", RandomToken(), grpc::StatusCode::UNAUTHENTICATED,
       "enrollment token invalid or expired"},
  };
  for (const auto& c : cases) {
    v1::EnrollRequest r;
    r.set_token(c.token);
    r.set_hostname("h");
    v1::EnrollResponse out;
    grpc::ClientContext cc;
    auto s = stub->Enroll(&cc, r, &out);
    EXPECT_EQ(s.error_code(), c.code) << c.name;
    EXPECT_EQ(s.error_message(), c.message) << c.name;
    EXPECT_TRUE(out.server_id().empty()) << c.name;
  }
  EXPECT_EQ(SqlText("SELECT count(*) FROM servers"), "1");
}

TEST(EnrollGuard, FailuresAreCountedAndLoggedByAddressWithinBounds) {
  using G = EnrollGuard;
  EnrollGuard g;
  auto t0 = G::Clock::time_point() + std::chrono::hours(1);
  // The first failure of an address gets a line; the next ones within the
  // log period are counted into the line after it.
  EXPECT_EQ(g.Failed("10.0.0.1", t0), 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g.Failed("10.0.0.1", t0 + std::chrono::seconds(1)), 0u);
  EXPECT_EQ(g.Failed("10.0.0.1", t0 + G::kLogEvery), 5u);
  // Past the rate the address is refused, others are not; a window later it may try again.
  for (size_t i = 7; i < G::kMaxFailures; ++i) (void)g.Failed("10.0.0.1", t0 + G::kLogEvery);
  EXPECT_TRUE(g.Allowed("10.0.0.1", t0 + G::kLogEvery));
  (void)g.Failed("10.0.0.1", t0 + G::kLogEvery);
  EXPECT_FALSE(g.Allowed("10.0.0.1", t0 + G::kLogEvery));
  EXPECT_TRUE(g.Allowed("10.0.0.2", t0 + G::kLogEvery));
  EXPECT_TRUE(g.Allowed("10.0.0.1", t0 + G::kWindow));
  // Many addresses in one second still make a bounded number of lines.
  size_t lines = 0;
  auto t1 = t0 + std::chrono::hours(1);
  for (int i = 0; i < 200; ++i) lines += g.Failed("10.1.0." + std::to_string(i), t1) != 0;
  EXPECT_EQ(lines, G::kLinesPerSecond);
  // The addresses kept are bounded, and an old entry makes room for a new one.
  auto t2 = t1 + std::chrono::hours(1);
  for (size_t i = 0; i < 2 * G::kMaxAddresses; ++i)
    (void)g.Failed("10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256), t2);
  (void)g.Failed("10.3.0.1", t2 + G::kWindow);
  for (size_t i = 0; i < G::kMaxFailures; ++i) (void)g.Failed("10.3.0.1", t2 + G::kWindow);
  EXPECT_FALSE(g.Allowed("10.3.0.1", t2 + G::kWindow));

  struct Case {
    const char* peer;
    const char* want;
  } cases[] = {{"ipv4:127.0.0.1:5555", "127.0.0.1"},
               {"ipv6:[::1]:5555", "::1"},
               {"ipv6:[fe80::1%eth0]:1", "fe80::1%eth0"},
               {"unix:/run/x.sock", "unix:/run/x.sock"}};
  for (const auto& c : cases) EXPECT_EQ(PeerAddress(c.peer), c.want) << c.peer;
}

TEST_F(ServiceTest, RepeatedFailedEnrollmentsAreLoggedThenRefusedWhileGoodTokensStillEnroll) {
  auto stub = Stub();
  auto tryToken = [&](const std::string& token) {
    v1::EnrollRequest r;
    r.set_token(token);
    v1::EnrollResponse out;
    grpc::ClientContext cc;
    return stub->Enroll(&cc, r, &out);
  };
  for (size_t i = 0; i < EnrollGuard::kMaxFailures; ++i) {
    auto s = tryToken(RandomToken());
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED) << i;
  }
  // Only failures are limited: another bad token is refused without a try,
  // a good one from this address still enrolls.
  auto s = tryToken(RandomToken());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), "too many failed enrollments from this address; try again later");
  std::string good = NewToken();
  s = tryToken(good);
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(SqlText("SELECT count(*) FROM enrollment_tokens WHERE token_hash = '" +
                    Sha256Hex(good) + "' AND server_id IS NOT NULL AND consumed_at IS NOT NULL"),
            "1");
  // Taken now: the same token again is a failure, and limited as one.
  s = tryToken(good);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  auto lines = logs_.Matching({"level=WARN", "msg=\"agent enrollment failed\"", "addr=127.0.0.1"});
  ASSERT_EQ(lines.size(), 1u) << "one line per address per period";
  EXPECT_NE(lines[0].find("error=\"enrollment token invalid or expired\" failures=1"),
            std::string::npos)
      << lines[0];
}

TEST_F(ServiceTest, EnrollReportsADatabaseFailureAsInternal) {
  std::string token = NewToken();
  // The server row cannot be written: the token must stay usable.
  Sql("CREATE FUNCTION reject() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'rejected'; END $$; CREATE TRIGGER reject BEFORE INSERT ON servers FOR EACH ROW EXECUTE "
      "FUNCTION reject()");
  auto stub = Stub();
  v1::EnrollRequest r;
  r.set_token(token);
  v1::EnrollResponse out;
  grpc::ClientContext c1;
  auto s = stub->Enroll(&c1, r, &out);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "failed to persist server");
  EXPECT_TRUE(logs_.WaitFor({"level=ERROR", "failed to persist enrolled server"}));

  Sql("DROP TRIGGER reject ON servers");
  grpc::ClientContext c2;
  s = stub->Enroll(&c2, r, &out);
  EXPECT_TRUE(s.ok()) << s.error_message();

  // The database is gone altogether: the token check itself fails.
  r.set_token(NewToken());
  store_->Close();
  grpc::ClientContext c3;
  s = stub->Enroll(&c3, r, &out);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "failed to validate enrollment token");
}

TEST_F(ServiceTest, SessionAuthenticationFailures) {
  auto [id, cred] = NewServer("a");
  auto [other, otherCred] = NewServer("b");
  auto [removed, removedCred] = NewServer("c");
  ASSERT_TRUE(store_->RetireServer(ctx_, removed));
  using MD = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    MD md;
    grpc::StatusCode code;
    const char* message;
  } cases[] = {
      {"no metadata", {}, grpc::StatusCode::UNAUTHENTICATED, "missing authorization metadata"},
      {"server id only",
       {{"x-server-id", id}},
       grpc::StatusCode::UNAUTHENTICATED,
       "missing authorization metadata"},
      {"lower-case bearer",
       {{"authorization", "bearer " + cred}, {"x-server-id", id}},
       grpc::StatusCode::UNAUTHENTICATED,
       "malformed authorization metadata"},
      {"nothing after Bearer",
       {{"authorization", "Bearer "}, {"x-server-id", id}},
       grpc::StatusCode::UNAUTHENTICATED,
       "malformed authorization metadata"},
      {"no server id",
       {{"authorization", "Bearer " + cred}},
       grpc::StatusCode::UNAUTHENTICATED,
       "missing x-server-id metadata"},
      {"unknown server",
       {{"authorization", "Bearer " + cred}, {"x-server-id", NewUUID()}},
       grpc::StatusCode::UNAUTHENTICATED,
       "unknown server"},
      {"removed server",
       {{"authorization", "Bearer " + removedCred}, {"x-server-id", removed}},
       grpc::StatusCode::UNAUTHENTICATED,
       "unknown server"},
      {"id not a uuid",
       {{"authorization", "Bearer " + cred}, {"x-server-id", "nope"}},
       grpc::StatusCode::INTERNAL,
       "failed to validate credential"},
      {"another server's credential",
       {{"authorization", "Bearer " + otherCred}, {"x-server-id", id}},
       grpc::StatusCode::UNAUTHENTICATED,
       "invalid credential"},
      {"trailing blank",
       {{"authorization", "Bearer " + cred + " "}, {"x-server-id", id}},
       grpc::StatusCode::UNAUTHENTICATED,
       "invalid credential"},
      {"only the first value counts",
       {{"authorization", "Bearer " + otherCred},
        {"authorization", "Bearer " + cred},
        {"x-server-id", id}},
       grpc::StatusCode::UNAUTHENTICATED,
       "invalid credential"},
  };
  for (const auto& c : cases) {
    auto a = Open(c.md);
    auto s = a.Drain();
    EXPECT_EQ(s.error_code(), c.code) << c.name;
    EXPECT_EQ(s.error_message(), c.message) << c.name;
  }
  // Nothing was registered and nothing logged.
  EXPECT_EQ(links_.dispatcher.Connection(id).generation, 0u);
  EXPECT_EQ(links_.dispatcher.Connection(other).generation, 0u);
  EXPECT_TRUE(logs_.Matching({"agent connected"}).empty());
}

TEST_F(ServiceTest, SessionRoutesRepliesAndWritesCommands) {
  auto [id, cred] = NewServer();
  auto a = OpenAs(id, cred);
  ASSERT_TRUE(WaitRegistered(id));
  EXPECT_TRUE(logs_.WaitFor({"msg=\"agent connected\"", "server_id=" + id}));
  EXPECT_TRUE(links_.dispatcher.IsConnected(id));

  // A reply reaches the requester that reserved its id.
  auto slot = links_.op.Await("req-1");
  ASSERT_TRUE(a.Send(OpResult("req-1")));
  auto [waitCtx, cancel] = Context::WithTimeout(ctx_, 10s);
  auto reply = slot.Next(waitCtx);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ((*reply)->container_id(), "c1");

  // Chunks reach the relay without a log line.
  auto chunks = links_.logs.Subscribe("stream-1");
  v1::AgentMessage chunk;
  chunk.mutable_log_chunk()->set_request_id("stream-1");
  chunk.mutable_log_chunk()->set_done(true);
  ASSERT_TRUE(a.Send(chunk));
  auto got = chunks.Next(waitCtx);
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)->done());

  // Nobody awaits this one, and an empty envelope is unknown: both are only logged.
  ASSERT_TRUE(a.Send(OpResult("nobody")));
  ASSERT_TRUE(a.Send(v1::AgentMessage()));
  EXPECT_TRUE(logs_.WaitFor({"level=WARN", "msg=\"unknown agent message payload\"", id}));
  EXPECT_EQ(logs_.Matching({"container op result received", "success=true"}).size(), 2u);

  // Commands queued for the server are written on its stream, in order.
  for (const char* r : {"cmd-1", "cmd-2", "cmd-3"})
    ASSERT_TRUE(links_.dispatcher.Send(id, Inspect(r)));
  for (const char* r : {"cmd-1", "cmd-2", "cmd-3"}) {
    v1::ControlMessage m;
    ASSERT_TRUE(a.stream->Read(&m));
    EXPECT_EQ(m.inspect_container().request_id(), r);
  }

  // The agent closes its side: the session ends and the server is no longer connected.
  auto s = a.Close();
  EXPECT_EQ(s.error_message(), "EOF");
  EXPECT_TRUE(WaitDisconnected(id));
  EXPECT_TRUE(logs_.WaitFor({"msg=\"agent session closed\"", "server_id=" + id, "error=EOF"}));
  EXPECT_TRUE(logs_.Matching({"log_chunk"}).empty());
  for (int i = 0; i < 500 && server_->Sessions() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->Sessions(), 0u);
}

// A session task that throws is logged with the message's kind, the server
// and what it threw; the session reads on and the service stays up.
TEST_F(ServiceTest, AThrowingSessionTaskIsLoggedAndTheSessionGoesOn) {
  struct Throwing final : StatusRecorder {
    void RecordDeployStatus(const Context&, std::string_view, const v1::DeployStatus&) override {
      throw std::runtime_error("recorder broke");
    }
    void RecordBackupStatus(const Context&, std::string_view, const v1::BackupStatus&) override {}
    void RecordRestoreStatus(const Context&, std::string_view, const v1::RestoreStatus&) override {}
    void RecordBuildStatus(const Context&, std::string_view, const v1::BuildStatus&) override {}
  } recorder;
  server_.reset();
  Links links = links_.For(store_.get());
  links.recorder = &recorder;
  server_ = std::make_unique<Server>(links, logs_.Logger(), DefaultOptions());
  ASSERT_TRUE(server_->Start());

  auto [id, cred] = NewServer();
  auto a = OpenAs(id, cred);
  ASSERT_TRUE(WaitRegistered(id));
  v1::AgentMessage status;
  status.mutable_deploy_status()->set_deployment_id("d1");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(a.Send(status));
  auto slot = links_.op.Await("req-after");
  ASSERT_TRUE(a.Send(OpResult("req-after")));
  auto [waitCtx, cancel] = Context::WithTimeout(ctx_, 10s);
  auto reply = slot.Next(waitCtx);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(logs_
                .Matching({"level=ERROR", "msg=\"work failed\"", "server_id=" + id,
                           "pool=\"agent sessions\" kind=deploy_status error=\"recorder broke\""})
                .size(),
            2u);
  EXPECT_TRUE(links_.dispatcher.IsConnected(id));
  EXPECT_EQ(server_->Sessions(), 1u);
}

// Every kind of reply reaches the waiter or relay that awaits its request id,
// each after its log line where it has one.
TEST_F(ServiceTest, EveryReplyKindReachesWhatAwaitsIt) {
  auto [id, cred] = NewServer();
  auto a = OpenAs(id, cred);
  ASSERT_TRUE(WaitRegistered(id));
  auto [waitCtx, cancel] = Context::WithTimeout(ctx_, 10s);
  auto expectDelivered = [&](auto& slots, auto payload, const std::string& name) {
    const std::string req = "r-" + name;
    auto slot = slots.Await(req);
    v1::AgentMessage m;
    payload(m)->set_request_id(req);
    ASSERT_TRUE(a.Send(m)) << name;
    auto got = slot.Next(waitCtx);
    EXPECT_TRUE(got) << name << ": " << (got ? "" : got.error().Message());
  };
  auto expectRelayed = [&](auto& relay, auto payload, const std::string& name) {
    const std::string req = "r-" + name;
    auto sub = relay.Subscribe(req);
    v1::AgentMessage m;
    payload(m)->set_request_id(req);
    ASSERT_TRUE(a.Send(m)) << name;
    auto got = sub.Next(waitCtx);
    EXPECT_TRUE(got) << name << ": " << (got ? "" : got.error().Message());
  };
  using M = v1::AgentMessage;
  auto& l = links_;
  expectDelivered(
      l.inspect, [](M& m) { return m.mutable_container_detail(); }, "container_detail");
  expectDelivered(
      l.op, [](M& m) { return m.mutable_container_op_result(); }, "container_op");
  expectDelivered(
      l.imageList, [](M& m) { return m.mutable_image_list_result(); }, "image_list");
  expectDelivered(
      l.imageDetail, [](M& m) { return m.mutable_image_detail(); }, "image_detail");
  expectDelivered(
      l.imageOp, [](M& m) { return m.mutable_image_op_result(); }, "image_op");
  expectRelayed(
      l.logs, [](M& m) { return m.mutable_log_chunk(); }, "log_chunk");
  expectDelivered(
      l.eventList, [](M& m) { return m.mutable_event_list_result(); }, "event_list");
  expectRelayed(
      l.exec, [](M& m) { return m.mutable_exec_output(); }, "exec_output");
  expectDelivered(
      l.networkList, [](M& m) { return m.mutable_network_list_result(); }, "network_list");
  expectDelivered(
      l.networkOp, [](M& m) { return m.mutable_network_op_result(); }, "network_op");
  expectDelivered(
      l.volumeList, [](M& m) { return m.mutable_volume_list_result(); }, "volume_list");
  expectDelivered(
      l.volumeOp, [](M& m) { return m.mutable_volume_op_result(); }, "volume_op");
  expectDelivered(
      l.volumeDetail, [](M& m) { return m.mutable_volume_detail(); }, "volume_detail");
  expectDelivered(
      l.volumeFile, [](M& m) { return m.mutable_volume_file_result(); }, "volume_file");
  // Chunks and file contents are not logged; the eleven other kinds are.
  EXPECT_EQ(logs_.Matching({" received\"", "server_id=" + id}).size(), 11u);
}
TEST_F(ServiceTest, ANewerSessionOfTheSameServerReplacesTheOlderOne) {
  auto [id, cred] = NewServer();
  auto a = OpenAs(id, cred);
  ASSERT_TRUE(WaitRegistered(id, 1));
  auto b = OpenAs(id, cred);
  ASSERT_TRUE(WaitRegistered(id, 2));

  // One server, one live session: the older stream is ended by the server.
  std::vector<v1::ControlMessage> toA;
  auto endedA = a.Drain(&toA);
  EXPECT_EQ(endedA.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(endedA.error_message(), "replaced by a newer session of this server");
  EXPECT_TRUE(toA.empty());
  ASSERT_TRUE(logs_.WaitFor({"msg=\"agent session closed\"", "server_id=" + id,
                             "error=\"replaced by a newer session of this server\""}));
  EXPECT_TRUE(logs_.WaitFor({"level=WARN",
                             "msg=\"agent session replaced by a newer session of the same server\"",
                             "server_id=" + id, "older_peer=", "newer_peer="}));

  // The newer one carries the commands and stays connected.
  ASSERT_TRUE(links_.dispatcher.Send(id, Inspect("for-b")));
  v1::ControlMessage m;
  ASSERT_TRUE(b.stream->Read(&m));
  EXPECT_EQ(m.inspect_container().request_id(), "for-b");
  EXPECT_TRUE(links_.dispatcher.IsConnected(id));
  // The replaced session is freed a moment after its end is logged.
  for (int i = 0; i < 500 && server_->Sessions() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->Sessions(), 1u);

  // Sessions of another server are left alone.
  auto [other, otherCred] = NewServer("other");
  auto c = OpenAs(other, otherCred);
  ASSERT_TRUE(WaitRegistered(other, 1));
  b.Close();
  EXPECT_TRUE(WaitDisconnected(id));
  EXPECT_TRUE(links_.dispatcher.IsConnected(other));

  // Once the newer one is gone too, the server's next session replaces
  // nobody, and the other server's session is still its server's.
  for (int i = 0; i < 500 && server_->Sessions() > 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->Sessions(), 1u);
  auto d = OpenAs(id, cred);
  ASSERT_TRUE(WaitRegistered(id, 3));
  ASSERT_TRUE(links_.dispatcher.Send(id, Inspect("for-d")));
  ASSERT_TRUE(d.stream->Read(&m));
  EXPECT_EQ(m.inspect_container().request_id(), "for-d");
  const std::string replacedMsg =
      "msg=\"agent session replaced by a newer session of the same server\"";
  auto e = OpenAs(other, otherCred);
  ASSERT_TRUE(logs_.WaitFor({replacedMsg, "server_id=" + other}));
  EXPECT_EQ(logs_.Matching({replacedMsg, "server_id=" + id}).size(), 1u);
  d.Close();
  e.Close();
  c.Close();
}

// Two agents with one identity (a copied state folder): the session that
// holds the server keeps it while it lives; the other is refused before any
// of its messages is read, whether it names a run of its own or none, and
// gets the server at once when the holder ends.
TEST_F(ServiceTest, AnotherAgentWithTheSameIdentityIsRefusedWhileTheHolderLives) {
  auto [id, cred] = NewServer();
  auto a = OpenAs(id, cred, nullptr, "run-a");
  ASSERT_TRUE(WaitRegistered(id, 1));
  const std::string sid = "'" + id + "'";
  for (const char* twin : {"run-b", ""}) {
    SCOPED_TRACE(twin);
    auto b = *twin ? OpenAs(id, cred, nullptr, twin)
                   : Open({{"authorization", "Bearer " + cred}, {"x-server-id", id}});
    v1::AgentMessage m;
    m.mutable_heartbeat()->set_server_id(id);
    m.mutable_heartbeat()->mutable_resources()->set_cpu_percent(99);
    (void)b.Send(m);
    auto ended = b.Drain();
    EXPECT_EQ(ended.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(ended.error_message(), "another agent is connected with this server's identity");
  }
  EXPECT_TRUE(logs_.WaitFor({"level=WARN",
                             "msg=\"agent session refused: another agent holds this server's "
                             "session\"",
                             "server_id=" + id, "holder_peer=", "refused_peer="}));
  // Nothing of the twins was registered or stored; the holder carries on.
  EXPECT_EQ(links_.dispatcher.Connection(id).generation, 1u);
  EXPECT_EQ(SqlText("SELECT count(*) FROM server_metric_samples WHERE server_id = " + sid), "0");
  EXPECT_EQ(logs_.Matching({"msg=\"agent connected\"", "server_id=" + id}).size(), 1u);
  ASSERT_TRUE(links_.dispatcher.Send(id, Inspect("for-a")));
  v1::ControlMessage got;
  ASSERT_TRUE(a.stream->Read(&got));
  EXPECT_EQ(got.inspect_container().request_id(), "for-a");

  // The holder gone, the other run is let in on its next attempt.
  a.Close();
  ASSERT_TRUE(WaitDisconnected(id));
  auto b = OpenAs(id, cred, nullptr, "run-b");
  ASSERT_TRUE(WaitRegistered(id, 2));
  ASSERT_TRUE(links_.dispatcher.Send(id, Inspect("for-b")));
  ASSERT_TRUE(b.stream->Read(&got));
  EXPECT_EQ(got.inspect_container().request_id(), "for-b");
  b.Close();
}

// The agent says when its engine did not answer for the container list; a
// heartbeat without the list and without that word changes nothing.
TEST_F(ServiceTest, TheEngineStateFollowsTheHeartbeats) {
  auto [id, cred] = NewServer();
  auto a = OpenAs(id, cred);
  ASSERT_TRUE(WaitRegistered(id));
  const std::string sid = "'" + id + "'";
  int sent = 0;
  auto beat = [&](bool included, bool unavailable) {
    v1::AgentMessage m;
    m.mutable_heartbeat()->set_server_id(id);
    m.mutable_heartbeat()->set_containers_included(included);
    m.mutable_heartbeat()->set_container_engine_unavailable(unavailable);
    ASSERT_TRUE(a.Send(m));
    ++sent;
    // Handled in order: the sample of this one is stored once it was read.
    for (int i = 0; i < 1000; ++i) {
      if (SqlText("SELECT count(*) FROM server_metric_samples WHERE server_id = " + sid) ==
          std::to_string(sent))
        return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "heartbeat " << sent << " was not recorded";
  };
  EXPECT_TRUE(links_.dispatcher.Connection(id).engine_answering);
  struct Step {
    bool included, unavailable, want;
  };
  for (const auto& st : {Step{false, true, false}, Step{false, false, false},
                         Step{true, false, true}, Step{false, false, true}}) {
    ASSERT_NO_FATAL_FAILURE(beat(st.included, st.unavailable));
    EXPECT_EQ(links_.dispatcher.Connection(id).engine_answering, st.want) << sent;
  }
  a.Close();
}

TEST_F(ServiceTest, AStalledAgentFillsItsQueueAndFurtherSendsFailAtOnce) {
  auto [id, cred] = NewServer();
  auto a = OpenAs(id, cred);  // never reads
  ASSERT_TRUE(WaitRegistered(id));
  // Large commands fill the transport's flow-control window, then the writer
  // is stuck on one write and the queue fills behind it.
  std::optional<Error> failure;
  int sent = 0;
  for (int i = 0; i < 400 && !failure; ++i) {
    auto s = links_.dispatcher.Send(id, Inspect("r" + std::to_string(i), 512 * 1024));
    if (s) {
      ++sent;
      std::this_thread::sleep_for(2ms);
    } else {
      failure = s.error();
    }
  }
  ASSERT_TRUE(failure) << "all sends went through";
  EXPECT_TRUE(failure->Is(deploy::ErrCommandQueueFull)) << failure->Message();
  EXPECT_GE(sent, 8);
  // Fails at once, again and again, while the agent stays stalled.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(
        links_.dispatcher.Send(id, Inspect("more")).error().Is(deploy::ErrCommandQueueFull));
  EXPECT_TRUE(links_.dispatcher.IsConnected(id));
  a.ctx->TryCancel();
  EXPECT_TRUE(WaitDisconnected(id));
}

TEST_F(ServiceTest, AFailedWriteEndsTheSession) {
  Options o = DefaultOptions();
  o.max_send_message_bytes = 1024;  // a larger command cannot be written
  StartServer(o);
  auto [id, cred] = NewServer();
  auto a = OpenAs(id, cred);
  ASSERT_TRUE(WaitRegistered(id));
  ASSERT_TRUE(links_.dispatcher.Send(id, Inspect("big", 4096)));
  auto s = a.Drain();
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(WaitDisconnected(id));
  EXPECT_TRUE(logs_.WaitFor({"msg=\"agent session closed (send failed)\"", "server_id=" + id}));
}

// An agent message of exactly `bytes` on the wire: a chunk of the log stream
// `req`, padded out with its error text.
v1::AgentMessage ChunkOfSize(const std::string& req, size_t bytes) {
  v1::AgentMessage m;
  m.mutable_log_chunk()->set_request_id(req);
  std::string* pad = m.mutable_log_chunk()->mutable_error_message();
  for (size_t now; (now = m.ByteSizeLong()) != bytes;)
    pad->resize(pad->size() + bytes - now);  // wraps as needed when now > bytes
  return m;
}

// The receive limit: a message at it is taken; one over it ends the session
// with one warning naming the server and the size, and the agent is told why.
TEST_F(ServiceTest, AnAgentMessageOverTheReceiveLimitEndsItsSessionNamingItsSize) {
  const Options o = DefaultOptions();
  ASSERT_EQ(o.max_receive_message_bytes, size_t{4} << 20);
  const size_t limit = o.max_receive_message_bytes;
  const size_t ceiling = o.receive_ceiling_bytes;
  auto [waitCtx, cancel] = Context::WithTimeout(ctx_, 60s);
  {
    SCOPED_TRACE("at the limit");
    auto [id, cred] = NewServer();
    auto a = OpenAs(id, cred);
    ASSERT_TRUE(WaitRegistered(id));
    auto sub = links_.logs.Subscribe("at-limit");
    ASSERT_TRUE(a.Send(ChunkOfSize("at-limit", limit)));
    auto got = sub.Next(waitCtx);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)->ByteSizeLong() + 5, limit);  // the envelope's tag and length
    EXPECT_EQ(a.Close().error_message(), "EOF");
    EXPECT_TRUE(logs_.WaitFor({"msg=\"agent session closed\"", "server_id=" + id, "error=EOF"}));
  }
  struct Case {
    const char* name;
    size_t bytes;
    grpc::StatusCode code;
    std::string told;                 // the status text the agent gets, and logs
    std::vector<std::string> logged;  // what the server's one warning holds
  };
  auto refused = [&](size_t n) {
    return "agent message of " + std::to_string(n) + " bytes is over the server's limit of " +
           std::to_string(limit) + " bytes";
  };
  const std::string ceilingText = std::to_string(ceiling);
  // Up to the ceiling the session itself sees the message and names its size.
  ASSERT_GT(ceiling, limit + (512 << 10));
  const std::vector<Case> cases = {
      {"one byte over",
       limit + 1,
       grpc::StatusCode::INVALID_ARGUMENT,
       refused(limit + 1),
       {"msg=\"agent session closed (message too large)\"",
        "size=" + std::to_string(limit + 1) + " limit=" + std::to_string(limit)}},
      {"half a MiB over",
       limit + (512 << 10),
       grpc::StatusCode::INVALID_ARGUMENT,
       refused(limit + (512 << 10)),
       {"msg=\"agent session closed (message too large)\"",
        "size=" + std::to_string(limit + (512 << 10))}},
      // Past it gRPC refuses the message on its own and tells the agent. The
      // server's read just ends: as at EOF, and the call then turns out cut
      // off (a warning naming the ceiling), or as a cancelled call, which is
      // all an agent's own cancel shows too. Either way one line says it.
      {"over the ceiling",
       ceiling + 1,
       grpc::StatusCode::RESOURCE_EXHAUSTED,
       "Received message larger than max (" + std::to_string(ceiling + 1) + " vs. " + ceilingText +
           ")",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [id, cred] = NewServer();
    auto a = OpenAs(id, cred);
    ASSERT_TRUE(WaitRegistered(id));
    a.Send(ChunkOfSize(c.name, c.bytes));  // the server may end the call before it is all sent
    const grpc::Status s = a.Drain();
    EXPECT_EQ(s.error_code(), c.code) << s.error_message();
    EXPECT_EQ(s.error_message(), c.told);
    EXPECT_TRUE(WaitDisconnected(id));
    const std::string who = "server_id=" + id;
    std::vector<std::string_view> parts = {"msg=\"agent session closed", who};
    if (!c.logged.empty()) parts.push_back("level=WARN");
    for (const auto& p : c.logged) parts.push_back(p);
    EXPECT_TRUE(logs_.WaitFor(parts)) << ::testing::PrintToString(logs_.Lines());
    const auto cut = logs_.Matching({"msg=\"agent session closed (cut off)\"", who});
    for (const auto& l : cut)
      EXPECT_NE(l.find("ceiling of " + ceilingText + " bytes"), std::string::npos) << l;
    EXPECT_EQ(logs_.Matching({"agent session closed", who}).size(), 1u);
  }
}

TEST_F(ServiceTest, HeartbeatOnTheSessionIsRecordedAndPublished) {
  auto [id, cred] = NewServer();
  auto live = links_.serverEvents.Subscribe(id);
  auto a = OpenAs(id, cred);
  ASSERT_TRUE(WaitRegistered(id));
  v1::AgentMessage m;
  auto* hb = m.mutable_heartbeat();
  hb->set_server_id(id);
  hb->mutable_resources()->set_cpu_percent(12.5);
  hb->mutable_resources()->set_mem_percent(40);
  hb->set_containers_included(true);
  auto* c = hb->add_containers();
  c->set_id("abc");
  c->set_name("web");
  c->set_state("running");
  hb->set_container_stats_included(true);
  hb->add_container_stats()->set_container_id("abc");
  ASSERT_TRUE(a.Send(m));

  auto [waitCtx, cancel] = Context::WithTimeout(ctx_, 10s);
  auto u = live.Next(waitCtx);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_DOUBLE_EQ(u->Resources.CPUPercent, 12.5);
  ASSERT_TRUE(u->Containers);
  ASSERT_EQ(u->Containers->size(), 1u);
  EXPECT_EQ((*u->Containers)[0].Name, "web");
  ASSERT_TRUE(u->ContainerStats);
  EXPECT_EQ(u->ContainerStats->size(), 1u);

  const std::string sid = "'" + id + "'";
  EXPECT_EQ(SqlText("SELECT last_heartbeat_at IS NOT NULL FROM servers WHERE id = " + sid), "t");
  EXPECT_EQ(SqlText("SELECT count(*) FROM server_metric_samples WHERE server_id = " + sid), "1");
  EXPECT_EQ(SqlText("SELECT name FROM server_containers WHERE server_id = " + sid), "web");
  EXPECT_EQ(SqlText("SELECT count(*) FROM container_metric_samples WHERE server_id = " + sid), "1");
  a.Close();
}

v1::AgentMessage HeartbeatOf(const std::string& server, double cpu = 1) {
  v1::AgentMessage m;
  m.mutable_heartbeat()->set_server_id(server);
  m.mutable_heartbeat()->mutable_resources()->set_cpu_percent(cpu);
  return m;
}

// Two sessions' heartbeats with the one writer: the first waits in the
// database (its server's row is held), the second in the writer's queue.
class HeldHeartbeatsTest : public ServiceTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Options o = DefaultOptions();
    o.heartbeat_writers = 1;
    StartServer(o);
    std::tie(a_, credA_) = NewServer("a");
    std::tie(b_, credB_) = NewServer("b");
    agentA_.emplace(OpenAs(a_, credA_));
    agentB_.emplace(OpenAs(b_, credB_));
    ASSERT_TRUE(WaitRegistered(a_));
    ASSERT_TRUE(WaitRegistered(b_));
    hold_.emplace(db_->URL(), "servers", a_);
    ASSERT_TRUE(agentA_->Send(HeartbeatOf(a_)));
    WaitForLockWaiters(1);
    ASSERT_TRUE(agentB_->Send(HeartbeatOf(b_)));
    while (server_->PendingHeartbeats() < 2) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    if (hold_) hold_->Release();
    for (auto* a : {&agentA_, &agentB_})
      if (*a) (*a)->ctx->TryCancel();
    ServiceTest::TearDown();
  }
  bool Stored(const std::string& server) {
    return WaitForSql(
        "SELECT count(*) FROM server_metric_samples WHERE server_id = '" + server + "'", "1");
  }

  std::string a_, credA_, b_, credB_;
  std::optional<Agent> agentA_, agentB_;
  std::optional<RowHold> hold_;
};

TEST_F(HeldHeartbeatsTest, AHeartbeatReadBeforeItsSessionEndedIsStillWritten) {
  // b's session ends while its heartbeat waits for the writer: a newer session
  // of b replaces it.
  auto newer = OpenAs(b_, credB_);
  ASSERT_TRUE(logs_.WaitFor(
      {"agent session replaced by a newer session of the same server", "server_id=" + b_}));
  hold_->Release();
  EXPECT_TRUE(Stored(a_));
  EXPECT_TRUE(Stored(b_));
  EXPECT_EQ(agentB_->Drain().error_code(), grpc::StatusCode::ABORTED);
  EXPECT_TRUE(logs_.Matching({"failed to record heartbeat"}).empty())
      << ::testing::PrintToString(logs_.Matching({"failed to record heartbeat"}));
  // The newer session is the one that goes on.
  ASSERT_TRUE(newer.Send(HeartbeatOf(b_, 2)));
  EXPECT_TRUE(
      WaitForSql("SELECT count(*) FROM server_metric_samples WHERE server_id = '" + b_ + "'", "2"));
  newer.ctx->TryCancel();
}

TEST_F(HeldHeartbeatsTest, ShutdownRecordsWhatTheSessionsHaveReadBeforeEndingThem) {
  std::thread stopper([&] { server_->Shutdown(std::chrono::minutes(10)); });
  ASSERT_TRUE(logs_.WaitFor({"agent service shutting down", "sessions=2", "heartbeats_pending=2"}));
  hold_->Release();
  stopper.join();
  EXPECT_EQ(SqlText("SELECT count(*) FROM server_metric_samples WHERE server_id = '" + a_ + "'"),
            "1");
  EXPECT_EQ(SqlText("SELECT count(*) FROM server_metric_samples WHERE server_id = '" + b_ + "'"),
            "1");
  EXPECT_FALSE(
      logs_.Matching({"agent service stopped", "heartbeats_read=2", "heartbeats_recorded=2"})
          .empty())
      << ::testing::PrintToString(logs_.Lines());
  for (auto* a : {&agentA_, &agentB_}) {
    auto st = (*a)->Drain();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "server shutting down");
  }
  agentA_.reset();
  agentB_.reset();
}

// Whatever throws where a written heartbeat comes back to its session, the
// session's step ends: it goes on reading.
TEST_F(ServiceTest, AThrowAfterAHeartbeatWasWrittenLeavesTheSessionReading) {
  std::atomic<int> written{0};
  Options o = DefaultOptions();
  o.on_heartbeat_written = [&written](const std::string&) {
    if (written++ == 0) throw std::bad_alloc();
  };
  StartServer(o);
  auto [id, cred] = NewServer();
  auto a = OpenAs(id, cred);
  ASSERT_TRUE(WaitRegistered(id));
  ASSERT_TRUE(a.Send(HeartbeatOf(id, 1)));
  ASSERT_TRUE(a.Send(HeartbeatOf(id, 2)));
  EXPECT_TRUE(
      WaitForSql("SELECT count(*) FROM server_metric_samples WHERE server_id = '" + id + "'", "2"));
  EXPECT_TRUE(logs_.WaitFor({"heartbeat recorded", "server_id=" + id, "cpu_percent=2"}));
  EXPECT_TRUE(logs_.WaitFor(
      {"level=ERROR", "msg=\"work failed\"", "kind=\"heartbeat written\"", "error=std::bad_alloc"}))
      << ::testing::PrintToString(logs_.Lines());
  EXPECT_TRUE(links_.dispatcher.IsConnected(id));
  a.Close();
}

TEST_F(ServiceTest, NearTheDescriptorLimitNewSessionsAreRefusedAndOpenOnesGoOn) {
  auto [id, cred] = NewServer();
  auto a = OpenAs(id, cred);
  ASSERT_TRUE(WaitRegistered(id));

  // Leave fewer descriptors than the reserve: the next session is refused.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t open = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++open;
  rlimit low = saved;
  low.rlim_cur = open + DefaultOptions().descriptor_reserve / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::this_thread::sleep_for(150ms);  // past the cached count
  auto [id2, cred2] = NewServer("host-2");
  auto b = OpenAs(id2, cred2, Stub());
  grpc::Status refused = b.Drain();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
  EXPECT_TRUE(logs_.WaitFor({"refusing new agent sessions"}));

  // The open session still works (its heartbeat is written).
  v1::AgentMessage m;
  m.mutable_heartbeat()->set_server_id(id);
  ASSERT_TRUE(a.Send(m));
  bool recorded = false;
  for (int i = 0; i < 500 && !recorded; ++i) {
    recorded =
        SqlText("SELECT last_heartbeat_at IS NOT NULL FROM servers WHERE id = '" + id + "'") == "t";
    if (!recorded) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(recorded);
  a.Close();
}

TEST_F(ServiceTest, ShutdownEndsOpenSessionsWithoutWaitingForTheGrace) {
  auto [id, cred] = NewServer();
  auto a = OpenAs(id, cred);
  ASSERT_TRUE(WaitRegistered(id));
  std::thread stopper([&] { server_->Shutdown(std::chrono::minutes(10)); });
  auto s = a.Drain();
  stopper.join();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "server shutting down");
  EXPECT_FALSE(links_.dispatcher.IsConnected(id));
  EXPECT_EQ(server_->Sessions(), 0u);
}

TEST_F(ServiceTest, PlaintextIsRefusedOffLoopback) {
  Options o = DefaultOptions();
  o.address = "0.0.0.0:0";
  Server s(links_.For(store_.get()), logs_.Logger(), o);
  auto st = s.Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("refusing plaintext"), std::string::npos)
      << st.error().Message();
}

// ---------------------------------------------------------------- TLS

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class TlsServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = std::filesystem::temp_directory_path() / ("vl-tls-" + RandomHex(8));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // A CA and a server certificate it signs, made with the openssl tool.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=test-ca", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
         d + "/server.key", "-out", d + "/server.csr"},
        {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
         d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out",
         d + "/server.pem"},
    };
    for (const auto& argv : steps) {
      ProcessOptions po;
      po.argv = argv;
      auto r = RunProcess(ctx_, po);
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(r->exit_code, 0) << r->stderr_data;
    }
    Options o = DefaultOptions();
    o.tls_cert_file = d + "/server.pem";
    o.tls_key_file = d + "/server.key";
    StartServer(o);
  }
  void TearDown() override {
    ServiceTest::TearDown();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::shared_ptr<grpc::ChannelCredentials> ClientCreds() {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = ReadAll(dir_ / "ca.pem");
    return grpc::SslCredentials(o);
  }
  std::string TlsTarget() const { return "localhost:" + std::to_string(server_->Port()); }

  std::filesystem::path dir_;
};

TEST_F(TlsServiceTest, AgentEnrollsAndHoldsASessionOverTls) {
  auto stub = Stub(ClientCreds(), {}, TlsTarget());
  v1::EnrollRequest req;
  req.set_token(NewToken());
  req.set_hostname("tls-host");
  v1::EnrollResponse resp;
  grpc::ClientContext cc;
  auto st = stub->Enroll(&cc, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();

  auto a = OpenAs(resp.server_id(), resp.agent_credential(), Stub(ClientCreds(), {}, TlsTarget()));
  ASSERT_TRUE(WaitRegistered(resp.server_id()));
  ASSERT_TRUE(links_.dispatcher.Send(resp.server_id(), Inspect("over-tls")));
  v1::ControlMessage m;
  ASSERT_TRUE(a.stream->Read(&m));
  EXPECT_EQ(m.inspect_container().request_id(), "over-tls");
  a.Close();

  // A plaintext client cannot talk to it.
  auto plain = Stub(grpc::InsecureChannelCredentials(), {}, TlsTarget());
  grpc::ClientContext pc;
  pc.set_deadline(std::chrono::system_clock::now() + 3s);
  req.set_token(NewToken());
  EXPECT_FALSE(plain->Enroll(&pc, req, &resp).ok());
}

// ---------------------------------------------------------------- keepalive

// A TCP forwarder between the agent and the service that can be frozen: it
// stops moving bytes but keeps both connections open, its host acknowledging
// what arrives, like an agent whose process stopped or starves.
class FreezableProxy {
 public:
  explicit FreezableProxy(int target_port) : target_(target_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FreezableProxy() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  int Port() const { return port_; }
  void Freeze() { frozen_ = true; }
  void Thaw() { frozen_ = false; }

 private:
  void run() {
    int client = -1, upstream = -1;
    while (!stop_) {
      std::vector<pollfd> p;
      p.push_back({listen_, POLLIN, 0});
      if (client >= 0 && !frozen_) {
        p.push_back({client, POLLIN, 0});
        p.push_back({upstream, POLLIN, 0});
      }
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int c = ::accept(listen_, nullptr, nullptr);
        if (client >= 0) {
          ::close(c);  // one connection is all a test needs
        } else {
          client = c;
          upstream = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(target_);
          ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a);
          fds_ = {client, upstream};
        }
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        int from = p[i].fd, to = from == client ? upstream : client;
        char buf[65536];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) continue;
        for (ssize_t off = 0; off < n;) {
          // A side that has gone (the agent cancelled, the server ended the
          // session) gives EPIPE here, not SIGPIPE to the whole test.
          ssize_t w = ::send(to, buf + off, n - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
      }
    }
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, frozen_{false};
  std::vector<int> fds_;
  std::thread thread_;
};

TEST_F(ServiceTest, AnAgentThatPingsOftenIsNeverCut) {
  // Default server keepalive: the server's own pings (every 30 s) do not mask the agent's.
  auto [id, cred] = NewServer();
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 100);  // gRPC sends at most one a second
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto a = OpenAs(id, cred, Stub(grpc::InsecureChannelCredentials(), args));
  ASSERT_TRUE(WaitRegistered(id));
  std::this_thread::sleep_for(4500ms);  // a quiet session: pings only
  ASSERT_TRUE(links_.dispatcher.Send(id, Inspect("still-there")));
  v1::ControlMessage m;
  ASSERT_TRUE(a.stream->Read(&m));
  EXPECT_EQ(m.inspect_container().request_id(), "still-there");
  EXPECT_TRUE(links_.dispatcher.IsConnected(id));
  EXPECT_EQ(a.Close().error_message(), "EOF");
}

TEST_F(ServiceTest, KeepaliveNoticesAVanishedAgent) {
  Options o = DefaultOptions();
  o.keepalive.time = 300ms;
  o.keepalive.timeout = 500ms;
  StartServer(o);
  auto [id, cred] = NewServer();
  FreezableProxy proxy(server_->Port());
  // This agent sends no pings of its own.
  auto a = OpenAs(
      id, cred,
      Stub(grpc::InsecureChannelCredentials(), {}, "127.0.0.1:" + std::to_string(proxy.Port())));
  ASSERT_TRUE(WaitRegistered(id));
  proxy.Freeze();
  EXPECT_TRUE(WaitDisconnected(id));
  // Closed for the keepalive, and said so: not an orderly "EOF".
  EXPECT_TRUE(logs_.WaitFor(
      {"msg=\"agent session closed\"", "server_id=" + id, "error=\"keepalive watchdog timeout\""}))
      << ::testing::PrintToString(logs_.Lines());
  a.ctx->TryCancel();
  a.Drain();
}

// The connections the server accepted on `port`: their descriptors in this
// process, told by their local port and a peer.
std::vector<int> AcceptedSockets(int port) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        local.ss_family != AF_INET || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
      continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == port) out.push_back(fd);
  }
  return out;
}

// The kernel watches each agent connection for a dead peer (one whose host no
// longer acknowledges), however late this process runs: probes on an idle
// connection, and a bound on what may stay unacknowledged.
TEST_F(ServiceTest, TheKernelWatchesEachAgentConnectionForADeadPeer) {
  Options o = DefaultOptions();
  o.keepalive.dead_after = 9s;
  StartServer(o);
  auto [id, cred] = NewServer();
  auto a = OpenAs(id, cred);
  ASSERT_TRUE(WaitRegistered(id));
  auto fds = AcceptedSockets(server_->Port());
  ASSERT_EQ(fds.size(), 1u);
  int keepalive = 0, idle = 0, userTimeout = 0;
  socklen_t n = sizeof(int);
  ASSERT_EQ(getsockopt(fds[0], SOL_SOCKET, SO_KEEPALIVE, &keepalive, &n), 0);
  ASSERT_EQ(getsockopt(fds[0], IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n), 0);
  ASSERT_EQ(getsockopt(fds[0], IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &n), 0);
  EXPECT_EQ(keepalive, 1);
  EXPECT_EQ(idle, 3);
  EXPECT_EQ(userTimeout, 9000);
  a.Close();
}

// An agent whose process stops answering while its host still acknowledges
// (a stalled or starved process) outlasts the dead-peer bound: only a ping
// unanswered for the whole timeout ends it.
TEST_F(ServiceTest, AStalledAgentWhoseHostStillAnswersOutlastsTheDeadPeerBound) {
  Options o = DefaultOptions();
  o.keepalive.time = 300ms;
  o.keepalive.dead_after = 1s;
  o.keepalive.timeout = 60s;
  StartServer(o);
  auto [id, cred] = NewServer();
  FreezableProxy proxy(server_->Port());
  auto a = OpenAs(
      id, cred,
      Stub(grpc::InsecureChannelCredentials(), {}, "127.0.0.1:" + std::to_string(proxy.Port())));
  ASSERT_TRUE(WaitRegistered(id));
  // Stalled for several times the dead-peer bound, pings of the server's
  // going unanswered meanwhile.
  proxy.Freeze();
  std::this_thread::sleep_for(3s);
  proxy.Thaw();
  ASSERT_TRUE(links_.dispatcher.Send(id, Inspect("after-the-stall")));
  v1::ControlMessage m;
  ASSERT_TRUE(a.stream->Read(&m));
  EXPECT_EQ(m.inspect_container().request_id(), "after-the-stall");
  EXPECT_TRUE(logs_.Matching({"msg=\"agent session closed\"", "server_id=" + id}).empty());
  a.ctx->TryCancel();
  a.Drain();
}

}  // namespace
}  // namespace vl::grpcserver
