// Our smart-HTTP transport's limits: phase time-outs, redirects, the byte cap.

#include "internal/shared/gitsource/guard.h"
#include "internal/shared/gitsource/test_fixture.h"

namespace vl::gitsource {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const Context kBg = Context::Background();

TEST_F(GitRemoteTest, StalledRemoteEndsWithThePhase) {
  Settings s = GetSettings();
  s.phase_limit = 300ms;
  SetSettings(s);
  host_->SetMode(testsupport::GitHttpHost::Mode::Stall);
  auto refs = ListRefs(kBg, repo_);
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().Message(),
            "failed to list remote refs: the remote did not answer within 300ms");

  // The caller's context ends the wait too.
  s.phase_limit = std::chrono::hours(1);
  SetSettings(s);
  auto [ctx, cancel] = Context::WithTimeout(kBg, 200ms);
  auto f = FetchFile(ctx, repo_, "main", "compose.yml");
  cancel();
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().Message(),
              HasSubstr("failed to list remote refs: context deadline exceeded"));
  EXPECT_EQ(LeftoverClones(), 0u);
}

TEST_F(GitRemoteTest, RedirectsAreRefused) {
  host_->SetMode(testsupport::GitHttpHost::Mode::Redirect);
  auto refs = ListRefs(kBg, repo_);
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().Message(),
            "failed to list remote refs: the remote answered with a redirect (HTTP 302), which is "
            "not followed");
  EXPECT_EQ(host_->Requests(), 1);  // the target was never asked
}

TEST_F(GitRemoteTest, TransferStopsAtTheByteCap) {
  ASSERT_TRUE(testsupport::GitScript(tmp_.path(), R"(
    git init -q -b main big && cd big
    head -c 300000 /dev/urandom > noise.bin && git add . && git commit -qm noise
    git clone -q --bare . ../repos/big.git
  )"));
  Repo big = repo_;
  big.URL = host_->URL("big.git");
  Settings s = GetSettings();
  s.max_transfer_bytes = 64 << 10;  // the listing fits, the pack does not
  SetSettings(s);
  ASSERT_TRUE(ListRefs(kBg, big));
  auto f = FetchFile(kBg, big, "main", "noise.bin");
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().Message(), HasSubstr("failed to clone main: "));
  EXPECT_THAT(f.error().Message(), HasSubstr("the transfer exceeds the limit of 65536 bytes"));
  EXPECT_EQ(LeftoverClones(), 0u);
}

TEST_F(GitRemoteTest, NotASmartServer) {
  host_->SetMode(testsupport::GitHttpHost::Mode::Plain);
  auto refs = ListRefs(kBg, repo_);
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().Message(),
            "failed to list remote refs: the remote does not speak Git's smart HTTP protocol "
            "(content type "
            "\"text/plain\")");
}

TEST_F(GitRemoteTest, ConnectsOnlyToTheApprovedAddress) {
  // Names that no resolver knows: only the guard's lookup gives them an
  // address, so a transfer that works went where the guard said.
  SetLookup([](const Context&, const std::string& h) -> Result<std::vector<IPAddress>> {
    if (h == "git.fixture.test") return std::vector<IPAddress>{*IPAddress::Parse("127.0.0.1")};
    if (h == "elsewhere.fixture.test")
      return std::vector<IPAddress>{*IPAddress::Parse("127.0.0.2")};
    return Failf("lookup {}: no such host", h);
  });
  struct Reset {
    ~Reset() { SetLookup(nullptr); }
  } reset;
  Repo named = repo_;
  named.URL = fmt::format("http://git.fixture.test:{}/app.git", host_->Port());
  auto f = FetchFile(kBg, named, "main", "compose.yml");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Content, "v2\n");

  // The fixture listens on 127.0.0.1 only: connecting to the approved
  // 127.0.0.2 fails rather than falling back to a lookup of its own.
  named.URL = fmt::format("http://elsewhere.fixture.test:{}/app.git", host_->Port());
  auto refs = ListRefs(kBg, named);
  ASSERT_FALSE(refs);
  EXPECT_THAT(refs.error().Message(), HasSubstr("failed to list remote refs: "));
}

TEST_F(GitRemoteTest, HTTPSVerifiesTheNameAtThePinnedAddress) {
  // A certificate for git.fixture.test only; the guard's lookup pins that
  // name to 127.0.0.1, and TLS still checks the certificate against the name.
  ASSERT_TRUE(testsupport::GitScript(tmp_.path(), R"(
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=git.fixture.test \
      -addext subjectAltName=DNS:git.fixture.test -keyout key.pem -out cert.pem 2>/dev/null
  )"));
  testsupport::GitHttpHostOptions o;
  o.project_root = root_;
  o.cert_file = tmp_.path() + "/cert.pem";
  o.key_file = tmp_.path() + "/key.pem";
  auto tls = testsupport::GitHttpHost::Start(o);
  ASSERT_TRUE(tls) << tls.error().Message();
  SetLookup([](const Context&, const std::string& h) -> Result<std::vector<IPAddress>> {
    if (h == "git.fixture.test" || h == "other.fixture.test") {
      return std::vector<IPAddress>{*IPAddress::Parse("127.0.0.1")};
    }
    return Failf("lookup {}: no such host", h);
  });
  struct Reset {
    ~Reset() { SetLookup(nullptr); }
  } reset;
  Repo r = repo_;
  r.URL = fmt::format("https://git.fixture.test:{}/app.git", (*tls)->Port());

  // Not trusted by the system's store.
  auto refs = ListRefs(kBg, r);
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().Message(),
            "failed to list remote refs: could not reach the remote: TLS certificate verification "
            "failed");

  Settings s = GetSettings();
  s.ca_file = o.cert_file;
  SetSettings(s);
  auto f = FetchFile(kBg, r, "main", "compose.yml");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Content, "v2\n");

  // The same address under a name the certificate does not hold.
  r.URL = fmt::format("https://other.fixture.test:{}/app.git", (*tls)->Port());
  refs = ListRefs(kBg, r);
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().Message(),
            "failed to list remote refs: could not reach the remote: TLS certificate verification "
            "failed");
}

}  // namespace
}  // namespace vl::gitsource
