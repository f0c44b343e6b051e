#include "internal/agent/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/shared/json/json.h"
#include "internal/shared/text/ids.h"

namespace vl::agent::state {

namespace fs = std::filesystem;

Result<std::optional<Identity>> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<Identity>{};
    return Failf("open {}: {}", path, std::strerror(errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Failf("read {}: {}", path, std::strerror(errno));
  auto j = vl::json::Parse(ss.str());
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Failf("decode {}: identity must be a JSON object", path);
  Identity id;
  auto sid = vl::json::GetOptional<std::string>(*j, "server_id");
  if (!sid) return Fail(sid.error());
  auto cred = vl::json::GetOptional<std::string>(*j, "credential");
  if (!cred) return Fail(cred.error());
  id.ServerID = sid->value_or("");
  id.Credential = cred->value_or("");
  return std::optional<Identity>(id);
}

Status Save(const std::string& path, const Identity& id) {
  fs::path p(path);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // Each missing level is made 0700 (create_directories would use 0777 & umask).
    fs::path cur;
    for (const auto& part : dir) {
      cur /= part;
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
        return Failf("mkdir {}: {}", cur.string(), std::strerror(errno));
    }
  }
  vl::json::OrderedJson j;
  j["server_id"] = id.ServerID;
  j["credential"] = id.Credential;
  std::string data = vl::json::Dump(j);

  std::string tmp =
      (dir / ("." + p.filename().string() + "." + vl::RandomHex(6) + ".tmp")).string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", tmp, std::strerror(errno));
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Errorf("{} {}: {}", what, path, std::strerror(e)));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Failf("close {}: {}", path, std::strerror(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Failf("rename {}: {}", path, std::strerror(e));
  }
  // The rename must survive a crash too.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace vl::agent::state
