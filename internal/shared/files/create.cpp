/*
 * Makes missing folders from the top down, and puts new files in place through WriteFileAtomic
 * with replacing turned off, so an existing target fails with ErrExist.
 */
#include "internal/shared/files/create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/shared/files/files.h"

namespace vl::files {

namespace {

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

}  // namespace

// The recursion makes parents first: for "a/b" it goes up to ".", which ends it, then makes "a"
// and last "a/b".
Status MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(sysError("mkdir", dir, ENOTDIR));
    return Ok();
  }
  if (auto parent = dirOf(dir); parent != dir) {
    if (auto s = MakeDirs(parent); !s) return s;
  }
  // EEXIST counts as success, since another process may make the folder after the stat above; a
  // path with a trailing slash, such as "a/b/", also ends here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(sysError("mkdir", dir, errno));
  return Ok();
}

Status CreateFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // Linked into place, never renamed: a file that appeared meanwhile is kept.
  return WriteFileAtomic(path, data, {.mode = static_cast<mode_t>(mode), .replace = false});
}

}  // namespace vl::files
