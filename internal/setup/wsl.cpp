// The WSL backend: the same local installation inside a distribution that the
// Windows wizard prepared, elevated through sudo -n, without the desktop app.
#include "internal/setup/paths.h"
#include "internal/setup/steps.h"

namespace vl::setup {

// Stops at the first check that fails, so the order decides which message the user sees: account
// and distribution first, then data folder and payload, then user services, disk space, ports and
// the container socket.
Status preflightWSL(Engine& e, const Context& ctx, const Plan& plan) {
  if (e.host.effectiveUser() == 0)
    return Fail(Error("run the backend helper as vantorwick, not root"));
  if (!markerMatches(e.host.wslMarkerPath, kWSLMarkerText)) {
    return Fail(Error("this WSL distribution is not owned by Vantorelwick setup"));
  }
  auto release = ubuntuRelease(e.host.osReleasePath);
  if (!release) return Fail(release.error());
  if ((*release)["ID"] != "ubuntu" || (*release)["VERSION_ID"] != "24.04") {
    return Fail(Error("the dedicated WSL backend requires Ubuntu 24.04"));
  }
  if (auto s = safeDirectory(plan.DataPath); !s) return s;
  // A folder without entries needs no marker; one with content must carry the setup marker, so
  // that foreign data is not taken over.
  if (folderHasEntries(plan.DataPath) &&
      !markerMatches(joinPath(plan.DataPath, kSetupMarkerName), kSetupMarkerText)) {
    return Fail(Error("existing data is not owned by setup"));
  }
  if (auto s = verifyPayload(e.Payload, {"vl-agent", "vl-quorlane", "version.txt"}); !s) return s;
  // Changes nothing, but fails when the user's systemd instance cannot be reached, which the user
  // units depend on.
  if (!e.command(ctx, "/usr/bin/systemctl", {"--user", "show-environment"}).ok()) {
    return Fail(Error(
        "WSL systemd user services are unavailable; restart the dedicated distribution and retry"));
  }
  auto home = userHomeDir();
  if (!home) return Fail(home.error());
  auto free = e.host.freeSpace ? e.host.freeSpace(*home) : freeSpace(*home);
  if (!free) return Fail(free.error());
  // The limit is 2 * 2^30 = 2147483648 bytes; exactly that much passes.
  if (*free < (uint64_t{2} << 30))
    return Fail(Error("WSL backend needs at least 2 GB free disk space"));
  for (int port : {kHTTPPort, kGRPCPort, kPostgresPort}) {
    // The database port matters only when the plan installs the database itself.
    if (port == kPostgresPort && plan.Database != "install") continue;
    if (auto s = portOwnedOrFree(e, ctx, plan, port, true); !s) return s;
  }
  if (plan.Runtime.starts_with("existing-")) {
    if (auto v = linuxSocket(e, ctx, plan.Socket); !v) return Fail(v.error());
  }
  return Ok();
}

// The flag has to be set before Install runs, and it stays set on the engine afterwards.
Status InstallWSLBackend(Engine& e, const Context& ctx, const Plan& plan) {
  if (plan.Mode != "local") return Fail(Error("WSL backend setup requires a local Linux plan"));
  e.wslBackend = true;
  return Install(e, ctx, plan);
}

Status VerifyWindowsSession(Engine& e, const Context& ctx, const std::string& token) {
  if (token.empty()) return Fail(Error("a Windows-side session token is required"));
  nlohmann::ordered_json me;
  if (auto s = apiRequestBody(ctx, e.host.wslBackendURL, "/api/auth/me", token, std::nullopt, &me);
      !s) {
    return s;
  }
  // A reply that is not an object, has no role or names another role is refused with the same
  // message, even though the request itself succeeded.
  auto role = me.is_object() ? me.find("role") : me.end();
  if (!me.is_object() || role == me.end() || *role != "admin") {
    return Fail(Error("Windows connection is not an administrator session on this backend"));
  }
  return Ok();
}

}  // namespace vl::setup
