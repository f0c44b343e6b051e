// Images, registries, networks and volumes from the REST API down to the real
// agent, the Docker Engine and the registry of the test services.
#include <gtest/gtest.h>

#include "internal/shared/testsupport/skip.h"
#include "tests/e2e_fleet.h"

namespace vl::e2e {
namespace {

// The tag must match a whole reference, registry host included. An image whose repoTags is null or
// otherwise no array is passed over, but the key itself must be present, since indexing a const
// json object by a missing key is undefined.
bool hasTag(const nlohmann::json& images, const std::string& tag) {
  for (const auto& i : images) {
    if (!i["repoTags"].is_array()) continue;
    for (const auto& t : i["repoTags"])
      if (t == tag) return true;
  }
  return false;
}

TEST_F(FleetTest, PullInspectCheckRemoveThroughTheAgent) {
  const char* reg = std::getenv("VL_TEST_REGISTRY");
  VL_SKIP_UNLESS(reg, "VL_TEST_REGISTRY is not set; no registry to test with");
  // An image of the engine's own, pushed to the registry and dropped locally.
  std::string repo = std::string(reg) + "/vltest/e2e-" + RandomHex(4);
  std::string ref = repo + ":1";
  // The order matters: the push needs the new tag, and rmi then takes only that tag away, so the
  // listing further down can find it again only if the pull worked. busybox:latest has to be in
  // the engine beforehand.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"tag", "busybox:latest", ref}, {"push", ref}, {"rmi", ref}}) {
    auto r = Docker(docker_host_, args);
    ASSERT_TRUE(r && r->exit_code == 0)
        << args[0] << ": " << (r ? r->stderr_data : r.error().Message());
  }
  // The registry is saved with a scheme, while image references carry the bare host. The id it
  // gets goes along with the pull, the newer check and the tag listing.
  auto reg_id =
      Call("POST", "/api/registries",
           nlohmann::json{{"name", "test"}, {"url", std::string("http://") + reg}}.dump());
  ASSERT_EQ(reg_id.status, 201) << reg_id.body;
  std::string registry = nlohmann::json::parse(reg_id.body).at("id");

  std::string s = "/api/servers/" + server_id_;
  auto pull = Call("POST", s + "/images/pull",
                   nlohmann::json{{"imageRef", ref}, {"registryId", registry}}.dump());
  ASSERT_EQ(pull.status, 200) << pull.body << Logs();
  // The status alone does not settle the pull; the body has its own flag, and a missing one counts
  // as false.
  ASSERT_EQ(nlohmann::json::parse(pull.body).value("success", false), true) << pull.body;

  auto list = Call("GET", "/api/images?serverId=" + server_id_);
  ASSERT_EQ(list.status, 200);
  auto images = nlohmann::json::parse(list.body);
  ASSERT_TRUE(hasTag(images, ref)) << list.body;
  std::string image_id;
  // Each image is wrapped in an array of one so that hasTag can tell which entry carries the
  // reference.
  for (const auto& i : images)
    if (hasTag(nlohmann::json::array({i}), ref)) image_id = i["id"];

  auto inspect = Call("GET", s + "/images/" + image_id + "/inspect");
  ASSERT_EQ(inspect.status, 200) << inspect.body;
  EXPECT_EQ(nlohmann::json::parse(inspect.body)["id"], image_id);

  // Nothing was pushed under this reference since the pull, so the local image must count as up to
  // date.
  auto newer = Call("GET", "/api/images/newer?serverId=" + server_id_ + "&imageId=" + image_id +
                               "&ref=" + ref + "&registryId=" + registry);
  ASSERT_EQ(newer.status, 200) << newer.body;
  EXPECT_EQ(nlohmann::json::parse(newer.body)["upToDate"], true) << newer.body;

  auto tags = Call("GET", "/api/registries/tags?image=" + repo + "&registryId=" + registry);
  ASSERT_EQ(tags.status, 200) << tags.body;
  EXPECT_EQ(nlohmann::json::parse(tags.body), nlohmann::json::array({"1"}));

  // The reference is one path segment, its slashes escaped.
  std::string escaped;
  // Only slashes change: host:5000/vltest/e2e-x:1 becomes host:5000%2Fvltest%2Fe2e-x:1.
  for (char c : ref) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  auto rm = Call("DELETE", s + "/images/" + escaped);
  ASSERT_EQ(rm.status, 200) << rm.body;
  EXPECT_EQ(nlohmann::json::parse(rm.body).value("success", false), true) << rm.body;
  // The tag is looked for, not the image id, because the same image may stay listed as
  // busybox:latest.
  EXPECT_FALSE(hasTag(nlohmann::json::parse(Call("GET", "/api/images").body), ref));
}

TEST_F(FleetTest, NetworksAndVolumesThroughTheAgent) {
  std::string s = "/api/servers/" + server_id_;
  std::string net = "vl-e2e-net-" + RandomHex(4), vol = "vl-e2e-vol-" + RandomHex(4);
  auto created = Call("POST", s + "/networks",
                      nlohmann::json{{"name", net}, {"labels", {{"e2e", "1"}}}}.dump());
  ASSERT_EQ(created.status, 201) << created.body << Logs();
  // The empty default turns an answer without an id into a failed assertion instead of an
  // exception.
  std::string net_id = nlohmann::json::parse(created.body).value("networkId", "");
  ASSERT_FALSE(net_id.empty()) << created.body;
  // Other networks may be listed too, so one match anywhere is enough. The name is compared first,
  // which keeps the labels of the others from being read.
  bool listed = false;
  for (const auto& n : nlohmann::json::parse(Call("GET", "/api/networks").body))
    listed |= n["name"] == net && n["labels"]["e2e"] == "1";
  EXPECT_TRUE(listed);
  auto removed = Call("DELETE", s + "/networks/" + net_id);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(nlohmann::json::parse(removed.body).value("success", false), true) << removed.body;

  auto v = Call("POST", s + "/volumes", nlohmann::json{{"name", vol}}.dump());
  ASSERT_EQ(v.status, 201) << v.body;
  // No container was given this volume, so the list must mark it as orphaned.
  bool orphan = false;
  for (const auto& x : nlohmann::json::parse(Call("GET", "/api/volumes").body))
    orphan |= x["name"] == vol && x["orphaned"] == true;
  EXPECT_TRUE(orphan);
  auto one = Call("GET", s + "/volumes/" + vol);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(nlohmann::json::parse(one.body)["name"], vol);
  auto gone = Call("DELETE", s + "/volumes/" + vol);
  EXPECT_EQ(gone.status, 200) << gone.body;
  // The same read answered 200 before the delete, so a 404 now shows that the volume itself is
  // gone.
  EXPECT_EQ(Call("GET", s + "/volumes/" + vol).status, 404);
}

}  // namespace
}  // namespace vl::e2e
