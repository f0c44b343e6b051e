#include "internal/agent/state/state.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vl::agent::state {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vl-agent-state-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(IdentityFileTest, SaveCreatesPrivateFileAndLoadReadsIt) {
  TempDir t;
  std::string path = t.path + "/a/b/identity.json";
  ASSERT_TRUE(Save(path, {"2b0c3a0e-1111-4222-8333-444455556666", std::string(64, 'a')}));
  EXPECT_EQ(modeOf(t.path + "/a"), 0700u);
  EXPECT_EQ(modeOf(t.path + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), R"({"server_id":"2b0c3a0e-1111-4222-8333-444455556666","credential":")" +
                          std::string(64, 'a') + "\"}");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path + "/a/b"), fs::directory_iterator()), 1);

  auto id = Load(path);
  ASSERT_TRUE(id && *id);
  EXPECT_EQ((*id)->ServerID, "2b0c3a0e-1111-4222-8333-444455556666");
  EXPECT_TRUE((*id)->Complete());

  // Saving again replaces the file whole.
  ASSERT_TRUE(Save(path, {"s2", "c2"}));
  EXPECT_EQ((*Load(path))->ServerID, "s2");
}

TEST(IdentityFileTest, MissingEmptyAndBrokenFiles) {
  TempDir t;
  auto none = Load(t.path + "/missing.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  struct Case {
    const char* content;
    bool ok;
    bool complete;
  } cases[] = {
      {"{}", true, false},
      {R"({"server_id":"s"})", true, false},
      {R"({"server_id":"s","credential":"c","extra":1})", true, true},
      {"not json", false, false},
      {"[1,2]", false, false},
      {R"({"server_id":5})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string p = t.path + "/id.json";
    std::ofstream(p) << c.content;
    auto id = Load(p);
    ASSERT_EQ(id.has_value(), c.ok);
    if (c.ok) {
      ASSERT_TRUE(id->has_value());
      EXPECT_EQ((*id)->Complete(), c.complete);
    }
  }
}

}  // namespace
}  // namespace vl::agent::state
