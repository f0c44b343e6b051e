#pragma once
// The installer's operations and the steps they are made of. Each takes the
// run's Engine, which carries the events, the programs and the host seams.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/setup/engine.h"
#include "internal/setup/plan.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::setup {

// The fixed addresses of a local installation.
inline constexpr int kHTTPPort = 8080;
inline constexpr int kGRPCPort = 8443;
inline constexpr int kPostgresPort = 55433;

// --- preflight (preflight.cpp) ---
Status Preflight(Engine& e, const Context& ctx, const Plan& plan);
Status preflightLinux(Engine& e, const Context& ctx, const Plan& plan);
// The plan `defaults` prints: a valid saved plan, else the defaults with any
// container engine found on this machine.
Plan SuggestedPlan(const Context& ctx, const std::string& home);
// Every manifest entry present, regular and matching its digest; `required` named.
Status verifyPayload(const std::string& root, const std::vector<std::string>& required);
// The engine's version over its API socket ("unix://" optional).
Result<std::string> socketVersion(const Context& ctx, const std::string& socket);
Result<std::string> VerifyRuntimeSocket(const Context& ctx, const std::string& socket);
// socketVersion, repeated with administrator rights when it fails.
Result<std::string> linuxSocket(Engine& e, const Context& ctx, const std::string& socket);
// SHA-256 as 64 lower-case hex characters.
std::string sha256Hex(std::string_view bytes);
// KEY=value lines of an os-release file.
Result<std::map<std::string, std::string>> ubuntuRelease(const std::string& path);
// Bytes available to an unprivileged user on the file system holding `path`.
Result<uint64_t> freeSpace(const std::string& path);
// Port check: free, or held by our own service named `service` (its main pid).
// `ownUnitNeedsDataPath` adds the WSL backend's data-folder binding of the unit.
Status portOwnedOrFree(Engine& e, const Context& ctx, const Plan& plan, int port, bool wsl);

// --- Linux installation steps (linux_steps.cpp) ---
struct Secrets {
  std::string DatabasePassword;
  std::string JWTSecret;
  std::string AdminPassword;
};
Result<Secrets> loadSecrets(const std::string& dataPath);
Status aptInstall(Engine& e, const Context& ctx, const std::vector<std::string>& packages);
bool packageInstalled(Engine& e, const Context& ctx, const std::string& package);
Status installDockerLinux(Engine& e, const Context& ctx, const Plan& plan);
// The container runtime step: its status and version; `socket` becomes the effective one.
Result<StepResult> runtimeStep(Engine& e, const Context& ctx, const Plan& plan,
                               std::string& socket);
// The PostgreSQL step; `databaseURL` becomes the one the services use.
Result<StepResult> postgresStep(Engine& e, const Context& ctx, const Plan& plan,
                                const Secrets& secrets, std::string& databaseURL);
Status localLinux(Engine& e, const Context& ctx, const Plan& plan);

// The Docker repository's signing key, as published.
inline constexpr std::string_view kDockerKeyFingerprint =
    "9DC858229FC7DD38854AE2D88D81803C0EBFCD88";
inline constexpr std::string_view kDockerDownloadHost = "https://download.docker.com";

// --- local services (services.cpp) ---
inline constexpr std::string_view kLocalAdminEmail = "admin@localhost.localdomain";
Status installLocalServices(Engine& e, const Context& ctx, const std::string& databaseURL,
                            const std::string& socket, const Plan& plan, const Secrets& secrets);
Status copyBinary(Engine& e, const std::string& name, const std::string& folder);
Result<std::string> administratorSession(Engine& e, const Context& ctx, const Plan& plan);
// The payload's version.txt, trimmed; empty when it cannot be read.
std::string payloadVersion(const Engine& e);

// --- desktop app (app.cpp) ---
inline constexpr std::string_view kAppMarkerName = ".vtlw-app";
inline constexpr std::string_view kAppMarkerText = "Vantorelwick app\n";
Result<StepResult> installAppLinux(Engine& e, const Context& ctx, const Plan& plan);
Status Open(Engine& e, const Context& ctx, const Plan& plan);
Status openLinux(const Plan& plan);
// The desktop entry and client.ini texts.
std::string desktopEntry(const std::string& executable);
std::string clientIni(const std::string& apiURL);

// --- WSL backend (wsl.cpp) ---
inline constexpr std::string_view kWSLMarkerText = "Vantorelwick WSL v1\n";
Status InstallWSLBackend(Engine& e, const Context& ctx, const Plan& plan);
Status preflightWSL(Engine& e, const Context& ctx, const Plan& plan);
Status VerifyWindowsSession(Engine& e, const Context& ctx, const std::string& token);

// --- installation run (install.cpp) ---
Status Install(Engine& e, const Context& ctx, const Plan& plan);
// A database URL with its password shown as "redacted".
std::string maskedDatabaseURL(const std::string& url);

}  // namespace vl::setup
