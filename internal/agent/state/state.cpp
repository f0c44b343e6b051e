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

namespace vl::agent::state {

namespace fs = std::filesystem;

bool Identity::Valid() const {
  return Validate(*this).has_value();
}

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
        return Fail(vl::files::OSError("mkdir", cur.string(), errno));
    }
  }
  vl::json::OrderedJson j;
  j["server_id"] = id.ServerID;
  j["credential"] = id.Credential;
  // Replaced atomically: a crash never leaves a half-written identity behind.
  return vl::files::WriteFileAtomic(path, vl::json::Dump(j), {.mode = 0600});
}

}  // namespace vl::agent::state
