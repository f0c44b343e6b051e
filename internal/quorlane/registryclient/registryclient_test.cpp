// The registry client against the real registry of the test services (and an
// htpasswd one of its own), and loopback stand-ins for a token issuer, a
// redirecting registry and Docker Hub's search.
#include "internal/quorlane/registryclient/registryclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/agent/docker/testing_registry.h"
#include "internal/quorlane/registryclient/testsupport/registry_testing.h"
#include "internal/shared/testsupport/inherited_fds.h"
#include "internal/shared/testsupport/netns.h"
#include "internal/shared/text/ids.h"

namespace vl::registryclient {
namespace {

using testing::Descriptor;
using testing::FakeServer;
using testing::Pusher;

const Access kLocal{.AllowPrivate = true};

std::string uniqueRepo(const std::string& name) {
  return "vltest/" + name + "-" + RandomToken().substr(0, 10);
}

class RegistryClientTest : public ::testing::Test {
 protected:
  Context ctx_ = Context::Background();
};

TEST_F(RegistryClientTest, PlatformsAndDigestOfAnIndexAndOfSingleImages) {
  VL_REQUIRE_REGISTRY(reg);
  Pusher p(reg);
  std::string repo = uniqueRepo("multi");
  auto amd = p.Image(repo, "", "amd64");
  auto arm = p.Image(repo, "", "arm64");
  auto att = p.Image(repo, "", "");
  ASSERT_TRUE(amd && arm && att);
  auto entry = [](const Descriptor& d, nlohmann::json platform) {
    nlohmann::json e{{"mediaType", d.MediaType}, {"digest", d.Digest}, {"size", d.Size}};
    if (!platform.is_null()) e["platform"] = platform;
    return e;
  };
  // The attestation entry as buildkit writes it, a second amd64 variant and
  // an entry without platform.
  nlohmann::json index{
      {"schemaVersion", 2},
      {"mediaType", testing::kOCIIndex},
      {"manifests",
       {entry(*amd, {{"architecture", "amd64"}, {"os", "linux"}}),
        entry(*att, {{"architecture", "unknown"}, {"os", "unknown"}}),
        entry(*arm, {{"architecture", "arm64"}, {"os", "linux"}, {"variant", "v8"}}),
        entry(*amd, {{"architecture", "amd64"}, {"os", "linux"}, {"variant", "v2"}}),
        entry(*att, nullptr)}}};
  auto idx = p.Manifest(repo, "1.0", testing::kOCIIndex, index.dump());
  ASSERT_TRUE(idx) << idx.error().Message();
  ASSERT_TRUE(p.Image(repo, "single", "arm"));
  ASSERT_TRUE(p.Image(repo, "noarch", ""));

  Client c;
  auto plats = c.Platforms(ctx_, reg + "/" + repo + ":1.0", kLocal);
  ASSERT_TRUE(plats) << plats.error().Message();
  EXPECT_EQ(*plats, (std::vector<std::string>{"amd64", "arm64"}));
  auto digest = c.ResolveDigest(ctx_, reg + "/" + repo + ":1.0", kLocal);
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(*digest, idx->Digest);
  // By digest, too.
  EXPECT_EQ(c.ResolveDigest(ctx_, reg + "/" + repo + "@" + idx->Digest, kLocal).value_or(""),
            idx->Digest);

  auto single = c.Platforms(ctx_, reg + "/" + repo + ":single", kLocal);
  ASSERT_TRUE(single) << single.error().Message();
  EXPECT_EQ(*single, std::vector<std::string>{"arm"});
  auto none = c.Platforms(ctx_, reg + "/" + repo + ":noarch", kLocal);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  auto missing = c.ResolveDigest(ctx_, reg + "/" + repo + ":nope", kLocal);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("MANIFEST_UNKNOWN"), std::string::npos)
      << missing.error().Message();
  auto bad = c.Platforms(ctx_, "Not/A:Reference!", kLocal);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid image reference \"Not/A:Reference!\": "))
      << bad.error().Message();
}

TEST_F(RegistryClientTest, TagsAndCatalogFollowPagesWithinBounds) {
  VL_REQUIRE_REGISTRY(reg);
  Pusher p(reg);
  std::string id = RandomToken().substr(0, 10);
  std::string repo = "vltest/paged-" + id;
  for (const char* t : {"9", "10", "B", "a", "latest"}) ASSERT_TRUE(p.Image(repo, t, "amd64"));
  std::string other = "vltest/other-" + id;
  ASSERT_TRUE(p.Image(other, "x", "amd64"));

  Client c(Options{.PageSize = 2});
  auto tags = c.ListTags(ctx_, reg + "/" + repo, kLocal);
  ASSERT_TRUE(tags) << tags.error().Message();
  EXPECT_EQ(*tags, (std::vector<std::string>{"10", "9", "B", "a", "latest"}));
  auto bad = c.ListTags(ctx_, reg + "/" + repo + ":tag", kLocal);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid repository ")) << bad.error().Message();

  // The catalog comes in pages of two; another letter case finds a name, and
  // the scheme and a trailing slash are ignored.
  auto hits = c.SearchCatalog(ctx_, "http://" + reg + "/", "PAGED-" + id, kLocal);
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Name, repo);
  auto all = c.SearchCatalog(ctx_, "https://" + reg, "", kLocal);
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> names;
  for (const auto& h : *all) names.push_back(h.Name);
  EXPECT_GE(names.size(), 2u);
  EXPECT_NE(std::find(names.begin(), names.end(), repo), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), other), names.end());
  // The bounds stop a listing: pages, then entries.
  auto onePage = Client(Options{.PageSize = 2, .MaxPages = 1}).SearchCatalog(ctx_, reg, "", kLocal);
  ASSERT_TRUE(onePage);
  EXPECT_EQ(onePage->size(), 2u);
  auto three = Client(Options{.PageSize = 2, .MaxEntries = 3}).SearchCatalog(ctx_, reg, "", kLocal);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);

  EXPECT_EQ(StripScheme("https://reg.example.com:5000/"), "reg.example.com:5000");
  EXPECT_EQ(StripScheme("http://reg"), "reg");
  auto badURL = c.SearchCatalog(ctx_, "https://reg.example.com/path/", "", kLocal);
  ASSERT_FALSE(badURL);
  EXPECT_TRUE(badURL.error().Message().starts_with(
      "invalid registry url \"https://reg.example.com/path/\""))
      << badURL.error().Message();
}

// Tag pages as registries that page them answer (this registry version sends
// every tag at once): Link headers, relative; one to another host ends the walk.
TEST_F(RegistryClientTest, TagPagesFollowLinksOnTheSameHost) {
  FakeServer reg([](httpserver::Request& r, httpserver::Response& w) {
    std::string last = r.QueryValue("last");
    if (r.QueryValue("n") != "2") {
      httpserver::Error(w, "want n=2", 400);
      return;
    }
    nlohmann::json tags;
    if (last.empty()) {
      tags = {"b", "a"};
      w.headers.Set("Link", "</v2/team/app/tags/list?last=a&n=2>; rel=\"next\"");
    } else if (last == "a") {
      tags = {"Z", "10"};
      w.headers.Set("Link",
                    "<http://elsewhere.example:1/v2/team/app/tags/list?last=10&n=2>; "
                    "rel=\"next\"");
    }
    httpserver::WriteJSON(w, 200, nlohmann::json{{"name", "team/app"}, {"tags", tags}});
  });
  auto tags = Client(Options{.PageSize = 2}).ListTags(ctx_, reg.Addr() + "/team/app", kLocal);
  ASSERT_TRUE(tags) << tags.error().Message();
  EXPECT_EQ(*tags, (std::vector<std::string>{"10", "Z", "a", "b"}));
}

TEST_F(RegistryClientTest, BasicCredentialsAndAddressGuard) {
  VL_REQUIRE_REGISTRY(reg);
  agent::docker::testing::AuthRegistry auth("vl-user", "s3cret pass");
  ASSERT_TRUE(auth.Ready());
  Pusher p(auth.Addr(), "vl-user", "s3cret pass");
  std::string repo = uniqueRepo("private");
  auto img = p.Image(repo, "v1", "amd64");
  ASSERT_TRUE(img) << img.error().Message();

  Client c;
  std::string ref = auth.Addr() + "/" + repo + ":v1";
  auto ok = c.ResolveDigest(ctx_, ref, Access{"vl-user", "s3cret pass", true});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, img->Digest);
  auto tags = c.ListTags(ctx_, auth.Addr() + "/" + repo, Access{"vl-user", "s3cret pass", true});
  ASSERT_TRUE(tags) << tags.error().Message();
  EXPECT_EQ(*tags, std::vector<std::string>{"v1"});

  for (const Access& a : {Access{.AllowPrivate = true}, Access{"vl-user", "wrong", true}}) {
    auto r = c.ResolveDigest(ctx_, ref, a);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("UNAUTHORIZED"), std::string::npos) << r.error().Message();
  }

  // Loopback only for a recorded registry; link-local, unspecified and
  // multicast never.
  for (const std::string& target :
       {ref, std::string("169.254.169.254/latest/meta:data"), std::string("0.0.0.0:5000/x:y"),
        std::string("[ff02::1]:5000/x:y")}) {
    auto r = c.ResolveDigest(ctx_, target, Access{});
    ASSERT_FALSE(r) << target;
    EXPECT_NE(r.error().Message().find("is not allowed"), std::string::npos)
        << target << ": " << r.error().Message();
  }
}

// A registry that wants a bearer token, as Docker Hub does: the challenge
// names the realm, the issuer takes basic credentials. The credentials go to
// the registry's own scheme, host and port only: an issuer on another port of
// the same host is another service and is asked anonymously.
TEST_F(RegistryClientTest, BearerTokenExchange) {
  std::mutex mu;
  std::vector<std::string> seen;  // "[issuer] method target auth"
  std::string realm;
  const std::string digest = "sha256:" + std::string(64, 'a');
  auto issue = [&](httpserver::Request& r, httpserver::Response& w) {
    if (r.headers.Get("Authorization") != "Basic " + testing::Base64("bob:pw")) {
      httpserver::Error(w, "bad credentials", 401);
      return;
    }
    httpserver::WriteJSON(w, 200, nlohmann::json{{"token", "tok-123"}});
  };
  auto note = [&](const std::string& who, httpserver::Request& r) {
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(who + r.method + " " + r.target + " " +
                   std::string(r.headers.Get("Authorization")));
  };
  FakeServer side_issuer([&](httpserver::Request& r, httpserver::Response& w) {
    note("[side] ", r);
    issue(r, w);
  });
  FakeServer registry([&](httpserver::Request& r, httpserver::Response& w) {
    note("", r);
    if (r.path == "/token") return issue(r, w);
    if (r.headers.Get("Authorization") != "Bearer tok-123") {
      w.headers.Set("WWW-Authenticate", "Bearer realm=\"" + realm +
                                            "\",service=\"fake-registry\",scope=\"repository:team/"
                                            "app:pull\"");
      httpserver::WriteJSON(
          w, 401,
          nlohmann::json{
              {"errors", {{{"code", "UNAUTHORIZED"}, {"message", "authentication required"}}}}});
      return;
    }
    w.headers.Set("Content-Type", "application/vnd.oci.image.manifest.v1+json");
    w.headers.Set("Docker-Content-Digest", digest);
    w.body = R"({"schemaVersion":2,"config":{"digest":"sha256:00"}})";
  });
  const std::string basic = "Basic " + testing::Base64("bob:pw");
  const std::string token_target =
      "/token?service=fake-registry&scope=repository%3Ateam%2Fapp%3Apull";
  struct Case {
    std::string name, realm;
    bool ok;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"own port",
       "http://" + registry.Addr() + "/token",
       true,
       {"HEAD /v2/team/app/manifests/1 ", "GET " + token_target + " " + basic,
        "HEAD /v2/team/app/manifests/1 Bearer tok-123"}},
      {"another port of the same host",
       "http://" + side_issuer.Addr() + "/token",
       false,
       {"HEAD /v2/team/app/manifests/1 ", "[side] GET " + token_target + " "}},
  };
  Client c;
  for (const auto& tc : cases) {
    {
      std::lock_guard<std::mutex> g(mu);
      seen.clear();
      realm = tc.realm;
    }
    auto r = c.ResolveDigest(ctx_, registry.Addr() + "/team/app:1", Access{"bob", "pw", true});
    if (tc.ok) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
      EXPECT_EQ(*r, digest);
    } else {
      EXPECT_FALSE(r) << tc.name;
    }
    // The digest comes from a HEAD request, which pull limits do not count.
    // (A refused one is tried again as a GET, which changes nothing here.)
    std::lock_guard<std::mutex> g(mu);
    ASSERT_GE(seen.size(), tc.seen.size()) << tc.name;
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + tc.seen.size()), tc.seen)
        << tc.name;
    for (const auto& s : seen) {
      if (s.starts_with("[side]")) {
        EXPECT_EQ(s.find("Basic"), std::string::npos) << s;
      }
    }
  }
}

// A program the server starts while a registry call is open (helm, kubectl)
// must not hold the registry's connection.
TEST_F(RegistryClientTest, ChildrenStartedDuringACallDoNotInheritItsConnection) {
  std::mutex mu;
  std::string addr, child;
  std::vector<std::string> sockets;
  FakeServer registry([&](httpserver::Request&, httpserver::Response& w) {
    {
      std::lock_guard<std::mutex> g(mu);
      sockets = vl::testing::SocketsConnectedTo(addr);
      child = vl::testing::ChildDescriptors();
    }
    httpserver::WriteJSON(w, 200, nlohmann::json{{"name", "team/app"}, {"tags", {"1"}}});
  });
  {
    std::lock_guard<std::mutex> g(mu);
    addr = registry.Addr();
  }
  Client c;
  auto tags = c.ListTags(ctx_, registry.Addr() + "/team/app", kLocal);
  ASSERT_TRUE(tags) << tags.error().Message();
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(sockets.size(), 1u) << "the client's connection, seen from its own process";
  EXPECT_NE(child.find("pipe:"), std::string::npos) << child;  // the listing's own stdout
  EXPECT_EQ(child.find(sockets[0]), std::string::npos) << child;
}

// Error texts reach viewers and logs: they name the status, never the peer's
// body, and never a user name or password written into the URL.
TEST_F(RegistryClientTest, ErrorTextsHoldNoBodyAndNoUserInfo) {
  FakeServer inner([&](httpserver::Request&, httpserver::Response& w) {
    w.status = 500;
    w.body = "internal-secret-page";
  });
  Client c;
  auto r = c.SearchCatalog(ctx_, "http://" + inner.Addr(), "", kLocal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("internal-secret-page"), std::string::npos)
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("unexpected status code 500"), std::string::npos)
      << r.error().Message();
  auto closed = c.SearchCatalog(ctx_, "http://bob:hunter2@127.0.0.1:1", "", kLocal);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message().find("hunter2"), std::string::npos)
      << closed.error().Message();
  EXPECT_EQ(closed.error().Message().find("bob"), std::string::npos) << closed.error().Message();
}

// A recorded registry's rights (its credentials, its loopback or private
// address) stay on its own host and port: a redirect or token realm elsewhere
// is a request to a stranger, made without credentials and only to public
// addresses. The stranger stands on a public address (TEST-NET-3) in a
// network namespace of the test's own.
TEST_F(RegistryClientTest, RedirectsAndTokenRealmsStayOnTheRecordsHost) {
  VL_ENTER_NETNS(ns, {"203.0.113.5/32"});
  const std::string digest = "sha256:" + std::string(64, 'c');
  auto serveManifest = [&](httpserver::Response& w) {
    w.headers.Set("Content-Type", "application/vnd.oci.image.manifest.v1+json");
    w.headers.Set("Docker-Content-Digest", digest);
    w.body = R"({"schemaVersion":2,"config":{"digest":"sha256:00"}})";
  };
  std::mutex mu;
  std::vector<std::string> at_side, at_stranger;  // "target auth"
  auto record = [&](std::vector<std::string>& into, const httpserver::Request& r) {
    std::lock_guard<std::mutex> g(mu);
    into.push_back(r.target + " " + std::string(r.headers.Get("Authorization")));
  };
  FakeServer side([&](httpserver::Request& r, httpserver::Response& w) {
    record(at_side, r);
    serveManifest(w);
  });
  FakeServer stranger(
      [&](httpserver::Request& r, httpserver::Response& w) {
        record(at_stranger, r);
        if (r.path == "/token")
          httpserver::WriteJSON(w, 200, nlohmann::json{{"token", "anon-tok"}});
        else
          serveManifest(w);
      },
      "203.0.113.5:0");
  const std::string basic = "Basic " + testing::Base64("bob:pw");
  FakeServer origin([&](httpserver::Request& r, httpserver::Response& w) {
    std::string repo = r.path.substr(4, r.path.find("/manifests") - 4);  // "/v2/<repo>/..."
    std::string auth(r.headers.Get("Authorization"));
    auto challenge = [&](const std::string& value) {
      w.headers.Set("WWW-Authenticate", value);
      httpserver::Error(w, "unauthorized", 401);
    };
    auto redirect = [&](const std::string& to) {
      w.headers.Set("Location", to);
      w.status = 307;
    };
    if (repo == "realm-away" || repo == "realm-loopback") {
      if (auth == "Bearer anon-tok") return serveManifest(w);
      std::string realm = repo == "realm-away" ? "http://" + stranger.Addr() + "/token"
                                               : "http://localhost:" + side.Port() + "/token";
      return challenge("Bearer realm=\"" + realm + "\",service=\"reg\"");
    }
    if (auth != basic) return challenge("Basic realm=\"reg\"");
    if (repo == "side-port") return redirect("http://" + side.Addr() + r.target);
    if (repo == "public-host") return redirect("http://" + stranger.Addr() + r.target);
    if (repo == "same-host") return redirect("/v2/same-host-moved/manifests/1");
    serveManifest(w);
  });

  struct Case {
    std::string repo;
    bool ok;
    std::vector<std::string> stranger_saw;  // the first request to reach it, if any
    std::string error = "";                 // part of the failure's text
  };
  const Case cases[] = {
      {"same-host", true, {}},
      {"side-port", false, {}, "connecting to address 127.0.0.1 is not allowed"},
      {"public-host", true, {"/v2/public-host/manifests/1 "}},
      {"realm-away", true, {"/token?service=reg&scope=repository%3Arealm-away%3Apull "}},
      // No token from a stranger on loopback: the registry's challenge stands.
      {"realm-loopback", false, {}, "401"},
  };
  Client c;
  for (const auto& tc : cases) {
    {
      std::lock_guard<std::mutex> g(mu);
      at_side.clear();
      at_stranger.clear();
    }
    auto r = c.ResolveDigest(ctx_, origin.Addr() + "/" + tc.repo + ":1", Access{"bob", "pw", true});
    std::lock_guard<std::mutex> g(mu);
    if (tc.ok) {
      EXPECT_TRUE(r) << tc.repo << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << tc.repo;
      EXPECT_NE(r.error().Message().find(tc.error), std::string::npos)
          << tc.repo << ": " << r.error().Message();
    }
    EXPECT_TRUE(at_side.empty()) << tc.repo << " reached another loopback port";
    if (tc.stranger_saw.empty()) {
      EXPECT_TRUE(at_stranger.empty()) << tc.repo;
    } else {
      ASSERT_FALSE(at_stranger.empty()) << tc.repo;
      EXPECT_EQ(at_stranger[0], tc.stranger_saw[0]) << tc.repo;
    }
    for (const auto& seen : at_stranger)
      EXPECT_EQ(seen.find("Basic"), std::string::npos) << tc.repo << ": " << seen;
  }
}

TEST_F(RegistryClientTest, DockerHubSearch) {
  std::atomic<int> mode{0};
  std::mutex mu;
  std::string target;
  FakeServer hub([&](httpserver::Request& r, httpserver::Response& w) {
    {
      std::lock_guard<std::mutex> g(mu);
      target = r.target;
    }
    if (mode == 1) {
      httpserver::Error(w, "upstream down", 502);
      return;
    }
    if (mode == 2) {
      r.ctx.Wait(std::chrono::seconds(5));
      return;
    }
    if (mode == 3) {
      w.body = std::string(1 << 16, 'x');
      return;
    }
    httpserver::WriteJSON(
        w, 200,
        nlohmann::json{{"results",
                        {{{"repo_name", "nginx"},
                          {"short_description", "Official build of Nginx."},
                          {"star_count", 20000},
                          {"is_official", true}},
                         {{"repo_name", "someone/nginx-extra"}, {"star_count", 0}}}}});
  });
  Client c(Options{.DockerHubSearchURL = "http://" + hub.Addr() + "/",
                   .DockerHubTimeout = std::chrono::milliseconds(500),
                   .MaxBodyBytes = 1 << 15});
  auto ok = c.SearchDockerHub(ctx_, "nginx proxy&more");
  ASSERT_TRUE(ok) << ok.error().Message();
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(target, "/v2/search/repositories/?query=nginx+proxy%26more&page_size=25");
  }
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ(
      nlohmann::json((*ok)[0]).dump(),
      R"({"description":"Official build of Nginx.","name":"nginx","official":true,"starCount":20000})");
  EXPECT_EQ(nlohmann::json((*ok)[1]).dump(), R"({"name":"someone/nginx-extra"})");

  mode = 1;
  auto down = c.SearchDockerHub(ctx_, "x");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "docker hub search failed: 502 Bad Gateway");
  mode = 2;
  EXPECT_FALSE(c.SearchDockerHub(ctx_, "x"));
  mode = 3;
  auto big = c.SearchDockerHub(ctx_, "x");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("larger than"), std::string::npos) << big.error().Message();
}

TEST(RegistryHost, CredentialsBelongToTheRecordsHost) {
  struct Case {
    std::string ref, url;
    bool same;
  };
  for (const auto& c : std::vector<Case>{
           {"reg.example.com:5000/team/app:1", "https://reg.example.com:5000/", true},
           {"reg.example.com:5000/team/app", "reg.example.com:5000", true},
           {"reg.example.com/team/app", "https://reg.example.com:5000", false},
           {"evil.example.com/team/app", "https://reg.example.com", false},
           {"nginx", "https://index.docker.io/v1/", true},
           {"library/nginx", "registry-1.docker.io", true},
           {"nginx", "reg.example.com", false},
       }) {
    auto host = ReferenceHost(c.ref);
    ASSERT_TRUE(host) << c.ref;
    EXPECT_EQ(SameRegistryHost(*host, c.url), c.same) << c.ref << " on " << c.url;
  }
}

}  // namespace
}  // namespace vl::registryclient
