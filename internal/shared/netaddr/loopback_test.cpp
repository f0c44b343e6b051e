/*
 * Runs one table of hosts through IsLoopbackHost, and the rows without a letter l through
 * IsLoopbackIP too.
 */
#include "internal/shared/netaddr/loopback.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vl::netaddr {
namespace {

TEST(LoopbackTest, AddressesAndNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"::1", true},
      {"::ffff:127.0.0.2", true},
      {"localhost", true},
      {"LocalHost", true},
      {"128.0.0.1", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"localhost.localdomain", false},
      {"example.com", false},
      {"", false},
      {"127.0.0.1 ", false},
      {"0.0.0.0", false},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(IsLoopbackHost(host), want) << host;
    // The two functions differ only on the name localhost, so rows with an l are left out here;
    // the check after the loop covers that name.
    if (host.find_first_of("lL") == std::string::npos) {
      EXPECT_EQ(IsLoopbackIP(host), want) << host;
    }
  }
  EXPECT_FALSE(IsLoopbackIP("localhost"));
}

}  // namespace
}  // namespace vl::netaddr
