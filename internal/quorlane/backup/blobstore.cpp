#include "internal/quorlane/backup/blobstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/shared/files/create.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/sha256_stream.h"

namespace vl::backup {
namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr size_t kDirectAlign = 4096;
// Free space is looked at again after this many pieces.
constexpr uint64_t kSpaceRecheckPieces = 16;
// Written bytes are sent to the disk in windows of this many pieces as they arrive.
constexpr uint64_t kWritebackPieces = 4;

Error sysError(std::string_view what, const std::string& path, int err) {
  return Failf("{} {}: {}", what, path, std::strerror(err)).error();
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", path, errno));
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return Ok();
}

Status syncDir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return Fail(sysError("open", dir, errno));
  if (::fsync(d.get()) != 0) return Fail(sysError("fsync", dir, errno));
  return Ok();
}

// A file only this process writes, removed unless kept.
class TempFile {
 public:
  TempFile(std::string dir, std::string_view stem) {
    path_ = dir + "/." + std::string(stem) + "." + RandomToken().substr(0, 16) +
            std::string(kPartSuffix);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    err_ = fd_ < 0 ? errno : 0;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  Status opened() const {
    if (fd_ < 0) return Fail(sysError("create", path_, err_));
    return Ok();
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Flushed and closed, then renamed to `to`; `flushed` gets the fsync's time.
  Status commit(const std::string& to, std::chrono::nanoseconds* flushed = nullptr) {
    const auto t0 = std::chrono::steady_clock::now();
    if (::fsync(fd_) != 0) return Fail(sysError("fsync", path_, errno));
    if (flushed) *flushed = std::chrono::steady_clock::now() - t0;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(sysError("close", path_, errno));
    if (::rename(path_.c_str(), to.c_str()) != 0) return Fail(sysError("rename", to, errno));
    kept_ = true;
    return Ok();
  }

 private:
  std::string path_;
  int fd_ = -1;
  int err_ = 0;
  bool kept_ = false;
};

// The pieces an upload fills, each hashed on one thread and written on
// others while the request thread receives the next: receiving, hashing and
// writing overlap instead of taking turns, and the pieces give each side
// room for the others' hiccups on a busy machine. The request thread waits
// only when every piece is still in use.
//
// Bytes go through the page cache, one writer, by default: with its windows'
// writeback that keeps up with `cp` and `sync` on ext4, where direct writes
// into the preallocated file came out slower and swung more. With `direct_writes`, whole pieces go to the disk with
// O_DIRECT where the file system takes it, several at once at their own
// offsets; the file is first given its declared size, so those writes land
// in allocated blocks and need not queue behind each other. The short last
// piece, and a file system that refuses O_DIRECT from the start or from some
// write on, go through the page cache.
//
// Whatever way they went, written bytes are sent to the disk in windows as
// they arrive: once every piece of a window is written (the contiguous
// written front passed it), the writer that moved the front starts its
// writeback and waits for the window before it, so at most a few windows of
// dirty pages are ever left and the final fsync finds little to do; a window
// waited for leaves the page cache, so that an archive does not push out what
// the machine's other work keeps cached. Writers
// take no piece more than two windows past the one being written back, so
// that bound holds with several writers too; on bytes written directly the
// window's flush finds nothing to write and costs a system call.
class Pipeline {
 public:
  Pipeline(int fd, const std::string& path, std::optional<uint64_t> declared,
           const BlobLimits& limits)
      : fd_(fd),
        path_(path),
        piece_(limits.piece_bytes),
        window_(kWritebackPieces * limits.piece_bytes),
        refused_from_(limits.direct_refused_from),
        pieces_(limits.pieces) {
    for (auto& p : pieces_) p.data.resize(piece_ + kDirectAlign);
    int fl = ::fcntl(fd_, F_GETFL);
    const bool direct =
        limits.direct_writes && fl >= 0 && ::fcntl(fd_, F_SETFL, fl | O_DIRECT) == 0;
    direct_ = direct;
    writes_ = direct ? BlobWrites::Direct : BlobWrites::PageCache;
    // Where it cannot be had, the writes still land, only one after another.
    // A memory file system has no blocks to allocate: there it would only
    // clear every page of the archive before the first byte is written.
    struct statfs fs {};
    const bool in_memory = ::fstatfs(fd_, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    if (direct && declared && *declared > 0 && !in_memory)
      (void)::fallocate(fd_, 0, 0, static_cast<off_t>(*declared));
    try {
      hasher_ = std::thread([this] { hashEach(); });
      for (size_t i = 0; i < (direct ? limits.direct_writers : 1); ++i)
        writers_.emplace_back([this] { writeEach(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Pipeline() { stop(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // A piece's bytes of room for the next piece, or a failure to hash or write.
  Result<char*> Next() {
    std::unique_lock<std::mutex> g(mu_);
    room_.wait(g,
               [&] { return !status_ || filled_ - std::min(hashed_, written_) < pieces_.size(); });
    if (!status_) return Fail(status_.error());
    return aligned(at(filled_));
  }
  // The piece Next gave, holding `n` bytes; only the last is short of a piece.
  void Push(size_t n) {
    {
      std::lock_guard<std::mutex> g(mu_);
      at(filled_).size = n;
      ++filled_;
    }
    hash_ready_.notify_one();
    write_ready_.notify_one();
  }
  struct Done {
    std::string digest;
    BlobWrites writes;
    uint64_t flushed;
  };
  // Every pushed piece hashed and written: the digest of them all, how they
  // were written and how many bytes were already written back.
  Result<Done> Finish() {
    std::unique_lock<std::mutex> g(mu_);
    room_.wait(
        g, [&] { return !status_ || (hashed_ == filled_ && written_ == filled_ && !flushing_); });
    if (!status_) return Fail(status_.error());
    return Done{hash_.FinishHex(), writes_, waited_};
  }

 private:
  struct Piece {
    std::vector<char> data;
    size_t size = 0;
    bool written = false;
  };
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closing_ = true;
    }
    wakeAll();
    if (hasher_.joinable()) hasher_.join();
    for (auto& w : writers_) w.join();
    writers_.clear();
  }
  void wakeAll() {
    room_.notify_all();
    hash_ready_.notify_all();
    write_ready_.notify_all();
  }
  void fail(Status s) {
    if (status_) status_ = std::move(s);
    wakeAll();
  }
  void hashEach() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      hash_ready_.wait(g, [&] { return closing_ || hashed_ < filled_; });
      // Closing with pieces left: the upload failed, its file goes.
      if (closing_ || !status_) return;
      Piece& p = at(hashed_);
      g.unlock();
      hash_.Update(std::string_view(aligned(p), p.size));
      g.lock();
      ++hashed_;
      room_.notify_one();
    }
  }
  // A piece that may be written now: received, and not too far ahead of the
  // window being written back.
  bool claimable() const {
    return claimed_ < filled_ && claimed_ * piece_ < started_ + 2 * window_;
  }
  // Takes the next piece nobody writes yet and writes it at its offset; a
  // piece counts as written once it and all before it are.
  void writeEach() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      write_ready_.wait(g, [&] { return closing_ || !status_ || claimable(); });
      if (closing_ || !status_) return;
      const uint64_t i = claimed_++;
      Piece& p = at(i);
      g.unlock();
      Status s = write(aligned(p), p.size, i);
      g.lock();
      if (!s) return fail(std::move(s));
      p.written = true;
      while (written_ < claimed_ && at(written_).written) {
        at(written_).written = false;
        front_ += at(written_).size;
        ++written_;
      }
      room_.notify_one();
      flushWindows(g);
    }
  }
  // Every window the written front passed: its writeback started, the one
  // before it waited for. One writer at a time does this, the lock released
  // meanwhile; a failure here is the final fsync's to report.
  void flushWindows(std::unique_lock<std::mutex>& g) {
    if (flushing_) return;
    flushing_ = true;
    while (!closing_ && front_ - started_ >= window_) {
      const uint64_t from = started_;
      g.unlock();
      (void)::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(window_),
                              SYNC_FILE_RANGE_WRITE);
      if (from >= window_) {
        (void)::sync_file_range(
            fd_, static_cast<off_t>(from - window_), static_cast<off_t>(window_),
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        (void)::posix_fadvise(fd_, static_cast<off_t>(from - window_),
                              static_cast<off_t>(window_), POSIX_FADV_DONTNEED);
      }
      g.lock();
      started_ += window_;
      waited_ = from;
      write_ready_.notify_all();
    }
    flushing_ = false;
    room_.notify_one();
  }
  Piece& at(uint64_t i) { return pieces_[i % pieces_.size()]; }
  static char* aligned(Piece& p) {
    auto at = reinterpret_cast<uintptr_t>(p.data.data());
    return p.data.data() + ((kDirectAlign - at % kDirectAlign) % kDirectAlign);
  }
  Status write(const char* data, size_t n, uint64_t piece) {
    off_t at = static_cast<off_t>(piece * piece_);
    if (direct_ && n % kDirectAlign != 0) buffered();
    if (direct_ && refused_from_ > 0 && piece + 1 >= refused_from_) refused();
    if (direct_) {
      ssize_t k;
      do {
        k = ::pwrite(fd_, data, n, at);
      } while (k < 0 && errno == EINTR);
      if (k == static_cast<ssize_t>(n)) return Ok();
      if (k < 0 && errno != EINVAL) return Fail(sysError("write", path_, errno));
      // Refused for its alignment, or cut short: the rest the usual way.
      refused();
      if (k > 0) {
        data += k;
        n -= static_cast<size_t>(k);
        at += k;
      }
    }
    while (n > 0) {
      ssize_t k = ::pwrite(fd_, data, n, at);
      if (k < 0) {
        if (errno == EINTR) continue;
        return Fail(sysError("write", path_, errno));
      }
      data += k;
      n -= static_cast<size_t>(k);
      at += k;
    }
    return Ok();
  }
  // O_DIRECT is a property of the open file, so this goes for every writer;
  // their pieces in flight are unaffected.
  void buffered() {
    direct_ = false;
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd_, F_SETFL, fl & ~O_DIRECT);
  }
  void refused() {
    buffered();
    std::lock_guard<std::mutex> g(mu_);
    writes_ = BlobWrites::DirectThenPageCache;
  }

  const int fd_;
  const std::string& path_;
  const size_t piece_;
  const uint64_t window_;
  const uint64_t refused_from_;
  std::atomic<bool> direct_{false};
  std::vector<Piece> pieces_;
  std::mutex mu_;
  // The request thread waits for room (or the end), the others for work;
  // each is woken only by what it waits for.
  std::condition_variable room_, hash_ready_, write_ready_;
  // Pieces received, hashed, given to a writer, and written with all before.
  uint64_t filled_ = 0, hashed_ = 0, claimed_ = 0, written_ = 0;
  bool closing_ = false;
  // Ok until hashing or writing fails, then the first failure.
  Status status_ = Ok();
  Sha256Stream hash_;
  BlobWrites writes_;
  // The windowed writeback: bytes written with all before them, the start of
  // the window whose writeback was started last, the bytes waited for, and
  // whether a writer is at it.
  uint64_t front_ = 0, started_ = 0, waited_ = 0;
  bool flushing_ = false;
  std::thread hasher_;
  std::vector<std::thread> writers_;
};

std::string digestPath(const std::string& archive) {
  return archive + ".sha256";
}

class FileReader final : public BlobReader {
 public:
  FileReader(int fd, uint64_t size, std::string digest, std::string path)
      : fd_(fd), size_(size), want_(std::move(digest)), path_(std::move(path)) {}
  uint64_t Size() const override { return size_; }
  Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return Fail(failed_->error());
    if (at_ == size_) {
      if (!checked_) {
        if (auto s = finish(); !s) return Fail(s.error());
      }
      return size_t{0};
    }
    uint64_t left = size_ - at_;
    if (n > left) n = static_cast<size_t>(left);
    ssize_t k;
    do {
      k = ::read(fd_.get(), out, n);
    } while (k < 0 && errno == EINTR);
    if (k < 0) return fail(sysError("read", path_, errno));
    if (k == 0) return fail(Failf("backup archive {} ended early", path_).error());
    at_ += static_cast<uint64_t>(k);
    hash_.Update(std::string_view(out, static_cast<size_t>(k)));
    // The last bytes go out only once the whole is known to match.
    if (at_ == size_) {
      if (auto s = finish(); !s) return Fail(s.error());
    }
    return static_cast<size_t>(k);
  }

 private:
  Status finish() {
    checked_ = true;
    if (!ConstantTimeEqual(hash_.FinishHex(), want_)) {
      failed_ = Fail(ErrDigestMismatch);
      return Fail(ErrDigestMismatch);
    }
    return Ok();
  }
  Result<size_t> fail(Error e) {
    failed_ = Fail(e);
    return Fail(std::move(e));
  }

  Fd fd_;
  uint64_t size_;
  std::string want_;
  std::string path_;
  uint64_t at_ = 0;
  bool checked_ = false;
  std::optional<Status> failed_;
  Sha256Stream hash_;
};

}  // namespace

Result<std::shared_ptr<const BlobStore>> BlobStore::Make(const std::string& dir,
                                                         BlobLimits limits) {
  if (dir.empty()) return Failf("backup directory not set");
  if (limits.piece_bytes == 0 || limits.piece_bytes % kDirectAlign != 0 || limits.pieces < 2 ||
      limits.direct_writers == 0)
    return Failf("backup archive pieces: {} of {} bytes, {} writers", limits.pieces,
                 limits.piece_bytes, limits.direct_writers);
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return Failf("backup directory {}: {}", dir, ec.message());
  std::string path = abs.lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (auto s = files::MakeDirs(path); !s) return Fail(s.error());
  // Temporary files of uploads a stopped server never finished.
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.starts_with(".") && name.ends_with(kPartSuffix) && name.size() > 6)
        ::unlink((path + "/" + std::string(name)).c_str());
    }
    ::closedir(d);
  }
  return std::shared_ptr<const BlobStore>(new BlobStore(std::move(path), limits));
}

std::string_view BlobWritesName(BlobWrites w) {
  switch (w) {
    case BlobWrites::Direct:
      return "direct";
    case BlobWrites::PageCache:
      return "page cache";
    case BlobWrites::DirectThenPageCache:
      return "direct, then page cache";
  }
  return "unknown";
}

std::string BlobStore::PathOf(std::string_view id) const {
  return dir_ + "/" + std::string(id) + ".tar";
}

Status BlobStore::checkSpace(uint64_t more) const {
  struct statvfs v {};
  if (::statvfs(dir_.c_str(), &v) != 0) return Fail(sysError("statvfs", dir_, errno));
  uint64_t avail = static_cast<uint64_t>(v.f_bavail) * static_cast<uint64_t>(v.f_frsize);
  if (limits_.reserve_bytes > avail || more > avail - limits_.reserve_bytes)
    return Fail(ErrNoSpace);
  return Ok();
}

Result<BlobStore::Saved> BlobStore::Save(std::string_view id, std::optional<uint64_t> declared,
                                         const BlobReadFunc& read) const {
  if (declared && *declared > limits_.max_bytes) return Fail(ErrArchiveTooLarge);
  if (auto s = checkSpace(declared.value_or(0)); !s) return Fail(s.error());
  std::string path = PathOf(id);
  TempFile tmp(dir_, std::string(id) + ".tar");
  if (auto s = tmp.opened(); !s) return Fail(s.error());
  uint64_t total = 0, since_check = 0;
  std::string hex;
  Saved out{.path = path};
  std::optional<Pipeline> pipeline;
  try {
    pipeline.emplace(tmp.fd(), tmp.path(), declared, limits_);
  } catch (const std::exception& e) {
    // Out of threads or memory: this upload fails, the server goes on.
    return Failf("backup archive {}: {}", tmp.path(), e.what());
  }
  {
    Pipeline& writer = *pipeline;
    for (bool end = false; !end;) {
      auto next = writer.Next();
      if (!next) return Fail(next.error());
      char* buf = *next;
      size_t have = 0;
      while (have < limits_.piece_bytes) {
        auto n = read(buf + have, limits_.piece_bytes - have);
        if (!n) return Fail(n.error());
        if (*n == 0) {
          end = true;
          break;
        }
        have += *n;
        if (total + have > limits_.max_bytes) return Fail(ErrArchiveTooLarge);
      }
      total += have;
      since_check += have;
      if (since_check >= kSpaceRecheckPieces * limits_.piece_bytes && !declared) {
        since_check = 0;
        if (auto s = checkSpace(0); !s) return Fail(s.error());
      }
      if (have > 0) writer.Push(have);
    }
    auto done = writer.Finish();
    if (!done) return Fail(done.error());
    hex = std::move(done->digest) + "\n";
    out.writes = done->writes;
    out.flushed_early = done->flushed;
  }
  pipeline.reset();
  if (declared && total != *declared)
    return Failf("backup archive ended after {} of {} bytes", total, *declared);
  TempFile sum(dir_, std::string(id) + ".tar.sha256");
  if (auto s = sum.opened(); !s) return Fail(s.error());
  if (auto s = writeAll(sum.fd(), hex.data(), hex.size(), sum.path()); !s) return Fail(s.error());
  // The digest first: a crash between the two renames leaves an archive that
  // fails its check rather than a changed one that passes.
  if (auto s = sum.commit(digestPath(path)); !s) return Fail(s.error());
  if (auto s = tmp.commit(path, &out.final_flush); !s) return Fail(s.error());
  if (auto s = syncDir(dir_); !s) return Fail(s.error());
  out.size = static_cast<int64_t>(total);
  return out;
}

namespace {

// The hexadecimal digest kept beside `archive`.
Result<std::string> readDigest(const std::string& archive) {
  Fd d(::open(digestPath(archive).c_str(), O_RDONLY | O_CLOEXEC));
  if (d.get() < 0) return Fail(sysError("open", digestPath(archive), errno));
  char buf[80];
  ssize_t k = ::read(d.get(), buf, sizeof buf);
  if (k < 64) return Failf("backup archive digest {} is unreadable", digestPath(archive));
  return std::string(buf, 64);
}

}  // namespace

Status BlobStore::Verify(const std::string& path) const {
  auto digest = readDigest(path);
  if (!digest) {
    Error e = digest.error();
    return Fail(e.Also(ErrDigestMissing));
  }
  auto reader = Open(path);
  if (!reader) return Fail(reader.error());
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto k = (*reader)->Read(buf.data(), buf.size());
    if (!k) return Fail(k.error());
    if (*k == 0) return Ok();
  }
}

Result<std::unique_ptr<BlobReader>> BlobStore::Open(const std::string& path) const {
  auto digest = readDigest(path);
  if (!digest) return Fail(digest.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(sysError("stat", path, err));
  }
  return std::unique_ptr<BlobReader>(
      new FileReader(fd, static_cast<uint64_t>(st.st_size), std::move(*digest), path));
}

Status BlobStore::Remove(const std::string& path) const {
  for (const auto& p : {path, digestPath(path)}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(sysError("remove", p, errno));
  }
  return Ok();
}

}  // namespace vl::backup
