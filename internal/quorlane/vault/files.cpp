/*
 * Makes directories, and writes new files that show up under their final name complete or not at
 * all. CreateFileAtomic fills and syncs a temporary file beside the target, links it to the final
 * name, then syncs the directory so that the name survives a crash. A taken name comes back as an
 * error that IsExist recognises, by the mark sysError adds for EEXIST.
 */
#include "internal/quorlane/vault/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/shared/text/ids.h"

namespace vl::vault {

namespace {

const Error ErrExist = Error::Fixed("file exists");

Error sysError(std::string_view op, const std::string& path, int err) {
  Error e = Errorf("{} {}: {}", op, path, std::strerror(err));
  if (err == EEXIST) e.Also(ErrExist);
  return e;
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(sysError("fsync", dir, err));
  return Ok();
}

}  // namespace

Status MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(sysError("mkdir", dir, ENOTDIR));
    return Ok();
  }
  // Each step drops the last component until "/" or "." ends the recursion. For "a/b/" the parent
  // is "a/b"; once that is made, the mkdir below meets EEXIST and passes.
  if (auto parent = dirOf(dir); parent != dir) {
    if (auto s = MakeDirs(parent); !s) return s;
  }
  // Another process may create the directory after the stat above, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(sysError("mkdir", dir, errno));
  return Ok();
}

bool IsExist(const Error& err) {
  return err.Is(ErrExist);
}

Status CreateFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = dirOf(path);
  // It sits in the target's directory because link() cannot cross file systems. The random suffix
  // keeps concurrent writers apart.
  const std::string tmp = path + ".tmp-" + RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(sysError("create", tmp, errno));
  auto fail = [&](std::string_view op, int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(sysError(op, tmp, err));
  };
  // The umask may have narrowed the mode; the caller's mode is what counts.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write() may take fewer bytes than asked; the next round resumes at off.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync", errno);
  // The descriptor is given up here even on failure, so `fail`, which would close it again, is not
  // used.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(sysError("close", tmp, err));
  }
  // link() never replaces an existing file, unlike rename(): a file that
  // appeared meanwhile is kept and reported.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(sysError("create", path, err));
  }
  ::unlink(tmp.c_str());
  return syncDir(dir);
}

}  // namespace vl::vault
