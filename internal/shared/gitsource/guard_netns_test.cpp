// The guard and transport end to end with real traffic: a Git remote on a
// private address (10.99.0.1 on the loopback device of a network namespace of
// our own), reached by a name that only our lookup knows, and the same remote
// on the namespace's own loopback, which no URL may reach.

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/shared/gitsource/gitsource.h"
#include "internal/shared/gitsource/guard.h"
#include "internal/shared/gitsource/testsupport/git_http_host.h"
#include "internal/shared/testsupport/netns.h"

namespace vl::gitsource {
namespace {

TEST(GuardEndToEnd, PrivateAddressInANamespace) {
  VL_ENTER_NETNS(ns, {"10.99.0.1/32"});
  testsupport::TempDir tmp;
  std::string root = tmp.path() + "/repos", clones = tmp.path() + "/clones";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(clones);
  auto head = testsupport::MakeLinearRepo(root, "app", "main", 5);
  ASSERT_TRUE(head) << head.error().Message();
  auto host = testsupport::GitHttpHost::Start({.project_root = root, .bind = "10.99.0.1"});
  ASSERT_TRUE(host) << host.error().Message();
  Settings s;
  s.temp_dir = clones;
  SetSettings(s);

  // A name no DNS server knows: the transport must connect to the address the
  // guard approved instead of looking the name up again.
  std::atomic<int> lookups{0};
  SetLookup([&](const Context&, const std::string& h) -> Result<std::vector<IPAddress>> {
    ++lookups;
    if (h == "git.internal.test") return std::vector<IPAddress>{*IPAddress::Parse("10.99.0.1")};
    if (h == "split.internal.test") {
      return std::vector<IPAddress>{*IPAddress::Parse("10.99.0.1"), *IPAddress::Parse("127.0.0.1")};
    }
    return Failf("lookup {}: no such host", h);
  });
  struct LookupReset {
    ~LookupReset() {
      SetLookup(nullptr);
      SetSettings(Settings{});
    }
  } reset;

  int port = (*host)->Port();
  Repo byName{fmt::format("http://git.internal.test:{}/app.git", port), "generic", "", ""};
  auto refs = ListRefs(Context::Background(), byName);
  ASSERT_TRUE(refs) << refs.error().Message();
  ASSERT_EQ(refs->Branches.size(), 1u);
  EXPECT_EQ(refs->Branches[0].Commit, *head);

  lookups = 0;
  auto f = FetchFile(Context::Background(), byName, "main", "file.txt");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Content, "5\n");
  EXPECT_EQ(lookups, 1);  // one guard check for the whole clone, nothing behind it

  Repo byAddress{fmt::format("http://10.99.0.1:{}/app.git", port), "generic", "", ""};
  EXPECT_TRUE(ListRefs(Context::Background(), byAddress));

  const int before = (*host)->Requests();
  for (std::string url : {fmt::format("http://split.internal.test:{}/app.git", port),
                          fmt::format("http://127.0.0.1:{}/app.git", port),
                          fmt::format("http://localhost:{}/app.git", port)}) {
    auto r = ListRefs(Context::Background(), Repo{url, "generic", "", ""});
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().Message().starts_with(
        "repository URL can't point at the control plane's own machine"))
        << r.error().Message();
  }
  EXPECT_EQ((*host)->Requests(), before);
  EXPECT_TRUE(std::filesystem::is_empty(clones));
}

// Spellings that read one host to a careless parser and another to libcurl,
// each judged by where the fetch actually went: the remote on 10.99.0.1, the
// one on the namespace's loopback at the same port, or nowhere.
TEST(GuardEndToEnd, TrickySpellingsJudgedByTheAddressContacted) {
  VL_ENTER_NETNS(ns, {"10.99.0.1/32"});
  testsupport::TempDir tmp;
  std::string root = tmp.path() + "/repos";
  std::filesystem::create_directories(root);
  ASSERT_TRUE(testsupport::MakeLinearRepo(root, "app", "main", 1));
  auto priv = testsupport::GitHttpHost::Start({.project_root = root, .bind = "10.99.0.1"});
  ASSERT_TRUE(priv) << priv.error().Message();
  const int port = (*priv)->Port();
  auto loop =
      testsupport::GitHttpHost::Start({.project_root = root, .bind = "127.0.0.1", .port = port});
  ASSERT_TRUE(loop) << loop.error().Message();
  Settings s;
  s.temp_dir = tmp.path();
  SetSettings(s);

  // The resolver an attacker would run: names that embed one address and
  // resolve to another, and a name whose answer changes after the first lookup.
  std::atomic<int> rebind_lookups{0};
  SetLookup([&](const Context&, const std::string& h) -> Result<std::vector<IPAddress>> {
    auto one = [](const char* a) { return std::vector<IPAddress>{*IPAddress::Parse(a)}; };
    if (h == "git.internal.test" || h == "git.internal.test.") return one("10.99.0.1");
    if (h == "10.99.0.1.x" || h == "127.0.0.1." || h == "localhost.x") return one("127.0.0.1");
    if (h == "rebind.internal.test") return one(rebind_lookups++ == 0 ? "10.99.0.1" : "127.0.0.1");
    return Failf("lookup {}: no such host", h);
  });
  struct Reset {
    ~Reset() {
      SetLookup(nullptr);
      SetSettings(Settings{});
    }
  } reset;

  enum Where { kPrivate, kNowhere };
  struct Case {
    std::string host;  // the URL's authority without the port
    Where where;
    std::string refusal = "";  // the start of the guard's message
  };
  const std::string own = "repository URL can't point at the control plane's own machine";
  const Case cases[] = {
      {"git.internal.test", kPrivate},
      {"git.internal.test.", kPrivate},  // a trailing dot: the pin still matches
      {"10.99.0.1", kPrivate},
      {"0x0a.0x63.0.1", kPrivate},  // hexadecimal parts
      {"012.0143.0.1", kPrivate},   // octal parts
      {"174260225", kPrivate},      // one decimal number
      {"%31%30.99.0.1", kPrivate},  // percent-escaped
      {"rebind.internal.test", kPrivate},
      // A leading dotted quad followed by labels is a name of its own.
      {"10.99.0.1.x", kNowhere, own + " (10.99.0.1.x resolves to 127.0.0.1)"},
      {"127.0.0.1.", kNowhere, own + " (127.0.0.1. resolves to 127.0.0.1)"},
      {"0x7f.1", kNowhere, own + " (127.0.0.1 resolves to 127.0.0.1)"},
      {"2130706433", kNowhere, own + " (127.0.0.1 resolves to 127.0.0.1)"},
      {"0177.0.0.1", kNowhere, own + " (127.0.0.1 resolves to 127.0.0.1)"},
      {"%31%32%37.0.0.1", kNowhere, own + " (127.0.0.1 resolves to 127.0.0.1)"},
      {"[::ffff:127.0.0.1]", kNowhere, own + " (::ffff:127.0.0.1 resolves to 127.0.0.1)"},
      {"[::ffff:7f00:1]", kNowhere, own + " (::ffff:7f00:1 resolves to 127.0.0.1)"},
      {"localhost.", kNowhere, own + " (localhost.)"},
      {"localhost.x", kNowhere, own + " (localhost.x resolves to 127.0.0.1)"},
      {"user@10.99.0.1", kNowhere, "repository URL can't contain a user name or password"},
      {fmt::format("127.0.0.1:{}@git.internal.test", port), kNowhere,
       "repository URL can't contain a user name or password"},
      {"127.0.0.1%2f@git.internal.test", kNowhere,
       "repository URL can't contain a user name or password"},
  };
  for (const auto& c : cases) {
    std::string url = fmt::format("http://{}:{}/app.git", c.host, port);
    const int priv_before = (*priv)->Requests(), loop_before = (*loop)->Requests();
    rebind_lookups = 0;
    auto refs = ListRefs(Context::Background(), Repo{url, "generic", "", ""});
    if (c.where == kPrivate) {
      EXPECT_TRUE(refs) << url << ": " << refs.error().Message();
      EXPECT_GT((*priv)->Requests(), priv_before) << url;
    } else {
      ASSERT_FALSE(refs) << url << " was fetched";
      EXPECT_TRUE(refs.error().Message().starts_with(c.refusal))
          << url << ": " << refs.error().Message();
      EXPECT_EQ((*priv)->Requests(), priv_before) << url;
    }
    EXPECT_EQ((*loop)->Requests(), loop_before) << url << " reached loopback";
  }
  // A whole clone of the rebinding name stays at the first answer.
  rebind_lookups = 0;
  auto f = FetchFile(
      Context::Background(),
      Repo{fmt::format("http://rebind.internal.test:{}/app.git", port), "generic", "", ""}, "main",
      "file.txt");
  EXPECT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*loop)->Requests(), 0);
}

}  // namespace
}  // namespace vl::gitsource
