/*
 * Turns command-line arguments and environment variables into one Config, and offers checks on
 * listener addresses and a splitter for comma-separated settings. Most variables are read while
 * the flags are registered, so they become flag defaults that an argument then overrides. The two
 * secrets take another path: their flags default to empty, and the environment is consulted only
 * after a successful parse. ParseConfig calls neither ValidateListeners nor SplitList, so the
 * caller applies them to the parsed values.
 */
#include "internal/quorlane/app/config.h"

#include <arpa/inet.h>

#include <cstring>

#include "internal/quorlane/httpserver/http.h"
#include "internal/shared/flags/flags.h"
#include "internal/shared/netaddr/loopback.h"
#include "internal/shared/text/quote.h"

namespace vl::app {

Result<Parsed> ParseConfig(const std::vector<std::string>& args, const Getenv& getenv) {
  // A missing callback and an unset variable both read as an empty string, so the code below
  // cannot tell unset from empty.
  auto env = [&](const char* name) -> std::string {
    const char* v = getenv ? getenv(name) : nullptr;
    return v ? v : "";
  };
  // Variables whose flag has a built-in default keep it when unset or empty.
  auto envOr = [&](const char* name, std::string_view def) {
    std::string v = env(name);
    return v.empty() ? std::string(def) : v;
  };
  Parsed p;
  // The flag set is given pointers to fields inside p, so p must stay in place until Parse has
  // run.
  Config& c = p.config;
  flags::FlagSet fs("vl-quorlane");
  fs.String("grpc-addr", &c.grpc_addr, "127.0.0.1:8443",
            "address for the agent gRPC service to listen on");
  fs.String("http-addr", &c.http_addr, "127.0.0.1:8080", "address for the REST API to listen on");
  fs.String("tls-cert", &c.tls_cert, env("TLS_CERT_FILE"),
            "PEM certificate for HTTPS and agent gRPC (env TLS_CERT_FILE)");
  fs.String("tls-key", &c.tls_key, env("TLS_KEY_FILE"),
            "PEM private key for HTTPS and agent gRPC (env TLS_KEY_FILE)");
  fs.String("database-url", &c.database_url, envOr("DATABASE_URL", kDefaultDatabaseURL),
            "Postgres connection string (env DATABASE_URL)");
  // The built-in URL carries no password, so the help may show it.
  fs.String("jwt-secret", &c.jwt_secret, "",
            "secret used to sign admin session JWTs (env JWT_SECRET); a random one is generated "
            "per-process "
            "if unset, which invalidates sessions on restart");
  fs.String("admin-email", &c.admin_email, env("ADMIN_EMAIL"),
            "email for the seeded admin user, only used if no users exist yet (env ADMIN_EMAIL)");
  fs.String("admin-password", &c.admin_password, "",
            "password for the seeded admin user, only used if no users exist yet (env "
            "ADMIN_PASSWORD); when "
            "empty a random one is generated and written to a file next to the vault key");
  fs.String("public-url", &c.public_url, envOr("PUBLIC_URL", "http://localhost:8080"),
            "URL agents use to reach this control plane's REST API, for backup/restore blob "
            "transfer (env "
            "PUBLIC_URL); must be reachable from every enrolled agent, not just localhost, once "
            "agents run on "
            "other machines");
  fs.String("backup-dir", &c.backup_dir, envOr("BACKUP_DIR", "./data/backups"),
            "local directory to store backup blobs in (env BACKUP_DIR)");
  fs.Int("backup-max-upload-mb", &c.backup_max_upload_mb, 1 << 20,
         "largest backup archive an agent may upload, in MiB");
  fs.String(
      "vault-key-file", &c.vault_key_file, envOr("VAULT_KEY_FILE", "./data/vault.key"),
      "file holding the key that encrypts stored database credentials, generated on first start if "
      "missing (env VAULT_KEY_FILE); ignored when VAULT_KEY is set. Back it up: without it, stored "
      "credentials cannot be decrypted");
  fs.String("dashboard-origins", &c.dashboard_origins,
            envOr("DASHBOARD_ORIGINS", "http://localhost:8090,http://127.0.0.1:8090"),
            "comma-separated browser origins of the web build of the app that may use local access "
            "without "
            "login (env DASHBOARD_ORIGINS); run the web build on one of these origins (port 8090); "
            "the native "
            "desktop app is not affected");
  // Rendered before the secrets are read, which keeps their values out of it, and before the early
  // return for -h, which needs it.
  p.usage = fs.Usage();
  auto st = fs.Parse(args);
  if (!st) {
    // The parser reports -h as an error; here it becomes a successful result whose config has no
    // secrets from the environment.
    if (st.error().Is(flags::ErrHelp)) {
      p.help = true;
      return p;
    }
    return Fail(st.error());
  }
  if (!fs.Args().empty()) return Failf("unexpected argument {}", Quote(fs.Args().front()));
  // Secrets come from the environment after parsing, so they never show as
  // defaults in the help text.
  if (!fs.IsSet("jwt-secret")) c.jwt_secret = env("JWT_SECRET");
  if (!fs.IsSet("admin-password")) c.admin_password = env("ADMIN_PASSWORD");
  return p;
}

namespace {}  // namespace

// An address that does not split counts as not loopback. So does an empty host: ":8080" means
// every interface.
bool IsLoopbackListener(std::string_view addr) {
  auto hp = httpserver::SplitHostPort(addr);
  if (!hp) return false;
  return hp->first == "localhost" || vl::netaddr::IsLoopbackIP(hp->first);
}

Status ValidateListeners(std::string_view grpc_addr, std::string_view http_addr,
                         std::string_view cert, std::string_view key) {
  // True when exactly one file is named: an empty cert with key "/k.pem" compares true with false
  // and fails.
  if (cert.empty() != key.empty()) return Failf("both TLS certificate and key files are required");
  // With both files named, the addresses are not examined at all, and the files are not opened
  // here.
  if (!cert.empty()) return Ok();
  for (auto addr : {grpc_addr, http_addr}) {
    auto hp = httpserver::SplitHostPort(addr);
    // Splitting here as well as in IsLoopbackListener lets "8080" be reported as malformed instead
    // of as needing TLS.
    if (!hp) return Failf("invalid listener address {}: {}", Quote(addr), hp.error().Message());
    if (!IsLoopbackListener(addr))
      return Failf("listener {} requires TLS certificate and key; plaintext is limited to loopback",
                   Quote(addr));
  }
  return Ok();
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    // Without a comma left, comma is npos and substr takes the rest of the text.
    std::string_view piece = text.substr(0, comma);
    // The cast matters because isspace is undefined for negative char values, which bytes of
    // non-ASCII text can be.
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front())))
      piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back())))
      piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // Reached only after a comma was found, so comma + 1 is at most the size. For "a," the text
    // becomes empty and the next round drops an empty piece and stops.
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace vl::app
