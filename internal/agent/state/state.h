#pragma once
// The agent's identity file: the server id and credential it received at
// enrollment, kept across restarts. The installer reads the same file.

#include <optional>
#include <string>

#include "internal/shared/errors/error.h"

namespace vl::agent::state {

struct Identity {
  std::string ServerID;    // server_id
  std::string Credential;  // credential

  // A canonical UUID and 64 hexadecimal characters, as the control plane issues
  // them. Anything else can never open a session, and some bytes (controls,
  // non-ASCII) cannot even travel as call metadata.
  bool Valid() const;
};

// Why an identity is not Valid(), or nothing when it is.
Status Validate(const Identity& id);

// A missing file gives no identity and no error; read and decode errors are
// returned. Members the file lacks are empty.
Result<std::optional<Identity>> Load(const std::string& path);

// Proves, before an enrollment spends the one-time token, that an identity can be
// kept at `path`: its folder exists (it is made 0700 when missing) and is
// writable, and a file of an identity's size can be written and synced there
// (then removed). Fails with "state folder <dir> cannot keep the agent
// identity: <cause>", the cause being "no space left on device", "read-only
// file system", "permission denied" or the system's own text.
Status CheckCanKeep(const std::string& path);

// The folder that holds the identity file at `path`.
std::string FolderOf(const std::string& path);

// Writes {"server_id":…,"credential":…} (no trailing newline) with mode 0600,
// creating the folder with mode 0700. The file is replaced atomically, so a
// crash never leaves a half-written identity behind.
Status Save(const std::string& path, const Identity& id);

}  // namespace vl::agent::state
