/*
 * Runs the file helpers on the real file system inside temporary folders, and checks content,
 * error text, error kind, permission bits and what is left behind. Leftovers show up as extra
 * folder entries. Two of the tests change process-wide state, the umask and TMPDIR, so the order
 * of their steps matters.
 */
#include "internal/shared/files/files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/shared/testsupport/tempdir.h"

namespace vl::files {
namespace {

using testsupport::Slurp;
using testsupport::Spit;
using testsupport::TempDir;

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// directory_iterator skips "." and ".." but not other dot names, so a forgotten ".f.tmp-" file
// would raise the count.
size_t entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                           std::filesystem::directory_iterator()));
}

TEST(ReadFileTest, ContentAndErrors) {
  TempDir t("files");
  ASSERT_TRUE(Spit(t / "a", "hello"));
  EXPECT_EQ(*ReadFile(t / "a"), "hello");
  ASSERT_TRUE(Spit(t / "empty", ""));
  EXPECT_EQ(*ReadFile(t / "empty"), "");

  auto missing = ReadFile(t / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (t / "nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrNotExist));

  // A folder opens fine and fails on read: it must not read as empty.
  auto dir = ReadFile(t.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + t.path() + ": is a directory");
  EXPECT_FALSE(dir.error().Is(ErrNotExist));

  // "hello" is 5 bytes: a limit of 4 refuses it, and 5, the exact size, lets it through.
  auto big = ReadFile(t / "a", 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + (t / "a") + ": file larger than 4 bytes");
  EXPECT_TRUE(ReadFile(t / "a", 5));
}

TEST(WriteFileAtomicTest, ModesReplaceAndNoLeftovers) {
  TempDir t("files");
  // Under umask 077 a plain create with 0644 would end up as 0600, so the modes below match
  // because fchmod sets them.
  mode_t old = ::umask(077);
  for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0666}}) {
    // Longer than the new content, so writing over it in place without truncating would leave a
    // visible tail.
    ASSERT_TRUE(Spit(t / "f", "old content, longer"));
    ASSERT_TRUE(WriteFileAtomic(t / "f", "new", {.mode = mode}));
    EXPECT_EQ(Slurp(t / "f"), "new");
    EXPECT_EQ(modeOf(t / "f"), mode);
    EXPECT_EQ(entries(t.path()), 1u);
  }
  ::umask(old);

  // Without replace an existing file is kept and reported.
  auto kept = WriteFileAtomic(t / "f", "other", {.replace = false});
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().Is(ErrExist));
  EXPECT_EQ(Slurp(t / "f"), "new");
  ASSERT_TRUE(WriteFileAtomic(t / "g", "first", {.replace = false}));
  EXPECT_EQ(Slurp(t / "g"), "first");

  // A named temporary prefix; a failed rename (over a folder) leaves nothing.
  ASSERT_EQ(::mkdir((t / "d").c_str(), 0700), 0);
  ASSERT_TRUE(Spit(t / "d/inside", "x"));
  auto overDir = WriteFileAtomic(t / "d", "x", {.tempPrefix = ".setup-"});
  ASSERT_FALSE(overDir);
  // These are f, g and d: the file inside d is not counted, and a leftover ".setup-" file would
  // make it 4.
  EXPECT_EQ(entries(t.path()), 3u);

  // The temporary file goes in the target's folder, so a missing folder already fails at its open.
  auto noDir = WriteFileAtomic(t / "missing/f", "x");
  ASSERT_FALSE(noDir);
  EXPECT_NE(noDir.error().Message().find("no such file or directory"), std::string::npos);
}

TEST(WorkDirTest, PrivateAndRemovedWithItsContentOnEveryWayOut) {
  testsupport::TempDir t("workdir");
  ::setenv("TMPDIR", t.path().c_str(), 1);
  std::string path;
  {
    // Make reads TMPDIR during the call, so unsetting it right after does not affect the folder
    // already made.
    auto d = WorkDir::Make("vtlw-x-");
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(d) << d.error().Message();
    path = d->path();
    EXPECT_TRUE(path.starts_with(t.path() + "/vtlw-x-")) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::mkdir((*d / "sub").c_str(), 0700), 0);
    ASSERT_TRUE(testsupport::Spit(*d / "sub/f", "x"));
    WorkDir moved = std::move(*d);  // the moved-from one removes nothing
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  ::setenv("TMPDIR", (t / "missing").c_str(), 1);
  EXPECT_FALSE(WorkDir::Make("vtlw-x-"));
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace vl::files
