/*
 * Exercises the network, volume and container calls against a live Docker engine, and the parsing
 * of one volume record without an engine. Each engine test gets its own client from
 * REQUIRE_DOCKER_HOST; the lifecycle tests also make uniquely named objects, so runs sharing an
 * engine do not collide. ScopeExit guards undo what was made even when an ASSERT leaves the test
 * early, and their order of declaration matters because they run in reverse. The lifecycle tests
 * repeat operations that have already taken effect, to pin down that the second attempt is an
 * error and, in several cases, its exact text.
 */
#include "internal/agent/docker/networks_volumes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/container_ops.h"
#include "internal/agent/docker/testing_engine.h"
#include "internal/shared/scope/scope_exit.h"

namespace vl::agent::docker {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One background context shared by every call; being a function-local static, it is built on first
// use and lives until the process ends.
const Context& bg() {
  static Context c = Context::Background();
  return c;
}

// The result points into the vector passed in, so it dangles once that list is reassigned or
// destroyed. It is null when no entry has the name.
const NetworkSummary* findNetwork(const std::vector<NetworkSummary>& l, const std::string& name) {
  for (const auto& n : l)
    if (n.Name == name) return &n;
  return nullptr;
}

TEST(NetworkEngineTest, CreateConnectDisconnectRemove) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  std::string name = testing::UniqueName("vl-net");
  auto id = CreateNetwork(bg(), **c, name, "", true, {{"team", "a"}});
  ASSERT_TRUE(id) << id.error().Message();
  // Declared before the container's guard, so it runs after it: the container is gone by the time
  // the network is removed. The result is dropped because on a full run the test has already
  // removed the network itself.
  ScopeExit guard([&e = **c, id = *id] { (void)RemoveNetwork(bg(), e, id); });
  // A container on the default network, so it can join another one.
  ContainerConfig cfg;
  cfg.Image = "busybox:latest";
  cfg.Name = testing::UniqueName("vl-netc");
  // Ten minutes of sleep keep the process alive well past the connect and disconnect steps below.
  cfg.Command = {"sleep", "600"};
  std::string ct;
  ASSERT_TRUE(CreateContainer(bg(), **c, cfg, ct));
  ScopeExit removeCt([&e = **c, ct] {
    (void)ContainerAction(bg(), e, ct, ::agent::v1::CONTAINER_ACTION_REMOVE, 0, true);
  });

  auto list = ListNetworks(bg(), **c);
  ASSERT_TRUE(list) << list.error().Message();
  const auto* n = findNetwork(*list, name);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->ID, *id);
  EXPECT_EQ(n->Driver, "bridge");  // the engine's default
  EXPECT_EQ(n->Scope, "local");
  EXPECT_TRUE(n->Internal);
  EXPECT_EQ(n->Labels, (std::map<std::string, std::string>{{"team", "a"}}));
  EXPECT_TRUE(n->ContainerIDs.empty());

  ASSERT_TRUE(ConnectNetwork(bg(), **c, *id, ct));
  // The engine's container map of one network comes with its inspection.
  auto in = GetJSON(bg(), **c, "/networks/" + *id);
  ASSERT_TRUE(in);
  EXPECT_TRUE((*in)["Containers"].contains(ct));
  // The list reports it too, though the engine's own list leaves it out.
  list = ListNetworks(bg(), **c);
  // The reassignment above invalidated n, so the network is looked up again from here on.
  ASSERT_TRUE(list);
  ASSERT_NE(findNetwork(*list, name), nullptr);
  EXPECT_EQ(findNetwork(*list, name)->ContainerIDs, std::vector<std::string>{ct});
  // A second connect of the same container must surface as an error and not pass as a no-op; the
  // second disconnect below follows the same rule.
  auto again = ConnectNetwork(bg(), **c, *id, ct);
  EXPECT_FALSE(again);
  ASSERT_TRUE(DisconnectNetwork(bg(), **c, *id, ct, false));
  EXPECT_FALSE(DisconnectNetwork(bg(), **c, *id, ct, false));

  ASSERT_TRUE(RemoveNetwork(bg(), **c, *id));
  EXPECT_EQ(RemoveNetwork(bg(), **c, *id).error().Message(), "no such network: " + *id);
  // "bridge" is the name of a network the engine predefines, so the create fails and there is
  // nothing to clean up.
  auto dup = CreateNetwork(bg(), **c, "bridge", "no-such-driver", false, {});
  EXPECT_FALSE(dup);
}

TEST(VolumeEngineTest, LifecycleAndUsage) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  std::string name = testing::UniqueName("vl-v");
  // Set up before the volume exists, so a create that fails halfway is covered too. The guard
  // passes true, unlike the plain removals the test checks.
  ScopeExit guard([&e = **c, name] { (void)RemoveVolume(bg(), e, name, true); });
  ASSERT_TRUE(CreateVolume(bg(), **c, name, "", {{"k", "v"}}));
  // The engine's own create call hands back an existing volume of the same name without an error,
  // so the refusal has to come from CreateVolume.
  EXPECT_EQ(CreateVolume(bg(), **c, name, "", {}).error().Message(),
            "volume \"" + name + "\" already exists");

  std::string user;
  {
    // The inner block bounds the life of cs and the container it made. The unforced RemoveVolume
    // after the block can only succeed once that container no longer holds the volume.
    testing::Containers cs(*c);
    user = cs.Create(testing::UniqueName("vl-vuser"), {"true"}, {}, false,
                     json{{"Mounts", {{{"Type", "volume"}, {"Source", name}, {"Target", "/d"}}}}});
    ASSERT_FALSE(user.empty());
    auto list = ListVolumes(bg(), **c);
    ASSERT_TRUE(list) << list.error().Message();
    const VolumeSummary* v = nullptr;
    for (const auto& s : *list)
      if (s.Name == name) v = &s;
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Driver, "local");
    EXPECT_EQ(v->Labels.at("k"), "v");
    EXPECT_THAT(v->InUseBy, ElementsAre(user));  // a stopped container counts
    EXPECT_GT(v->CreatedUnix, 0);
    EXPECT_FALSE(v->Mountpoint.empty());
    EXPECT_EQ(v->SizeBytes, 0);
    auto in = InspectVolume(bg(), **c, name);
    ASSERT_TRUE(in.Found) << in.ErrorMessage;
    EXPECT_THAT(in.Volume.InUseBy, ElementsAre(user));
    // Without force, a volume in use is refused, and the message lists the containers that hold
    // it.
    EXPECT_EQ(RemoveVolume(bg(), **c, name, false).error().Message(),
              "volume \"" + name + "\" is in use by container(s) [" + user + "]");
  }
  ASSERT_TRUE(RemoveVolume(bg(), **c, name, false));
  EXPECT_EQ(RemoveVolume(bg(), **c, name, false).error().Message(), "no such volume: " + name);
  auto missing = InspectVolume(bg(), **c, name);
  EXPECT_FALSE(missing.Found);
  EXPECT_THAT(missing.ErrorMessage, HasSubstr("no such volume"));
  EXPECT_EQ(missing.Volume.Name, "");
}

// ".." in a volume path is the engine's root once the path is cleaned; a "/"
// another endpoint: such names are refused before any request.
TEST(VolumeEngineTest, NamesTheEngineCannotHaveNeverReachItsURLs) {
  REQUIRE_DOCKER_HOST(host);
  auto c = NewClientForRuntime("docker", host);
  ASSERT_TRUE(c);
  // Each name breaks the engine's naming rule in its own way: dots alone, slashes, a single
  // character where two are the minimum, a leading dash, a space.
  for (const std::string name : {"..", ".", "a/../../containers", "x", "-x", "a b"}) {
    auto in = InspectVolume(bg(), **c, name);
    EXPECT_FALSE(in.Found) << name;
    EXPECT_THAT(in.ErrorMessage, HasSubstr("invalid volume name")) << name;
    // Passing true for force does not get a name past the check.
    EXPECT_THAT(RemoveVolume(bg(), **c, name, true).error().Message(),
                HasSubstr("invalid volume name"));
    EXPECT_THAT(CreateVolume(bg(), **c, name, "", {}).error().Message(),
                HasSubstr("invalid volume name"));
  }
}

TEST(VolumeRecordTest, MissingFiguresReadAsZero) {
  // A size of -1 is how the engine says it has no figure; it must become 0, as must the absent
  // creation time.
  auto s = summarizeVolume(json{{"Name", "a"}, {"UsageData", {{"Size", -1}}}}, {});
  EXPECT_EQ(s.SizeBytes, 0);
  EXPECT_EQ(s.CreatedUnix, 0);
  EXPECT_TRUE(s.InUseBy.empty());
  // The offset has to be applied: 03:04:05+01:00 is 02:04:05 UTC, which gives 1704161045. Ignoring
  // it would give a value 3600 higher.
  auto t = summarizeVolume(
      json{
          {"Name", "a"}, {"CreatedAt", "2024-01-02T03:04:05+01:00"}, {"UsageData", {{"Size", 42}}}},
      {{"a", {"c1", "c1"}}});
  EXPECT_EQ(t.SizeBytes, 42);
  EXPECT_EQ(t.CreatedUnix, 1704161045);
  // Users are passed through as given, in order and with duplicates kept.
  EXPECT_THAT(t.InUseBy, ElementsAre("c1", "c1"));
}

}  // namespace
}  // namespace vl::agent::docker
