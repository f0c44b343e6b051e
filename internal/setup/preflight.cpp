// Preflight checks, the payload manifest, the container engine probe and the
// suggested plan.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/setup/gojson.h"
#include "internal/setup/paths.h"
#include "internal/setup/steps.h"
#include "internal/setup/units.h"
#include "internal/shared/outbound/outbound.h"

namespace vl::setup {
namespace {

// Strips ASCII white space at both ends: " 42\n" becomes "42", and text of nothing but white space
// becomes "".
std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// Uses lstat, so a symlink counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A program found the way a shell would find it, on the installer's own PATH.
bool onPath(const std::string& name) {
  // An unset PATH is handled like an empty one: a single empty element, which stands for the
  // current folder.
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty element means the current folder, by the shell's rule: "/usr/bin::/bin" searches
    // /usr/bin, then ".", then /bin.
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st {};
    // stat follows symlinks, since many tools are links to their real program. The regular-file
    // test is needed because a folder can carry execute permission too.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Hashes in blocks, so a large payload file is not held in memory. O_NOFOLLOW makes the open fail
// if the last path element is a symlink, in line with the regular-file check in verifyPayload.
Result<std::string> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(osError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(osError("read", path, err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first, so 0xa7 becomes "a7" and 0x0f becomes "0f". The
    // digest's 32 bytes give 64 lower-case characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Tests the port by binding and listening on loopback, then closes the socket at once. The answer
// holds for that moment and reserves nothing. A failure of any kind, even of creating the socket,
// reads as "cannot listen".
bool canListen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connections of a service that just stopped may linger in TIME_WAIT; they do
  // not keep a new listener out.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// What the write callback has collected. capped records that the callback itself ended the
// transfer at its limit, so socketVersion can tell this from other write errors.
struct SocketTransfer {
  std::string body;
  bool capped = false;
};

// Keeps at most 65536 bytes, so a peer that streams endlessly cannot fill memory. With 65000 bytes
// held and 1000 arriving, 536 are kept and the transfer stops.
size_t onSocketWrite(char* data, size_t size, size_t n, void* user) {
  constexpr size_t kMax = 65536;
  auto* t = static_cast<SocketTransfer*>(user);
  size_t len = size * n;
  size_t room = kMax - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->capped = true;
    // Returning a count other than len makes curl end the transfer with CURLE_WRITE_ERROR.
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// A nonzero return makes curl abort, so cancelling the context ends a request that is still
// waiting for its answer.
int onSocketProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

// The whole text must be a number that fits an int: "41" gives 41, while "41a" and "" give 0.
int leadingNumber(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// The in-memory counterpart of sha256File, with the same lower-case hex form.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Reads KEY=value lines into a map. Lines without "=" are skipped, and a repeated key keeps its
// last value.
Result<std::map<std::string, std::string>> ubuntuRelease(const std::string& path) {
  auto text = readFile(path);
  if (!text) return Fail(text.error());
  std::map<std::string, std::string> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    // Quotes are optional in this format, so VERSION_ID="24.04" and VERSION_ID=24.04 both give
    // 24.04.
    while (!value.empty() && (value.front() == '"' || value.front() == '\''))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    out[std::string(line.substr(0, eq))] = std::string(value);
  }
  return out;
}

Result<uint64_t> freeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(osError("statfs", path, errno));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

// Checks the manifest in stages: its shape, the presence of the required names, then each listed
// file against its digest. Files the manifest lists beyond the required ones are checked too.
Status verifyPayload(const std::string& root, const std::vector<std::string>& required) {
  auto text = readFile(joinPath(root, "manifest.json"));
  if (!text) return Fail(Error("installer payload manifest is missing"));
  auto j = decodeFirstJSON(*text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error("payload manifest is not an object of texts"));
  // All values are checked before the first file is read, so the get<std::string>() below cannot
  // throw.
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it.value().is_string()) return Fail(Error("payload manifest is not an object of texts"));
  }
  for (const auto& path : required) {
    if (!j->contains(path)) return Fail(Errorf("payload manifest is missing {}", path));
  }
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& rel = it.key();
    // Keeps entries inside root. Comparing with the cleaned form refuses "a//b", "./a" and
    // "a/../b"; "../x" is already in clean form, so it needs its own test.
    if (rel.empty() || rel.front() == '/' || cleanPath(rel) != rel || rel == ".." ||
        rel.starts_with("../")) {
      return Fail(Error("unsafe payload manifest path"));
    }
    const std::string full = joinPath(root, rel);
    struct stat st {};
    // lstat does not follow links, so a symlink is refused here even if it points to a regular
    // file.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Fail(Errorf("payload file is missing or not regular: {}", rel));
    }
    auto digest = sha256File(full);
    if (!digest) return Fail(digest.error());
    // An exact text comparison, so the manifest must hold its digests in lower-case hex.
    if (*digest != it.value().get<std::string>()) {
      return Fail(Errorf("payload checksum failed: {}", rel));
    }
  }
  return Ok();
}

// Asks the engine for /version over its Unix socket and returns the engine version once the API
// version is accepted. It runs with the caller's own rights; linuxSocket adds the privileged
// retry.
Result<std::string> socketVersion(const Context& ctx, const std::string& socket) {
  static std::once_flag once;
  // curl's global setup must be done once per process before handles are made; call_once ensures
  // this when several threads get here.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string path = socket.starts_with("unix://") ? socket.substr(7) : socket;
  const Error unavailable(
      "container API socket is unavailable; start the selected runtime and retry");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail(unavailable);
  CURL* h = curl.get();
  outbound::UseCloseOnExecSockets(h);
  SocketTransfer t;
  // The host name is needed just to form a valid URL and Host header; the connection goes to the
  // socket path set on the next line.
  curl_easy_setopt(h, CURLOPT_URL, "http://localhost/version");
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, path.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // "*" turns proxies off for every host, so proxy variables in the user's environment cannot
  // affect this local request.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onSocketWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // The progress callback is not called unless NOPROGRESS is cleared, and cancellation depends on
  // that callback.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onSocketProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl_easy_perform(h);
  // A transfer that the callback ended at its limit is let through; what was kept is judged by the
  // status and JSON checks below.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) return Fail(unavailable);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return Fail(Error("container runtime did not return a compatible API version"));

  const Error notDocker("socket is not a Docker-compatible container API");
  auto j = decodeFirstJSON(t.body);
  if (!j || !j->is_object()) return Fail(notDocker);
  std::string version, api;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // Key names are matched without regard to case, so "ApiVersion" and "apiversion" both count.
    std::string key = lowerASCII(it.key());
    if (key != "version" && key != "apiversion") continue;
    // A null is treated like an absent member, and the emptiness check after the loop reports it.
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) return Fail(notDocker);
    (key == "version" ? version : api) = it.value().get<std::string>();
  }
  if (version.empty() || api.empty()) return Fail(notDocker);
  size_t dot = api.find('.');
  // Exactly one dot is accepted: "1.41" passes, "1" and "1.41.0" do not.
  if (dot == std::string::npos || api.find('.', dot + 1) != std::string::npos) {
    return Fail(Error("container API version is not supported"));
  }
  int major = leadingNumber(std::string_view(api).substr(0, dot));
  int minor = leadingNumber(std::string_view(api).substr(dot + 1));
  // "1.39" is refused, "1.40" and "2.0" pass. Parts are compared as numbers, because as text "1.9"
  // would sort after "1.40". An unreadable major part counts as 0 and is refused.
  if (major <= 0 || (major == 1 && minor < 40)) {
    return Fail(Error("container API 1.40 or newer is required"));
  }
  return version;
}

Result<std::string> VerifyRuntimeSocket(const Context& ctx, const std::string& socket) {
  if (socket.size() <= 7 || !socket.starts_with("unix:///") ||
      socket.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail(Error("an absolute unix:// socket is required"));
  }
  return socketVersion(ctx, socket);
}

Result<std::string> linuxSocket(Engine& e, const Context& ctx, const std::string& socket) {
  // Tried first with the user's own rights, so no administrator prompt appears when the socket is
  // open to the user.
  if (auto v = socketVersion(ctx, socket)) return v;
  // Typically a root-owned socket: ask this program again, with administrator rights.
  char self[4096];
  ssize_t n = ::readlink(e.host.selfExecutable.c_str(), self, sizeof self - 1);
  // readlink does not end the text with a zero byte, so the path is built from the returned length
  // n.
  if (n < 0) return Fail(osError("readlink", e.host.selfExecutable, errno));
  auto r = e.privileged(ctx, std::string(self, static_cast<size_t>(n)), {"socket-version", socket});
  if (!r.ok()) return Fail(r.status.error());
  // The privileged run reports its version as program output, so surrounding white space such as a
  // final newline is removed.
  return trimmed(r.output);
}

// Lets a repeated setup pass over its own running services: a busy port is accepted if this
// setup's unit is the one listening on it. That takes a unit file copy in the data folder and a
// main process ID that ss reports for the port.
Status portOwnedOrFree(Engine& e, const Context& ctx, const Plan& plan, int port, bool wsl) {
  if (canListen(port)) return Ok();
  // The HTTP and gRPC ports both belong to the quorlane service; PostgreSQL has its own.
  const std::string service = port == kPostgresPort ? "postgres" : "quorlane";
  const std::string copy = joinPath(plan.DataPath, service + ".service");
  if (wsl) {
    // Under WSL the copy must also name this data folder as its working directory, so a unit set
    // up for another folder does not count.
    auto text = readFile(copy);
    if (!text || text->find(workingDirectoryLine(plan.DataPath)) == std::string::npos) {
      return Fail(Errorf("port {} belongs to another service", port));
    }
  } else if (!exists(copy)) {
    return Fail(Errorf(
        "port {} is already in use; choose an existing service or stop the conflicting service",
        port));
  }
  auto pid = e.command(ctx, "/usr/bin/systemctl",
                       {"--user", "show", "-p", "MainPID", "--value", unitName(service)});
  std::string mainPID = trimmed(pid.output);
  // For port 55433 the filter reads "sport = :55433", which limits the output to sockets on that
  // local port.
  const std::string filter = "sport = :" + std::to_string(port);
  if (wsl) {
    auto ss = e.command(ctx, "/usr/bin/ss", {"-ltnp", filter});
    // systemctl prints 0 for a unit that has no running process. The comma ends the number in the
    // output of ss, so process 12 does not match "pid=123,".
    if (!pid.ok() || !ss.ok() || mainPID.empty() || mainPID == "0" ||
        ss.output.find("pid=" + mainPID + ",") == std::string::npos) {
      return Fail(Errorf("cannot verify ownership of port {}", port));
    }
    return Ok();
  }
  // The same test as under WSL, split in two so that the message tells a unit that is not running
  // from a port held by another process.
  if (!pid.ok() || mainPID.empty() || mainPID == "0") {
    return Fail(Errorf("cannot verify the setup service on port {}", port));
  }
  auto ss = e.command(ctx, "/usr/bin/ss", {"-ltnp", filter});
  if (!ss.ok() || ss.output.find("pid=" + mainPID + ",") == std::string::npos) {
    return Fail(Errorf("port {} is owned by another service", port));
  }
  return Ok();
}

// Goes through the conditions of a Linux installation and stops at the first one that fails,
// without installing anything. Remote mode returns after the control plane check, since systemd,
// ports and a container engine matter just for a local server.
Status preflightLinux(Engine& e, const Context& ctx, const Plan& plan) {
  // As root, the home folder and the user services would belong to root instead of the desktop
  // user.
  if (e.host.effectiveUser() == 0) {
    return Fail(
        Error("run Setup as your desktop user; administrator permission is requested for system "
              "changes"));
  }
  auto release = ubuntuRelease(e.host.osReleasePath);
  if (!release) return Fail(release.error());
  // operator[] gives an empty string for a key that is absent, so a file without ID or VERSION_ID
  // is refused like any other system.
  if ((*release)["ID"] != "ubuntu" || (*release)["VERSION_ID"] != "24.04") {
    return Fail(Error(
        "this installer supports Ubuntu 24.04 LTS desktops; use the matching installer for another "
        "distribution"));
  }
  if (auto s = safeDirectory(plan.DataPath); !s) return s;
  if (auto s = safeDirectory(dirName(plan.AppPath)); !s) return s;
  auto home = userHomeDir();
  if (!home) return Fail(home.error());
  // The added slash matters: with the home folder /home/ann, the path /home/ann2/app must not pass
  // as being inside it.
  if (!plan.AppPath.starts_with(*home + "/")) {
    return Fail(Error("Linux app installation must be inside your home directory"));
  }
  if (auto s = safeDirectory(plan.AppPath); !s) return s;
  // An existing app folder needs the setup's marker, even if it is empty, because the installation
  // will replace what it holds.
  if (exists(plan.AppPath) &&
      !markerMatches(joinPath(plan.AppPath, kAppMarkerName), kAppMarkerText)) {
    return Fail(Error("app destination is not owned by Vantorelwick; choose another folder"));
  }
  // Here an empty folder passes without a marker, so a first run may use a folder the user has
  // just made.
  if (folderHasEntries(plan.DataPath) &&
      !markerMatches(joinPath(plan.DataPath, kSetupMarkerName), kSetupMarkerText)) {
    return Fail(Error("data folder is not owned by setup; choose an empty folder"));
  }
  if (auto s =
          verifyPayload(e.Payload, {"app/Vantorelwick", "vl-agent", "vl-quorlane", "version.txt"});
      !s) {
    return s;
  }
  // pgrep succeeds when it finds a process, so success here means the app is still open. -x asks
  // for the exact name.
  if (e.command(ctx, "/usr/bin/pgrep", {"-x", "Vantorelwick"}).ok()) {
    return Fail(Error("quit Vantorelwick before installation"));
  }
  for (const char* tool : {"pkexec", "apt-get", "systemctl"}) {
    if (!onPath(tool)) return Fail(Errorf("required system tool is missing: {}", tool));
  }
  // The host may supply its own measurement in place of the real one; without it the home folder's
  // file system is asked.
  auto free = e.host.freeSpace ? e.host.freeSpace(*home) : freeSpace(*home);
  if (!free) return Fail(free.error());
  const bool local = plan.Mode == "local";
  // The limits are 2 << 30 = 2147483648 bytes for local mode and 512 << 20 = 536870912 for remote
  // mode.
  if (*free < (local ? (uint64_t{2} << 30) : (uint64_t{512} << 20))) {
    return Fail(Error("local setup needs 2 GB free disk space; existing-server mode needs 512 MB"));
  }
  if (!local) {
    nlohmann::ordered_json health;
    if (auto s = apiRequestBody(ctx, plan.APIURL, "/api/health", "", std::nullopt, &health); !s) {
      return s;
    }
    // The object test must come first, because value() throws on other JSON types. A missing
    // "service" falls back to null, which differs from the expected name.
    if (!health.is_object() ||
        health.value("service", nlohmann::ordered_json()) != "vantorelwick") {
      return Fail(Error("address is not a Vantorelwick control plane"));
    }
    return Ok();
  }
  // The services run as systemd user units, so the user's systemd instance has to answer.
  if (!e.command(ctx, "/usr/bin/systemctl", {"--user", "show-environment"}).ok()) {
    return Fail(Error("a running systemd desktop user session is required"));
  }
  for (int port : {kHTTPPort, kGRPCPort, kPostgresPort}) {
    // With an existing database this setup does not start PostgreSQL, so that port may be in use
    // by anyone.
    if (port == kPostgresPort && plan.Database != "install") continue;
    if (auto s = portOwnedOrFree(e, ctx, plan, port, false); !s) return s;
  }
  // An engine that is still to be installed cannot be probed yet; runtimeStep does that after
  // installing it.
  if (plan.Runtime.starts_with("existing-")) {
    if (!linuxSocket(e, ctx, plan.Socket)) {
      return Fail(Error(
          "existing container runtime could not be verified; start it or allow access and retry"));
    }
  }
  return Ok();
}

Status Preflight(Engine& e, const Context& ctx, const Plan& plan) {
  // The plan's own rules come first, so a malformed plan is refused before its paths and addresses
  // are used in any check.
  if (auto s = validateFor("linux", plan); !s) return s;
  return e.wslBackend ? preflightWSL(e, ctx, plan) : preflightLinux(e, ctx, plan);
}

// Offers the saved plan of an earlier setup if it still holds up, and otherwise the defaults
// adjusted to an engine found on this machine. Problems with the saved plan are not reported; they
// lead to the defaults.
Plan SuggestedPlan(const Context& ctx, const std::string& home) {
  Plan plan = DefaultLinuxPlan(home);
  // plan.json is read just from a folder that carries the setup's marker, so a stray file of that
  // name is ignored.
  if (markerMatches(joinPath(plan.DataPath, kSetupMarkerName), kSetupMarkerText)) {
    if (auto text = readFile(joinPath(plan.DataPath, "plan.json"))) {
      if (auto j = decodeFirstJSON(*text)) {
        // Validated again against the current home folder, because the saved file may have been
        // edited or may come from a different home.
        if (auto saved = planFromJSON(*j); saved && validatePlan(*saved, home)) return *saved;
      }
    }
  }
  // The presence of the Docker socket is enough here. It is not probed, since the user may lack
  // access to it; preflightLinux verifies it later.
  if (exists("/var/run/docker.sock")) {
    plan.Runtime = "existing-docker";
    plan.Socket = "unix:///var/run/docker.sock";
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr) {
    std::string candidate = "unix://" + joinPath(xdg, "podman/podman.sock");
    // Podman's socket is suggested if it answers. The direct call, in place of linuxSocket, keeps
    // a mere suggestion from asking for administrator rights.
    if (socketVersion(ctx, candidate)) {
      plan.Runtime = "existing-podman";
      plan.Socket = candidate;
    }
  }
  return plan;
}

}  // namespace vl::setup
