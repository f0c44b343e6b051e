#pragma once
// Certificates for TLS tests, made in memory: a CA, server certificates for
// loopback addresses and client certificates with a common name.

#include <string>
#include <vector>

namespace vl::kube::testing {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA.
KeyPair MakeCA(const std::string& common_name);
// Signed by `ca`. A server certificate names `ip_sans` (and "localhost").
KeyPair IssueServer(const KeyPair& ca, const std::vector<std::string>& ip_sans);
KeyPair IssueClient(const KeyPair& ca, const std::string& common_name);

}  // namespace vl::kube::testing
