// Registry records, repository search and tag listing through the routes.
#include <gtest/gtest.h>

#include "internal/agent/docker/testing_registry.h"
#include "internal/quorlane/api/images/image_api_testing.h"

namespace vl::api::testing {
namespace {

using RegistriesTest = ImageAPITest;

TEST_F(RegistriesTest, RecordsNeverShowPasswords) {
  auto bad = Do("POST", "/api/registries", admin_, R"({"name":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "name and url are required\n");
  for (const char* url : {"https://bob:hunter2@reg.example.com", "bob@reg.example.com:5000/x"}) {
    auto withUser =
        Do("POST", "/api/registries", admin_, nlohmann::json{{"name", "x"}, {"url", url}}.dump());
    EXPECT_EQ(withUser.status, 400) << url;
    EXPECT_EQ(withUser.body, "registry URL can't contain a user name or password\n");
  }
  std::string id = CreateRegistry("https://reg.example.com", "bob", "hunter2");
  auto list = Do("GET", "/api/registries", admin_);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("hunter2"), std::string::npos);
  auto j = JSON(list);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["id"], id);
  EXPECT_EQ(j[0]["username"], "bob");
  EXPECT_FALSE(j[0].contains("password"));
  // Sealed at rest.
  auto rows = Sql("SELECT password FROM registries");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text(0).find("hunter2"), std::string::npos);
  EXPECT_EQ(Do("GET", "/api/registries", viewer_).status, 403);
  EXPECT_EQ(Do("DELETE", "/api/registries/" + id, admin_).status, 204);
  EXPECT_EQ(Do("DELETE", "/api/registries/" + id, admin_).status, 204);
  EXPECT_EQ(Do("GET", "/api/registries", admin_).body, "[]\n");
}

TEST_F(RegistriesTest, SearchDockerHubAndACatalog) {
  auto hub = Do("GET", "/api/registries/search?query=redis", viewer_);
  ASSERT_EQ(hub.status, 200) << hub.body;
  EXPECT_EQ(JSON(hub), nlohmann::json::parse(R"([{"name":"redis","starCount":3}])"));
  auto down = Do("GET", "/api/registries/search?query=down", viewer_);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "search failed: docker hub search failed: 502 Bad Gateway\n");
  auto slow = Do("GET", "/api/registries/search?query=slow", viewer_);
  EXPECT_EQ(slow.status, 502);
  EXPECT_TRUE(slow.body.starts_with("search failed: ")) << slow.body;
  EXPECT_NE(Logs().find("msg=\"docker hub search failed\""), std::string::npos);

  VL_REQUIRE_REGISTRY(reg);
  registryclient::testing::Pusher p(reg);
  std::string repo = "vltest/search-" + RandomToken().substr(0, 8);
  ASSERT_TRUE(p.Image(repo, "1", "amd64"));
  // An anonymous record, given with a scheme and a trailing slash.
  std::string id = CreateRegistry("http://" + reg + "/");
  auto found =
      Do("GET", "/api/registries/search?registryId=" + id + "&query=" + repo.substr(7), viewer_);
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(JSON(found), (nlohmann::json::array({{{"name", repo}}})));
  std::string dead = CreateRegistry("127.0.0.1:1");
  auto failed = Do("GET", "/api/registries/search?registryId=" + dead, viewer_);
  // A viewer is told what went wrong, not where the registry is; the log has both.
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "search failed: could not reach the registry: connection refused\n");
  EXPECT_NE(Logs().find("msg=\"private registry search failed\" registry_id=" + dead),
            std::string::npos);
  EXPECT_NE(Logs().find("GET http://127.0.0.1:1/v2/_catalog"), std::string::npos);
  auto tags =
      Do("GET", "/api/registries/tags?image=127.0.0.1:1/team/app&registryId=" + dead, viewer_);
  EXPECT_EQ(tags.status, 502);
  EXPECT_EQ(tags.body, "failed to list tags: could not reach the registry: connection refused\n");
  EXPECT_NE(Logs().find("GET http://127.0.0.1:1/v2/team/app/tags/list"), std::string::npos);
  ASSERT_EQ(Do("DELETE", "/api/registries/" + id, admin_).status, 204);
  auto gone = Do("GET", "/api/registries/search?registryId=" + id, viewer_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "registry not found\n");
}

TEST_F(RegistriesTest, TagsWithTheRecordsCredentialsOnItsHostOnly) {
  VL_REQUIRE_REGISTRY(reg);
  agent::docker::testing::AuthRegistry auth("vl-user", "s3cret pass");
  ASSERT_TRUE(auth.Ready());
  registryclient::testing::Pusher p(auth.Addr(), "vl-user", "s3cret pass");
  std::string repo = "vltest/tags-" + RandomToken().substr(0, 8);
  for (const char* t : {"9", "10", "B", "a"}) ASSERT_TRUE(p.Image(repo, t, "amd64"));
  std::string id = CreateRegistry("https://" + auth.Addr(), "vl-user", "s3cret pass");

  auto tags =
      Do("GET", "/api/registries/tags?image=" + auth.Addr() + "/" + repo + "&registryId=" + id,
         viewer_);
  ASSERT_EQ(tags.status, 200) << tags.body;
  EXPECT_EQ(JSON(tags), (nlohmann::json{"10", "9", "B", "a"}));

  // Another host: refused before anything is sent.
  auto other =
      Do("GET", "/api/registries/tags?image=" + reg + "/" + repo + "&registryId=" + id, viewer_);
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "image \"" + reg + "/" + repo + "\" is not on the registry's host \"" +
                            auth.Addr() + "\"\n");
  // Anonymous: the registry refuses (and loopback is not reached at all
  // without a record).
  auto anon = Do("GET", "/api/registries/tags?image=" + auth.Addr() + "/" + repo, viewer_);
  EXPECT_EQ(anon.status, 502);
  EXPECT_TRUE(anon.body.starts_with("failed to list tags: ")) << anon.body;
  EXPECT_NE(Logs().find("msg=\"failed to list tags\""), std::string::npos);
  auto none = Do("GET", "/api/registries/tags", viewer_);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "image is required\n");
  ASSERT_EQ(Do("DELETE", "/api/registries/" + id, admin_).status, 204);
  auto gone =
      Do("GET", "/api/registries/tags?image=" + auth.Addr() + "/" + repo + "&registryId=" + id,
         viewer_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "registry not found\n");
}

}  // namespace
}  // namespace vl::api::testing
