// The fleet's image, network and volume lists of the real vl-quorlane over
// 5,000 agent sessions (the agent simulator's, on real gRPC sessions), asked
// at once: every server is asked without a thread of its own, the answers
// hold every server that answered, and the one that stays silent is named.
#include <fstream>
#include <future>
#include <set>

#include "tests/e2e_fleet.h"

namespace vl::e2e {
namespace {

constexpr int kServers = 5000;

// The threads of a process, from its status file (0 once it has gone).
long threadsOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return 0;
}

using FleetListsTest = ServerTest;

TEST_F(FleetListsTest, FiveThousandServersAreAskedWithoutAThreadEachAndTheSilentOneIsNamed) {
  Background sim(
      "agent_sim",
      {.argv = {VL_AGENT_SIM_BIN, "--attach=" + grpc_, "--database=" + sys_->DatabaseURL(),
                "--agents=" + std::to_string(kServers), "--containers=0", "--period=1h",
                "--duration=1h", "--answer-lists", "--silent=1"}});
  std::string silent;
  ASSERT_TRUE(Eventually(
      [&] {
        auto log = sim.Log();
        auto at = log.find("silent: ");
        if (at == std::string::npos || log.find("beating:") == std::string::npos) return false;
        silent = log.substr(at + 8, log.find('\n', at) - at - 8);
        return true;
      },
      300s))
      << sim.Log();

  // Once every session is registered, every server but the silent one answers.
  auto servers_in = [](const nlohmann::json& rows) {
    std::set<std::string> ids;
    if (rows.is_array())
      for (const auto& r : rows) ids.insert(r.value("serverId", ""));
    return ids;
  };
  ASSERT_TRUE(
      Eventually([&] { return servers_in(Get("/api/images")).size() == kServers - 1; }, 300s))
      << sim.Log() << Logs();

  const int pid = sys_->ServerPid();
  const long before = threadsOf(pid);
  ASSERT_GT(before, 0);
  // The three lists at once, as the app asks for them when it starts; the
  // server's threads are counted until all have answered.
  std::vector<std::future<nlohmann::json>> lists;
  for (std::string path : {"/api/images", "/api/networks", "/api/volumes"})
    lists.push_back(std::async(std::launch::async, [this, path] { return Get(path); }));
  long most = before;
  while (std::any_of(lists.begin(), lists.end(), [](auto& f) {
    return f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready;
  }))
    most = std::max(most, threadsOf(pid));
  // A few handler threads may start for the three requests; one per server
  // would be thousands.
  RecordProperty("server_threads_before", static_cast<int>(before));
  RecordProperty("server_threads_most", static_cast<int>(most));
  EXPECT_LE(most, before + 16) << "before " << before;
  for (auto& f : lists) {
    auto ids = servers_in(f.get());
    EXPECT_EQ(ids.size(), size_t{kServers - 1});
    EXPECT_FALSE(ids.contains(silent));
  }

  // The silent server is named, as timed out, for each of the three lists.
  std::string logs = Logs();
  for (std::string list : {"images", "networks", "volumes"}) {
    bool named = false;
    for (size_t at = 0, end; !named && at < logs.size(); at = end + 1) {
      end = logs.find('\n', at);
      if (end == std::string::npos) end = logs.size();
      std::string_view l(logs.data() + at, end - at);
      named = l.find("server left out of fleet list") != std::string_view::npos &&
              l.find("list=" + list) != std::string_view::npos &&
              l.find(silent) != std::string_view::npos &&
              l.find("timed out waiting for agent response") != std::string_view::npos;
    }
    EXPECT_TRUE(named) << list;
  }
}

}  // namespace
}  // namespace vl::e2e
