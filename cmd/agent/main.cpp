// vl-agent: runs on every managed server, enrolls once with the control plane,
// then keeps one session open and carries out its commands.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "internal/agent/config/config.h"
#include "internal/agent/stream/runner.h"
#include "internal/shared/context/context.h"
#include "internal/shared/log/log.h"

namespace {

constexpr const char* kVersion = VL_AGENT_VERSION;
constexpr const char* kCommit = VL_AGENT_COMMIT;
constexpr const char* kBuildDate = VL_AGENT_BUILD_DATE;

// The agent sits on small hosts: every thread (ours, gRPC's) gets a small
// stack unless it asks for another size. Nothing in the agent recurses deeply.
constexpr size_t kThreadStackBytes = 256 * 1024;

// The processor this build runs on, in the names the control plane shows.
constexpr const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

void capThreadStacks() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

}  // namespace

// libcurl brings GnuTLS in (through its LDAP and RTMP support), and GnuTLS sets
// itself up when it is loaded: its crypto back end, the system's priority file,
// PKCS #11 modules, over a megabyte resident in a process that never calls it
// (the agent's HTTPS is OpenSSL's, its transfers allow http and https only).
// This is GnuTLS's own hook for skipping that; a library that does use GnuTLS
// still calls gnutls_global_init itself. Exported by the link (CMakeLists.txt).
extern "C" int _gnutls_global_init_skip();
extern "C" int _gnutls_global_init_skip() {
  return 1;
}

int main(int argc, char** argv) {
  capThreadStacks();
  // Per-thread malloc arenas cost memory on a host that has little; the agent's
  // threads mostly wait, so two arenas are plenty.
  mallopt(M_ARENA_MAX, 2);
  namespace cfg = vl::agent::config;

  std::vector<std::string> args(argv + 1, argv + argc);
  auto flags = cfg::ParseFlags(args);
  if (!flags) {
    std::cerr << flags.error().Message() << "\n";
    cfg::PrintUsage(std::cerr, argv[0]);
    return 2;
  }
  if (flags->Help) {
    cfg::PrintUsage(std::cerr, argv[0]);
    return 0;
  }

  vl::log::Logger log;
  vl::log::SetDefault(log);
  log.Info("starting vantorelwick-agent",
           {{"version", std::string(kVersion) + " (" + kCommit + ", " + kBuildDate + ")"}});

  cfg::Settings s = cfg::FromFlags(*flags);
  if (!flags->Config.empty()) {
    auto c = cfg::Load(flags->Config);
    if (!c) {
      log.Error("failed to load config", {{"path", flags->Config}, {"error", c.error()}});
      return 1;
    }
    s = cfg::Merge(*flags, *c);
  }

  if (s.Runtime != "docker" && s.Runtime != "podman") {
    log.Error("unsupported container runtime", {{"runtime", s.Runtime}});
    return 1;
  }
  log.Info("container runtime configured", {{"runtime", s.Runtime}});

  char host[HOST_NAME_MAX + 1] = {};
  std::string hostname = ::gethostname(host, sizeof host) == 0 && host[0] ? host : "unknown";

  auto [root, stop] = vl::SignalContext(vl::Context::Background(), {SIGINT, SIGTERM});

  vl::agent::stream::Runner r;
  r.ContainerRuntime = s.Runtime;
  r.ContainerHost = s.ContainerHost;
  r.Addr = s.Server;
  r.Token = s.Token;
  r.Hostname = hostname;
  r.OS = "linux";
  r.Arch = buildArch();
  r.AgentVersion = kVersion;
  r.StatePath = s.StatePath;
  r.TLS = s.TLS;
  r.TLSCAFile = s.TLSCAFile;
  r.AllowBuilds = s.AllowBuilds;
  r.BuildDir = s.BuildDir;
  r.log = log;

  if (r.AllowBuilds) log.Info("image builds enabled on this server");

  auto st = r.Run(root);
  if (!st && !root.Done()) {
    log.Error("agent stopped", {{"error", st.error()}});
    return 1;
  }
  stop();
  return 0;
}
