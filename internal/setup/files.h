#pragma once
// File operations of the installer: whole-file writes that a crash cannot leave
// half done, explicit modes whatever the umask, folders checked against symbolic
// links, and the ownership markers of the folders the installer takes over.

#include <sys/types.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/error.h"

namespace vl::setup {

// The data folder's ownership marker and its exact content.
inline constexpr std::string_view kSetupMarkerName = ".vtlw-setup";
inline constexpr std::string_view kSetupMarkerText = "Vantorelwick setup v1\n";

// Writes `bytes` to a new ".setup-*" file beside `path` with exactly `mode`,
// flushes it to disk and renames it over `path`. The temporary file never
// outlives the call.
Status atomicWrite(const std::string& path, std::string_view bytes, mode_t mode);

// `value` indented by two spaces, no final line feed, written with mode 0600.
Status writeJSON(const std::string& path, const nlohmann::ordered_json& value);

// Fails when `path` or any of its existing parents is a symbolic link or not a
// folder; missing elements are skipped.
Status safeDirectory(const std::string& path);

// Creates `path` and its missing parents with `mode` (before the umask, like
// mkdir -p); an existing folder is left as it is.
Status makeDirs(const std::string& path, mode_t mode);

// Takes the data folder: it must be empty or already carry the marker; it is
// then created with mode 0700 and (re)marked.
Status prepareRoot(const std::string& dataPath);

// Whether the file at `path` (not followed when a symbolic link) holds exactly `text`.
bool markerMatches(const std::string& path, std::string_view text);

// True when the folder can be listed and has at least one entry.
bool folderHasEntries(const std::string& path);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// 64 lower-case hex characters from the system's cryptographic random source.
Result<std::string> randomSecret();

}  // namespace vl::setup
