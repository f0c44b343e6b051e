/*
 * Runs validKubeconfig over a table of small kubeconfigs and compares each refusal with the exact
 * reason, or with its prefix where the rest comes from a parser. Most documents come from one
 * template, into which a case puts its cluster lines, its user lines and, if needed, another
 * current context, so a case differs from an accepted document only in what it tests. Two checks
 * after the table cover the returned server URL and that a refusal does not repeat the token.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/quorlane/api/kubernetes/kubernetes.h"
#include "internal/shared/text/base64.h"

namespace vl::api {
namespace {

// A kubeconfig whose current cluster and user take the given lines.
std::string doc(const std::string& cluster, const std::string& user,
                const std::string& current = "c") {
  // The inserted lines must be indented by four spaces and end in a newline, or the YAML around
  // them breaks. Context "broken" names a cluster that does not exist. User "other" has an exec
  // plugin but is not selected, so each accepted case built here also shows that only the current
  // user is held to the credential rules.
  return fmt::format(
      "apiVersion: v1\nkind: Config\ncurrent-context: {}\n"
      "clusters:\n- name: k\n  cluster:\n{}"
      "contexts:\n- name: c\n  context:\n    cluster: k\n    user: u\n"
      "- name: broken\n  context:\n    cluster: nowhere\n    user: u\n"
      "users:\n- name: u\n  user:\n{}"
      "- name: other\n  user:\n    exec:\n      command: get-token\n",
      current, cluster, user);
}

// With kToken, the smallest accepted pair; the cases append lines to one of them or replace it.
const std::string kServer = "    server: https://10.0.0.1:6443\n";
const std::string kToken = "    token: abc\n";

TEST(ValidKubeconfigTest, AcceptsAndRefusesWithTheReason) {
  // One block serves as CA, certificate and key, so the accepted "certificate pair" also shows
  // that this check does not match a key to its certificate.
  std::string pem = Base64Encode("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  // A want that ends in ": " is compared as a prefix, any other non-empty one in full. The order
  // of checks matters to the cases: "token beside a lone certificate" has a usable token, so it
  // passes the credential rule and is refused only when the client configuration is built, hence
  // the "invalid kubeconfig: " prefix.
  struct Case {
    std::string name, text, want;  // want empty: accepted
  } cases[] = {
      {"token", doc(kServer, kToken), ""},
      {"certificate pair",
       doc(kServer, "    client-certificate-data: " + pem + "\n    client-key-data: " + pem + "\n"),
       ""},
      {"basic", doc(kServer, "    username: a\n    password: b\n"), ""},
      {"inline CA", doc(kServer + "    certificate-authority-data: " + pem + "\n", kToken), ""},
      {"JSON",
       R"({"current-context":"c","clusters":[{"name":"k","cluster":{"server":"https://h"}}],)"
       R"("contexts":[{"name":"c","context":{"cluster":"k","user":"u"}}],)"
       R"("users":[{"name":"u","user":{"token":"t"}}]})",
       ""},
      {"empty", "", "kubeconfig must be between 1 byte and 1 MB"},
      {"too long", std::string((1 << 20) + 1, ' '), "kubeconfig must be between 1 byte and 1 MB"},
      {"not yaml", "clusters: [", "invalid kubeconfig: "},
      {"clusters not a list", "current-context: c\nclusters: 3\n", "invalid kubeconfig: "},
      {"bad base64", doc(kServer + "    certificate-authority-data: '!!'\n", kToken),
       "invalid kubeconfig: "},
      {"no current context", doc(kServer, kToken, "''"), "kubeconfig must have a current context"},
      {"unknown context", doc(kServer, kToken, "gone"), "current context was not found"},
      {"context without cluster", doc(kServer, kToken, "broken"),
       "current context must select a cluster and user"},
      {"http", doc("    server: http://10.0.0.1\n", kToken),
       "cluster API server must be an HTTPS URL"},
      {"user info", doc("    server: https://me@10.0.0.1\n", kToken),
       "cluster API server must be an HTTPS URL"},
      {"no host", doc("    server: https://:443\n", kToken),
       "cluster API server must be an HTTPS URL"},
      {"no server", doc("    insecure-skip-tls-verify: false\n", kToken),
       "cluster API server must be an HTTPS URL"},
      {"insecure", doc(kServer + "    insecure-skip-tls-verify: true\n", kToken),
       "insecure TLS verification is not allowed"},
      {"CA file", doc(kServer + "    certificate-authority: /etc/ca.crt\n", kToken),
       "use inline certificate data or token credentials; file paths and authentication plugins "
       "are not allowed"},
      {"token file", doc(kServer, "    tokenFile: /t\n"),
       "use inline certificate data or token credentials; file paths and authentication plugins "
       "are not allowed"},
      {"exec", doc(kServer, "    exec:\n      command: aws\n"),
       "use inline certificate data or token credentials; file paths and authentication plugins "
       "are not allowed"},
      {"auth provider", doc(kServer, "    auth-provider:\n      name: gcp\n"),
       "use inline certificate data or token credentials; file paths and authentication plugins "
       "are not allowed"},
      {"impersonation", doc(kServer, kToken + "    as: admin\n"), "impersonation is not allowed"},
      {"group impersonation", doc(kServer, kToken + "    as-groups: [system:masters]\n"),
       "impersonation is not allowed"},
      {"certificate without key", doc(kServer, "    client-certificate-data: " + pem + "\n"),
       "current user needs an inline token, client certificate, or username and password"},
      {"user without password", doc(kServer, "    username: a\n"),
       "current user needs an inline token, client certificate, or username and password"},
      {"token beside a lone certificate",
       doc(kServer, kToken + "    client-certificate-data: " + pem + "\n"), "invalid kubeconfig: "},
  };
  for (const auto& c : cases) {
    auto r = validKubeconfig(c.text);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on an accepted result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      continue;
    }
    // Must be an ASSERT: the comparisons below read the error, which exists only on a refusal.
    ASSERT_FALSE(r) << c.name;
    // Only the prefix is fixed, so a change in the parser's wording does not break the test.
    if (c.want.ends_with(": "))
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
    else
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // The server is returned as written, and the secret never shows in refusals.
  EXPECT_EQ(*validKubeconfig(doc("    server: https://Host.example:6443/x\n", kToken)),
            "https://Host.example:6443/x");
  // The token itself is fine; the "as" line causes the refusal, after the token has been parsed
  // and could have leaked into the message.
  auto refused = validKubeconfig(doc(kServer, "    token: s3cret\n    as: root\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace vl::api
