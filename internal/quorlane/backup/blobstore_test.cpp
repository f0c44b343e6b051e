#include "internal/quorlane/backup/blobstore.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "internal/shared/text/ids.h"

namespace vl::backup {
namespace {

namespace fs = std::filesystem;

// Files this process writes may not grow past `bytes` while it lives (it
// stands in for a full disk); the signal the kernel sends past it is ignored,
// so the write fails with EFBIG instead.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &was_);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit small = old_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &was_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct sigaction was_ {};
  rlimit old_{};
};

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
  // Pieces that direct writes cannot take, or too few to overlap anything.
  for (BlobLimits bad : {BlobLimits{.piece_bytes = 0}, BlobLimits{.piece_bytes = 5000},
                         BlobLimits{.pieces = 1}, BlobLimits{.direct_writers = 0}})
    EXPECT_FALSE(BlobStore::Make((dir_ / "bad").string(), bad))
        << bad.piece_bytes << " " << bad.pieces << " " << bad.direct_writers;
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
    auto s = [&] {
      FileSizeLimit limit(9 << 20);
      return roomy->Save("x", std::nullopt, body(std::string(40 << 20, 'w'), 1 << 20));
    }();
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

// The archive written in place, as the plain method has it: the file created
// or truncated, then every byte of the body written into it where it lies.
Status writeInPlace(const std::string& path, const BlobReadFunc& read) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  std::vector<char> buf(256 << 10);
  Status st = Ok();
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) {
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    for (size_t off = 0; off < *n;) {
      ssize_t k = ::write(fd, buf.data() + off, *n - off);
      if (k < 0) {
        st = Failf("write {}: {}", path, std::strerror(errno));
        break;
      }
      off += static_cast<size_t>(k);
    }
    if (!st) break;
  }
  ::close(fd);
  return st;
}

// The files of a directory by name, with their bytes.
std::map<std::string, std::string> filesOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out[e.path().filename().string()] = ss.str();
  }
  return out;
}

// The store's way (a temporary file filled piece by piece through the
// hashing and writing threads, direct writes where the file system takes
// them, then the rename) and the plain write in place leave the same archive
// files, byte for byte, under the same names, for bodies of every shape: empty,
// one byte, around the pieces' and the direct writes' sizes, and each
// archive replaced by a shorter and then a longer one. Beside them the store
// keeps only each archive's digest, and no temporary file.
TEST_F(BlobStoreTest, ArchivesEqualThoseWrittenInPlace) {
  // Pieces of four sectors, so that sector and piece boundaries differ.
  const size_t piece = 16 << 10;
  auto b = make({.max_bytes = 64 << 20, .reserve_bytes = 0, .piece_bytes = piece});
  ASSERT_TRUE(b);
  const fs::path plain = dir_ / "plain";
  fs::create_directories(plain);
  struct Case {
    std::string id;
    size_t size;
    size_t chunk;  // how the body arrives
  };
  std::vector<Case> cases = {
      {"empty", 0, 1000},
      {"one", 1, 1000},
      {"sector", 4096, 4096},
      {"odd", 4097, 333},
      {"piece", piece, 1 << 20},
      {"piece-and-one", piece + 1, 6007},
      {"pieces", 3 * piece - 1, 1 << 20},
      {"many", 9 * piece + 12345, 9973},
      // The same archives again, shorter and then longer.
      {"pieces", 5000, 1000},
      {"many", 2 * piece + 7, 1 << 20},
      {"one", piece + 4096, 4096},
  };
  for (const auto& [id, size, chunk] : cases) {
    SCOPED_TRACE(id + " " + std::to_string(size));
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + size) % 253);
    auto saved = b->Save(id, size, body(data, chunk));
    ASSERT_TRUE(saved) << saved.error().Message();
    ASSERT_TRUE(writeInPlace((plain / (id + ".tar")).string(), body(data, chunk)));
    EXPECT_EQ(fs::path(saved->path).filename(), id + ".tar");
    EXPECT_EQ(saved->size, static_cast<int64_t>(size));
    auto back = readAll(*b, saved->path);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == data);
  }
  auto stored = filesOf(b->Dir());
  auto inPlace = filesOf(plain);
  for (const auto& [name, bytes] : inPlace) {
    auto it = stored.find(name);
    ASSERT_NE(it, stored.end()) << name;
    EXPECT_TRUE(it->second == bytes)
        << name << ": " << it->second.size() << " against " << bytes.size() << " bytes";
    EXPECT_EQ(stored.count(name + ".sha256"), 1u) << name;
  }
  EXPECT_EQ(stored.size(), 2 * inPlace.size()) << "nothing else beside the archives";
}

// Pieces are written side by side at their own offsets, into a file given its
// declared size first, or grown as they land when the length is not known:
// either way the archive is the body, byte for byte and no longer, also past
// a full turn of the pieces; a write refused partway fails the upload whole.
TEST_F(BlobStoreTest, ArchivesOfUnknownLengthEqualDeclaredOnes) {
  // The smallest pieces: a full turn of them is a few dozen KiB. (The bench
  // moves archives of GiBs through the pieces the server uses.)
  const size_t piece = 4096;
  auto b = make({.max_bytes = 64 << 20, .reserve_bytes = 0, .piece_bytes = piece});
  ASSERT_TRUE(b);
  for (size_t size : {piece - 1, 8 * piece, 13 * piece + 4097}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 167 + i / piece) % 251);
    for (bool declared : {true, false}) {
      const std::string id = (declared ? "declared-" : "streamed-") + std::to_string(size);
      SCOPED_TRACE(id);
      auto saved =
          b->Save(id, declared ? std::optional<uint64_t>(size) : std::nullopt, body(data, 1000));
      ASSERT_TRUE(saved) << saved.error().Message();
      EXPECT_EQ(fs::file_size(saved->path), size);
      EXPECT_TRUE(slurp(saved->path) == data);
      auto back = readAll(*b, saved->path);
      ASSERT_TRUE(back) << back.error().Message();
    }
  }

  auto s = [&] {
    FileSizeLimit limit(9 * piece);
    return b->Save("declared-" + std::to_string(piece - 1), 40 * piece,
                   body(std::string(40 * piece, 'w'), 3000));
  }();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("File too large"), std::string::npos) << s.error().Message();
  EXPECT_EQ(fs::file_size(b->PathOf("declared-" + std::to_string(piece - 1))), piece - 1);
  EXPECT_EQ(filesOf(b->Dir()).size(), 12u) << "six archives and their digests, nothing else";
}

// However the bytes reach the file (direct writes; the page cache from the
// start; direct writes the file system turns down partway), their writeback
// keeps up with the upload: by the final fsync every window but the last two
// is on the disk, so that fsync has little left to do. The archive is the
// body either way, and the save says which way it took. What was written back
// before the end is out of the page cache too (a memory file system keeps it).
TEST_F(BlobStoreTest, EveryWayOfWritingSendsTheBytesToTheDiskAsTheyArrive) {
  const size_t piece = 4096;
  const uint64_t window = 4 * piece;
  // Where the directory's file system refuses direct writes, the first way is
  // the page cache too.
  fs::create_directories(dir_);
  const std::string probe = (dir_ / "probe").string();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
  const bool direct = fd >= 0;
  if (fd >= 0) ::close(fd);
  fs::remove(probe);
  struct statfs sfs {};
  const bool in_memory = ::statfs(dir_.c_str(), &sfs) == 0 && sfs.f_type == 0x01021994;
  // Pages of the file's first `n` bytes still in the page cache.
  auto cached = [](const std::string& path, uint64_t n) -> long {
    const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0 || n == 0) {
      if (f >= 0) ::close(f);
      return f < 0 ? -1 : 0;
    }
    void* m = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, f, 0);
    ::close(f);
    if (m == MAP_FAILED) return -1;
    const size_t pages = (n + 4095) / 4096;
    std::vector<unsigned char> vec(pages);
    long resident = ::mincore(m, n, vec.data()) == 0 ? 0 : -1;
    for (size_t i = 0; resident >= 0 && i < pages; ++i) resident += vec[i] & 1;
    ::munmap(m, n);
    return resident;
  };
  struct Case {
    const char* name;
    bool direct_writes;
    uint64_t refused_from;
    BlobWrites want;
  };
  const Case cases[] = {
      {"direct", true, 0, direct ? BlobWrites::Direct : BlobWrites::PageCache},
      {"page cache", false, 0, BlobWrites::PageCache},
      {"direct, refused at the third piece", true, 3,
       direct ? BlobWrites::DirectThenPageCache : BlobWrites::PageCache},
      {"direct, refused near the end", true, 34,
       direct ? BlobWrites::DirectThenPageCache : BlobWrites::PageCache},
  };
  for (const auto& tc : cases) {
    auto b = make({.max_bytes = 64 << 20,
                   .reserve_bytes = 0,
                   .piece_bytes = piece,
                   .direct_writes = tc.direct_writes,
                   .direct_refused_from = tc.refused_from});
    ASSERT_TRUE(b);
    for (size_t size : {40 * piece + 123, 9 * window}) {
      for (bool declared : {true, false}) {
        SCOPED_TRACE(std::string(tc.name) + " " + std::to_string(size) +
                     (declared ? " declared" : " streamed"));
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 37 + i / piece) % 253);
        const std::string id = "w" + std::to_string(size) + (declared ? "d" : "s");
        auto saved =
            b->Save(id, declared ? std::optional<uint64_t>(size) : std::nullopt, body(data, 3001));
        ASSERT_TRUE(saved) << saved.error().Message();
        EXPECT_EQ(saved->writes, tc.want) << BlobWritesName(saved->writes);
        EXPECT_LE(saved->flushed_early, size);
        EXPECT_GE(saved->flushed_early + 2 * window, size) << saved->flushed_early;
        if (!in_memory) {
          EXPECT_EQ(cached(saved->path, saved->flushed_early), 0);
        }
        EXPECT_TRUE(slurp(saved->path) == data);
        auto back = readAll(*b, saved->path);
        ASSERT_TRUE(back) << back.error().Message();
        ASSERT_TRUE(b->Remove(saved->path));
      }
    }
  }
}

}  // namespace
}  // namespace vl::backup
