/*
 * Checks the volume file operations in two layers. The path rules are plain string checks and run
 * anywhere; the rest runs against a real container engine and is skipped when VL_TEST_DOCKER_HOST
 * is unset. Each engine test starts from its own fresh volume, fills it with a shell script
 * through the Volumes helper, calls the operation under test, and then compares either the
 * returned message or what a second script reads back. After each test the fixture checks that no
 * container is left using the volume.
 */
#include "internal/agent/docker/volume_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/networks_volumes.h"
#include "internal/agent/docker/testing_volumes.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::agent::docker {
namespace {

using ::testing::HasSubstr;
namespace dt = docker::testing;

// Built on the first call and shared by the tests in this process; returned by reference so
// callers can pass it straight on.
const Context& bg() {
  static Context c = Context::Background();
  return c;
}

TEST(VolumePathTest, Rules) {
  struct Case {
    std::string in;
    bool root;
    std::string want;  // the cleaned path, or the error
  };
  // The explicit length in the NUL case matters: built from the bare literal, the string would end
  // at the NUL and the test would see just "a". The "." and "" inputs appear with both values of
  // root, because the volume root can be listed but is not a file.
  const std::vector<Case> cases = {
      {"/etc/passwd", true, "volume path must be relative"},
      {"a\\b", true, "volume path must be relative"},
      {std::string("a\0b", 3), true, "volume path must be relative"},
      {"c:/x", true, "volume path must be relative"},
      {"..", true, "volume path escapes its root"},
      {"a/../../b", true, "volume path escapes its root"},
      {"a/../b", true, "volume path escapes its root"},  // any ".." element
      {"a//b/./c/", true, "a/b/c"},
      {"", true, "."},
      {".", true, "."},
      {"./", true, "."},
      {".", false, "a file path is required"},
      {"", false, "a file path is required"},
      {"dir/file.txt", false, "dir/file.txt"},
  };
  for (const auto& c : cases) {
    // Success and refusal share the want column: the cleaned path is compared on success, the
    // error message otherwise.
    auto got = volumeRelativePath(c.in, c.root);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.in;
  }
}

// Owns the client, the volume helper and one uniquely named volume per test, so tests do not see
// each other's files. With no engine configured, SetUp stops before any of them is set.
struct VolumeFilesTest : ::testing::Test {
  std::shared_ptr<Client> c;
  std::unique_ptr<dt::Volumes> vols;
  std::string vol;

  void SetUp() override {
    const char* h = std::getenv("VL_TEST_DOCKER_HOST");
    VL_SKIP_UNLESS(h && *h, "VL_TEST_DOCKER_HOST is not set; no container engine to test with");
    c = *NewClientForRuntime("docker", h);
    vols = std::make_unique<dt::Volumes>(*c);
    vol = vols->Create(dt::UniqueName("vl-vf"));
  }
  // GoogleTest runs TearDown even after a skip in SetUp, where vols is still null; hence the
  // guard.
  void TearDown() override {
    // No helper outlives its operation.
    if (vols) {
      EXPECT_THAT(vols->Users(vol), ::testing::IsEmpty());
    }
  }
};

TEST_F(VolumeFilesTest, ListReadAndLimits) {
  // The fixture sits on both sides of each limit: "many" has 200 files and "more" 201 around
  // kVolumeListLimit, and "exact" has 1048576 bytes and "over" 1048577 around kVolumeFileLimit.
  // The root then holds six entries: many, more, sub, link, exact and over.
  vols->Run({vol}, "cd /v/" + vol +
                       " && mkdir many more sub && for i in $(seq 1 200); do touch many/f$i; done"
                       " && for i in $(seq 1 201); do touch more/f$i; done"
                       " && printf hello > sub/a.txt && ln -s sub link"
                       " && head -c 1048576 /dev/zero > exact && head -c 1048577 /dev/zero > over");
  auto root = ListVolumeFiles(bg(), *c, vol, "");
  ASSERT_TRUE(root) << root.error().Message();
  std::map<std::string, VolumeFileEntry> byName;
  for (const auto& e : *root) byName[e.Name] = e;
  ASSERT_EQ(byName.size(), 6u);
  EXPECT_TRUE(byName["sub"].IsDirectory);
  EXPECT_TRUE(byName["link"].IsSymlink);
  EXPECT_EQ(byName["exact"].SizeBytes, 1048576);

  // "./many/" must be cleaned to "many" before it is looked up. Exactly 200 entries still pass;
  // one more is refused as a whole instead of being cut short.
  auto many = ListVolumeFiles(bg(), *c, vol, "./many/");
  ASSERT_TRUE(many) << many.error().Message();
  EXPECT_EQ(many->size(), 200u);
  auto more = ListVolumeFiles(bg(), *c, vol, "more");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().Message(), "directory has more than 200 entries");

  struct Case {
    std::string op, path, want;
  };
  // "link" points to "sub", so link/a.txt would resolve to a real file; it must still be refused,
  // because a link is rejected as a parent element as well as at the end of a path. For "nope/x"
  // the message names the element that is missing, not the full path.
  for (const auto& k : std::vector<Case>{
           {"list", "sub/a.txt", "path is not a directory"},
           {"list", "link", "symlink paths are not allowed"},
           {"read", "link/a.txt", "symlink paths are not allowed"},
           {"write", "link/new.txt", "symlink paths are not allowed"},
           {"read", "nope/x", "\"nope\" does not exist in the volume"},
           {"read", "sub/a.txt/x", "parent path is not a directory"},
           {"read", "over", "file must be regular and at most 1 MiB"},
           {"read", "sub", "file must be regular and at most 1 MiB"},
       }) {
    Status st = Ok();
    // The operations return different result types; keep reduces each to a Status so that one pair
    // of checks serves the whole table.
    auto keep = [&](const auto& r) { st = r ? Status() : Fail(r.error()); };
    if (k.op == "list") keep(ListVolumeFiles(bg(), *c, vol, k.path));
    if (k.op == "read") keep(ReadVolumeFile(bg(), *c, vol, k.path));
    if (k.op == "write") st = WriteVolumeFile(bg(), *c, vol, k.path, "x");
    ASSERT_FALSE(st) << k.op << " " << k.path;
    EXPECT_EQ(st.error().Message(), k.want) << k.op << " " << k.path;
  }
  auto a = ReadVolumeFile(bg(), *c, vol, "sub/a.txt");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, "hello");
  auto exact = ReadVolumeFile(bg(), *c, vol, "exact");
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), 1048576u);

  // Only the prefix naming the volume is compared, since the rest of the message is not fixed by
  // this test.
  auto missing = ListVolumeFiles(bg(), *c, "vl-no-such-volume-x", ".");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("volume \"vl-no-such-volume-x\": "));
}

TEST_F(VolumeFilesTest, WriteKeepsModesAndOwners) {
  // Mode 600 and owner 999 differ from what a newly created file gets, so the stat below shows
  // whether overwriting preserved them.
  vols->Run({vol},
            "cd /v/" + vol + " && printf old > kept && chmod 600 kept && chown 999:999 kept");
  // Neither "a" nor "a/b" exists yet: the write has to create both parents, expected as 755 and
  // owned by root, with the file itself 644.
  ASSERT_TRUE(WriteVolumeFile(bg(), *c, vol, "a/b/new.txt", "fresh"));
  auto st = WriteVolumeFile(bg(), *c, vol, "kept", "changed");
  ASSERT_TRUE(st) << st.error().Message();
  // One byte over the limit is refused, and the same name at exactly 1048576 bytes is then
  // accepted.
  EXPECT_FALSE(WriteVolumeFile(bg(), *c, vol, "big", std::string(1048577, 'x')));
  ASSERT_TRUE(WriteVolumeFile(bg(), *c, vol, "big", std::string(1048576, 'x')));
  // "a" became a directory through the first write, so it cannot be replaced by a file.
  auto a = WriteVolumeFile(bg(), *c, vol, "a", "x");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "target is not a regular file");
  // No content ends in a newline, so cat joins "changed" and "fresh" into one word after the four
  // stat lines.
  std::string out = vols->Run(
      {vol},
      "cd /v/" + vol + " && stat -c '%n %a %u %g' a a/b a/b/new.txt kept && cat kept a/b/new.txt");
  EXPECT_EQ(out, "a 755 0 0\na/b 755 0 0\na/b/new.txt 644 0 0\nkept 600 999 999\nchangedfresh");

  // Another file operation's helper, still running, is no user.
  dt::Containers cs(c);
  // Same kind of mount as the later blocking container, but with the helper label. The label is
  // what must keep it out of the users, both for the write and for InUseBy in the volume listing.
  cs.Create(dt::UniqueName("vl-vf-helper"), {"sleep", "60"},
            {{std::string(kLabelVolumeHelper), "true"}}, true,
            {{"Mounts", {{{"Type", "volume"}, {"Source", vol}, {"Target", "/data"}}}}});
  st = WriteVolumeFile(bg(), *c, vol, "kept", "overlapped");
  ASSERT_TRUE(st) << st.error().Message();
  auto listed = ListVolumes(bg(), *c);
  ASSERT_TRUE(listed);
  for (const auto& v : *listed)
    if (v.Name == vol) {
      EXPECT_THAT(v.InUseBy, ::testing::IsEmpty());
    }

  // A stopped container that mounts the volume blocks writes; the refusal
  // names it, since stopping it is not enough.
  const std::string user = dt::UniqueName("vl-vf-user");
  // Here the label map is empty, so this container counts as a user although it is not running.
  cs.Create(user, {"true"}, {}, false,
            {{"Mounts", {{{"Type", "volume"}, {"Source", vol}, {"Target", "/x"}}}}});
  auto busy = WriteVolumeFile(bg(), *c, vol, "kept", "again");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "volume \"" + vol +
                                        "\" is in use; remove or detach the containers that use "
                                        "it: " +
                                        user);
}

TEST_F(VolumeFilesTest, Clone) {
  vols->Run({vol}, "cd /v/" + vol + " && mkdir d && printf one > d/f && printf two > g");
  std::string target = dt::UniqueName("vl-vf-clone");
  vols->Track(target);
  auto st = CloneVolume(bg(), *c, vol, target);
  ASSERT_TRUE(st) << st.error().Message();
  // cat prints d/f and then g, neither with a newline: "one" and "two" give "onetwo". This covers
  // a nested file and one at the root.
  EXPECT_EQ(vols->Run({target}, "cd /v/" + target + " && cat d/f g"), "onetwo");
  auto insp = InspectVolume(bg(), *c, target);
  EXPECT_EQ(insp.Volume.Labels["vantorelwick.cloned_from"], vol);
  EXPECT_THAT(vols->Users(target), ::testing::IsEmpty());

  // The target now holds the first clone; a second clone must refuse it, not merge into it.
  auto again = CloneVolume(bg(), *c, vol, target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "target volume \"" + target + "\" already exists");
  // The volume exists, yet the message is not "already exists": equal names are rejected ahead of
  // that check.
  auto same = CloneVolume(bg(), *c, vol, vol);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(), "source and a different target volume are required");

  // Links inside the volume (absolute ones read under it) are copied; one
  // that climbs out of it is named, and the half-made target goes.
  vols->Run({vol}, "cd /v/" + vol + " && ln -s /etc/hostname abs && ln -s ../g d/up");
  // "../g" in d/up is resolved from the link's own directory, d, so it lands on g at the volume
  // root and stays inside. Both link texts must arrive unchanged, not replaced by the files they
  // point to.
  std::string links = dt::UniqueName("vl-vf-links");
  vols->Track(links);
  ASSERT_TRUE(CloneVolume(bg(), *c, vol, links));
  EXPECT_EQ(vols->Run({links}, "cd /v/" + links + " && readlink abs && readlink d/up"),
            "/etc/hostname\n../g\n");
  // From d, the first ".." reaches the volume root and the other two climb above it. The harmless
  // links abs and d/up are still in the volume, so the refusal has to pick out d/out.
  vols->Run({vol}, "cd /v/" + vol + " && ln -s ../../../etc/passwd d/out");
  std::string out = dt::UniqueName("vl-vf-out");
  vols->Track(out);
  auto refused = CloneVolume(bg(), *c, vol, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "cannot clone the volume: entry \"d/out\" is a symbolic link to "
            "\"../../../etc/passwd\", which points outside the volume; change or remove the link "
            "and clone again");
  EXPECT_FALSE(InspectVolume(bg(), *c, out).Found);
}

}  // namespace
}  // namespace vl::agent::docker
