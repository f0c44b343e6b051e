// Connection security of the agent's link to the control plane.
//
// gRPC's own TLS set-up parses every trusted root the system has (about 140)
// into a store it keeps for the life of the channel, beside its copy of the
// bundle: about 2 MB of resident heap to check one chain now and then. The agent checks the chain itself
// instead, inside gRPC's handshake, and finds issuers in the system's hashed
// certificate folder as a chain needs them, so only the few certificates of
// the chain are ever parsed. The bundle file is read only for a chain the
// folder has no issuer for, and freed again after the check.
#include <arpa/inet.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "internal/agent/stream/runner.h"
#include "internal/shared/files/files.h"
#include "internal/shared/netaddr/loopback.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::stream {

namespace {

// A chain longer than this is not a control plane's.
constexpr int kMaxChain = 10;

Result<std::string> readFile(const std::string& path) {
  return vl::files::ReadFile(path, 16u << 20);
}

struct FreeX509 {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, FreeX509>;

// The whole certificates of a PEM text, at most `limit`; anything else in it
// is ignored.
std::vector<X509Ptr> parseCerts(std::string_view pem, size_t limit) {
  std::vector<X509Ptr> out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!in) return out;
  while (out.size() < limit) {
    X509* c = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (!c) break;
    out.emplace_back(c);
  }
  BIO_free(in);
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

std::string certsPEM(const std::vector<X509Ptr>& certs) {
  BIO* out = BIO_new(BIO_s_mem());
  for (const auto& c : certs) PEM_write_bio_X509(out, c.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  std::string pem(data ? data : "", data ? static_cast<size_t>(len) : 0);
  BIO_free(out);
  return pem;
}

// The bundle file of the system's roots: the first readable of SSL_CERT_FILE,
// OpenSSL's default and the usual places of Debian and Red Hat; empty when
// none can be read.
std::string systemBundlePath() {
  if (const char* p = std::getenv("SSL_CERT_FILE"); p && *p && ::access(p, R_OK) == 0) return p;
  for (const char* p : {X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt",
                        "/etc/pki/tls/certs/ca-bundle.crt"}) {
    if (::access(p, R_OK) == 0) return p;
  }
  return "";
}

// The system's trusted roots as PEM; empty when they cannot be found.
std::string systemRoots() {
  auto path = systemBundlePath();
  if (path.empty()) return "";
  auto pem = readFile(path);
  return pem ? *pem : "";
}

// Hashed certificate folders of the system's roots: SSL_CERT_DIR, else
// OpenSSL's default unless SSL_CERT_FILE names the roots (the operator chose
// that file alone).
std::vector<std::string> systemRootDirs() {
  std::string list;
  if (const char* p = std::getenv("SSL_CERT_DIR"); p && *p) {
    list = p;
  } else if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f && ::access(f, R_OK) == 0) {
    return {};
  } else {
    list = X509_get_default_cert_dir();
  }
  std::vector<std::string> dirs;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) dirs.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

// The security level the TLS library holds certificates to (key sizes,
// signature digests), as a connection of its own would.
int securityLevel() {
  static const int level = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    int l = ctx ? SSL_CTX_get_security_level(ctx) : 2;
    SSL_CTX_free(ctx);
    return l;
  }();
  return level;
}

bool issuerMissing(int err) {
  return err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
}

// One check of the chain against the extra roots and the system's: its
// folders, or with `bundle` the bundle file as well. Returns OpenSSL's
// verification result (X509_V_OK when trusted).
int checkOnce(const std::vector<X509Ptr>& chain, const std::string& host,
              const std::vector<X509Ptr>& extra, const std::vector<std::string>& dirs,
              const std::string& bundle) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  int result = X509_V_ERR_UNSPECIFIED;
  if (store && ctx && untrusted) {
    for (const auto& c : extra) X509_STORE_add_cert(store, c.get());
    if (!dirs.empty()) {
      X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
      for (const auto& d : dirs) {
        if (lookup) X509_LOOKUP_add_dir(lookup, d.c_str(), X509_FILETYPE_PEM);
      }
    }
    if (!bundle.empty()) X509_STORE_load_file(store, bundle.c_str());
    for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
    if (X509_STORE_CTX_init(ctx, store, chain[0].get(), untrusted) == 1) {
      // What the TLS library sets for a client checking its server.
      X509_STORE_CTX_set_default(ctx, "ssl_server");
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
      X509_VERIFY_PARAM_set_auth_level(param, securityLevel());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Any trusted certificate ends a chain, a CA file's intermediate too,
      // as gRPC's own check has it.
      X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
      unsigned char ip[16];
      bool literal =
          inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
      int named = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      if (named == 1) {
        result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
      }
    }
  }
  sk_X509_free(untrusted);  // the certificates stay the caller's
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return result;
}

// Checks the control plane's certificate inside gRPC's handshake; a refused
// chain fails the connection before anything is sent on it.
class ControlPlaneVerifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  ControlPlaneVerifier(std::string host, std::string extraPEM)
      : host_(std::move(host)), extraPEM_(std::move(extraPEM)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* req,
              std::function<void(grpc::Status)>, grpc::Status* out) override {
    auto chain = req->peer_cert_full_chain();
    auto st = verifyServerChain(std::string_view(chain.data(), chain.size()), host_, extraPEM_);
    *out =
        st ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAVAILABLE, st.error().Message());
    return true;
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  std::string host_;
  std::string extraPEM_;
};

// Splits "host:port" and "[v6]:port" the way the rest of the platform does:
// the port may be empty, the separator may not.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return port.find(':') == std::string::npos;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return host.find(':') == std::string::npos && host.find('[') == std::string::npos &&
         host.find(']') == std::string::npos;
}

// gRPC builds a store of its whole default root set for any channel that is
// given no roots, even with its own check off, when the store is never
// consulted (the verifier alone decides). It is handed one certificate that
// is trusted anyway instead: the CA file's first, or the system bundle's.
std::string storeFiller(const std::string& extraPEM) {
  auto certs = parseCerts(extraPEM, 1);
  if (certs.empty()) certs = parseCerts(systemRoots(), 1);
  return certsPEM(certs);
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
  return vl::netaddr::IsLoopbackHost(host);
}

Result<std::string> caFileCerts(const std::string& caFile) {
  auto pem = readFile(caFile);
  if (!pem) return Fail(Wrap(pem.error(), "read TLS CA file"));
  auto certs = parseCerts(*pem, SIZE_MAX);
  if (certs.empty()) return Failf("TLS CA file contains no certificates");
  return certsPEM(certs);
}

std::string withSystemRoots(const std::string& extraPEM) {
  std::string bundle = systemRoots();
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  return bundle + extraPEM;
}

Status verifyServerChain(std::string_view chainPEM, const std::string& host,
                         const std::string& extraPEM) {
  auto chain = parseCerts(chainPEM, kMaxChain);
  if (chain.empty()) return Failf("server sent no certificate");
  auto extra = parseCerts(extraPEM, SIZE_MAX);
  auto dirs = systemRootDirs();
  int err = checkOnce(chain, host, extra, dirs, "");
  if (err != X509_V_OK && issuerMissing(err)) {
    // The folder may be missing or unhashed (Red Hat keeps only the bundle):
    // the bundle file is the other half of the system's roots.
    if (auto bundle = systemBundlePath(); !bundle.empty()) {
      err = checkOnce(chain, host, extra, dirs, bundle);
      // The parsed bundle is freed into the allocator's arenas, which would
      // keep its pages: the agent's host is small.
      ::malloc_trim(0);
    }
  }
  if (err != X509_V_OK)
    return Failf("server certificate not trusted: {}", X509_verify_cert_error_string(err));
  return Ok();
}

Result<std::shared_ptr<grpc::ChannelCredentials>> transportCredentials(const std::string& address,
                                                                       bool tls,
                                                                       const std::string& caFile) {
  std::string host, port;
  if (!splitHostPort(address, host, port) || host.empty()) {
    return Failf("server must be a host:port address: {}", vl::Quote(address));
  }
  if (!tls && caFile.empty() && isLoopbackHost(host)) return grpc::InsecureChannelCredentials();
  std::string extra;
  if (!caFile.empty()) {
    auto certs = caFileCerts(caFile);
    if (!certs) return Fail(certs.error());
    extra = std::move(*certs);
  }
  // TLS 1.2 or newer (gRPC's least); the chain and the host name are checked
  // by the verifier against the system's roots and the CA file's, and gRPC
  // checks each call's host against the certificate as well.
  grpc::experimental::TlsChannelCredentialsOptions opts;
  opts.set_verify_server_certs(false);
  if (auto filler = storeFiller(extra); !filler.empty()) {
    opts.set_certificate_provider(
        std::make_shared<grpc::experimental::StaticDataCertificateProvider>(filler));
    opts.watch_root_certs();
  }
  opts.set_check_call_host(true);
  opts.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<ControlPlaneVerifier>(
          host, std::move(extra)));
  auto creds = grpc::experimental::TlsCredentials(opts);
  if (!creds) return Failf("could not set up TLS for {}", vl::Quote(address));
  return creds;
}

}  // namespace vl::agent::stream
