/*
 * Reads whole files under a size limit, and writes files through a temporary sibling that is
 * flushed before it takes the target's name. A write sets the mode, then goes through content,
 * fsync, close, rename or link, and last the folder's own flush. A failure once the temporary file
 * exists, but before the new name is in place, removes it. OSError attaches the error kinds, so
 * callers can test for those instead of matching text.
 */
#include "internal/shared/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/shared/text/ids.h"

namespace vl::files {

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ErrnoText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error OSError(std::string_view op, std::string_view path, int err) {
  Error e(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
  if (err == ENOENT) e.Also(ErrNotExist);
  if (err == EEXIST) e.Also(ErrExist);
  if (err == ENOSPC || err == EDQUOT) e.Also(ErrNoSpace);
  return e;
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size is just a hint for the allocation: the loop reads until end of file, whatever fstat
  // reported.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(static_cast<size_t>(st.st_size), limit) + 1);
  std::vector<char> heapBuf(16384);  // off the small thread stack
  char* const buf = heapBuf.data();
  for (;;) {
    ssize_t n = ::read(fd, buf, heapBuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(OSError("read", path, e));
    }
    if (n == 0) break;
    // Checked before appending, so out holds at most limit bytes: 5 bytes read against a limit of
    // 4 fail, against 5 they pass.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Failf("read {}: file larger than {} bytes", path, limit);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(OSError("sync", dir, err));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  const std::string dir = dirOf(path);
  const std::string prefix =
      opts.tempPrefix.empty() ? "." + baseOf(path) + ".tmp-" : opts.tempPrefix;
  std::string tmp;
  int fd = -1;
  // O_EXCL makes a taken name fail with EEXIST, which draws another random name, up to 100 times;
  // other errors end the search at once. Mode 0600 keeps the file private until fchmod.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (dir == "/" ? "" : dir) + "/" + prefix + vl::RandomHex(6);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(OSError("open", dir + "/" + prefix + "*", errno));
  }
  if (fd < 0) return Fail(OSError("open", dir + "/" + prefix + "*", EEXIST));

  // The error is built from errno before this runs, so the close and unlink here cannot change
  // what is reported.
  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, opts.mode) != 0) return fail(OSError("chmod", tmp, errno));
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OSError("write", tmp, errno));
    }
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the next call sends the other
    // 6.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(OSError("sync", tmp, errno));
  int rc = ::close(fd);
  // Cleared even when close failed, so fail does not close a number that may since belong to
  // another file.
  fd = -1;
  if (rc != 0) return fail(OSError("close", tmp, errno));
  if (opts.replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      return fail(Errorf("rename {} {}: {}", tmp, path, ErrnoText(errno)));
  } else {
    // link() never replaces an existing file, unlike rename().
    if (::link(tmp.c_str(), path.c_str()) != 0) return fail(OSError("create", path, errno));
    ::unlink(tmp.c_str());
  }
  // The content is on the disk; the new name is made durable as far as the
  // folder allows (the file is in place either way).
  (void)SyncDir(dir);
  return Ok();
}

Result<WorkDir> WorkDir::Make(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X characters in place, so tmpl ends up as the real path.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp makes it 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(OSError("mkdtemp", tmpl, errno));
  return WorkDir(std::move(tmpl));
}

WorkDir::~WorkDir() {
  // Empty after a move, which leaves the removal to the new owner.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vl::files
