#include "internal/quorlane/backup/blobstore.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/shared/text/ids.h"

namespace vl::backup {
namespace {

namespace fs = std::filesystem;

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vl-blobstore-" + RandomToken().substr(0, 12));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<const BlobStore> make(BlobLimits l = {.max_bytes = 1 << 20, .reserve_bytes = 0}) {
    auto b = BlobStore::Make((dir_ / "archives").string(), l);
    EXPECT_TRUE(b) << b.error().Message();
    return b ? *b : nullptr;
  }
  // A body of `data` in pieces of `piece`, failing after `fail_after` bytes.
  static BlobReadFunc body(std::string data, size_t piece = 1000,
                           std::optional<size_t> fail_after = std::nullopt) {
    auto at = std::make_shared<size_t>(0);
    return [data = std::move(data), piece, fail_after, at](char* out, size_t n) -> Result<size_t> {
      if (fail_after && *at >= *fail_after) return Failf("connection reset");
      size_t k = std::min({n, piece, data.size() - *at});
      std::copy_n(data.data() + *at, k, out);
      *at += k;
      return k;
    };
  }
  static Result<std::string> readAll(const BlobStore& b, const std::string& path) {
    auto r = b.Open(path);
    if (!r) return Fail(r.error());
    std::string out;
    char buf[777];
    for (;;) {
      auto n = (*r)->Read(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }
  static std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(BlobStoreTest, SavesWholeArchivesPrivatelyAndReadsThemBack) {
  auto b = make({.max_bytes = 16 << 20, .reserve_bytes = 0});
  ASSERT_TRUE(b);
  EXPECT_TRUE(fs::path(b->Dir()).is_absolute());
  EXPECT_EQ(fs::status(b->Dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Past several of the pieces an upload moves through, ending mid-piece.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1 << 20}, size_t{(13 << 20) + 7}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 % 251);
    std::string id = "b" + std::to_string(size);
    auto saved = b->Save(id, size == 1 ? std::nullopt : std::optional<uint64_t>(size), body(data));
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(saved->path, b->PathOf(id));
    EXPECT_EQ(saved->size, static_cast<int64_t>(size));
    struct stat st {};
    ASSERT_EQ(::stat(saved->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = readAll(*b, saved->path);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, data);
  }
  // A relative directory is taken from where the server started.
  auto rel = BlobStore::Make("rel-" + RandomToken().substr(0, 8), {});
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_TRUE(fs::path((*rel)->Dir()).is_absolute());
  fs::remove_all((*rel)->Dir());
}

// Whatever breaks an upload, the archive before it stays byte for byte and no
// temporary file is left behind.
TEST_F(BlobStoreTest, AFailedUploadLeavesTheEarlierArchiveAlone) {
  auto b = make();
  ASSERT_TRUE(b);
  const std::string good(300000, 'g');
  auto first = b->Save("x", good.size(), body(good));
  ASSERT_TRUE(first) << first.error().Message();
  struct Case {
    const char* name;
    std::optional<uint64_t> declared;
    BlobReadFunc read;
    const Error* want;  // nullptr: any error
  };
  const std::string big((1 << 20) + 1, 'n');
  const Case cases[] = {
      {"cut mid-body", 400000, body(std::string(400000, 'n'), 1000, 200000), nullptr},
      {"ends short of its length", 400000, body(std::string(200000, 'n')), nullptr},
      {"declared past the cap", big.size(), body(big), &ErrArchiveTooLarge},
      {"streamed past the cap", std::nullopt, body(big), &ErrArchiveTooLarge},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = b->Save("x", tc.declared, tc.read);
    ASSERT_FALSE(s);
    if (tc.want) {
      EXPECT_TRUE(s.error().Is(*tc.want)) << s.error().Message();
    }
    EXPECT_EQ(slurp(first->path), good);
    auto back = readAll(*b, first->path);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->size(), good.size());
  }
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(b->Dir())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);  // the archive and its digest

  // The file system refuses a write well into the upload (a file size limit
  // stands in for a full disk): the save fails with it, nothing is left.
  {
    auto roomy = make({.max_bytes = 64 << 20, .reserve_bytes = 0});
    ASSERT_TRUE(roomy);
    struct sigaction ignore {
    }, was{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &was);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 9 << 20;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto s = roomy->Save("x", std::nullopt, body(std::string(40 << 20, 'w'), 1 << 20));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &was, nullptr);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find("File too large"), std::string::npos) << s.error().Message();
    EXPECT_EQ(slurp(first->path), good);
  }
  files = 0;
  for (const auto& e : fs::directory_iterator(b->Dir())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);

  auto tight = make({.max_bytes = 1 << 20, .reserve_bytes = uint64_t{1} << 62});
  ASSERT_TRUE(tight);
  auto s = tight->Save("x", 10, body("0123456789"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrNoSpace)) << s.error().Message();
  EXPECT_EQ(slurp(first->path), good);
}

TEST_F(BlobStoreTest, AChangedArchiveFailsBeforeItsLastBytes) {
  auto b = make();
  ASSERT_TRUE(b);
  const std::string data(5000, 'd');
  auto saved = b->Save("f", data.size(), body(data));
  ASSERT_TRUE(saved) << saved.error().Message();
  {
    std::fstream f(saved->path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2500);
    f.put('e');
  }
  auto r = b->Open(saved->path);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Size(), data.size());
  char buf[4000];
  auto n = (*r)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4000u);
  n = (*r)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrDigestMismatch)) << n.error().Message();
  EXPECT_FALSE((*r)->Read(buf, sizeof buf));

  // Without its digest an archive does not open; removal takes both.
  ASSERT_TRUE(b->Remove(saved->path));
  EXPECT_FALSE(fs::exists(saved->path));
  EXPECT_FALSE(b->Open(saved->path));
  EXPECT_TRUE(b->Remove(saved->path));  // already gone
}

TEST_F(BlobStoreTest, StartUpRemovesTemporaryFilesOfUnfinishedUploads) {
  auto b = make();
  ASSERT_TRUE(b);
  std::ofstream(b->Dir() + "/.y.tar.0123456789abcdef.part") << "half";
  std::ofstream(b->Dir() + "/keep.tar") << "other";
  auto again = make();
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::exists(b->Dir() + "/.y.tar.0123456789abcdef.part"));
  EXPECT_TRUE(fs::exists(b->Dir() + "/keep.tar"));
}

}  // namespace
}  // namespace vl::backup
