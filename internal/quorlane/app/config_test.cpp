/*
 * Checks the precedence of flags, environment and built-in defaults, the loopback rule for
 * plaintext listeners, and list splitting. The environment is a function over a map, so the
 * variables of the test process play no part. Error cases compare whole messages, so a change of
 * wording in the configuration code or the flag parser shows up here.
 */
#include "internal/quorlane/app/config.h"

#include <gtest/gtest.h>

#include <map>

namespace vl::app {
namespace {

// The map sits behind a shared pointer because a std::function may be copied: the copies then read
// the same strings, and the returned pointers stay valid while one copy lives. An absent name
// gives nullptr, a name with an empty value gives "", so both can be tested.
Getenv envOf(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

TEST(ParseConfig, FlagsWinOverEnvironmentAndEmptyVariablesKeepDefaults) {
  auto d = ParseConfig({}, envOf({}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config.grpc_addr, "127.0.0.1:8443");
  EXPECT_EQ(d->config.http_addr, "127.0.0.1:8080");
  EXPECT_EQ(d->config.database_url,
            "postgres://vantorelwick@localhost:55432/vantorelwick?sslmode=disable");
  EXPECT_EQ(d->config.public_url, "http://localhost:8080");
  EXPECT_EQ(d->config.backup_dir, "./data/backups");
  EXPECT_EQ(d->config.vault_key_file, "./data/vault.key");
  EXPECT_EQ(d->config.dashboard_origins, "http://localhost:8090,http://127.0.0.1:8090");

  // One call covers several cases: DATABASE_URL and JWT_SECRET compete with flags and lose,
  // PUBLIC_URL is set but empty and falls back to its default, and ADMIN_PASSWORD has no flag
  // beside it and is used. The arguments also mix two spellings, a separate value and one attached
  // with "=".
  auto e = ParseConfig({"--database-url", "postgres://flag", "-jwt-secret=from-flag"},
                       envOf({{"DATABASE_URL", "postgres://env"},
                              {"PUBLIC_URL", ""},
                              {"JWT_SECRET", "from-env"},
                              {"ADMIN_PASSWORD", "pw-env"},
                              {"ADMIN_EMAIL", "ops@example.com"},
                              {"TLS_CERT_FILE", "/c.pem"},
                              {"BACKUP_DIR", "/var/backups"}}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->config.database_url, "postgres://flag");
  EXPECT_EQ(e->config.public_url, "http://localhost:8080");
  EXPECT_EQ(e->config.jwt_secret, "from-flag");
  EXPECT_EQ(e->config.admin_password, "pw-env");
  EXPECT_EQ(e->config.admin_email, "ops@example.com");
  EXPECT_EQ(e->config.tls_cert, "/c.pem");
  EXPECT_EQ(e->config.backup_dir, "/var/backups");
  // Secrets from the environment never appear in the help text.
  EXPECT_EQ(e->usage.find("from-env"), std::string::npos);
  // Unlike from-env, this value did reach the config, so its absence shows that a secret in use
  // stays out of the help too.
  EXPECT_EQ(e->usage.find("pw-env"), std::string::npos);
  EXPECT_NE(e->usage.find("address for the REST API to listen on"), std::string::npos);

  EXPECT_TRUE(ParseConfig({"-h"}, envOf({}))->help);
  // The parser names the flag with one dash although it was given with two.
  EXPECT_EQ(ParseConfig({"--bogus"}, envOf({})).error().Message(),
            "flag provided but not defined: -bogus");
  EXPECT_EQ(ParseConfig({"extra"}, envOf({})).error().Message(), "unexpected argument \"extra\"");
}

TEST(ValidateListeners, LimitsPlaintextToLoopback) {
  // An empty err marks a row that must be accepted.
  struct Case {
    std::string grpc, http, cert, key, err;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:8443", "localhost:8080", "", "", ""},
           {"[::1]:8443", "127.5.5.5:8080", "", "", ""},
           {"127.0.0.1:8443", "0.0.0.0:8080", "", "",
            "listener \"0.0.0.0:8080\" requires TLS certificate and key; plaintext is limited to "
            "loopback"},
           {"127.0.0.1:8443", ":8080", "", "",
            "listener \":8080\" requires TLS certificate and key; plaintext is limited to "
            "loopback"},
           {"LOCALHOST:8443", "127.0.0.1:8080", "", "",
            "listener \"LOCALHOST:8443\" requires TLS certificate and key; plaintext is limited to "
            "loopback"},
           {"127.0.0.1:8443", "8080", "", "",
            "invalid listener address \"8080\": address 8080: missing port in address"},
           {"127.0.0.1:8443", "127.0.0.1:8080", "", "/k.pem",
            "both TLS certificate and key files are required"},
           {"127.0.0.1:8443", "127.0.0.1:8080", "/c.pem", "",
            "both TLS certificate and key files are required"},
           {"0.0.0.0:8443", "0.0.0.0:443", "/c.pem", "/k.pem", ""},
       }) {
    auto st = ValidateListeners(c.grpc, c.http, c.cert, c.key);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.http << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.http;
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
  // Wildcard addresses of both families are not loopback, although connections over loopback reach
  // them.
  EXPECT_FALSE(IsLoopbackListener("0.0.0.0:443"));
  EXPECT_FALSE(IsLoopbackListener("[::]:443"));
  EXPECT_TRUE(IsLoopbackListener("[::1]:443"));
}

TEST(SplitList, TrimsAndDropsEmptyPieces) {
  // Splitting gives three pieces, the middle one empty; it is dropped and the outer two lose their
  // spaces.
  EXPECT_EQ(SplitList(" http://localhost:8090 ,, http://127.0.0.1:8090 "),
            (std::vector<std::string>{"http://localhost:8090", "http://127.0.0.1:8090"}));
  EXPECT_TRUE(SplitList("").empty());
  EXPECT_TRUE(SplitList(" , ").empty());
}

}  // namespace
}  // namespace vl::app
