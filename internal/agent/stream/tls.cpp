// Connection security of the agent's link to the control plane.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <grpcpp/security/credentials.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/agent/stream/runner.h"
#include "internal/shared/files/files.h"
#include "internal/shared/netaddr/loopback.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::stream {

namespace {

Result<std::string> readFile(const std::string& path) {
  return vl::files::ReadFile(path, 16u << 20);
}

// The system's trusted roots as PEM; empty when they cannot be found.
std::string systemRoots() {
  for (const char* env : {"SSL_CERT_FILE"}) {
    if (const char* p = std::getenv(env); p && *p) {
      if (auto pem = readFile(p)) return *pem;
    }
  }
  for (const char* p : {X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt",
                        "/etc/pki/tls/certs/ca-bundle.crt"}) {
    if (auto pem = readFile(p)) return *pem;
  }
  return "";
}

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

}  // namespace

bool isLoopbackHost(const std::string& host) {
  return vl::netaddr::IsLoopbackHost(host);
}

Result<std::string> rootCAs(const std::string& caFile) {
  auto pem = readFile(caFile);
  if (!pem) return Fail(Wrap(pem.error(), "read TLS CA file"));
  std::string bundle = systemRoots();
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';

  // Only whole certificates count; anything else in the file is ignored.
  int added = 0;
  BIO* in = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  BIO* out = BIO_new(BIO_s_mem());
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    if (PEM_write_bio_X509(out, cert) == 1) ++added;
    X509_free(cert);
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  std::string extra(data ? data : "", data ? static_cast<size_t>(len) : 0);
  BIO_free(in);
  BIO_free(out);
  if (added == 0) return Failf("TLS CA file contains no certificates");
  return bundle + extra;
}

Result<std::shared_ptr<grpc::ChannelCredentials>> transportCredentials(const std::string& address,
                                                                       bool tls,
                                                                       const std::string& caFile) {
  std::string host, port;
  if (!splitHostPort(address, host, port) || host.empty()) {
    return Failf("server must be a host:port address: {}", vl::Quote(address));
  }
  if (!tls && caFile.empty() && isLoopbackHost(host)) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions opts;
  if (!caFile.empty()) {
    auto roots = rootCAs(caFile);
    if (!roots) return Fail(roots.error());
    opts.pem_root_certs = std::move(*roots);
  } else {
    // Empty would make gRPC fall back to its own bundle; the system's is what
    // the host's administrator manages.
    opts.pem_root_certs = systemRoots();
  }
  // gRPC verifies the certificate against the target's host name and speaks
  // TLS 1.2 or newer.
  return grpc::SslCredentials(opts);
}

}  // namespace vl::agent::stream
