// The repository URL guard, with a fake address lookup.

#include "internal/shared/gitsource/guard.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/shared/gitsource/gitsource.h"

namespace vl::gitsource {
namespace {

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLookup([this](const Context&, const std::string& host) -> Result<std::vector<IPAddress>> {
      looked_up_.push_back(host);
      auto it = names_.find(host);
      if (it == names_.end()) return Failf("lookup {}: no such host", host);
      std::vector<IPAddress> out;
      for (const auto& a : it->second) out.push_back(*IPAddress::Parse(a));
      return out;
    });
  }
  void TearDown() override { SetLookup(nullptr); }

  std::map<std::string, std::vector<std::string>> names_ = {
      {"git.example.com", {"203.0.113.7"}},
      {"lan.example.com", {"10.1.2.3", "fd00::5"}},
      {"split.example.com", {"203.0.113.7", "127.0.0.1"}},
      {"v6only.example.com", {"2001:db8::1"}},
      {"meta.example.com", {"169.254.169.254"}},
      {"mapped.example.com", {"::ffff:127.0.0.2"}},
      {"mcast.example.com", {"239.1.2.3"}},
      {"v6mcast.example.com", {"ff05::1"}},
      {"v6llm.example.com", {"ff02::1"}},
      {"llm.example.com", {"224.0.0.251"}},
      {"zero.example.com", {"0.0.0.0"}},
      {"v6zero.example.com", {"::"}},
  };
  std::vector<std::string> looked_up_;
};

TEST_F(GuardTest, Table) {
  const char* own = "repository URL can't point at the control plane's own machine ";
  const char* ll = "repository URL can't point at a link-local address ";
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      // accepted: public, private and IPv6 addresses
      {"https://git.example.com/org/repo.git", ""},
      {"http://git.example.com:8080/repo", ""},
      {"HTTPS://git.example.com/repo", ""},
      {"https://lan.example.com/repo.git", ""},
      {"https://v6only.example.com/repo.git", ""},
      {"https://10.1.2.3/repo.git", ""},
      {"https://192.168.1.10/repo.git", ""},
      {"https://172.16.0.1/repo.git", ""},
      {"https://[fd12::1]:8443/repo.git", ""},
      // schemes and forms
      {"ssh://git@git.example.com/repo.git", "repository URL must use https:// or http://"},
      {"git://git.example.com/repo.git", "repository URL must use https:// or http://"},
      {"file:///srv/repo.git", "repository URL must use https:// or http://"},
      {"/srv/repo.git", "repository URL must use https:// or http://"},
      {"git.example.com/repo.git", "repository URL must use https:// or http://"},
      {"git@git.example.com:org/repo.git", "invalid repository URL: "},
      {"https://exa mple.com/repo", "invalid repository URL: "},
      {"https://git.example.com:99999/repo", "invalid repository URL: invalid port \":99999\""},
      {"https:///repo.git", "repository URL has no host"},
      {"https://user:token@git.example.com/repo.git",
       "repository URL can't contain a user name or password"},
      {"https://user@git.example.com/repo.git",
       "repository URL can't contain a user name or password"},
      {"https://[v1.fe]/repo.git", "invalid repository URL: "},
      // names refused without a lookup
      {"https://LOCALHOST/repo.git", std::string(own) + "(LOCALHOST)"},
      {"https://git.localhost/repo.git", std::string(own) + "(git.localhost)"},
      // loopback
      {"https://127.0.0.1/repo.git", std::string(own) + "(127.0.0.1 resolves to 127.0.0.1)"},
      {"https://127.9.9.9/repo.git", std::string(own) + "(127.9.9.9 resolves to 127.9.9.9)"},
      {"https://[::1]/repo.git", std::string(own) + "(::1 resolves to ::1)"},
      {"https://[::ffff:127.0.0.1]/repo.git",
       std::string(own) + "(::ffff:127.0.0.1 resolves to 127.0.0.1)"},
      {"https://split.example.com/repo.git",
       std::string(own) + "(split.example.com resolves to 127.0.0.1)"},
      {"https://mapped.example.com/repo.git",
       std::string(own) + "(mapped.example.com resolves to 127.0.0.2)"},
      // link-local, unicast and multicast
      {"https://169.254.169.254/latest",
       std::string(ll) + "(169.254.169.254 resolves to 169.254.169.254)"},
      {"https://meta.example.com/",
       std::string(ll) + "(meta.example.com resolves to 169.254.169.254)"},
      {"https://[fe80::1]/repo.git", std::string(ll) + "(fe80::1 resolves to fe80::1)"},
      {"https://v6llm.example.com/", std::string(ll) + "(v6llm.example.com resolves to ff02::1)"},
      {"https://llm.example.com/", std::string(ll) + "(llm.example.com resolves to 224.0.0.251)"},
      // unspecified and other multicast: the address first, then the host
      {"https://0.0.0.0/repo.git", "repository URL can't point at 0.0.0.0 (0.0.0.0)"},
      {"https://zero.example.com/", "repository URL can't point at 0.0.0.0 (zero.example.com)"},
      {"https://v6zero.example.com/", "repository URL can't point at :: (v6zero.example.com)"},
      {"https://[::]/", "repository URL can't point at :: (::)"},
      {"https://mcast.example.com/", "repository URL can't point at 239.1.2.3 (mcast.example.com)"},
      {"https://v6mcast.example.com/",
       "repository URL can't point at ff05::1 (v6mcast.example.com)"},
      // lookup failures
      {"https://unknown.example.com/repo.git",
       "couldn't resolve unknown.example.com: lookup unknown.example.com: no "
       "such host"},
  };
  for (const auto& c : cases) {
    auto st = CheckURL(Context::Background(), c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().Message();
    } else if (!st) {
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(st.error().Message().starts_with(c.error))
            << c.url << ": " << st.error().Message();
      } else {
        EXPECT_EQ(st.error().Message(), c.error) << c.url;
      }
    } else {
      ADD_FAILURE() << c.url << " was accepted";
    }
  }
  // Literals and "localhost" names never reach the lookup.
  for (const auto& h : looked_up_) {
    EXPECT_EQ(h.find("localhost"), std::string::npos) << h;
    EXPECT_FALSE(IPAddress::Parse(h)) << h;
  }
}

TEST_F(GuardTest, ApprovalCarriesEveryAddress) {
  auto ap = ApproveURL(Context::Background(), "https://lan.example.com/repo.git");
  ASSERT_TRUE(ap) << ap.error().Message();
  EXPECT_EQ(ap->host, "lan.example.com");
  EXPECT_EQ(ap->port, 443);
  EXPECT_FALSE(ap->literal);
  ASSERT_EQ(ap->addresses.size(), 2u);
  EXPECT_EQ(ap->addresses[1].String(), "fd00::5");
  ap = ApproveURL(Context::Background(), "http://10.1.2.3/repo.git");
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->port, 80);
  EXPECT_TRUE(ap->literal);
}

TEST(SystemLookup, ResolvesAndHonoursTheContext) {
  // /etc/hosts answers "localhost" without any network traffic.
  auto addrs = SystemLookup(Context::Background(), "localhost");
  ASSERT_TRUE(addrs) << addrs.error().Message();
  ASSERT_FALSE(addrs->empty());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto done = SystemLookup(ctx, "localhost");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace vl::gitsource
