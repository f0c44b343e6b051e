// Every route that takes a request body, sent JSON nested far deeper than any
// document this system reads: those that read it answer as for bad input,
// none fails as a server fault, and the server goes on answering. The real router over a real
// database and agent link.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/quorlane/api/core/layers.h"
#include "internal/quorlane/api/linked_testing.h"
#include "internal/quorlane/vault/vault.h"

namespace vl::api::testing {
namespace {

const std::string kSomeID = "33333333-3333-4333-8333-333333333333";

// A concrete path for a pattern: a UUID for the checked wildcards, a plain
// word (a valid Kubernetes name) elsewhere.
std::string pathFor(std::string_view pattern) {
  std::string_view path = pattern.substr(pattern.find(' ') + 1);
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '{') {
      out += path[i++];
      continue;
    }
    auto end = path.find('}', i);
    std::string_view name = path.substr(i + 1, end - i - 1);
    if (name.ends_with("...")) name.remove_suffix(3);
    bool checked =
        std::find(kUUIDPathParams.begin(), kUUIDPathParams.end(), name) != kUUIDPathParams.end();
    out += checked ? kSomeID : "w1";
    i = end + 1;
  }
  return out;
}

class DeepJSONTest : public LinkedAPITest {
 protected:
  void SetUp() override {
    LinkedAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UseVault();
    if (HasFatalFailure()) return;
    StartServer("127.0.0.1:0", true);
    NewUser("admin@example.com", "admin");
    admin_ = Login("admin@example.com");
  }
  void AdjustDeps(Deps& d) override {
    LinkedAPITest::AdjustDeps(d);
    d.vault = vault_.get();
  }

  std::string admin_;
};

TEST_F(DeepJSONTest, NoBodyRouteFailsOnDeepJSON) {
  // As deep as the route's body limit lets a document be.
  std::vector<std::string> wrong;
  size_t sent = 0;
  for (const auto& route : RouteTable()) {
    std::string method = route.pattern.substr(0, route.pattern.find(' '));
    if (method == "GET" || method == "HEAD") continue;
    size_t limit = BodyLimit(route.pattern).value_or(kDocumentBodyLimit);
    size_t depth = std::min<size_t>(100'000, limit / 2 - 16);
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    auto r = Do(method, pathFor(route.pattern), admin_, deep);
    ++sent;
    // Routes that read no body may succeed; none may fail as a server fault
    // (501: not built here, or no AI service configured).
    if (r.status >= 500 && r.status != 501)
      wrong.push_back(route.pattern + " answered " + std::to_string(r.status) + ": " +
                      r.body.substr(0, 200));
  }
  EXPECT_GT(sent, 50u);
  EXPECT_TRUE(wrong.empty()) << [&] {
    std::string all;
    for (const auto& w : wrong) all += w + "\n";
    return all;
  }();
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace vl::api::testing
