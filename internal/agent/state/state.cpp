/*
 * Keeps the agent's identity, a server id and a credential, as a small JSON file. Load reads it
 * back and tells a missing file from a broken one, but leaves judging the values to Validate.
 * CheckCanKeep finds out whether the folder can hold an identity by writing a probe of the same
 * size, and Save writes the real one. Both of these make the folder first and share one encoder,
 * so the probe resembles what is later saved.
 */
#include "internal/agent/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/shared/files/files.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/ids.h"

#include <fmt/format.h>

namespace vl::agent::state {

namespace fs = std::filesystem;

bool Identity::Valid() const {
  return Validate(*this).has_value();
}

// The errors name the field but never include its value, which keeps the credential out of
// messages. Hexadecimal digits of either case pass.
Status Validate(const Identity& id) {
  if (!vl::IsUUID(id.ServerID)) return Failf("server_id is not a UUID");
  if (id.Credential.size() != 64 ||
      id.Credential.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return Failf("credential is not 64 hexadecimal characters");
  return Ok();
}

Result<std::optional<Identity>> Load(const std::string& path) {
  // An identity file is a few dozen bytes; anything large is not one.
  auto text = vl::files::ReadFile(path, 64 * 1024);
  if (!text) {
    // A missing file is a success with an empty optional; other read errors are failures.
    if (text.error().Is(vl::files::ErrNotExist)) return std::optional<Identity>{};
    return Fail(text.error());
  }
  auto j = vl::json::Parse(*text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Failf("decode {}: identity must be a JSON object", path);
  Identity id;
  auto sid = vl::json::GetOptional<std::string>(*j, "server_id");
  if (!sid) return Fail(sid.error());
  auto cred = vl::json::GetOptional<std::string>(*j, "credential");
  if (!cred) return Fail(cred.error());
  // An absent field becomes an empty string, so the result may still fail Validate.
  id.ServerID = sid->value_or("");
  id.Credential = cred->value_or("");
  return std::optional<Identity>(id);
}

namespace {

std::string encode(const Identity& id) {
  vl::json::OrderedJson j;
  j["server_id"] = id.ServerID;
  j["credential"] = id.Credential;
  return vl::json::Dump(j);
}

// Each missing level is made 0700 (create_directories would use 0777 & umask).
Status makeFolder(const fs::path& dir, int& err) {
  // With an error code exists does not throw; if the check itself fails, the loop below runs and
  // mkdir gives the reason.
  std::error_code ec;
  if (fs::exists(dir, ec)) return Ok();
  fs::path cur;
  // For "/var/lib/x" this tries "/", "/var", "/var/lib" and "/var/lib/x"; levels already there
  // give EEXIST and are passed over.
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      err = errno;
      return Fail(vl::files::OSError("mkdir", cur.string(), errno));
    }
  }
  return Ok();
}

// What an operator can act on, in the words the system uses.
std::string causeOf(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return "no space left on device";
    case EROFS:
      return "read-only file system";
    case EACCES:
    case EPERM:
      return "permission denied";
    default:
      return vl::files::ErrnoText(err);
  }
}

}  // namespace

// A bare file name has no parent, so "id.json" gives "." and the paths built from the result stay
// usable.
std::string FolderOf(const std::string& path) {
  fs::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

Status CheckCanKeep(const std::string& path) {
  const std::string dir = FolderOf(path);
  auto refuse = [&](int err) -> Status {
    Error e(fmt::format("state folder {} cannot keep the agent identity: {}", dir, causeOf(err)));
    // The extra mark lets a caller recognise a full disk or quota without reading the text.
    if (err == ENOSPC || err == EDQUOT) e.Also(vl::files::ErrNoSpace);
    return Fail(std::move(e));
  };
  int err = 0;
  if (!makeFolder(dir, err)) return refuse(err);
  // The probe has the size of a real identity: a canonical id and a credential.
  const std::string probe = encode({std::string(36, '0'), std::string(64, '0')});
  const std::string tmp = dir + "/.identity-probe-" + vl::RandomHex(6);
  // The random name with O_EXCL and O_NOFOLLOW means an existing file or link is never opened or
  // overwritten.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return refuse(errno);
  // Takes the error number by value, before close and unlink can change errno.
  auto failWith = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return refuse(e);
  };
  for (size_t off = 0; off < probe.size();) {
    ssize_t n = ::write(fd, probe.data() + off, probe.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(errno);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a lack of space only when data is forced out, so a successful write
  // is not enough.
  if (::fsync(fd) != 0) return failWith(errno);
  int rc = ::close(fd);
  // Saved before unlink, which may overwrite errno.
  int closeErr = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) return refuse(closeErr);
  return Ok();
}

Status Save(const std::string& path, const Identity& id) {
  int err = 0;
  if (auto st = makeFolder(FolderOf(path), err); !st) return st;
  // Replaced atomically: a crash never leaves a half-written identity behind.
  return vl::files::WriteFileAtomic(path, encode(id), {.mode = 0600});
}

}  // namespace vl::agent::state
