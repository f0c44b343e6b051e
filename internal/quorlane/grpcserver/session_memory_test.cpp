// Sessions that come and go leave nothing behind: after 1,000 agent sessions
// (each with its own connection and a heartbeat of 50 containers) have been
// opened and closed, the heap in use is back where it was; and sessions held
// to the transports' memory bound keep their streams.
#include <malloc.h>

#include <atomic>

#include "internal/quorlane/grpcserver/grpcserver_testing.h"

namespace vl::grpcserver {
namespace {

using namespace testing;

// Heap bytes in use (small blocks and mmapped ones) of this whole process:
// the service and its agents.
size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

v1::AgentMessage busyHeartbeat(const std::string& server_id, int round) {
  v1::AgentMessage m;
  auto* hb = m.mutable_heartbeat();
  hb->set_server_id(server_id);
  hb->mutable_resources()->set_cpu_percent(12.5);
  hb->set_containers_included(true);
  hb->set_container_stats_included(true);
  for (int i = 0; i < 50; ++i) {
    // New ids every round: each inventory is stored in full.
    std::string id = RandomHex(32);
    auto* c = hb->add_containers();
    c->set_id(id);
    c->set_name("svc-" + std::to_string(round) + "-" + std::to_string(i));
    c->set_state("running");
    c->set_image("registry.example.com/team/service:" + std::to_string(i));
    c->set_status("Up 3 days");
    auto* p = c->add_ports();
    p->set_private_port(8080);
    p->set_public_port(static_cast<uint32_t>(20000 + i));
    p->set_type("tcp");
    auto* u = hb->add_container_stats();
    u->set_container_id(id);
    u->set_mem_usage_bytes(200ll << 20);
  }
  return m;
}

class SessionMemoryTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartCounting(DefaultOptions());
  }

  // A logger that keeps nothing, so only the sessions' own memory counts.
  void StartCounting(Options o) {
    server_.reset();
    server_ = std::make_unique<Server>(
        links_.For(store_.get()),
        log::Logger(
            [this](std::string_view line) {
              if (line.find("msg=\"heartbeat recorded\"") != std::string_view::npos) ++recorded_;
            },
            log::Level::kInfo),
        std::move(o));
    auto s = server_->Start();
    ASSERT_TRUE(s) << s.error().Message();
  }

  // `servers.size()` sessions at once, each on a connection of its own, each
  // sending `heartbeats` heartbeats; returns once all were recorded and all
  // sessions have ended.
  void Round(const std::vector<std::pair<std::string, std::string>>& servers, int round,
             int heartbeats = 1) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    std::vector<Agent> agents;
    for (const auto& [id, cred] : servers)
      agents.push_back(OpenAs(id, cred, Stub(grpc::InsecureChannelCredentials(), args)));
    for (int h = 0; h < heartbeats; ++h) {
      const long want = recorded_ + static_cast<long>(servers.size());
      for (size_t i = 0; i < servers.size(); ++i)
        ASSERT_TRUE(agents[i].Send(busyHeartbeat(servers[i].first, round * heartbeats + h)))
            << "session " << i << " ended before heartbeat " << h;
      for (int i = 0; i < 6000 && recorded_ < want; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(recorded_, want) << "heartbeats of round " << round << " not all recorded";
      ASSERT_EQ(server_->Sessions(), servers.size()) << "sessions ended by the server";
    }
    for (auto& a : agents) (void)a.Close();  // the server answers the end of the stream as it likes
    agents.clear();
    for (int i = 0; i < 6000 && server_->Sessions() != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server_->Sessions(), 0u);
    for (const auto& [id, cred] : servers) ASSERT_TRUE(WaitDisconnected(id));
  }

  std::atomic<long> recorded_{0};
};

TEST_F(SessionMemoryTest, AThousandSessionsOpenedAndClosedLeaveTheHeapAsItWas) {
  // What a thousand sessions may leave in the heap, all of them together (4 KB
  // each): a session that kept its heartbeat (about 20 KB parsed) or its
  // connection's buffers (about 40 KB) would leave five to ten times this.
  constexpr size_t kBound = 4 << 20;
  constexpr int kPerRound = 100;
  constexpr int kRounds = 10;
  std::vector<std::pair<std::string, std::string>> servers;
  for (int i = 0; i < kPerRound; ++i) servers.push_back(NewServer("mem-" + std::to_string(i)));

  // The first rounds make what lives as long as the process (gRPC's pools and
  // threads, the writers' per-server state, the pool's connections and their
  // buffers, grown to the largest batch).
  for (int round = -1; round <= 0; ++round) {
    Round(servers, round);
    if (HasFatalFailure()) return;
  }
  malloc_trim(0);
  const size_t before = heapInUse();
  for (int round = 1; round <= kRounds; ++round) {
    Round(servers, round);
    if (HasFatalFailure()) return;
  }
  malloc_trim(0);
  const size_t after = heapInUse();
  RecordProperty("heap_in_use_before", static_cast<int64_t>(before));
  RecordProperty("heap_in_use_after", static_cast<int64_t>(after));
  EXPECT_LE(after, before + kBound) << "heap in use grew from " << before << " to " << after
                                    << " bytes over " << kPerRound * kRounds << " sessions";
}

TEST_F(SessionMemoryTest, SessionsHeldToTheTransportsBoundKeepTheirStreams) {
  // Near their bound the transports hand memory back, and past it gRPC would
  // cancel streams to get it: at the bound each session is given, with a floor
  // far below what the sessions hold together, every heartbeat still arrives
  // and no session is ended.
  Options o = DefaultOptions();
  o.memory_quota_floor_bytes = 1 << 20;
  StartCounting(o);
  std::vector<std::pair<std::string, std::string>> servers;
  for (int i = 0; i < 200; ++i) servers.push_back(NewServer("bound-" + std::to_string(i)));
  Round(servers, 0, /*heartbeats=*/4);
}

}  // namespace
}  // namespace vl::grpcserver
