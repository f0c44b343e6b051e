#pragma once
// Files inside a named volume, reached only through short-lived helper
// containers that mount the volume at "/data": listing, reading and writing one
// file, and cloning a whole volume. Every path is checked element by element
// through the engine's path statistics, so no access leaves the volume or
// follows a symbolic link.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/docker/client.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::docker {

inline constexpr size_t kVolumeListLimit = 200;
inline constexpr size_t kVolumeListOutputLimit = 131072;
inline constexpr size_t kVolumeFileLimit = 1048576;

struct VolumeFileEntry {
  std::string Name;
  bool IsDirectory = false;
  bool IsSymlink = false;
  int64_t SizeBytes = 0;
};

Result<std::vector<VolumeFileEntry>> ListVolumeFiles(const Context& ctx, Client& c,
                                                     const std::string& volume,
                                                     const std::string& path);
Result<std::string> ReadVolumeFile(const Context& ctx, Client& c, const std::string& volume,
                                   const std::string& path);
Status WriteVolumeFile(const Context& ctx, Client& c, const std::string& volume,
                       const std::string& path, std::string_view content);
Status CloneVolume(const Context& ctx, Client& c, const std::string& source,
                   const std::string& target);

// Lexical cleaning of a "/"-separated path ("" gives ".").
std::string cleanPath(std::string_view p);
// The cleaned relative path, or the refusal.
Result<std::string> volumeRelativePath(std::string_view p, bool rootAllowed);

}  // namespace vl::agent::docker
