// The local installation's preparation: credentials, packages, the container
// engine and PostgreSQL with its database and schema.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "internal/schema/migrate.h"
#include "internal/setup/gojson.h"
#include "internal/setup/paths.h"
#include "internal/setup/steps.h"
#include "internal/setup/url.h"
#include "internal/shared/pg/pg.h"

namespace vl::setup {
namespace {

// Uses lstat, so a dangling symlink still counts as existing. On a false result errno keeps the
// lstat reason, which loadSecrets reads straight afterwards.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The installed cluster's URL; the password is hex, so it needs no escaping.
std::string clusterURL(const std::string& password, std::string_view db) {
  return "postgres://vantorelwick:" + password + "@127.0.0.1:" + std::to_string(kPostgresPort) +
         "/" + std::string(db) + "?sslmode=disable";
}

// Where an existing database lives, without scheme or credentials.
std::string databaseLocation(const std::string& url) {
  auto u = parseURL(url);
  if (!u) return "";
  return u->Host + u->Path;
}

// Takes the text before the first dot and requires all of it to be a number: "15.6 (Ubuntu)" gives
// 15 and "16" gives 16. Text such as "17beta1" gives 0, which existingPostgres then treats as too
// old.
int majorVersion(std::string_view v) {
  v = v.substr(0, v.find('.'));
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

// Brings up the setup's own cluster and can be run again: initdb is skipped when the cluster
// exists, the job is handed to jobLinux each time, and the database is created if it is not there
// yet. databaseURL is filled in after the database is known to exist, so a caller must not use it
// after a failure.
Result<StepResult> installedPostgres(Engine& e, const Context& ctx, const Plan& plan,
                                     const Secrets& secrets, std::string& databaseURL) {
  if (auto s = aptInstall(e, ctx, {e.host.postgresPackage}); !s) return Fail(s.error());
  const std::string cluster = joinPath(plan.DataPath, "postgres");
  const std::string data = joinPath(cluster, "data");
  if (auto s = makeDirs(cluster, 0700); !s) return Fail(s.error());
  // Sets the mode explicitly, so the folder ends up 0700 whatever mode it had before this run.
  if (::chmod(cluster.c_str(), 0700) != 0) return Fail(osError("chmod", cluster, errno));

  StepResult result{.status = "Already available"};
  struct stat st {};
  const std::string pgVersion = joinPath(data, "PG_VERSION");
  // initdb writes PG_VERSION, so its presence marks an initialised cluster whose data must be
  // kept.
  if (::lstat(pgVersion.c_str(), &st) != 0) {
    // ENOENT alone means there is no cluster. Any other error, such as a denied permission, leaves
    // the question open, and running initdb on a guess could hit existing data.
    if (errno != ENOENT) return Fail(osError("lstat", pgVersion, errno));
    // Files without PG_VERSION are something this setup cannot identify, so it stops before initdb
    // instead of clearing the folder.
    if (folderHasEntries(data)) {
      return Fail(Error("existing PostgreSQL data is preserved; choose an empty setup folder"));
    }
    // The password goes through a file because command-line arguments can be read in the process
    // list. The file sits beside the data folder, not inside it, since initdb refuses a folder
    // that is not empty.
    const std::string pwfile = joinPath(cluster, ".init-password");
    if (auto s = atomicWrite(pwfile, secrets.DatabasePassword + "\n", 0600); !s) {
      return Fail(s.error());
    }
    // With scram-sha-256 for both host and local connections, a password is demanded even from
    // users on this machine.
    auto r = e.command(ctx, joinPath(e.host.postgresBin, "initdb"),
                       {"-D", data, "--username=vantorelwick", "--auth-host=scram-sha-256",
                        "--auth-local=scram-sha-256", "--pwfile=" + pwfile});
    ::unlink(pwfile.c_str());
    // Checked after the password file is unlinked, so a failed initdb does not leave the password
    // behind.
    if (!r.ok()) return Fail(r.status.error());
    result.status = "Installed";
  }

  if (auto s = e.jobLinux(ctx, "postgres",
                          {joinPath(e.host.postgresBin, "postgres"), "-D", data, "-p",
                           std::to_string(kPostgresPort), "-h", "127.0.0.1", "-k", ""},
                          {}, plan);
      !s) {
    return Fail(s.error());
  }

  // Connects to the built-in "postgres" database first, because the application's own database may
  // not exist yet and has to be created from another one.
  const std::string maintenance = clusterURL(secrets.DatabasePassword, "postgres");
  std::optional<pg::Conn> conn;
  // The server takes time to accept connections after its job starts. A successful probe moves its
  // connection into conn, so the queries below reuse it; conn is therefore set whenever ready
  // holds.
  auto ready = e.waitFor(ctx, [&]() -> Status {
    auto c = pg::Conn::Connect(ctx, maintenance);
    if (!c) return Fail(c.error());
    conn = std::move(*c);
    return Ok();
  });
  // A cancelled context passes on its own error; the hint about postgres.log is kept for a server
  // that did not come up.
  if (!ready) {
    if (ctx.Done()) return Fail(ready.error());
    return Fail(Error("PostgreSQL did not become ready; inspect postgres.log"));
  }
  // PostgreSQL has no CREATE DATABASE IF NOT EXISTS, so the catalogue is asked first. On a second
  // run the row exists and the creation is skipped.
  auto rows =
      conn->Exec(ctx, "SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname='vantorelwick')");
  if (!rows) return Fail(rows.error());
  if (rows->empty() || !(*rows)[0].Bool(0)) {
    if (auto r = conn->SimpleQuery(ctx, "CREATE DATABASE vantorelwick"); !r) return Fail(r.error());
  }
  conn->Close();
  databaseURL = clusterURL(secrets.DatabasePassword, "vantorelwick");

  auto version = e.command(ctx, joinPath(e.host.postgresBin, "postgres"), {"--version"});
  if (!version.ok()) return Fail(version.status.error());
  result.version = version.output;
  return result;
}

// Checks a server the user already runs: it must accept the plan's URL and be recent enough.
// Nothing is installed or created here, and databaseURL is set once both checks have passed.
Result<StepResult> existingPostgres(Engine& e, const Context& ctx, const Plan& plan,
                                    std::string& databaseURL) {
  auto conn = pg::Conn::Connect(ctx, plan.DatabaseURL);
  if (!conn) return Fail(conn.error());
  auto rows = conn->Exec(ctx, "SHOW server_version");
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Error("PostgreSQL did not report its version"));
  const std::string v = (*rows)[0].Text(0);
  // With a minimum of 16, a server reporting "15.6" is refused. An unreadable version counts as 0
  // and so is refused for a positive minimum.
  if (majorVersion(v) < e.host.postgresMinVersion) {
    return Fail(Errorf("PostgreSQL {} or newer is required", e.host.postgresMinVersion));
  }
  databaseURL = plan.DatabaseURL;
  return StepResult{.status = "Already available", .version = v};
}

}  // namespace

// Returns the saved secrets, or creates and saves new ones on a first run. An existing file that
// is unreadable, malformed or incomplete is an error and is left as it is, because the cluster was
// initialised with the password it held.
Result<Secrets> loadSecrets(const std::string& dataPath) {
  const std::string path = joinPath(dataPath, "credentials.json");
  if (exists(path)) {
    auto text = readFile(path);
    if (!text) return Fail(text.error());
    auto j = decodeFirstJSON(*text);
    if (!j) return Fail(j.error());
    if (!j->is_object()) return Fail(Error("saved credentials are not a JSON object"));
    Secrets s;
    // A missing key and a value that is not a string both become "", so the single emptiness check
    // below catches every incomplete case.
    auto field = [&](const char* key) -> std::string {
      auto it = j->find(key);
      return it != j->end() && it->is_string() ? it->get<std::string>() : "";
    };
    s.DatabasePassword = field("databasePassword");
    s.JWTSecret = field("jwtSecret");
    s.AdminPassword = field("adminPassword");
    if (s.DatabasePassword.empty() || s.JWTSecret.empty() || s.AdminPassword.empty()) {
      return Fail(
          Error("saved credentials are incomplete; restore credentials.json before retrying"));
    }
    return s;
  }
  // Reads the errno left by the lstat inside exists(path); a call placed in between could
  // overwrite it. Anything but ENOENT means the file may be there though it cannot be examined, so
  // no new secrets are made.
  if (errno != ENOENT) return Fail(osError("lstat", path, errno));
  // New secrets would not open a cluster made with the old ones.
  if (exists(joinPath(dataPath, "postgres/data/PG_VERSION"))) {
    return Fail(Error(
        "saved credentials are missing but the PostgreSQL cluster exists; restore credentials.json "
        "before retrying"));
  }
  Secrets s;
  // Each of the three secrets gets its own random value, so knowing one does not reveal another.
  for (std::string* v : {&s.DatabasePassword, &s.JWTSecret, &s.AdminPassword}) {
    auto r = randomSecret();
    if (!r) return Fail(r.error());
    *v = *r;
  }
  nlohmann::ordered_json j = {{"databasePassword", s.DatabasePassword},
                              {"jwtSecret", s.JWTSecret},
                              {"adminPassword", s.AdminPassword}};
  // The secrets are returned after they have been saved. Otherwise a cluster could be initialised
  // with a password that no later run can find.
  if (auto w = writeJSON(path, j); !w) return Fail(w.error());
  return s;
}

// The status text is compared as well as the exit code, because dpkg-query also succeeds for a
// removed package whose configuration files remain ("deinstall ok config-files"). The format has
// no newline, so the output must match exactly.
bool packageInstalled(Engine& e, const Context& ctx, const std::string& package) {
  auto r = e.command(ctx, "/usr/bin/dpkg-query", {"-W", "-f=${Status}", package});
  return r.ok() && r.output == "install ok installed";
}

// Asks about each package first and passes on the absent ones in their given order: for "absent",
// "present", "also-absent" the command names the first and the last.
Status aptInstall(Engine& e, const Context& ctx, const std::vector<std::string>& packages) {
  std::vector<std::string> missing;
  for (const auto& p : packages) {
    if (!packageInstalled(e, ctx, p)) missing.push_back(p);
  }
  // Returning here avoids an administrator prompt when there is nothing to install.
  if (missing.empty()) return Ok();
  if (auto r = e.privileged(ctx, "/usr/bin/apt-get", {"update"}); !r.ok()) return r.status;
  // The variable is set through env because the privileged launcher does not carry over the user's
  // environment. It keeps package scripts from waiting for answers that nobody can give, and
  // --no-upgrade leaves installed versions alone.
  std::vector<std::string> args = {
      "DEBIAN_FRONTEND=noninteractive", "/usr/bin/apt-get", "install", "-y",
      "--no-install-recommends",        "--no-upgrade"};
  args.insert(args.end(), missing.begin(), missing.end());
  return e.privileged(ctx, "/usr/bin/env", args).status;
}

// Installs Docker from its own repository, in an order that matters: conflicts, tools, key, source
// entry, packages, service. Each step returns at its first failure, so the source entry is not
// written unless the key has passed its check.
Status installDockerLinux(Engine& e, const Context& ctx, const Plan& plan) {
  // These packages conflict with docker-ce, and installing over them would make apt remove them.
  // The check comes before the first privileged command.
  for (const char* p : {"docker.io", "podman-docker", "containerd", "runc"}) {
    if (packageInstalled(e, ctx, p)) {
      return Fail(Errorf(
          "{} is already installed; choose Use existing Docker rather than replacing it", p));
    }
  }
  auto priv = [&](const std::string& program, const std::vector<std::string>& args) {
    return e.privileged(ctx, program, args).status;
  };
  // With docker-ce present the service is just started; the repository and the start-at-boot
  // setting stay as they are.
  if (packageInstalled(e, ctx, "docker-ce")) {
    return priv("/usr/bin/systemctl", {"start", "docker.service"});
  }
  // Needed by the HTTPS download below: curl itself and the root certificates it verifies against.
  if (auto s = aptInstall(e, ctx, {"ca-certificates", "curl"}); !s) return s;
  if (auto s = priv("/usr/bin/install", {"-d", "-m", "0755", "/etc/apt/keyrings"}); !s) return s;

  // The key is fetched as the user into the data folder and checked against its
  // published fingerprint before it is trusted system-wide.
  const std::string keyring = "/etc/apt/keyrings/vantorelwick-docker.asc";
  const std::string download = joinPath(plan.DataPath, "docker.asc");
  // --fail turns an HTTP error into a failed command instead of saving the error page as the key.
  // The two --proto options hold both the first request and any redirect to HTTPS.
  if (auto r =
          e.command(ctx, "/usr/bin/curl",
                    {"--fail", "--location", "--proto", "=https", "--proto-redir", "=https",
                     std::string(kDockerDownloadHost) + "/linux/ubuntu/gpg", "--output", download});
      !r.ok()) {
    return r.status;
  }
  // --show-keys prints the key without importing it into the user's keyring, and --with-colons
  // gives a stable format to parse.
  auto shown =
      e.command(ctx, "/usr/bin/gpg",
                {"--batch", "--show-keys", "--with-colons", "--with-fingerprint", download});
  bool matches = false;
  // If gpg fails, for instance on a file that is no key, matches stays false and the download is
  // refused below.
  if (shown.ok()) {
    std::string_view rest = shown.output;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // gpg prints records like "fpr:::::::::<fingerprint>:". Requiring a colon on both sides
      // means the whole field must equal the expected value, not just contain it.
      if (line.starts_with("fpr:") &&
          line.find(std::string(":") + std::string(kDockerKeyFingerprint) + ":") !=
              std::string_view::npos) {
        matches = true;
      }
    }
  }
  if (!matches) {
    ::unlink(download.c_str());
    return Fail(Error("Docker's repository key does not have its published fingerprint"));
  }
  if (auto s = priv("/usr/bin/install", {"-m", "0644", download, keyring}); !s) return s;
  if (auto s = priv("/bin/chmod", {"0644", keyring}); !s) return s;

  const std::string sources = joinPath(plan.DataPath, "docker.sources");
  // Signed-By limits this key to this one repository. The file is composed in the data folder as
  // the user and then copied, because writing under /etc/apt needs administrator rights.
  const std::string text = "Types: deb\nURIs: " + std::string(kDockerDownloadHost) +
                           "/linux/ubuntu\nSuites: noble\nComponents: stable\n"
                           "Architectures: amd64\nSigned-By: " +
                           keyring + "\n";
  if (auto s = atomicWrite(sources, text, 0600); !s) return s;
  if (auto s = priv("/usr/bin/install",
                    {"-m", "0644", sources, "/etc/apt/sources.list.d/vantorelwick-docker.sources"});
      !s) {
    return s;
  }
  // docker-ce is absent at this point, so aptInstall runs "apt-get update" first, and that is what
  // makes the new repository's packages visible.
  if (auto s = aptInstall(e, ctx,
                          {"docker-ce", "docker-ce-cli", "containerd.io", "docker-buildx-plugin",
                           "docker-compose-plugin"});
      !s) {
    return s;
  }
  if (plan.AutoStart) return priv("/usr/bin/systemctl", {"enable", "--now", "docker.service"});
  if (auto s = priv("/usr/bin/systemctl", {"start", "docker.service"}); !s) return s;
  // Disabling without --now leaves the service running for this session and just drops the start
  // at boot, which the package normally turns on.
  return priv("/usr/bin/systemctl", {"disable", "docker.service", "docker.socket"});
}

// Makes the chosen engine available, sets socket to its API address and then probes it. The probe
// runs for installed and existing engines alike, so success means the socket answered with an
// accepted API version.
Result<StepResult> runtimeStep(Engine& e, const Context& ctx, const Plan& plan,
                               std::string& socket) {
  StepResult result{.status = "Already available"};
  if (plan.Runtime == "install-docker") {
    // The status has to be decided before the installation; afterwards the package would be found
    // in every case.
    if (!packageInstalled(e, ctx, "docker-ce")) result.status = "Installed";
    if (auto s = installDockerLinux(e, ctx, plan); !s) return Fail(s.error());
    socket = "unix:///var/run/docker.sock";
  } else if (plan.Runtime == "install-podman") {
    if (!packageInstalled(e, ctx, "podman")) result.status = "Installed";
    if (auto s = aptInstall(e, ctx, {"podman", "uidmap", "slirp4netns", "fuse-overlayfs"}); !s) {
      return Fail(s.error());
    }
    // Podman runs as a user unit, so this needs no administrator rights. With AutoStart the socket
    // is also enabled for later sessions.
    std::vector<std::string> args =
        plan.AutoStart ? std::vector<std::string>{"--user", "enable", "--now", "podman.socket"}
                       : std::vector<std::string>{"--user", "start", "podman.socket"};
    if (auto r = e.command(ctx, "/usr/bin/systemctl", args); !r.ok()) return Fail(r.status.error());
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    socket = "unix://" + joinPath(xdg != nullptr ? xdg : "", "podman/podman.sock");
  } else {
    socket = plan.Socket;
  }
  auto version = linuxSocket(e, ctx, socket);
  if (!version) return Fail(version.error());
  result.version = *version;
  return result;
}

Result<StepResult> postgresStep(Engine& e, const Context& ctx, const Plan& plan,
                                const Secrets& secrets, std::string& databaseURL) {
  // Both paths leave the working URL in databaseURL, so masking and migration below are the same
  // for an installed and an existing server.
  auto r = plan.Database == "install" ? installedPostgres(e, ctx, plan, secrets, databaseURL)
                                      : existingPostgres(e, ctx, plan, databaseURL);
  if (!r) return r;
  // The URL holds the cluster's password: never shown from here on.
  e.addDatabaseURL(databaseURL);
  // Runs on every setup, including over an existing cluster. If it fails, the step fails although
  // the server is up, and a retry takes up the same cluster.
  if (auto s = schema::migrate(ctx, databaseURL); !s) return Fail(s.error());
  return r;
}

// Runs the local installation in dependency order. The two steps fill socket and databaseURL
// through references, and installLocalServices receives both, so it must come last.
Status localLinux(Engine& e, const Context& ctx, const Plan& plan) {
  e.event({.Component = "APT",
           .Status = "Already available",
           .Message = "Only missing packages are installed"});
  auto secrets = loadSecrets(plan.DataPath);
  if (!secrets) return Fail(secrets.error());
  // Registered before the first step, so the secrets are known to the engine before any program
  // that could echo them runs.
  e.addSecret(secrets->DatabasePassword);
  e.addSecret(secrets->JWTSecret);
  e.addSecret(secrets->AdminPassword);

  std::string socket;
  if (auto s = e.step(
          "Container runtime", plan.Socket, [&] { return runtimeStep(e, ctx, plan, socket); },
          plan);
      !s) {
    return s;
  }
  // The location shown for an existing database goes through databaseLocation, because the full
  // URL may hold a password.
  const std::string where = plan.Database == "install" ? joinPath(plan.DataPath, "postgres")
                                                       : databaseLocation(plan.DatabaseURL);
  std::string databaseURL;
  if (auto s = e.step(
          "PostgreSQL", where, [&] { return postgresStep(e, ctx, plan, *secrets, databaseURL); },
          plan);
      !s) {
    return s;
  }
  return installLocalServices(e, ctx, databaseURL, socket, plan, *secrets);
}

}  // namespace vl::setup
