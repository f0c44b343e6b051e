// The real vl-quorlane under a low descriptor limit, its REST port flooded
// with connections that never send a byte: from a hundred addresses (far
// past the descriptors it has) and from one address (past its per-address
// cap) at once. Health and sign-in from a fresh address, and a prompt client
// of the flooded address, are answered throughout.
#include <sys/resource.h>

#include "tests/e2e_fleet.h"
#include "tests/support/silent_flood.h"

namespace vl::e2e {
namespace {

constexpr int kLimit = 2000;       // the server's descriptors; its reserve is 512
constexpr size_t kSources = 100;   // the wide flood's addresses...
constexpr size_t kPerSource = 30;  // ...each far under the per-address cap
constexpr size_t kCapped = 300;    // one address past its cap of 256

class RestFloodTest : public ServerTest {
 protected:
  RestFloodTest() {
    server_wrapper_ = {"prlimit",
                       "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit)};
  }
  int HTTPPort() const { return std::stoi(http_.substr(http_.rfind(':') + 1)); }
  // One request on a fresh connection from `source`.
  int From(const std::string& source, const std::string& method, const std::string& target,
           const std::string& body = "") {
    auto c = httpserver::testing::Client::Connect(http_, source);
    if (!c) return -1;
    std::vector<std::pair<std::string, std::string>> h;
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    auto r = (*c)->Do(method, target, h, body);
    return r ? r->status : -1;
  }
};

TEST_F(RestFloodTest, HealthSignInAndAPromptNeighbourAreServedThroughTheFlood) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  VL_SKIP_UNLESS(own.rlim_max >= kSources * kPerSource + kCapped + 1024,
                 "descriptor limit too low for the flood: " << own.rlim_max);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

  std::vector<std::string> wide;
  for (size_t i = 1; i <= kSources; ++i) wide.push_back("127.0.4." + std::to_string(i));
  systemtest::SilentFlood flood(HTTPPort(), wide, kPerSource);
  systemtest::SilentFlood capped(HTTPPort(), {"127.0.5.1"}, kCapped);
  // The server is past its descriptors: it has been closing silent ones.
  ASSERT_TRUE(Eventually([&] { return flood.Closed() > kSources * kPerSource / 2; }, 60s))
      << flood.Closed() << "\n"
      << Logs();
  ASSERT_TRUE(Eventually([&] { return capped.Closed() > kCapped - 256; }, 60s))
      << capped.Closed() << "\n"
      << Logs();

  const std::string login = nlohmann::json{{"email", email_}, {"password", password_}}.dump();
  int health = 0, signed_in = 0, neighbour = 0;
  for (int i = 0; i < 20; ++i) {
    health += From("127.0.6.1", "GET", "/api/health") == 200;
    signed_in += From("127.0.6.1", "POST", "/api/auth/login", login) == 200;
    neighbour += From("127.0.5.1", "GET", "/api/health") == 200;
  }
  EXPECT_EQ(health, 20) << Logs();
  EXPECT_EQ(signed_in, 20) << Logs();
  EXPECT_EQ(neighbour, 20) << Logs();
  EXPECT_EQ(Logs().find("too many open files"), std::string::npos) << Logs();
}

}  // namespace
}  // namespace vl::e2e
