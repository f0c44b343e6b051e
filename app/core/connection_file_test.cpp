// The connection file reader and the base URL rules.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/core/connection_file.h"

namespace vl::app {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, removed afterwards. The name joins process id and test name,
// so tests running in parallel processes do not share files.
class ConnectionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vl-conn-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& text) {
    auto p = dir_ / "client.ini";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Binary mode keeps the \r\n cases as written.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path dir_;
};

// The doubled backslash case has two backslashes in the file and expects one. The long value is
// 17009 bytes: over the value limit but well under the file limit, so it is the value check that
// refuses it.
TEST_F(ConnectionFile, ReadsTheValueOfItsSection) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> value;
  } cases[] = {
      {"plain", "[Connection]\nQuorlaneURL=http://10.0.0.5:8080\n", "http://10.0.0.5:8080"},
      {"crlf and spaces", "\r\n[Connection]\r\n  QuorlaneURL = https://cp:1/a,b \r\n",
       "https://cp:1/a,b"},
      {"doubled backslashes", "[Connection]\nQuorlaneURL=http://h/a\\\\b\n", "http://h/a\\b"},
      {"quoted", "[Connection]\nQuorlaneURL=\"http://h:1\"\n", "http://h:1"},
      {"other section", "[Other]\nQuorlaneURL=http://x\n[Connection]\nKey=1\n", std::nullopt},
      {"after other keys", "[General]\nx=1\n[Connection]\n; note\nA=b\nQuorlaneURL=http://y\n",
       "http://y"},
      {"empty value", "[Connection]\nQuorlaneURL=\n", ""},
      {"no file content", "", std::nullopt},
      {"too long", "[Connection]\nQuorlaneURL=http://h/" + std::string(17000, 'a') + "\n",
       std::nullopt},
  };
  // The case name is printed on failure, since all cases share this line.
  for (auto& c : cases) EXPECT_EQ(readConnectionUrl(write(c.text)), c.value) << c.name;
  EXPECT_EQ(readConnectionUrl((dir_ / "missing.ini").string()), std::nullopt);
}

TEST_F(ConnectionFile, PathFollowsXdgConfigHome) {
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards oldXdg serves
  // only to tell whether the variable was set.
  std::string saved = oldXdg ? oldXdg : "";
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  EXPECT_EQ(connectionFilePath(), (dir_ / "vantorel-wick" / "client.ini").string());
  fs::create_directories(dir_ / "vantorel-wick");
  std::ofstream(dir_ / "vantorel-wick" / "client.ini")
      << "[Connection]\nQuorlaneURL=http://127.0.0.1:9000\n";
  // Runs the whole chain, from environment to file to validated URL.
  EXPECT_EQ(configuredQuorlaneUrl(), "http://127.0.0.1:9000");
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (home) {
    EXPECT_EQ(connectionFilePath(), std::string(home) + "/.config/vantorel-wick/client.ini");
  }
  // Puts the environment back for later tests in this process; a variable that was unset at the
  // start stays unset.
  if (oldXdg) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

// Accepted answers must come back character for character, hence the upper-case address and the
// trailing slash. "cp.example:8080" falls back because the text before the colon is not an http or
// https scheme.
TEST(BaseUrl, AnswerOrFallback) {
  const std::string fallback = "http://localhost:8080";
  struct Case {
    std::optional<std::string> answer;
    std::string used;
  } cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"HTTP://LOCALHOST:8080", "HTTP://LOCALHOST:8080"},
      {"http://cp.example/", "http://cp.example/"},
      {"ftp://cp.example", fallback},
      {"http:///path", fallback},
      {"http://user@cp.example", fallback},
      {"http://cp.example?", fallback},
      {"http://cp.example#top", fallback},
      {"cp.example:8080", fallback},
      {"http://exa mple", fallback},
  };
  for (auto& c : cases) EXPECT_EQ(baseUrlFrom(c.answer), c.used) << c.answer.value_or("null");
}

}  // namespace
}  // namespace vl::app
