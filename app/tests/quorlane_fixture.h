#pragma once
// A real vl-quorlane on its own test database, and a real vl-agent beside it,
// for the app's tests against the real server.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/shared/text/ids.h"
#include "tests/support/system_fixture.h"

namespace vl::app::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline int freePort() {
  return systemtest::FreeLoopbackPort();
}

// A program run until the test ends, its output kept for failure messages.
using Background = systemtest::BackgroundProcess;

// A running vl-quorlane on its own database, signed in as its first admin, and
// at most one vl-agent beside it.
class Quorlane : public systemtest::QuorlaneSystem {
 public:
  Quorlane() : QuorlaneSystem(systemtest::BuiltBinaries(), "capture@example.com") {}

  // The body of a request that must answer `status`.
  std::string Call(const std::string& method, const std::string& target, int status = 200,
                   const std::string& body = "") {
    auto r = Fetch(method, target, body);
    EXPECT_TRUE(r) << method << " " << target << ": " << (r ? "" : r.error().Message());
    if (!r) return "";
    EXPECT_EQ(r->status, status) << method << " " << target << ": " << r->body;
    return r->body;
  }
  // Signs in as the first admin for Call.
  void SignInAsAdmin() {
    auto st = QuorlaneSystem::SignInAsAdmin();
    ASSERT_TRUE(st) << st.error().Message();
  }
};

// Gives `environment` a maintenance-window policy whose only window is three
// days from today, so that it is closed now.
inline void CloseMaintenanceWindow(Quorlane& q, const std::string& environment) {
  const int today = static_cast<int>(
      (std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()).time_since_epoch() /
           std::chrono::days(1) +
       4) %
      7);  // 1970-01-01 was a Thursday
  q.Call("PUT", "/api/environment-policies/" + environment, 204,
         nlohmann::json{{"requireApproval", false},
                        {"enforceMaintenanceWindow", true},
                        {"maintenanceWindows",
                         {{{"days", {(today + 3) % 7}}, {"start", "10:00"}, {"end", "11:00"}}}}}
             .dump());
}

inline Result<ProcessResult> docker(const std::string& host, std::vector<std::string> args) {
  return systemtest::RunDocker(host, std::move(args), std::chrono::seconds(60));
}

}  // namespace vl::app::testing
