// The desktop app: staged copy, swap with one dated backup, connection file,
// menu entry, and starting it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "internal/setup/gojson.h"
#include "internal/setup/paths.h"
#include "internal/setup/steps.h"

extern char** environ;

namespace vl::setup {
namespace {

// lstat looks at the link itself, so a symbolic link whose target is gone still counts as
// existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Local time in fixed widths down to the nanosecond: 7 March 2025, 14:05:09 and 42 ns gives
// "20250307-140509.000000042".
std::string backupStamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  long nanos =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%09ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, nanos);
  return buf;
}

// Copies the app's files that the manifest lists, each checked against its
// digest once more right before it is copied, into `staging`.
Status copyApp(const std::string& payload, const std::string& staging) {
  auto text = readFile(joinPath(payload, "manifest.json"));
  if (!text) return Fail(Error("installer payload manifest is missing"));
  auto manifest = decodeFirstJSON(*text);
  if (!manifest) return Fail(manifest.error());
  if (!manifest->is_object()) return Fail(Error("payload manifest is not an object of texts"));
  for (auto it = manifest->begin(); it != manifest->end(); ++it) {
    const std::string& rel = it.key();
    // Entries outside app/ are skipped before their value is looked at, so a value that is not a
    // text is refused only for the app's own files.
    if (!rel.starts_with("app/")) continue;
    if (!it.value().is_string()) return Fail(Error("payload manifest is not an object of texts"));
    // A name that cleaning would change is refused, not rewritten, so source and destination are
    // both built from exactly the listed name.
    if (cleanPath(rel) != rel) return Fail(Error("unsafe payload manifest path"));
    const std::string src = joinPath(payload, rel);
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused even when it points at a regular
    // file.
    if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Fail(Errorf("payload file is missing or not regular: {}", rel));
    }
    auto bytes = readFile(src);
    if (!bytes) return Fail(bytes.error());
    // The digest is taken from the same bytes in memory that are written below, so a change to the
    // file after the read cannot reach the staged copy.
    if (sha256Hex(*bytes) != it.value().get<std::string>()) {
      return Fail(Errorf("payload checksum failed: {}", rel));
    }
    // Drops the four characters "app/": "app/share/readme.txt" lands at share/readme.txt below
    // staging.
    const std::string dst = joinPath(staging, rel.substr(4));
    if (auto s = makeDirs(dirName(dst), 0755); !s) return s;
    // Keeps the payload file's read, write and execute bits, so a 0755 program stays executable;
    // the mask drops set-user-ID and similar bits.
    if (auto s = atomicWrite(dst, *bytes, st.st_mode & 0777); !s) return s;
  }
  return Ok();
}

std::string configHome(const std::string& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A variable that is set but empty counts as unset.
  return xdg != nullptr && *xdg != '\0' ? std::string(xdg) : joinPath(home, ".config");
}

}  // namespace

// The path is quoted so that spaces stay inside one argument, and a percent sign is doubled
// because Exec reads a single one as the start of a field code: 50% becomes 50%%.
std::string desktopEntry(const std::string& executable) {
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '\\') {
      quoted += "\\\\";
    } else if (c == '"') {
      quoted += "\\\"";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return "[Desktop Entry]\nType=Application\nName=Vantorelwick\nExec=" + quoted +
         "\nTerminal=false\nCategories=Development;System;\n";
}

std::string clientIni(const std::string& apiURL) {
  std::string url;
  for (char c : apiURL) {
    url += c;
    if (c == '\\') url += '\\';
  }
  return "[Connection]\nQuorlaneURL=" + url + "\n";
}

Result<StepResult> installAppLinux(Engine& e, const Context& ctx, const Plan& plan) {
  if (auto s = aptInstall(e, ctx,
                          {"libgtk-3-0t64", "libsecret-1-0", "libjsoncpp25", "libgl1", "libstdc++6",
                           "liblzma5", "gnome-keyring"});
      !s) {
    return Fail(s.error());
  }
  // An existing folder is replaced only if it carries the app's marker text. The check comes
  // before staging, so a refused folder is left as it was.
  if (exists(plan.AppPath) &&
      !markerMatches(joinPath(plan.AppPath, kAppMarkerName), kAppMarkerText)) {
    return Fail(Error("app destination is not owned by Vantorelwick; choose another folder"));
  }
  const std::string parent = dirName(plan.AppPath);
  if (auto s = makeDirs(parent, 0700); !s) return Fail(s.error());

  // Staging sits beside the destination because a rename cannot cross file systems. mkdtemp
  // replaces the X characters in this string, so the cleanup below must be built after the call to
  // hold the real name.
  std::string staging = joinPath(parent, ".vtlw-app-XXXXXX");
  if (::mkdtemp(staging.data()) == nullptr) return Fail(osError("mkdtemp", staging, errno));
  // Removes the staging folder on whichever return is taken. After a successful swap the name is
  // gone and there is nothing to remove; errors go into ec because a destructor must not throw.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{staging};

  if (auto s = copyApp(e.Payload, staging); !s) return Fail(s.error());
  // The marker is staged with the app, so both appear in one rename and the next upgrade
  // recognises the folder.
  if (auto s = atomicWrite(joinPath(staging, kAppMarkerName), kAppMarkerText, 0600); !s) {
    return Fail(s.error());
  }
  const std::string backup = plan.AppPath + ".previous-" + backupStamp();
  if (exists(backup)) {
    return Fail(
        Error("previous app backup exists; move it to a safe location before upgrading again"));
  }
  bool movedOld = false;
  if (exists(plan.AppPath)) {
    // The old app has to move away first, since a rename cannot replace a folder that has content.
    if (e.host.rename(plan.AppPath.c_str(), backup.c_str()) != 0) {
      return Fail(osError("rename", plan.AppPath, errno));
    }
    movedOld = true;
  }
  if (e.host.rename(staging.c_str(), plan.AppPath.c_str()) != 0) {
    // errno is saved first because the rename that puts the old app back may overwrite it.
    int err = errno;
    if (movedOld) e.host.rename(backup.c_str(), plan.AppPath.c_str());
    return Fail(osError("rename", staging, err));
  }

  auto home = userHomeDir();
  if (!home) return Fail(home.error());
  const std::string config = joinPath(configHome(*home), "vantorel-wick");
  if (auto s = safeDirectory(config); !s) return Fail(s.error());
  if (auto s = makeDirs(config, 0700); !s) return Fail(s.error());
  if (auto s = atomicWrite(joinPath(config, "client.ini"), clientIni(plan.APIURL), 0600); !s) {
    return Fail(s.error());
  }
  const std::string apps = joinPath(*home, ".local/share/applications");
  if (auto s = makeDirs(apps, 0700); !s) return Fail(s.error());
  if (auto s = atomicWrite(joinPath(apps, "vantorel-wick.desktop"),
                           desktopEntry(joinPath(plan.AppPath, "Vantorelwick")), 0644);
      !s) {
    return Fail(s.error());
  }
  return StepResult{.status = "Installed", .version = payloadVersion(e)};
}

Status openLinux(const Plan& plan) {
  const std::string exe = joinPath(plan.AppPath, "Vantorelwick");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the app from the installer's terminal. The call returns without
  // waiting for the app to end.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, so the text is made from rc.
  if (rc != 0) return Fail(Errorf("fork/exec {}: {}", exe, errnoText(rc)));
  return Ok();
}

Status Open(Engine&, const Context&, const Plan& plan) {
  if (auto s = validateFor("linux", plan); !s) return s;
  return openLinux(plan);
}

}  // namespace vl::setup
