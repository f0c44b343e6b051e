#pragma once
// Kubeconfig documents (the client-configuration format, YAML or JSON), read
// through the bounded YAML tree. Only what the server inspects or uses is kept;
// certificate and key data stay in memory as decoded blobs and are never
// written to logs or error texts.

#include <map>
#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::kube {

struct KubeconfigCluster {
  std::string server;
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority;       // a file path
  std::string certificate_authority_data;  // decoded PEM
};

struct KubeconfigUser {
  std::string token;
  std::string token_file;
  std::string client_certificate;
  std::string client_certificate_data;  // decoded PEM
  std::string client_key;
  std::string client_key_data;  // decoded PEM
  std::string username;
  std::string password;
  bool exec = false;           // an exec credential plugin is configured
  bool auth_provider = false;  // an auth-provider plugin is configured
  std::string impersonate;     // "as"
  bool impersonate_groups = false;
};

struct KubeconfigContext {
  std::string cluster;
  std::string user;
  std::string namespace_;
};

struct Kubeconfig {
  std::string current_context;
  std::map<std::string, KubeconfigCluster, std::less<>> clusters;
  std::map<std::string, KubeconfigUser, std::less<>> users;
  std::map<std::string, KubeconfigContext, std::less<>> contexts;
};

// The largest kubeconfig the parser reads.
inline constexpr size_t kMaxKubeconfigBytes = 1 << 20;

// Parses the document; an empty one is an empty configuration. Errors name
// the place and what is wrong, never the document's values.
Result<Kubeconfig> ParseKubeconfig(std::string_view text);

// What a client needs of the current context: the API server and the
// credentials, as blobs.
struct ClientConfig {
  std::string server;
  std::string ca_pem;  // empty: the system's roots
  std::string cert_pem, key_pem;
  std::string token;
  std::string username, password;
};

// The client configuration of the current context (which must exist with its
// cluster and user).
Result<ClientConfig> ClientConfigFromKubeconfig(const Kubeconfig& kc);

// A kubeconfig document (JSON, which every reader of the format takes) with
// one context holding just this configuration, for programs that need a file.
std::string KubeconfigFor(const ClientConfig& cfg);

}  // namespace vl::kube
