/*
 * Runs the client against a fake cluster over real connections: a test turns one of the fake's
 * kubeconfigs into a client through clientFor, makes calls and checks the JSON or the fixed error
 * that comes back. The fixture holds one fake with a token user, a password user and the namespace
 * "default". gtest builds a new fixture for each test, so a hook, a delay or a forbidden user set
 * in one test does not reach the next. Inside a test the order matters, since calls change the
 * state of the cluster.
 */
#include "internal/quorlane/kube/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/quorlane/kube/kubeconfig.h"
#include "internal/quorlane/kube/testsupport/fake_cluster.h"
#include "internal/shared/testsupport/inherited_fds.h"

namespace vl::kube {
namespace {

using json = nlohmann::json;
using testing::FakeCluster;

// ASSERT_ macros cannot be used in a function that returns a value, so the steps use EXPECT_. The
// streamed error text is evaluated only when a check fails, so error() is not called on a good
// result.
std::unique_ptr<Client> clientFor(const std::string& kubeconfig, Options o = {}) {
  auto kc = ParseKubeconfig(kubeconfig);
  EXPECT_TRUE(kc) << kc.error().Message();
  auto cfg = ClientConfigFromKubeconfig(*kc);
  EXPECT_TRUE(cfg) << cfg.error().Message();
  auto c = Client::New(*cfg, o);
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

class ClientTest : public ::testing::Test {
 protected:
  // The token stands for the user "alice", which is why Forbid names the user and not the token.
  // The namespace has to exist because a create in an unknown one is answered with NotFound.
  void SetUp() override {
    fake.AddToken("tok-123", "alice");
    fake.AddBasic("bob", "pw");
    fake.Put("namespaces", {{"metadata", {{"name", "default"}}}});
  }
  FakeCluster fake;
  Context ctx = Context::Background();
};

TEST_F(ClientTest, AuthenticatesByCertificateTokenAndPassword) {
  auto cert = fake.ClientCert("carol");
  for (const auto& kc : {fake.KubeconfigCert(cert), fake.KubeconfigToken("tok-123"),
                         fake.KubeconfigBasic("bob", "pw")}) {
    auto c = clientFor(kc);
    auto v = c->Version(ctx);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ((*v)["gitVersion"], "v1.29.0");
  }
  // A certificate from another CA does not get through the handshake.
  auto rogue = testing::IssueClient(testing::MakeCA("rogue"), "mallory");
  // The refusal comes from TLS and not from an API answer, so it must not look like a Status
  // error.
  auto refused = clientFor(fake.KubeconfigCert(rogue))->Version(ctx);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Is(ErrUnauthorized)) << refused.error().Message();
  // Wrong credentials are Unauthorized; a refused user Forbidden.
  auto bad = clientFor(fake.KubeconfigToken("nope"))->Get(ctx, kNamespaces, "", "default");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrUnauthorized));
  // Comes last because it also shuts out the token that the loop above logs in with.
  fake.Forbid("alice");
  auto no = clientFor(fake.KubeconfigToken("tok-123"))->List(ctx, kNodes, "");
  ASSERT_FALSE(no);
  EXPECT_TRUE(no.error().Is(ErrForbidden));
  EXPECT_NE(no.error().Message().find("cannot get resource \"nodes\""), std::string::npos);
}

// A helm or kubectl started while a cluster call is open must not hold the
// cluster's connection.
TEST_F(ClientTest, ChildrenStartedDuringACallDoNotInheritItsConnection) {
  // Cuts the scheme off the URL, leaving the host and port the socket lookup is given.
  const std::string addr = fake.URL().substr(std::string("https://").size());
  std::mutex mu;
  std::string child;
  std::vector<std::string> sockets;
  // The hook runs while the request is still unanswered, so the client's connection is open when
  // the child process starts. Later calls return early and keep the first record. The mutex covers
  // a hook run on another thread than the test's.
  fake.SetHook([&](const std::string&, const std::string&) {
    std::lock_guard<std::mutex> g(mu);
    if (!sockets.empty()) return;
    sockets = vl::testing::SocketsConnectedTo(addr);
    child = vl::testing::ChildDescriptors();
  });
  auto v = clientFor(fake.KubeconfigToken("tok-123"))->Version(ctx);
  ASSERT_TRUE(v) << v.error().Message();
  std::lock_guard<std::mutex> g(mu);
  // Must hold before sockets[0] is read below.
  ASSERT_EQ(sockets.size(), 1u) << "the client's connection, seen from its own process";
  // Proves the child's listing has content; an empty one would pass the next check without showing
  // anything.
  EXPECT_NE(child.find("pipe:"), std::string::npos) << child;  // the listing's own stdout
  EXPECT_EQ(child.find(sockets[0]), std::string::npos) << child;
}

TEST_F(ClientTest, RefusesAServerItsCADidNotSign) {
  // This cluster knows the same token, so only its certificate can make the call fail.
  FakeCluster other;
  other.AddToken("tok-123", "alice");
  // The other cluster's URL with our fake's CA.
  auto kc = fake.KubeconfigToken("tok-123");
  kc.replace(kc.find(fake.URL()), fake.URL().size(), other.URL());
  auto v = clientFor(kc)->Version(ctx);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("GET /version"), std::string::npos) << v.error().Message();
  // Error text may end up in logs, so it names the request but not the credential.
  EXPECT_EQ(v.error().Message().find("tok-123"), std::string::npos);
}

TEST_F(ClientTest, TimesOutAndRateLimits) {
  // The answer takes 2000 ms and the client gives up after 200 ms.
  fake.SetDelay(std::chrono::milliseconds(2000));
  Options o;
  o.timeout = std::chrono::milliseconds(200);
  auto v = clientFor(fake.KubeconfigToken("tok-123"), o)->Version(ctx);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("timed out"), std::string::npos) << v.error().Message();
  fake.SetDelay(std::chrono::milliseconds(0));
  // An empty bucket with a deadline shorter than the next token fails at once.
  o.timeout = std::chrono::seconds(5);
  // At 0.1 tokens a second a new one takes 10 s, and a burst of 1 is used up by the first call.
  // The second call has 100 ms, so waiting could not help it. Both calls need the same client, as
  // the bucket belongs to it.
  o.qps = 0.1;
  o.burst = 1;
  auto c = clientFor(fake.KubeconfigToken("tok-123"), o);
  ASSERT_TRUE(c->Version(ctx));
  auto [short_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::milliseconds(100));
  auto limited = c->Version(short_ctx);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().Is(ErrDeadlineExceeded));
}

TEST_F(ClientTest, PagesWithLimitAndContinue) {
  // Seven pods at three a page give pages of 3, 3 and 1, so the last page is a partial one.
  for (int i = 0; i < 7; ++i)
    fake.Put("pods", {{"metadata", {{"name", "p" + std::to_string(i)}, {"namespace", "default"}}},
                      {"spec", {{"containers", json::array({{{"name", "a"}, {"image", "x"}}})}}}});
  auto c = clientFor(fake.KubeconfigToken("tok-123"));
  // The empty namespace lists across all namespaces; the fields are limit, continue token and
  // label selector.
  auto first = c->List(ctx, kPods, "", ListOptions{3, "", ""});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["items"].size(), 3u);
  EXPECT_FALSE((*first)["metadata"].value("continue", "").empty());
  std::vector<std::string> names;
  ASSERT_TRUE(c->ListAll(ctx, kPods, "default", 3,
                         [&](json&& p) { names.push_back(p["metadata"]["name"]); }));
  // The exact list shows that no item is lost or repeated where pages meet.
  EXPECT_EQ(names, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5", "p6"}));
}

TEST_F(ClientTest, ClassifiesStatusErrors) {
  auto c = clientFor(fake.KubeconfigToken("tok-123"));
  json dep = {
      {"metadata", {{"name", "web"}}},
      {"spec",
       {{"selector", {{"matchLabels", {{"app", "web"}}}}},
        {"template",
         {{"metadata", {{"labels", {{"app", "web"}}}}},
          {"spec", {{"containers", json::array({{{"name", "app"}, {"image", "nginx"}}})}}}}}}}};
  // The rows run in order and build on each other: "created" stores the deployment "web" that
  // "exists", "stale" and "bad uid" then meet. The calls are lambdas so that they run in the loop
  // and not while the table is built. A null want means success.
  struct Case {
    const char* what;
    std::function<Result<json>()> call;
    const Error* want;
  } cases[] = {
      {"missing", [&] { return c->Get(ctx, kDeployments, "default", "nope"); }, &ErrNotFound},
      {"no namespace", [&] { return c->Create(ctx, kDeployments, "ghost", dep, false); },
       &ErrNotFound},
      {"created", [&] { return c->Create(ctx, kDeployments, "default", dep, false); }, nullptr},
      {"exists", [&] { return c->Create(ctx, kDeployments, "default", dep, false); },
       &ErrAlreadyExists},
      {"stale",
       [&] {
         json d = dep;
         // An old resourceVersion stands for a change made by someone else since the object was
         // read.
         d["metadata"]["resourceVersion"] = "1";
         return c->Update(ctx, kDeployments, "default", "web", d, false);
       },
       &ErrConflict},
      {"invalid",
       [&] {
         json d = dep;
         // A new name keeps AlreadyExists from hiding the error wanted here: the template label
         // "else" no longer matches the selector, which still asks for "web".
         d["metadata"]["name"] = "other";
         d["spec"]["template"]["metadata"]["labels"]["app"] = "else";
         return c->Create(ctx, kDeployments, "default", d, false);
       },
       &ErrInvalid},
      {"bad uid",
       [&] {
         return c->Delete(ctx, kDeployments, "default", "web",
                          {{"preconditions", {{"uid", "someone-else"}}}});
       },
       &ErrConflict},
      {"dot dot", [&] { return c->Get(ctx, kDeployments, "..", "web"); }, &ErrInvalidName},
  };
  for (const auto& cs : cases) {
    auto r = cs.call();
    if (!cs.want) {
      EXPECT_TRUE(r) << cs.what << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << cs.what;
    EXPECT_TRUE(r.error().Is(*cs.want)) << cs.what << ": " << r.error().Message();
  }
  // A dry run writes nothing.
  int writes = fake.Writes();
  json d2 = dep;
  d2["metadata"]["name"] = "dry";
  ASSERT_TRUE(c->Create(ctx, kDeployments, "default", d2, true));
  EXPECT_EQ(fake.Writes(), writes);
  EXPECT_FALSE(fake.Object("deployments", "default", "dry"));
  // An error page that is no Status is classed by its code and never echoed.
  fake.SetHTMLErrors(true);
  auto html = c->Get(ctx, kDeployments, "default", "web");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().Message(), "the server answered with HTTP status 502");
}

TEST_F(ClientTest, ReadsLogsUpToTheCap) {
  fake.Put("pods", {{"metadata", {{"name", "p"}, {"namespace", "default"}}},
                    {"spec", {{"containers", json::array({{{"name", "a"}, {"image", "x"}}})}}}});
  fake.SetLog("default", "p", "a", "one\ntwo\nthree\n");
  auto c = clientFor(fake.KubeconfigToken("tok-123"));
  LogOptions o;
  // The last two of three lines; the 1 MiB cap is far above the log's 14 bytes and plays no part.
  o.tail_lines = 2;
  auto l = c->Logs(ctx, "default", "p", o, 1 << 20);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(*l, "two\nthree\n");
  // Without a tail the log starts at its first line: "one" and its newline are four bytes, and the
  // fifth is the "t" of "two". Reaching the cap is a success, not an error.
  auto cut = c->Logs(ctx, "default", "p", {}, 5);
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(*cut, "one\nt");
}

TEST_F(ClientTest, RefusesDeepAnswersAndForbiddenPeers) {
  json deep = "x";
  // json::array wraps the value each time, where a plain braced list of one json value may copy it
  // instead. 300 levels exceed the limit of 256.
  for (int i = 0; i < 300; ++i) deep = json::array({deep});
  fake.Put("secrets", {{"metadata", {{"name", "deep"}, {"namespace", "default"}}}, {"data", deep}});
  auto c = clientFor(fake.KubeconfigToken("tok-123"));
  auto r = c->Get(ctx, kSecrets, "default", "deep");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "malformed answer: JSON nested deeper than 256");

  // Link-local and unspecified IPv4, then multicast and link-local IPv6. New accepts them because
  // it does not contact the server; the refusal comes when the call connects.
  for (const char* server : {"https://169.254.169.254", "https://0.0.0.0:6443",
                             "https://[ff02::1]:6443", "https://[fe80::1]:6443"}) {
    ClientConfig cfg;
    cfg.server = server;
    cfg.token = "t";
    auto cl = Client::New(cfg);
    ASSERT_TRUE(cl) << server;
    auto v = (*cl)->Version(ctx);
    ASSERT_FALSE(v) << server;
    EXPECT_EQ(v.error().Message(), "GET /version: connecting to this address is not allowed")
        << server;
  }
  ClientConfig plain;
  // Loopback itself is allowed, so the http scheme is what New refuses.
  plain.server = "http://127.0.0.1:1";
  EXPECT_FALSE(Client::New(plain));
}

}  // namespace
}  // namespace vl::kube
