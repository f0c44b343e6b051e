#pragma once
// Test fixture: a database of the test's own, the link objects, a running
// agent service on a loopback port, captured log lines, and a small sync
// agent client built from the protocol library.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/agent.grpc.pb.h"
#include "agent/v1/agent.pb.h"
#include "internal/quorlane/grpcserver/server.h"
#include "internal/quorlane/livestate/server_update.h"
#include "internal/quorlane/store/store.h"
#include "internal/schema/testdb.h"
#include "internal/shared/pg/pg.h"
#include "internal/shared/text/ids.h"

namespace vl::grpcserver::testing {

using namespace std::chrono_literals;
namespace v1 = agent::v1;

// Log lines, kept for assertions.
class LogCapture {
 public:
  log::Logger Logger() {
    return log::Logger(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> g(mu_);
          lines_.emplace_back(line);
        },
        log::Level::kDebug);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Lines holding every one of `parts`.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> parts) const {
    return Matching(std::vector<std::string_view>(parts));
  }
  std::vector<std::string> Matching(const std::vector<std::string_view>& parts) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  bool WaitFor(std::initializer_list<std::string_view> parts,
               std::chrono::milliseconds timeout = 10s) const {
    return WaitFor(std::vector<std::string_view>(parts), timeout);
  }
  bool WaitFor(const std::vector<std::string_view>& parts,
               std::chrono::milliseconds timeout = 10s) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (!Matching(parts).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Everything the service links to.
struct LinkObjects {
  deploy::Dispatcher dispatcher;
  livestate::EventBus serverEvents;
  deploy::Waiter<v1::ContainerDetail> inspect;
  deploy::Waiter<v1::ContainerOpResult> op;
  deploy::Waiter<v1::ImageListResult> imageList;
  deploy::Waiter<v1::ImageDetail> imageDetail;
  deploy::Waiter<v1::ImageOpResult> imageOp;
  deploy::StreamRelay<v1::LogChunk> logs;
  deploy::Waiter<v1::EventListResult> eventList;
  deploy::StreamRelay<v1::ExecOutputChunk> exec;
  deploy::Waiter<v1::NetworkListResult> networkList;
  deploy::Waiter<v1::NetworkOpResult> networkOp;
  deploy::Waiter<v1::VolumeListResult> volumeList;
  deploy::Waiter<v1::VolumeDetail> volumeDetail;
  deploy::Waiter<v1::VolumeOpResult> volumeOp;
  deploy::Waiter<v1::VolumeFileResult> volumeFile;
  deploy::BuildBus buildBus;

  Links For(store::Store* st) {
    return Links{.store = st,
                 .dispatcher = &dispatcher,
                 .serverEvents = &serverEvents,
                 .inspectWaiter = &inspect,
                 .opWaiter = &op,
                 .imageListWaiter = &imageList,
                 .imageDetailWaiter = &imageDetail,
                 .imageOpWaiter = &imageOp,
                 .logStreamRelay = &logs,
                 .eventListWaiter = &eventList,
                 .execStreamRelay = &exec,
                 .networkListWaiter = &networkList,
                 .networkOpWaiter = &networkOp,
                 .volumeListWaiter = &volumeList,
                 .volumeDetailWaiter = &volumeDetail,
                 .volumeOpWaiter = &volumeOp,
                 .volumeFileWaiter = &volumeFile,
                 .buildBus = &buildBus};
  }
};

// Holds a row (by its id) in a transaction of its own, so that a write of it
// waits in the database until Release.
class RowHold {
 public:
  RowHold(const std::string& url, const std::string& table, const std::string& id) {
    auto ctx = Context::Background();
    auto c = pg::Conn::Connect(ctx, url);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return;
    conn_ = std::move(*c);
    EXPECT_TRUE(conn_.SimpleQuery(
        ctx, "BEGIN; SELECT 1 FROM " + table + " WHERE id = '" + id + "' FOR UPDATE"));
  }
  void Release() {
    if (conn_.IsOpen()) {
      EXPECT_TRUE(conn_.SimpleQuery(Context::Background(), "ROLLBACK"));
    }
  }

 private:
  pg::Conn conn_;
};

// A database and a store; no service.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_REQUIRE_TEST_DATABASE(admin);
    auto db = schema::TestDatabase::CreateMigrated(admin);
    ASSERT_TRUE(db) << db.error().Message();
    db_.emplace(std::move(*db));
    auto st = store::Store::Open(ctx_, db_->URL());
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
  }
  void TearDown() override {
    store_.reset();
    db_.reset();
  }

  pg::Rows Sql(std::string_view q) {
    auto c = pg::Conn::Connect(ctx_, db_->URL());
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return {};
    auto r = c->SimpleQuery(ctx_, q);
    EXPECT_TRUE(r) << q << ": " << r.error().Message();
    return r ? std::move(*r) : pg::Rows();
  }
  std::string SqlText(std::string_view q) {
    auto r = Sql(q);
    return r.size() > 0 ? r[0].Text(0) : std::string("<no row>");
  }
  // Waits until `n` statements of this database wait for a lock.
  void WaitForLockWaiters(int n) {
    for (;;) {
      auto r = SqlText(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
          "AND wait_event_type = 'Lock'");
      if (std::stoi(r) >= n) return;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Waits until `q` answers `want`; false when it has not within `bound`.
  bool WaitForSql(std::string_view q, std::string_view want,
                  std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (SqlText(q) == want) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // A fresh enrollment token (clear text), valid for `valid_for`.
  std::string NewToken(std::chrono::seconds valid_for = 3600s) {
    if (user_.empty()) {
      auto u = store_->CreateUser(ctx_, NewUUID() + "@example.com", "hash", "admin");
      EXPECT_TRUE(u) << u.error().Message();
      user_ = u.value_or("");
    }
    std::string token = RandomToken();
    auto r = store_->CreateEnrollmentToken(ctx_, Sha256Hex(token), user_,
                                           std::chrono::system_clock::now() + valid_for);
    EXPECT_TRUE(r) << r.error().Message();
    return token;
  }
  // A server row with a known credential, made without the service.
  std::pair<std::string, std::string> NewServer(const std::string& host = "host") {
    std::string cred = RandomToken();
    auto id =
        store_->CreateServer(ctx_, host, "linux", "amd64", "1.0.0", Sha256Hex(cred), std::nullopt);
    EXPECT_TRUE(id) << id.error().Message();
    return {id.value_or(""), cred};
  }

  Context ctx_ = Context::Background();
  std::optional<schema::TestDatabase> db_;
  std::unique_ptr<store::Store> store_;
  std::string user_;
};

// The service on a loopback port, plaintext unless the test sets TLS options.
class ServiceTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartServer(DefaultOptions());
  }
  void TearDown() override {
    server_.reset();
    DatabaseTest::TearDown();
  }

  static Options DefaultOptions() {
    Options o;
    o.address = "127.0.0.1:0";
    o.workers = 4;
    return o;
  }
  void StartServer(Options o) {
    server_.reset();
    server_ = std::make_unique<Server>(links_.For(store_.get()), logs_.Logger(), std::move(o));
    auto s = server_->Start();
    ASSERT_TRUE(s) << s.error().Message();
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  std::unique_ptr<v1::AgentSession::Stub> Stub(
      std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials(),
      const grpc::ChannelArguments& args = {}, const std::string& target = "") {
    auto ch = grpc::CreateCustomChannel(target.empty() ? Target() : target, creds, args);
    return v1::AgentSession::NewStub(ch);
  }

  // One agent session, opened with the given metadata.
  struct Agent {
    std::unique_ptr<v1::AgentSession::Stub> stub;
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReaderWriter<v1::AgentMessage, v1::ControlMessage>> stream;

    bool Send(const v1::AgentMessage& m) { return stream->Write(m); }
    // Closes the sending side and returns the call's status.
    grpc::Status Close() {
      stream->WritesDone();
      v1::ControlMessage ignored;
      while (stream->Read(&ignored)) {
      }
      return stream->Finish();
    }
    // The status of a call that the server ends by itself.
    grpc::Status Drain(std::vector<v1::ControlMessage>* got = nullptr) {
      v1::ControlMessage m;
      while (stream->Read(&m))
        if (got) got->push_back(m);
      return stream->Finish();
    }
  };
  Agent Open(const std::vector<std::pair<std::string, std::string>>& metadata,
             std::unique_ptr<v1::AgentSession::Stub> stub = nullptr) {
    Agent a;
    a.stub = stub ? std::move(stub) : Stub();
    a.ctx = std::make_unique<grpc::ClientContext>();
    for (const auto& [k, v] : metadata) a.ctx->AddMetadata(k, v);
    a.stream = a.stub->Session(a.ctx.get());
    return a;
  }
  // `instance`: the agent run the session says it is; sessions of one run
  // replace each other, those of two runs do not.
  Agent OpenAs(const std::string& id, const std::string& cred,
               std::unique_ptr<v1::AgentSession::Stub> stub = nullptr,
               const std::string& instance = "test-agent") {
    return Open(
        {{"authorization", "Bearer " + cred}, {"x-server-id", id}, {"x-agent-instance", instance}},
        std::move(stub));
  }
  // Waits until the dispatcher has seen `generation` sessions of the server.
  bool WaitRegistered(const std::string& id, uint64_t generation = 1) {
    for (int i = 0; i < 1000; ++i) {
      if (links_.dispatcher.Connection(id).generation >= generation) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool WaitDisconnected(const std::string& id) {
    for (int i = 0; i < 1000; ++i) {
      if (!links_.dispatcher.IsConnected(id)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  LogCapture logs_;
  LinkObjects links_;
  std::unique_ptr<Server> server_;
};

}  // namespace vl::grpcserver::testing
