/*
 * Tests the image operations at two levels. The record tests feed literal JSON and timestamps to
 * the converters and need no engine. The engine tests run against a real Docker host, and the push
 * and pull round trip also needs a registry named by the environment. They use busybox:latest as
 * their source image and expect it to be present locally. Each round trip removes the local
 * reference between push and pull, so that the pull has something to bring back.
 */
#include "internal/agent/docker/images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/testing_engine.h"
#include "internal/agent/docker/testing_registry.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::agent::docker {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// A macro so that the string is declared in the test's own scope, under the name given, after the
// skip check. An empty variable skips the test just as an unset one does.
#define REQUIRE_REGISTRY(var)                                              \
  const char* var##_env = std::getenv("VL_TEST_REGISTRY");                 \
  VL_SKIP_UNLESS(var##_env != nullptr && *var##_env != 0,                  \
                 "VL_TEST_REGISTRY is not set; no registry to test with"); \
  const std::string var = var##_env

// One background context, made on first use and shared by the tests, so the reference stays valid
// through the run.
const Context& bg() {
  static Context c = Context::Background();
  return c;
}

TEST(ImageRecordsTest, PlaceholdersAndCreationTimes) {
  auto only = imageSummaryFromJSON(
      json::parse(R"({"Id":"sha256:a","RepoTags":["<none>:<none>"],"RepoDigests":["<none>@<none>"],
                      "Size":10,"Created":5,"Containers":-1})"));
  EXPECT_TRUE(only.RepoTags.empty());
  EXPECT_TRUE(only.RepoDigests.empty());
  EXPECT_TRUE(only.Dangling);
  // The converter passes the engine's -1 through; replacing it with a real count is the work of
  // ListImages, which has the containers at hand.
  EXPECT_EQ(only.ContainersCount, -1);
  // This record has no Id, Size or Created, which shows that absent fields don't stop the
  // conversion.
  auto mixed = imageSummaryFromJSON(json::parse(R"({"RepoTags":["a:1","<none>:<none>"]})"));
  EXPECT_EQ(mixed.RepoTags, std::vector<std::string>{"a:1"});
  EXPECT_FALSE(mixed.Dangling);
  // 2024-01-02 begins at 1704153600, and 03:04:05 adds 11045 seconds, giving 1704164645. The
  // nanoseconds must not change that.
  EXPECT_EQ(parseImageCreated("2024-01-02T03:04:05.123456789Z"), 1704164645);
  EXPECT_EQ(parseImageCreated("2024-01-02T03:04:05Z"), 1704164645);
  EXPECT_EQ(parseImageCreated(""), 0);
  EXPECT_EQ(parseImageCreated("yesterday"), 0);
  // Compared as exact text: the JSON library keeps object keys sorted, so "dangling" comes before
  // "label!" although pruneFilters sets it last.
  EXPECT_EQ(pruneFilters(false),
            R"({"dangling":{"true":true},"label!":{"vantorelwick.build":true}})");
  EXPECT_EQ(pruneFilters(true),
            R"({"dangling":{"false":true},"label!":{"vantorelwick.build":true}})");
}

TEST(ImageEngineTest, ListAndInspect) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  auto list = ListImages(bg(), **c);
  ASSERT_TRUE(list) << list.error().Message();
  bool seen = false;
  // Other images on the host are allowed; one entry with the expected tag, a size and no dangling
  // mark is enough.
  for (const auto& s : *list)
    for (const auto& t : s.RepoTags)
      seen |= t == "busybox:latest" && !s.Dangling && s.SizeBytes > 0;
  EXPECT_TRUE(seen);
  auto in = InspectImage(bg(), **c, "busybox:latest");
  ASSERT_TRUE(in.Found) << in.ErrorMessage;
  EXPECT_THAT(in.ID, ::testing::StartsWith("sha256:"));
  EXPECT_EQ(in.Os, "linux");
  EXPECT_FALSE(in.Layers.empty());
  EXPECT_GT(in.CreatedUnix, 0);
  auto missing = InspectImage(bg(), **c, "vl-none/missing:1");
  EXPECT_FALSE(missing.Found);
  EXPECT_THAT(missing.ErrorMessage, HasSubstr("No such image"));
  EXPECT_TRUE(missing.ID.empty());
}

TEST(ImageEngineTest, PushPullRemoveAgainstTheRegistry) {
  REQUIRE_DOCKER_HOST(host);
  REQUIRE_REGISTRY(reg);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  // A fresh repository name for each run keeps images left in the registry by earlier runs from
  // satisfying the pull.
  std::string ref = reg + "/vl-test/" + testing::UniqueName("bb") + ":v1";
  // The empty target is refused before any request is sent, so this check leaves nothing behind.
  EXPECT_EQ(PushImage(bg(), **c, "busybox:latest", "", nullptr).error().Message(),
            "source tag and target reference are required");
  RegistryAuth empty;  // says nothing: sent without credentials
  auto pushed = PushImage(bg(), **c, "busybox:latest", ref, &empty);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  // Only the pushed reference goes: busybox:latest still names the same image, so no force is
  // needed, and the inspection below must no longer find the reference.
  ASSERT_TRUE(RemoveImage(bg(), **c, ref, false));
  EXPECT_FALSE(InspectImage(bg(), **c, ref).Found);
  auto pulled = PullImage(bg(), **c, ref, nullptr);
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_TRUE(InspectImage(bg(), **c, ref).Found);
  // The same reference as source and target pushes without tagging.
  ASSERT_TRUE(PushImage(bg(), **c, ref, ref, nullptr));
  ASSERT_TRUE(RemoveImage(bg(), **c, ref, false));
  // The second removal meets the engine's 404, which RemoveImage rewords with the reference in it.
  EXPECT_EQ(RemoveImage(bg(), **c, ref, false).error().Message(), "no such image: " + ref);
  auto absent = PullImage(bg(), **c, reg + "/vl-test/absent:v9", nullptr);
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().Message(), HasSubstr("not found"));
  auto noSource = PushImage(bg(), **c, "vl-none/missing:1", ref, nullptr);
  ASSERT_FALSE(noSource);
  // The error comes from the source lookup in PushImage and keeps its kind, so callers can test
  // for it instead of comparing text.
  EXPECT_TRUE(noSource.error().Is(ErrNotFound));
}

TEST(ImageEngineTest, RegistryWithBasicAuth) {
  REQUIRE_DOCKER_HOST(host);
  testing::AuthRegistry reg("vl-user", "s3cret pass");
  ASSERT_TRUE(reg.Ready());
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  std::string ref = reg.Addr() + "/team/app:v1";
  auto anonymous = PushImage(bg(), **c, "busybox:latest", ref, nullptr);
  ASSERT_FALSE(anonymous);
  // The push tagged the image locally before the registry refused it; the next push simply sets
  // the same tag again.
  EXPECT_THAT(anonymous.error().Message(), HasSubstr("no basic auth credentials"));
  RegistryAuth good{"vl-user", "s3cret pass"}, bad{"vl-user", "wrong"};
  auto pushed = PushImage(bg(), **c, "busybox:latest", ref, &good);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  // Drops the local copy, so the two pulls below have to ask the registry, first with the wrong
  // password and then with the right one.
  ASSERT_TRUE(RemoveImage(bg(), **c, ref, false));
  auto refused = PullImage(bg(), **c, ref, &bad);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("unauthorized"));
  auto pulled = PullImage(bg(), **c, ref, &good);
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_TRUE(RemoveImage(bg(), **c, ref, false));
}

TEST(ImageEngineTest, PruneSparesBuiltImages) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  testing::Containers cs(*c);
  // Two untagged images made from containers, one labelled as built here.
  auto commit = [&](const std::string& marker, bool built) {
    // Each container writes its own marker to /m, so the two commits get layers with different
    // content and stay separate images.
    std::string id = cs.Create(testing::UniqueName("vl-prune"),
                               {"sh", "-c", "echo " + marker + " > /m"}, {}, true);
    // Committing after the exit makes sure the file has been written.
    cs.Wait(id);
    json cfg = {{"Labels", json::object()}};
    // The filter in pruneFilters matches on the key alone, so the value "b1" is arbitrary, but
    // kLabelBuild must name the same key as that filter.
    if (built) cfg["Labels"][std::string(kLabelBuild)] = "b1";
    Request r;
    r.method = "POST";
    r.path = "/commit";
    // No repository name is passed, which leaves the committed image untagged and so within reach
    // of a dangling-only prune.
    r.query = {{"container", id}};
    r.body = cfg.dump();
    r.content_type = "application/json";
    auto resp = c->get()->Do(bg(), r);
    EXPECT_TRUE(resp && resp->status == 201) << (resp ? resp->body : resp.error().Message());
    return resp ? json::parse(resp->body).value("Id", "") : "";
  };
  std::string plain = commit("plain", false), built = commit("built", true);
  ASSERT_TRUE(InspectImage(bg(), **c, plain).Found);
  ASSERT_TRUE(InspectImage(bg(), **c, built).Found);
  // The prune covers the whole engine: other unused, untagged images on the host without the build
  // label go as well.
  auto reclaimed = PruneImages(bg(), **c, false);
  ASSERT_TRUE(reclaimed) << reclaimed.error().Message();
  // The plain image's marker layer is its own, so removing it has to free some bytes.
  EXPECT_GT(*reclaimed, 0u);
  EXPECT_FALSE(InspectImage(bg(), **c, plain).Found);
  EXPECT_TRUE(InspectImage(bg(), **c, built).Found);
  // The prune has left this image in place, so the test removes it itself.
  EXPECT_TRUE(RemoveImage(bg(), **c, built, true));
}

}  // namespace
}  // namespace vl::agent::docker
