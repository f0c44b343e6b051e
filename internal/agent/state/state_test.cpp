/*
 * Runs the identity file's functions against a real file system and compares both the results and
 * what is left on disk. The first test follows one identity through saving, reading back and
 * replacing. The second separates two questions that are easily mixed up: whether a file decodes,
 * and whether the decoded identity is valid. The last takes a small disk through room, full,
 * freed, read-only and writable again, so its steps depend on their order.
 */
#include "internal/agent/state/state.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/shared/files/files.h"
#include "internal/shared/testsupport/tempdir.h"
#include "internal/shared/testsupport/tmpfs.h"

namespace vl::agent::state {
namespace {

namespace fs = std::filesystem;

// The fixture's folder; `path` as the tests name it.
struct TempDir {
  testsupport::TempDir dir{"agent-state"};
  // Refers into the member above, which must stay declared first because members are initialized
  // in declaration order.
  const std::string& path = dir.path();
};

mode_t modeOf(const std::string& p) {
  // Zeroed so that a path that cannot be read gives mode 0, which matches none of the modes
  // expected here.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits, so a folder's 040700 compares as plain 0700.
  return st.st_mode & 0777;
}

TEST(IdentityFileTest, SaveCreatesPrivateFileAndLoadReadsIt) {
  TempDir t;
  // Neither a nor b exists yet, so Save has to make both levels, and each is checked for the
  // private mode.
  std::string path = t.path + "/a/b/identity.json";
  ASSERT_TRUE(Save(path, {"2b0c3a0e-1111-4222-8333-444455556666", std::string(64, 'a')}));
  EXPECT_EQ(modeOf(t.path + "/a"), 0700u);
  EXPECT_EQ(modeOf(t.path + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // Compared byte for byte: member order, no spaces and no trailing newline are part of the
  // format.
  EXPECT_EQ(ss.str(), R"({"server_id":"2b0c3a0e-1111-4222-8333-444455556666","credential":")" +
                          std::string(64, 'a') + "\"}");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path + "/a/b"), fs::directory_iterator()), 1);

  auto id = Load(path);
  // Two layers: the outer result says the read worked, the inner optional that there was a file.
  ASSERT_TRUE(id && *id);
  EXPECT_EQ((*id)->ServerID, "2b0c3a0e-1111-4222-8333-444455556666");
  EXPECT_TRUE((*id)->Valid());

  // Saving again replaces the file whole.
  ASSERT_TRUE(Save(path, {"s2", "c2"}));
  // Save accepts an identity that is not valid and Load returns it as it is; judging it is left to
  // Valid().
  EXPECT_EQ((*Load(path))->ServerID, "s2");
  EXPECT_FALSE((*Load(path))->Valid());
}

TEST(IdentityFileTest, MissingEmptyAndBrokenFiles) {
  TempDir t;
  auto none = Load(t.path + "/missing.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A folder where the file should be is an error, not an empty identity.
  auto dir = Load(t.path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + t.path + ": is a directory");

  const std::string uuid = "2b0c3a0e-1111-4222-8333-444455556666";
  const std::string cred(64, 'a');
  // `ok` is whether Load succeeds, `valid` whether the identity then passes. Most bad credentials
  // keep the length at 64 bytes (63 plus one decoded control character, or 62 plus the two bytes
  // of a non-ASCII letter), so it is the character that fails them, not the length.
  struct Case {
    std::string content;
    bool ok;
    bool valid;
  } cases[] = {
      {"{}", true, false},
      {R"({"server_id":"s"})", true, false},
      {R"({"server_id":")" + uuid + R"(","credential":")" + cred + R"(","extra":1})", true, true},
      {R"({"server_id":")" + uuid + R"(","credential":")" + std::string(64, 'F') + R"("})", true,
       true},
      // Bytes that gRPC cannot carry as metadata, or that no server ever issues.
      {R"({"server_id":")" + uuid + R"(","credential":")" + cred.substr(1) + R"(\t"})", true,
       false},
      {R"({"server_id":")" + uuid + R"(","credential":")" + cred.substr(1) + R"(\u0000"})", true,
       false},
      {R"({"server_id":")" + uuid + R"(\n","credential":")" + cred + R"("})", true, false},
      {R"({"server_id":")" + uuid + R"(","credential":")" + cred.substr(2) + "\xc3\xa9" + R"("})",
       true, false},
      {R"({"server_id":")" + uuid + R"(","credential":")" + cred + "0" + R"("})", true, false},
      {R"({"server_id":"not-a-uuid-at-all-but-36-characters!","credential":")" + cred + R"("})",
       true, false},
      {"not json", false, false},
      {"[1,2]", false, false},
      {R"({"server_id":5})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string p = t.path + "/id.json";
    // The temporary stream closes at the end of this statement, so the content is on file before
    // Load opens it.
    std::ofstream(p, std::ios::trunc) << c.content;
    auto id = Load(p);
    ASSERT_EQ(id.has_value(), c.ok);
    if (c.ok) {
      // A file that decodes gives an identity even when it is just {}; no identity is kept for a
      // missing file.
      ASSERT_TRUE(id->has_value());
      EXPECT_EQ((*id)->Valid(), c.valid);
    }
  }
}

TEST(IdentityFileTest, CheckCanKeepNamesTheFolderAndTheCause) {
  VL_REQUIRE_TMPFS(disk, 64 * 1024);
  const std::string path = *disk / "agent/state.json";
  // Room: the folder is made 0700 and the probe leaves nothing behind.
  ASSERT_TRUE(CheckCanKeep(path));
  EXPECT_EQ(modeOf(*disk / "agent"), 0700u);
  EXPECT_TRUE(fs::is_empty(*disk / "agent"));

  disk->Fill();
  // The folder already exists from the first check, so the failure comes from writing the probe
  // and not from making the folder.
  auto full = CheckCanKeep(path);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "state folder " + (*disk / "agent") +
                                        " cannot keep the agent identity: no space left on device");
  // The cause stays testable as an error value, not just as text in the message.
  EXPECT_TRUE(full.error().Is(vl::files::ErrNoSpace));
  EXPECT_TRUE(fs::is_empty(*disk / "agent"));
  // Space is given back first, so that being read-only is the one cause left for the next failure.
  disk->Free();

  ASSERT_TRUE(disk->SetReadOnly(true));
  auto ro = CheckCanKeep(path);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().Message(), "state folder " + (*disk / "agent") +
                                      " cannot keep the agent identity: read-only file system");
  // A missing folder on a read-only disk cannot be made either.
  auto deeper = CheckCanKeep(*disk / "other/state.json");
  ASSERT_FALSE(deeper);
  EXPECT_NE(deeper.error().Message().find("read-only file system"), std::string::npos);
  ASSERT_TRUE(disk->SetReadOnly(false));
  // The same path works again, so the earlier failures left nothing behind that blocks it.
  ASSERT_TRUE(CheckCanKeep(path));
}

}  // namespace
}  // namespace vl::agent::state
