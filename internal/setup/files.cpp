/*
 * Reads, writes and checks files and folders for the installer. prepareRoot joins the helpers: it
 * refuses links on the path and foreign content, then creates the folder, sets its mode and writes
 * the marker. Operations report failures through their return value, while the two yes-or-no
 * checks answer false for a path they cannot open.
 */
#include "internal/setup/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/setup/gojson.h"
#include "internal/setup/paths.h"
#include "internal/shared/files/files.h"
#include "internal/shared/text/ids.h"

namespace vl::setup {
namespace {

}  // namespace

Status atomicWrite(const std::string& path, std::string_view bytes, mode_t mode) {
  return vl::files::WriteFileAtomic(path, bytes, {.mode = mode, .tempPrefix = ".setup-"});
}

Status writeJSON(const std::string& path, const nlohmann::ordered_json& value) {
  return atomicWrite(path, encodeJSON(value, 2), 0600);
}

Status safeDirectory(const std::string& path) {
  // Walks upwards, so /a/b/c is checked as /a/b/c, /a/b and /a. A missing element does not end the
  // walk, because a parent may still be a link.
  std::string current = cleanPath(path);
  while (current != "/") {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(osError("lstat", current, errno));
    } else if (!S_ISDIR(st.st_mode)) {
      // S_ISDIR is false for a symbolic link, since lstat does not follow it.
      return Fail(Errorf("directory must not be a symlink or file: {}", current));
    }
    std::string parent = dirName(current);
    // Ends the walk for a path that never reaches "/", once dirName has nothing left to cut.
    if (parent == current) break;
    current = std::move(parent);
  }
  return Ok();
}

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder here, unlike in
  // safeDirectory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(osError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  if (parent != path) {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because lstat may overwrite errno. If another process created the folder in the
    // meantime, mkdir fails but the goal is met.
    int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(osError("mkdir", path, e));
  }
  return Ok();
}

bool markerMatches(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string content;
  char buf[256];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > text.size()) break;  // longer than the marker: foreign
  }
  ::close(fd);
  return ok && content == text;
}

bool folderHasEntries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Even an empty folder lists these two names.
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close can change errno.
      int e = errno;
      ::close(fd);
      return Fail(osError("read", path, e));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Status prepareRoot(const std::string& dataPath) {
  if (auto s = safeDirectory(dataPath); !s) return s;
  const std::string marker = joinPath(dataPath, kSetupMarkerName);
  // A missing folder has no entries and passes, and one marked by an earlier run passes too, so
  // the call can be repeated.
  if (folderHasEntries(dataPath) && !markerMatches(marker, kSetupMarkerText)) {
    return Fail(
        Error("data folder contains existing files not owned by setup; choose an empty folder"));
  }
  if (auto s = makeDirs(dataPath, 0700); !s) return s;
  // Needed since makeDirs leaves the mode of an existing folder alone.
  if (::chmod(dataPath.c_str(), 0700) != 0) return Fail(osError("chmod", dataPath, errno));
  // If the run stops before this write, a new folder is still empty and the next run accepts it.
  return atomicWrite(marker, kSetupMarkerText, 0600);
}

Result<std::string> randomSecret() {
  // Two hex digits for each byte turn 32 bytes into 64 characters.
  auto bytes = vl::TryRandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

}  // namespace vl::setup
