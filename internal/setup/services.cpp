// The control plane and the local agent as services, the administrator session
// and the agent's enrollment.
#include <sys/stat.h>

#include "internal/agent/state/state.h"
#include "internal/setup/gojson.h"
#include "internal/setup/paths.h"
#include "internal/setup/steps.h"

namespace vl::setup {
namespace {

// Strips whitespace from both ends. For " 1.2\n" the first kept index is 1 and the last is 3, so
// substr takes 3 - 1 + 1 = 3 characters.
std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // Blank or empty input ends here; going on would pass npos to substr, which throws.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::string yamlString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);  // a JSON string is a valid YAML double-quoted scalar
  return out;
}

// The token is the one field that changes after construction: it stays empty for an agent that
// already has an identity, and is filled and later cleared for a new one.
struct AgentConfig {
  std::string runtime, host, token, statePath, buildDir;
};

std::string agentYAML(const AgentConfig& c) {
  std::string y;
  y += "container_runtime: " + yamlString(c.runtime) + "\n";
  y += "container_host: " + yamlString(c.host) + "\n";
  y += "server: " + yamlString("127.0.0.1:" + std::to_string(kGRPCPort)) + "\n";
  y += "token: " + yamlString(c.token) + "\n";
  y += "state_path: " + yamlString(c.statePath) + "\n";
  y += "tls: false\n";
  y += "tls_ca_file: \"\"\n";
  y += "allow_builds: false\n";
  y += "build_dir: " + yamlString(c.buildDir) + "\n";
  return y;
}

// A non-object, an absent key and a non-string value all give "", so {"token": 5} reads as no
// token. Callers can compare or test for empty without catching the exception that get would throw
// on a wrong type.
std::string textMember(const nlohmann::ordered_json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// An answer alone is not enough: the service name must match too, so another program listening on
// the port does not pass for the control plane.
Status healthy(const Context& ctx, const Plan& plan) {
  nlohmann::ordered_json health;
  if (auto s = apiRequestBody(ctx, plan.APIURL, "/api/health", "", std::nullopt, &health); !s) {
    return s;
  }
  if (textMember(health, "service") != "vantorelwick") return Fail(Error("unexpected API service"));
  return Ok();
}

}  // namespace

std::string payloadVersion(const Engine& e) {
  auto v = readFile(joinPath(e.Payload, "version.txt"));
  return v ? trimmed(*v) : "";
}

// Mode 0700 suffices because the services run as the installing user, including the agent's system
// unit, which names that user.
Status copyBinary(Engine& e, const std::string& name, const std::string& folder) {
  auto bytes = readFile(joinPath(e.Payload, name));
  if (!bytes) return Fail(bytes.error());
  return atomicWrite(joinPath(folder, name), *bytes, 0700);
}

// Tries the passwordless local session first and falls back to the plan's credentials. Either way
// the token must be non-empty and belong to an admin before it is returned, so the control plane
// has to be running already.
Result<std::string> administratorSession(Engine& e, const Context& ctx, const Plan& plan) {
  std::string token;
  nlohmann::ordered_json answer;
  if (apiRequestBody(ctx, plan.APIURL, "/api/auth/local-session", "", std::nullopt, &answer)) {
    token = textMember(answer, "token");
  } else {
    if (plan.AdminEmail.empty() || plan.AdminPassword.empty()) {
      return Fail(Error(
          "local administrator access is disabled; provide existing administrator credentials in "
          "Custom setup to enroll the agent"));
    }
    nlohmann::ordered_json body = {{"email", plan.AdminEmail}, {"password", plan.AdminPassword}};
    // Drops whatever the first request left behind, so the token read below can come only from the
    // login.
    answer = nullptr;
    if (!apiRequestBody(ctx, plan.APIURL, "/api/auth/login", "", body, &answer)) {
      return Fail(Error("administrator login failed; check the credentials in Custom setup"));
    }
    token = textMember(answer, "token");
  }
  if (token.empty()) return Fail(Error("administrator session was not issued"));
  e.addSecret(token);
  nlohmann::ordered_json me;
  // Asks the API who the token belongs to, since a successful login proves the password but not
  // the role.
  if (auto s = apiRequestBody(ctx, plan.APIURL, "/api/auth/me", token, std::nullopt, &me); !s) {
    return Fail(s.error());
  }
  if (textMember(me, "role") != "admin") {
    return Fail(Error("an administrator account is required to enroll the local agent"));
  }
  return token;
}

// The control plane comes first because the agent step needs its API for the session, the
// enrollment token and the online check. The first failing step ends the installation.
Status installLocalServices(Engine& e, const Context& ctx, const std::string& databaseURL,
                            const std::string& socket, const Plan& plan, const Secrets& secrets) {
  const std::string bin = joinPath(plan.DataPath, "bin");
  if (auto s = makeDirs(bin, 0700); !s) return s;
  // Sets the exact mode whatever the umask or an earlier run left on the folder.
  if (::chmod(bin.c_str(), 0700) != 0) return Fail(osError("chmod", bin, errno));
  const std::string version = payloadVersion(e);

  auto server = [&]() -> Result<StepResult> {
    if (auto s = copyBinary(e, "vl-quorlane", bin); !s) return Fail(s.error());
    // These values end up as Environment lines in the service's unit. The account here is the
    // fixed local administrator; plan.AdminEmail is used only for the fallback login.
    std::map<std::string, std::string> env = {
        {"ADMIN_EMAIL", std::string(kLocalAdminEmail)},
        {"ADMIN_PASSWORD", secrets.AdminPassword},
        {"BACKUP_DIR", joinPath(plan.DataPath, "backups")},
        {"DATABASE_URL", databaseURL},
        {"JWT_SECRET", secrets.JWTSecret},
        {"PUBLIC_URL", plan.APIURL},
        {"VAULT_KEY_FILE", joinPath(plan.DataPath, "vault.key")},
    };
    if (auto s = e.jobLinux(
            ctx, "quorlane",
            {joinPath(bin, "vl-quorlane"), "--http-addr=127.0.0.1:" + std::to_string(kHTTPPort),
             "--grpc-addr=127.0.0.1:" + std::to_string(kGRPCPort)},
            env, plan);
        !s) {
      return Fail(s.error());
    }
    // The step counts as installed only once the API answers, which the agent step relies on.
    if (auto s = e.waitFor(ctx, [&] { return healthy(ctx, plan); }); !s) return Fail(s.error());
    return StepResult{.status = "Installed", .version = version};
  };
  if (auto s = e.step("Control plane", bin, server, plan); !s) return s;

  auto agent = [&]() -> Result<StepResult> {
    if (auto s = copyBinary(e, "vl-agent", bin); !s) return Fail(s.error());
    const std::string statePath = joinPath(plan.DataPath, "agent-state.json");
    // Two outcomes matter here: a load error stops the step, while a successful load without an
    // identity means the agent still has to enroll.
    auto identity = agent::state::Load(statePath);
    if (!identity) return Fail(identity.error());
    // Any runtime name containing "podman" maps to "podman" and everything else to "docker", so
    // "install-docker" gives "docker".
    AgentConfig config{
        .runtime = plan.Runtime.find("podman") != std::string::npos ? "podman" : "docker",
        .host = socket,
        .statePath = statePath,
        .buildDir = joinPath(plan.DataPath, "builds"),
    };
    // Needed even for an enrolled agent, because the online check below lists the servers with
    // this session.
    auto session = administratorSession(e, ctx, plan);
    if (!session) return Fail(session.error());
    // A repeated run keeps the existing identity and requests no new token, leaving the token in
    // the configuration empty.
    if (!*identity) {
      nlohmann::ordered_json answer;
      if (auto s = apiRequestBody(ctx, plan.APIURL, "/api/servers/enroll-token", *session,
                                  std::nullopt, &answer);
          !s) {
        return Fail(s.error());
      }
      config.token = textMember(answer, "token");
      e.addSecret(config.token);
    }
    const std::string configPath = joinPath(plan.DataPath, "agent.yaml");
    // Must be written before the job starts, since the agent receives this path as its --config
    // argument. Mode 0600 keeps the enrollment token readable by the owner only.
    if (auto s = atomicWrite(configPath, agentYAML(config), 0600); !s) return Fail(s.error());
    if (auto s = e.jobLinux(ctx, "agent", {joinPath(bin, "vl-agent"), "--config=" + configPath}, {},
                            plan);
        !s) {
      return Fail(s.error());
    }
    // Reloads the state on each call, because a new agent has no identity until it enrolls.
    // Matching on its own ServerID keeps another online server in the list from satisfying the
    // check.
    auto online = [&]() -> Status {
      auto id = agent::state::Load(statePath);
      if (!id || !*id) return Fail(Error("waiting for agent enrollment"));
      nlohmann::ordered_json list;
      if (auto s = apiRequestBody(ctx, plan.APIURL, "/api/servers", *session, std::nullopt, &list);
          !s) {
        return s;
      }
      if (list.is_array()) {
        for (const auto& server : list) {
          if (textMember(server, "id") == (*id)->ServerID &&
              textMember(server, "status") == "online") {
            return Ok();
          }
        }
      }
      return Fail(Error("waiting for the agent's first heartbeat"));
    };
    if (auto s = e.waitFor(ctx, online); !s) return Fail(s.error());
    // Once the agent is online its identity is in the state file, so the configuration is
    // rewritten without the token. Clearing it earlier could take the token away before
    // enrollment.
    config.token.clear();
    if (auto s = atomicWrite(configPath, agentYAML(config), 0600); !s) return Fail(s.error());
    return StepResult{.status = "Installed", .version = version};
  };
  if (auto s = e.step("Agent", bin, agent, plan); !s) return s;

  // Only reports the choice; jobLinux has already enabled or disabled the units according to
  // AutoStart.
  if (plan.AutoStart) {
    e.event({.Component = "Start at login",
             .Status = "Installed",
             .Message = "Per-user services will start at login"});
  } else {
    e.event({.Component = "Start at login",
             .Status = "Skipped",
             .Message = "Services run now; start them manually after your next login"});
  }
  return Ok();
}

}  // namespace vl::setup
