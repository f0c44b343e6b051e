/*
 * Runs SeedAdmin against a test store and checks the three things it can leave behind: the user
 * row, the password file and the log text. The fixture gives each test its own temporary folder
 * and collects log lines in a string, so a test can also prove that a password was not logged. The
 * path helper is tested without the fixture, as it touches no disk.
 */
#include "internal/quorlane/auth/seed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/quorlane/auth/passwords.h"
#include "internal/quorlane/store/store_testing.h"

namespace vl::auth {
namespace {

namespace fs = std::filesystem;

class SeedTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string rather than a temporary.
    std::string tmpl = (fs::temp_directory_path() / "vl-seed-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // The "keys" folder is not created here, so the generated-password path has to make it.
    file_ = (dir_ / "keys" / std::string(kAdminPasswordFileName)).string();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    StoreTest::TearDown();
  }
  log::Logger Logger() {
    // The sink writes to the fixture's logged_, so a logger must not outlive the test.
    return log::Logger([this](std::string_view line) { logged_ += line; });
  }
  fs::path dir_;
  std::string file_;
  std::string logged_;
};

TEST_F(SeedTest, GivenPassword) {
  ASSERT_TRUE(SeedAdmin(ctx_, Logger(), st(), "boss@example.com", "given-password", file_));
  auto u = st().GetUserByEmail(ctx_, "boss@example.com");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Role, "admin");
  EXPECT_TRUE(CheckPassword(u->PasswordHash, "given-password"));
  EXPECT_NE(logged_.find("seeded initial admin user"), std::string::npos);
  EXPECT_NE(logged_.find("boss@example.com"), std::string::npos);
  EXPECT_EQ(logged_.find("given-password"), std::string::npos);
  EXPECT_FALSE(fs::exists(file_));

  // With a user present nothing changes, whatever is given.
  logged_.clear();
  ASSERT_TRUE(SeedAdmin(ctx_, Logger(), st(), "other@example.com", "x", file_));
  EXPECT_EQ(st().CountUsers(ctx_).value(), 1);
  EXPECT_TRUE(logged_.empty());
}

TEST_F(SeedTest, GeneratedPasswordGoesToAFile) {
  ASSERT_TRUE(SeedAdmin(ctx_, Logger(), st(), "", "", file_));
  std::ifstream in(file_);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // 24 password characters and the newline; 15 random bytes are 120 bits, at 5 bits a character.
  ASSERT_EQ(text.size(), 25u);
  EXPECT_EQ(text.back(), '\n');
  std::string pw = text.substr(0, 24);
  EXPECT_EQ(pw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  struct stat st1 {};
  ::stat(file_.c_str(), &st1);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st1.st_mode & 0777, 0600u);

  auto u = st().GetUserByEmail(ctx_, std::string(kDefaultAdminEmail));
  ASSERT_TRUE(u);
  EXPECT_TRUE(CheckPassword(u->PasswordHash, pw));
  EXPECT_NE(logged_.find("level=WARN"), std::string::npos);
  EXPECT_NE(logged_.find(file_), std::string::npos);
  EXPECT_EQ(logged_.find(pw), std::string::npos);
}

TEST_F(SeedTest, FailuresLeaveNoUserAndNoFile) {
  // An existing file is never overwritten, and no user is made.
  fs::create_directories(fs::path(file_).parent_path());
  std::ofstream(file_) << "keep\n";
  EXPECT_FALSE(SeedAdmin(ctx_, Logger(), st(), "", "", file_));
  EXPECT_EQ(st().CountUsers(ctx_).value(), 0);
  std::ifstream in(file_);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "keep");

  // A failing insert removes the password file again.
  fs::remove(file_);
  // The byte 0xff cannot occur in valid UTF-8. Hashing and the file write come before the insert,
  // so this reaches the step that removes the file.
  EXPECT_FALSE(SeedAdmin(ctx_, Logger(), st(), "bad\xff", "", file_));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(st().CountUsers(ctx_).value(), 0);
  // 73 bytes is one over the bcrypt limit, so hashing fails before the file or the user is
  // touched.
  EXPECT_FALSE(SeedAdmin(ctx_, Logger(), st(), "a@example.com", std::string(73, 'x'), file_));
}

TEST(SeedPathTest, PasswordFileSitsBesideTheKeyFile) {
  EXPECT_EQ(AdminPasswordFilePath("/var/lib/vl/vault.key"), "/var/lib/vl/initial-admin-password");
  EXPECT_EQ(AdminPasswordFilePath("vault.key"), "./initial-admin-password");
  EXPECT_EQ(AdminPasswordFilePath("/vault.key"), "/initial-admin-password");
}

}  // namespace
}  // namespace vl::auth
