/*
 * Checks path cleaning, ignore patterns, the context archive and the build folder rules, mostly
 * against real files in temporary directories. The archive tests lay out a tree with put, run it
 * through pack and compare the entries read back from the produced bytes. Code that must cope with
 * little stack runs through onSmallStack, which waits for its thread, so results can be captured
 * by reference. Several tests build on state left by their earlier steps, so the order of
 * statements within them matters.
 */
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/build/build.h"
#include "internal/shared/tar/tar.h"
#include "internal/shared/testsupport/tempdir.h"

namespace vl::agent::build {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Creates missing parent folders and replaces an existing file, which lets a test swap its
// .dockerignore between two packs.
void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The names and headers run in parallel, in archive order. The raw bytes are kept so that two
// archives can be compared exactly.
struct Archive {
  std::vector<std::string> names;
  std::vector<tar::Header> headers;
  std::string bytes;
};

// Writes the archive to memory and reads it back with tar::Reader, so a malformed stream fails
// here too. The default limit of 0 means no limit.
vl::Result<Archive> pack(const std::string& dir, const std::string& dockerfile = "Dockerfile",
                         int64_t limit = 0) {
  Archive a;
  auto st = writeContextTar(
      [&](std::string_view d) -> Status {
        a.bytes.append(d);
        return Ok();
      },
      dir, dockerfile, 1700000000, limit);
  if (!st) return Fail(st.error());
  size_t pos = 0;
  tar::Reader r([&](char* b, size_t n) -> vl::Result<size_t> {
    // Hands out at most what is left, and 0 once all bytes are used, which tells the reader that
    // the input has ended.
    size_t k = std::min(n, a.bytes.size() - pos);
    std::copy_n(a.bytes.data() + pos, k, b);
    pos += k;
    return k;
  });
  for (;;) {
    auto h = r.Next();
    if (!h) return Fail(h.error());
    // An empty result without an error marks the end of the archive.
    if (!*h) break;
    a.names.push_back((*h)->Name);
    a.headers.push_back(**h);
  }
  return a;
}

TEST(BuildPathTest, CleanRelAndValidate) {
  EXPECT_EQ(cleanRel(""), ".");
  EXPECT_EQ(cleanRel("   "), ".");
  EXPECT_EQ(cleanRel("./"), ".");
  EXPECT_EQ(cleanRel("  app/web "), "app/web");
  EXPECT_EQ(cleanRel("a/../b"), "b");
  ::agent::v1::BuildImageCommand c;
  // The command is filled in one field at a time, so each expected message also shows which check
  // comes first.
  EXPECT_EQ(validate(c).error().Message(), "no image tag given");
  c.set_image_tag("t:1");
  EXPECT_EQ(validate(c).error().Message(), "no repository given");
  c.set_repo_url("http://127.0.0.1/x.git");
  for (const std::string bad : {"/srv", "a/../../b", ".."}) {
    c.set_context_path(bad);
    EXPECT_EQ(validate(c).error().Message(),
              "path \"" + bad + "\" must be relative and inside the repository");
  }
  // Climbs out of "a" but stays inside the repository, unlike "a/../../b" above.
  c.set_context_path("a/../b");
  EXPECT_TRUE(validate(c));
  c.set_dockerfile("/Dockerfile");
  EXPECT_FALSE(validate(c));
  // Zero and negative values give the default of 30 minutes. 10800 seconds is exactly three hours,
  // and one second more is cut back to that.
  EXPECT_EQ(buildDeadline(0), std::chrono::minutes(30));
  EXPECT_EQ(buildDeadline(-5), std::chrono::minutes(30));
  EXPECT_EQ(buildDeadline(10800), std::chrono::hours(3));
  EXPECT_EQ(buildDeadline(10801), std::chrono::hours(3));
  EXPECT_EQ(durationText(std::chrono::minutes(30)), "30m0s");
  EXPECT_EQ(durationText(std::chrono::hours(3)), "3h0m0s");
  EXPECT_EQ(durationText(std::chrono::seconds(1)), "1s");
}

TEST(BuildPathTest, ResolveInside) {
  testsupport::TempDir outside("ctx-out"), repo("ctx-repo");
  fs::create_directories(repo.path() + "/app");
  // The link leads to a folder that exists, so resolving it succeeds and the refusal must come
  // from the containment check.
  fs::create_symlink(outside.path(), repo.path() + "/escape");
  auto ok = resolveInside(repo.path(), "app");
  ASSERT_TRUE(ok);
  // The expected path is made canonical as well, since the temporary directory may itself lie
  // behind a link.
  EXPECT_EQ(*ok, fs::canonical(repo.path() + "/app").string());
  EXPECT_EQ(resolveInside(repo.path(), "escape").error().Message(),
            "\"escape\" points outside the repository");
  EXPECT_EQ(resolveInside(repo.path(), "missing").error().Message(),
            "\"missing\" not found in the repository");
}

TEST(ContextTarTest, DockerignoreWithExceptionsAndAlwaysIncluded) {
  testsupport::TempDir d("ctx");
  const auto& p = d.path();
  put(p + "/.dockerignore", "# comment\n\nbuild\nsecrets\n!secrets/keep.txt\n**/*.log\n");
  put(p + "/build/out.bin", "x");
  // Sits in the ignored "build" folder and is named as the Dockerfile below, so it has to be
  // packed all the same.
  put(p + "/build/Dockerfile", "FROM busybox:latest\n");
  put(p + "/secrets/a.key", "k");
  put(p + "/secrets/keep.txt", "keep");
  put(p + "/src/main.c", "int main;");
  put(p + "/src/deep/debug.log", "log");
  put(p + "/top.log", "log");
  fs::create_symlink("/etc/passwd", p + "/src/link");
  ::mkfifo((p + "/fifo").c_str(), 0644);
  auto a = pack(p, "build/Dockerfile");
  ASSERT_TRUE(a) << a.error().Message();
  // "build/" and "secrets/" have no entries of their own because they are ignored, though files
  // inside them are kept. "src/deep/" stays although its one file was dropped, and the fifo is
  // left out. The order is that of the sorted walk.
  EXPECT_THAT(a->names, ElementsAre(".dockerignore", "build/Dockerfile", "secrets/keep.txt", "src/",
                                    "src/deep/", "src/link", "src/main.c"));
  for (const auto& h : a->headers) {
    EXPECT_EQ(h.ModTime, 1700000000);
    EXPECT_EQ(h.Uid, 0);
    EXPECT_EQ(h.Uname, "");
    if (h.Name == "src/link") {
      EXPECT_EQ(h.Typeflag, tar::kTypeSymlink);
      EXPECT_EQ(h.Linkname, "/etc/passwd");
    }
  }
  // Same tree, another moment: the same bytes.
  ::utime((p + "/src/main.c").c_str(), nullptr);
  // Packed again after the file's time was changed; equal bytes show that times on disk don't
  // reach the archive.
  auto b = pack(p, "build/Dockerfile");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->bytes, b->bytes);

  // Without the exception the ignored directory is skipped whole.
  put(p + "/.dockerignore", "secrets\n");
  // The default Dockerfile doesn't exist in this tree, which is no error for the archive: a
  // required name protects a file but doesn't demand it.
  auto c = pack(p);
  ASSERT_TRUE(c);
  for (const auto& n : c->names) EXPECT_FALSE(n.starts_with("secrets")) << n;
}

// Runs `f` on a thread with the agent's small stack, as the build worker does.
void onSmallStack(const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB, far less than a usual default thread stack, so deep recursion would show up as a
  // crash.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread gets a pointer to the caller's function object, which stays valid because the join
  // below comes before the return.
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(IgnoreMatcherTest, Patterns) {
  // One pattern list, one path and whether that path is ignored. Neighbouring rows mostly differ
  // in one detail, such as "a/x/y/b" against "a/xb", where "**" has to end at a slash.
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool want;
  } cases[] = {
      {{"*.log"}, "a.log", true},
      {{"*.log"}, "d/a.log", false},
      {{"**/*.log"}, "d/e/a.log", true},
      {{"**/*.log"}, "a.log", true},
      {{"a/**/b"}, "a/b", true},
      {{"a/**/b"}, "a/x/y/b", true},
      {{"a/**/b"}, "a/xb", false},
      {{"a/**"}, "a/x/y", true},
      {{"a**b"}, "ab", true},
      {{"a**b"}, "ax/b", true},
      {{"a?c"}, "abc", true},
      {{"a?c"}, "a/c", false},
      {{"[a-c]x"}, "bx", true},
      {{"[a-c]x"}, "dx", false},
      {{"[^a-c]x"}, "dx", true},
      {{"[^a-c]x"}, "ax", false},
      {{"\\*x"}, "*x", true},
      {{"\\*x"}, "ax", false},
      {{"a.b"}, "axb", false},
      {{"(x)|y"}, "(x)|y", true},
      {{"build"}, "build/deep/out.bin", true},
      {{"deep"}, "build/deep/out.bin", false},
      {{"src", "!src/keep"}, "src/keep", false},
      {{"src", "!src/keep"}, "src/drop", true},
      {{"src", "!src/keep", "src/keep"}, "src/keep", true},
  };
  for (const auto& c : cases) {
    auto m = IgnoreMatcher::Compile(c.patterns);
    ASSERT_TRUE(m) << c.patterns.front();
    EXPECT_EQ(m->Matches(c.path), c.want) << c.patterns.front() << " vs " << c.path;
  }
  // Malformed classes must be refused when compiled: the first lacks its "]", the second has a
  // range that runs backwards.
  EXPECT_FALSE(IgnoreMatcher::Compile({"[ab"}));
  EXPECT_FALSE(IgnoreMatcher::Compile({"[z-a]"}));

  // This pair once overflowed the agent's thread stack inside the pattern engine.
  std::string deep;
  // 450 levels of two bytes plus "x.txt" make a path of 905 bytes.
  for (int i = 0; i < 450; i++) deep += "d/";
  deep += "x.txt";
  bool deepMatch = true, deepMiss = true;
  onSmallStack([&] {
    // The second pattern has many stars, the kind that costs a backtracking matcher the most.
    auto m = IgnoreMatcher::Compile({"**/*.log", "**/a*b*c*d*e"});
    deepMiss = m && m->Matches(deep);
    deepMatch = m && m->Matches(deep + "/q.log");
  });
  EXPECT_FALSE(deepMiss);
  EXPECT_TRUE(deepMatch);
}

TEST(ContextTarTest, DockerignoreIsARegularFileOfBoundedSize) {
  testsupport::TempDir d("ctx");
  const auto& p = d.path();
  put(p + "/a", "a");
  // /dev/zero has no end, so following this link would read until the size cap. The expected
  // message shows that it was refused by type instead.
  fs::create_symlink("/dev/zero", p + "/.dockerignore");
  auto linked = pack(p);
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().Message(), HasSubstr("not a regular file"));

  // The link has to go first, or put would write through it into the device.
  fs::remove(p + "/.dockerignore");
  // One byte over the cap. The content is a single comment line, so nothing but its size can be
  // the reason for the refusal.
  put(p + "/.dockerignore", std::string(kMaxDockerignoreBytes + 1, '#'));
  auto big = pack(p);
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().Message(), HasSubstr("larger than 1048576 bytes"));

  put(p + "/.dockerignore", "# just a comment\na\n");
  auto ok = pack(p);
  ASSERT_TRUE(ok) << ok.error().Message();
  // "a" is ignored as listed, while .dockerignore itself stays in the archive.
  EXPECT_THAT(ok->names, ElementsAre(".dockerignore"));
}

TEST(ContextTarTest, SizeLimit) {
  testsupport::TempDir d("ctx");
  put(d.path() + "/a", std::string(600, 'a'));
  put(d.path() + "/b/c", std::string(424, 'c'));
  // A link adds nothing to the total, so the two files make exactly 600 + 424 = 1024 bytes. That
  // passes a limit of 1024 and fails one of 1023.
  fs::create_symlink("a", d.path() + "/l");
  EXPECT_TRUE(pack(d.path(), "Dockerfile", 1024));
  auto over = pack(d.path(), "Dockerfile", 1023);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrContextTooLarge));
  auto big = pack(d.path(), "Dockerfile", int64_t{1} << 30);
  ASSERT_TRUE(big);
  // A lone "!" excludes nothing; it gets through the reading of the file and is rejected when the
  // patterns are compiled.
  put(d.path() + "/.dockerignore", "!\n");
  auto bad = pack(d.path());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("invalid .dockerignore: "));
}

TEST(ContextTarTest, TooLargeText) {
  testsupport::TempDir d("ctx");
  put(d.path() + "/a", std::string(3 << 20, 'a'));
  // 2 << 20 bytes shifted back by 20 gives the "2 MB" in the message.
  auto over = pack(d.path(), "Dockerfile", 2 << 20);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "build context is too large (more than 2 MB) — exclude what the build doesn't need "
            "with a .dockerignore");
}

}  // namespace
}  // namespace vl::agent::build

namespace vl::agent::build {
namespace {

// A tree far deeper than the old walk could take on an agent thread, with an
// exception line so that ignored folders are entered too.
TEST(ContextTarTest, DeepTreeOnTheAgentStack) {
  testsupport::TempDir d("ctx");
  std::string rel;
  // Each name is 47 or 48 bytes long, so the whole relative path comes to 3125 bytes: very deep,
  // yet below the usual Linux path limit of 4096.
  for (int i = 0; i < 64; ++i)
    rel += (i ? "/" : "") + std::string("level-") + std::to_string(i) + std::string(40, 'n');
  put(d.path() + "/" + rel + "/leaf.txt", "leaf");
  put(d.path() + "/" + rel + "/drop.log", "x");
  // "!keep.log" matches no file here, but having an exception makes the walk enter ignored
  // folders.
  put(d.path() + "/.dockerignore", "**/*.log\n!keep.log\n");
  // Starts as a failure, so the test can't pass unless the thread really stored a result.
  vl::Result<Archive> a = Fail(Error("not run"));
  onSmallStack([&] { a = pack(d.path()); });
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->names.size(), 1u + 64u + 1u);  // .dockerignore, the folders, the leaf
  EXPECT_EQ(a->names.back(), rel + "/leaf.txt");
  // Index 0 is .dockerignore and 1 to 64 are the folders, so 64 is the deepest one.
  EXPECT_EQ(a->names[64], rel + "/");
}

// The folder builds go in: refused unless it is a real folder of the agent's
// user that nobody else can write, and never changed through a link.
TEST(BuildFolderTest, OnlyASafeFolder) {
  testsupport::TempDir d("folder");
  const std::string p = d.path();
  ASSERT_EQ(::mkdir((p + "/target").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((p + "/target").c_str(), (p + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((p + "/foreign").c_str(), 0700), 0);
  // Only root can give a folder to another user. Without root, "/" serves as the folder that
  // belongs to someone else.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((p + "/foreign").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::mkdir((p + "/shared").c_str(), 0700), 0);
  // Set with chmod because the mode given to mkdir is reduced by the umask, which would remove the
  // write bits under test.
  ASSERT_EQ(::chmod((p + "/shared").c_str(), 01777), 0);
  put(p + "/file", "x");
  struct Case {
    // A non-empty want is the part of the message that gives the reason; the prefix naming the
    // folder is checked for all refusals.
    std::string dir, want;  // empty: accepted
  } cases[] = {
      {p + "/new/builds", ""},
      {p + "/target", ""},
      {p + "/link", "it is a symbolic link"},
      {p + "/shared", "it is writable by other users (mode 1777)"},
      {p + "/file", "it is not a folder"},
      {root ? p + "/foreign" : "/", "not by the agent's user"},
  };
  for (const auto& c : cases) {
    auto st = PrepareBuildFolder(c.dir);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.dir << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << c.dir;
    EXPECT_THAT(st.error().Message(),
                HasSubstr("failed to create build directory: \"" + c.dir + "\" can't be used: "));
    EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
  }
  struct stat st {};
  ASSERT_EQ(::stat((p + "/new/builds").c_str(), &st), 0);
  // A folder that had to be created is private to its owner, while an accepted existing one keeps
  // its mode.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((p + "/target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the link's target is left as it was

  // Leftovers: only scratch trees go, and only from a safe folder.
  put(p + "/target/build-x1/src/.git/HEAD", "ref");
  put(p + "/target/build-x2", "");
  put(p + "/target/notes", "kept");
  put(p + "/target/build-x3/escape", "");
  // put was used just to create the build-x3 folder; its file makes way for a link of the same
  // name.
  fs::remove(p + "/target/build-x3/escape");
  ASSERT_EQ(::symlink((p + "/file").c_str(), (p + "/target/build-x3/escape").c_str()), 0);
  auto n = RemoveLeftovers(p + "/target");
  ASSERT_TRUE(n) << n.error().Message();
  // Two scratch folders and the plain file build-x2 are counted; "notes" lacks the prefix and
  // stays.
  EXPECT_EQ(*n, 3);
  EXPECT_TRUE(fs::exists(p + "/target/notes"));
  EXPECT_TRUE(fs::exists(p + "/file"));  // a link inside is removed, not followed
  EXPECT_FALSE(RemoveLeftovers(p + "/link"));
  // A folder that doesn't exist has no leftovers, so the count is 0 and not an error.
  EXPECT_EQ(*RemoveLeftovers(p + "/missing"), 0);
}

}  // namespace
}  // namespace vl::agent::build
