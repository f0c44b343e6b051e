#pragma once
// What the installer reads of the machine beyond the programs it runs: system
// files, the PostgreSQL installation, the effective user and the fixed ports.
// Real runs keep the defaults; tests point them at fixtures.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include <functional>
#include <string>

#include "internal/shared/errors/error.h"

namespace vl::setup {

struct Host {
  std::string osReleasePath = "/etc/os-release";
  // The Windows wizard's mark on a distribution it prepared for the backend.
  std::string wslMarkerPath = "/var/lib/vantorel-wick/wsl-owned";
  // PostgreSQL's programs, their Debian package and the oldest server we accept.
  std::string postgresBin = "/usr/lib/postgresql/16/bin";
  std::string postgresPackage = "postgresql-16";
  int postgresMinVersion = 16;
  std::function<uid_t()> effectiveUser = [] { return ::geteuid(); };
  // This program, for repeating the engine probe with administrator rights.
  std::string selfExecutable = "/proc/self/exe";
  // Renames a folder (the app's swap); a seam to test the roll-back.
  std::function<int(const char* from, const char* to)> rename =
      [](const char* from, const char* to) { return ::rename(from, to); };
  // Bytes free for an unprivileged user on the file system of a path; unset:
  // the file system's own figures.
  std::function<Result<uint64_t>(const std::string& path)> freeSpace;
  // The control plane the Windows session check asks.
  std::string wslBackendURL = "http://localhost:8080";
};

}  // namespace vl::setup
