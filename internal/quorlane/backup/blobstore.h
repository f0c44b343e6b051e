#pragma once
// The directory of backup archives. An archive is replaced only whole: an
// upload goes to a temporary file that is flushed to disk and renamed over the
// archive once the last byte arrived, so a cut or failed upload leaves the
// earlier archive as it was. Beside each archive its SHA-256 is kept, and a
// read checks it before handing out the last bytes, so a changed archive is
// never taken for a whole one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::backup {

// The body passed the archive cap.
inline const Error ErrArchiveTooLarge = Error::Fixed("backup archive too large");
// The directory's file system has too little room left for it.
inline const Error ErrNoSpace = Error::Fixed("not enough free space for the backup archive");
// The archive's bytes are not the ones that were stored.
inline const Error ErrDigestMismatch = Error::Fixed("backup archive does not match its digest");
// The digest kept beside the archive is gone or unreadable.
inline const Error ErrDigestMissing = Error::Fixed("backup archive has no readable digest");

struct BlobLimits {
  uint64_t max_bytes = uint64_t{1} << 40;
  // Bytes the file system keeps free besides the archive.
  uint64_t reserve_bytes = uint64_t{1} << 30;
  // An upload moves through `pieces` pieces of `piece_bytes` (a multiple of
  // 4096), up to `direct_writers` of them written at once with direct writes. The free space is looked at again every 16
  // pieces of an upload of unknown length, and written bytes are sent to the
  // disk in windows of 4 pieces.
  size_t piece_bytes = size_t{4} << 20;
  size_t pieces = 8;
  size_t direct_writers = 4;
  // true: whole pieces with O_DIRECT where the file system takes it; false:
  // every byte through the page cache (one writer), as on a file system that
  // refuses direct writes.
  bool direct_writes = false;
  // Above 0: the file system refuses direct writes from this piece on, as one
  // that takes the first writes and turns down a later one.
  uint64_t direct_refused_from = 0;
};

// How an upload's bytes reached the file.
enum class BlobWrites {
  Direct,     // whole pieces with direct writes (the short last one excepted)
  PageCache,  // the file system refused direct writes from the start
  // A direct write was refused partway; the rest went through the page cache.
  DirectThenPageCache,
};
std::string_view BlobWritesName(BlobWrites w);

// Pulls the next bytes: 0 at the end; an error aborts the save.
using BlobReadFunc = std::function<Result<size_t>(char* out, size_t n)>;

class BlobReader {
 public:
  virtual ~BlobReader() = default;
  virtual uint64_t Size() const = 0;
  // Up to `n` bytes, 0 at the end. The read that reaches the end fails with
  // ErrDigestMismatch instead when the whole does not match the digest.
  virtual Result<size_t> Read(char* out, size_t n) = 0;
};

class BlobStore {
 public:
  // `dir` made absolute and created with its parents (mode 0700); temporary
  // files a stopped server left there are removed.
  static Result<std::shared_ptr<const BlobStore>> Make(const std::string& dir, BlobLimits limits);

  const std::string& Dir() const { return dir_; }
  const BlobLimits& Limits() const { return limits_; }
  // Where the archive of backup `id` lives.
  std::string PathOf(std::string_view id) const;

  struct Saved {
    std::string path;
    int64_t size = 0;
    BlobWrites writes = BlobWrites::Direct;
    // Bytes written back to the disk before the final fsync began.
    uint64_t flushed_early = 0;
    // The archive's fsync after the last byte.
    std::chrono::nanoseconds final_flush{};
  };
  // Writes the archive of backup `id` (mode 0600) from `read`. `declared` is
  // the announced length, checked against the cap and the free space before
  // anything is read; the free space is checked again as bytes arrive.
  Result<Saved> Save(std::string_view id, std::optional<uint64_t> declared,
                     const BlobReadFunc& read) const;
  // The archive at a stored path, with its digest.
  Result<std::unique_ptr<BlobReader>> Open(const std::string& path) const;
  // Reads the archive whole against its digest, on the caller's thread (a
  // restore checks it before an agent is sent for it): ErrDigestMismatch
  // when its bytes changed, ErrDigestMissing when the digest is gone.
  Status Verify(const std::string& path) const;
  // The archive and its digest; files already gone are no error.
  Status Remove(const std::string& path) const;

 private:
  BlobStore(std::string dir, BlobLimits limits) : dir_(std::move(dir)), limits_(limits) {}
  Status checkSpace(uint64_t more) const;

  std::string dir_;
  BlobLimits limits_;
};

}  // namespace vl::backup
