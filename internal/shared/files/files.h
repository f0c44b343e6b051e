#pragma once
// The one way the programs read a whole file and replace a file atomically, so
// every caller reports the same errors (the errno text, a folder named as a file)
// and gets the same durability.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::files {

// The path does not exist (ENOENT on open).
inline const Error ErrNotExist = Error::Fixed("file does not exist");
// The target already exists and the write was not allowed to replace it.
inline const Error ErrExist = Error::Fixed("file exists");
// The file system (or the user's quota on it) has no room left: ENOSPC, EDQUOT.
inline const Error ErrNoSpace = Error::Fixed("no space left on device");

// The errno text in the platform's usual lower-case form ("no such file or directory").
std::string ErrnoText(int err);
// "<op> <path>: <errno text>", with ErrNotExist, ErrExist or ErrNoSpace attached
// where they apply.
Error OSError(std::string_view op, std::string_view path, int err);

// The whole content of a regular file. Fails with "open <path>: …" or
// "read <path>: …" (a folder gives "read <path>: is a directory"), and with
// "read <path>: file larger than <limit> bytes" past `limit`.
Result<std::string> ReadFile(const std::string& path, size_t limit = 64u << 20);

struct WriteOptions {
  // Applied exactly: the process's umask does not narrow it.
  mode_t mode = 0600;
  // The temporary file's name in the target's folder: this prefix and random
  // characters. Empty: "." + the target's name + ".tmp-".
  std::string tempPrefix;
  // False: an existing target is kept and the write fails with ErrExist.
  bool replace = true;
};

// Writes `data` to a new file beside `path`, flushes it to the disk, moves it
// over `path` and flushes the folder, so a crash leaves the old file or the new
// one, never a torn mix. The temporary file never outlives the call.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const WriteOptions& opts = {});

// Flushes a folder's entries (a rename or a new file in it) to the disk.
Status SyncDir(const std::string& dir);

// A private working folder: "<TMPDIR or /tmp>/<prefix><random>", mode 0700,
// removed with everything in it when the object goes (on every way out).
class WorkDir {
 public:
  static Result<WorkDir> Make(std::string_view prefix);
  WorkDir(WorkDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  WorkDir& operator=(WorkDir&&) = delete;
  WorkDir(const WorkDir&) = delete;
  ~WorkDir();
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit WorkDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace vl::files
