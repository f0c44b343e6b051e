// The control plane's certificate as the agent checks it: issuers found in a
// hashed roots folder as the chain needs them, the CA file's certificates,
// the host name, and a session that works or is refused end to end.
#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/stream/fake_control_plane.h"
#include "internal/agent/stream/runner.h"
#include "internal/agent/stream/runner_testing.h"

namespace vl::agent::stream {
namespace {

using namespace std::chrono_literals;
using testing::FakeControlPlane;
using namespace testing;

// Sets an environment variable for one scope (nullptr: unset).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A public-CA style chain (root, intermediate, server), a root nobody trusts
// with a server of its own, and a private CA with a server; the public root
// sits alone in a hashed roots folder.
struct Certs {
  TempDir t;
  std::string dir = t.path + "/roots";
  Certs() {
    const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string ca = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";
    const std::string srv =
        "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    const std::string other = "subjectAltName=DNS:cp.example.com\nextendedKeyUsage=serverAuth\n";
    std::string cmd = "(cd " + t.path + " && mkdir roots" + " && printf '" + ca +
                      "' > ca.cnf && printf '" + srv + "' > srv.cnf && printf '" + other +
                      "' > other.cnf";
    // name, issuer ("" for self-signed), extensions
    for (auto [name, issuer, ext] : {std::tuple{"root", "", "ca.cnf"},
                                     {"inter", "root", "ca.cnf"},
                                     {"leaf", "inter", "srv.cnf"},
                                     {"rogue", "", "ca.cnf"},
                                     {"rogueleaf", "rogue", "srv.cnf"},
                                     {"private", "", "ca.cnf"},
                                     {"privleaf", "private", "srv.cnf"},
                                     {"otherleaf", "private", "other.cnf"}}) {
      std::string n = name, i = issuer;
      cmd += " && " + key + " -keyout " + n + ".key -out " + n +
             ".csr -subj /CN=" + (std::string(ext) == "ca.cnf" ? "vl-test-" + n : "localhost");
      cmd += " && openssl x509 -req -in " + n + ".csr -days 1 -extfile " + ext + " -out " + n +
             ".pem " +
             (i.empty() ? "-signkey " + n + ".key"
                        : "-CA " + i + ".pem -CAkey " + i + ".key -CAcreateserial");
    }
    cmd += " && cp root.pem roots/$(openssl x509 -hash -noout -in root.pem).0";
    cmd += " && cat leaf.pem inter.pem > chain.pem) >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not make certificates";
  }
  std::string pem(const std::string& name) const { return slurp(t.path + "/" + name + ".pem"); }
};

TEST(TlsTest, ServerChainAgainstRootsFolderAndCAFile) {
  Certs c;
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", c.dir.c_str());
  struct Case {
    const char* name;
    std::string chain, host, extra;
    bool ok;
  } cases[] = {
      {"public chain by name", c.pem("chain"), "localhost", "", true},
      {"public chain by address", c.pem("chain"), "127.0.0.1", "", true},
      {"public chain, another name", c.pem("chain"), "cp.example.com", "", false},
      {"public chain, another address", c.pem("chain"), "127.0.0.2", "", false},
      {"server without its intermediate", c.pem("leaf"), "localhost", "", false},
      {"root nobody trusts", c.pem("rogueleaf") + c.pem("rogue"), "localhost", "", false},
      {"private CA without the CA file", c.pem("privleaf"), "localhost", "", false},
      {"private CA from the CA file", c.pem("privleaf"), "localhost", c.pem("private"), true},
      {"names from the certificate's alternative names", c.pem("otherleaf"), "cp.example.com",
       c.pem("private"), true},
      {"common name not used beside them", c.pem("otherleaf"), "localhost", c.pem("private"),
       false},
      {"intermediate in the CA file", c.pem("leaf"), "localhost", c.pem("inter"), true},
      {"CA file does not vouch for others", c.pem("rogueleaf"), "localhost", c.pem("private"),
       false},
      {"CA certificate as the server's", c.pem("root"), "localhost", "", false},
      {"no certificate", "", "localhost", "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto st = verifyServerChain(k.chain, k.host, k.extra);
    EXPECT_EQ(bool(st), k.ok) << (st ? "" : st.error().Message());
  }
  // A roots file named alone is all the system's roots; named beside a
  // folder, both count.
  {
    ScopedEnv named("SSL_CERT_FILE", (c.t.path + "/private.pem").c_str());
    EXPECT_TRUE(verifyServerChain(c.pem("chain"), "localhost", ""));
    EXPECT_TRUE(verifyServerChain(c.pem("privleaf"), "localhost", ""));
    ScopedEnv alone("SSL_CERT_DIR", nullptr);
    EXPECT_FALSE(verifyServerChain(c.pem("chain"), "localhost", ""));
    EXPECT_TRUE(verifyServerChain(c.pem("privleaf"), "localhost", ""));
  }
}

TEST(TlsTest, SessionTrustsRootsFolderAndRefusesUnknownRoot) {
  Certs c;
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", c.dir.c_str());
  LogCapture logs;
  // The agent gives up on the control plane before it enrols.
  auto expectRefused = [&](FakeControlPlane::TLSFiles files, const std::string& caFile) {
    FakeControlPlane cp(std::move(files));
    cp.AddToken("tls-token");
    Runner r;
    baseRunner(r, cp.Addr("localhost"), logs);
    r.Token = "tls-token";
    r.TLS = caFile.empty();  // a CA file alone turns TLS on
    r.TLSCAFile = caFile;
    RunningAgent a(r);
    auto err = a.WaitExit(20s);
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->Message(), ::testing::HasSubstr("code = Unavailable"));
    EXPECT_EQ(cp.Enrollments(), 0);
  };
  expectRefused({c.pem("rogueleaf") + c.pem("rogue"), slurp(c.t.path + "/rogueleaf.key")}, "");
  // Trusted, but issued for another name (its common name says localhost,
  // its subject alternative name does not): refused as well.
  expectRefused({c.pem("otherleaf"), slurp(c.t.path + "/otherleaf.key")},
                c.t.path + "/private.pem");
  FakeControlPlane cp(FakeControlPlane::TLSFiles{c.pem("chain"), slurp(c.t.path + "/leaf.key")});
  cp.AddToken("tls-token");
  Runner r;
  baseRunner(r, cp.Addr("localhost"), logs);
  r.Token = "tls-token";
  r.TLS = true;
  RunningAgent a(r);
  ASSERT_TRUE(cp.WaitFor([](auto& all) { return heartbeatsOf(1)(all) >= 1; }));
  EXPECT_EQ(cp.Enrollments(), 1);
}

}  // namespace
}  // namespace vl::agent::stream
