// Sessions that are cancelled while they authenticate, start writing or are
// replaced, many at once: the reactor must never be used after it finished.
// Meant to run under ThreadSanitizer as well (VL_TSAN=ON).
#include <atomic>
#include <random>
#include <thread>

#include "internal/quorlane/grpcserver/grpcserver_testing.h"

namespace vl::grpcserver {
namespace {

using namespace testing;

TEST_F(ServiceTest, SessionsCancelledAroundTheirFirstWriteNeverOutliveTheirCall) {
  constexpr int kServers = 4;
  constexpr int kRounds = 60;
  std::vector<std::pair<std::string, std::string>> servers;
  for (int i = 0; i < kServers; ++i) servers.push_back(NewServer("stress-" + std::to_string(i)));

  // Commands keep arriving, so a session has something to write the moment
  // it registers.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    v1::ControlMessage m;
    m.mutable_inspect_container()->set_request_id("r");
    while (!stop) {
      for (const auto& [id, cred] : servers) (void)links_.dispatcher.Send(id, m);
      std::this_thread::yield();
    }
  });

  std::mt19937 rng(7);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Agent> agents;
    for (const auto& [id, cred] : servers) agents.push_back(OpenAs(id, cred));
    // Cancel each call after a short, varying delay: before, during or just
    // after authentication and the first write.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    for (auto& a : agents) {
      if (rng() % 2) a.ctx->TryCancel();
    }
    for (auto& a : agents) {
      a.ctx->TryCancel();
      (void)a.Drain();
    }
  }
  stop = true;
  sender.join();
  for (int i = 0; i < 1000 && server_->Sessions() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server_->Sessions(), 0u);
  for (const auto& [id, cred] : servers) EXPECT_TRUE(WaitDisconnected(id));
}

}  // namespace
}  // namespace vl::grpcserver
