#include "internal/setup/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/setup/gojson.h"
#include "internal/setup/paths.h"
#include "internal/shared/text/ids.h"

namespace vl::setup {
namespace {

Result<std::string> randomBytes(size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("getrandom: {}", errnoText(errno)));
    }
    got += static_cast<size_t>(r);
  }
  return buf;
}

// Creates a new, empty file with a unique ".setup-" name in `dir`.
Result<std::pair<int, std::string>> createTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto rnd = randomBytes(6);
    if (!rnd) return Fail(rnd.error());
    std::string name = joinPath(dir, ".setup-" + HexEncode(*rnd));
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{fd, name};
    if (errno != EEXIST) return Fail(osError("open", joinPath(dir, ".setup-*"), errno));
  }
  return Fail(osError("open", joinPath(dir, ".setup-*"), EEXIST));
}

Status writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("write", name, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Status atomicWrite(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string dir = dirName(path);
  auto tmp = createTemp(dir);
  if (!tmp) return Fail(tmp.error());
  const auto& [fd, name] = *tmp;
  auto finish = [&]() -> Status {
    // Set explicitly: the mode given at creation is narrowed by the umask.
    if (::fchmod(fd, mode) != 0) return Fail(osError("chmod", name, errno));
    if (auto s = writeAll(fd, bytes, name); !s) return s;
    if (::fsync(fd) != 0) return Fail(osError("sync", name, errno));
    return Ok();
  };
  Status st = finish();
  if (::close(fd) != 0 && st) st = Fail(osError("close", name, errno));
  if (st && ::rename(name.c_str(), path.c_str()) != 0) {
    st = Fail(Errorf("rename {} {}: {}", name, path, errnoText(errno)));
  }
  if (!st) {
    ::unlink(name.c_str());
    return st;
  }
  // Make the rename itself durable; the content already is.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status writeJSON(const std::string& path, const nlohmann::ordered_json& value) {
  return atomicWrite(path, encodeJSON(value, 2), 0600);
}

Status safeDirectory(const std::string& path) {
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
    if (parent == current) break;
    current = std::move(parent);
  }
  return Ok();
}

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(osError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  if (parent != path) {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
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
  if (folderHasEntries(dataPath) && !markerMatches(marker, kSetupMarkerText)) {
    return Fail(
        Error("data folder contains existing files not owned by setup; choose an empty folder"));
  }
  if (auto s = makeDirs(dataPath, 0700); !s) return s;
  if (::chmod(dataPath.c_str(), 0700) != 0) return Fail(osError("chmod", dataPath, errno));
  return atomicWrite(marker, kSetupMarkerText, 0600);
}

Result<std::string> randomSecret() {
  auto bytes = randomBytes(32);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

}  // namespace vl::setup
