#pragma once
// Test support: pushes blobs and manifests to a real registry through the v2
// API, and loopback HTTP servers that stand in for peers that cannot run here
// (a token issuer, Docker Hub's search).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/quorlane/httpserver/http.h"
#include "internal/quorlane/httpserver/server.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/testsupport/skip.h"

// The registry of the test services: fails under CI, skips otherwise.
#define VL_REQUIRE_REGISTRY(var)                                                      \
  const char* var##_env = std::getenv("VL_TEST_REGISTRY");                            \
  VL_SKIP_UNLESS(var##_env, "VL_TEST_REGISTRY is not set; no registry to test with"); \
  std::string var = var##_env

namespace vl::registryclient::testing {

inline constexpr const char* kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr const char* kOCIConfig = "application/vnd.oci.image.config.v1+json";

struct Descriptor {
  std::string MediaType;
  std::string Digest;
  size_t Size = 0;
};

class Pusher {
 public:
  // "127.0.0.1:5000"; basic credentials when the registry wants them.
  explicit Pusher(std::string addr, std::string user = "", std::string password = "");

  Result<Descriptor> Blob(const std::string& repo, const std::string& content,
                          const std::string& media_type = kOCIConfig);
  Result<Descriptor> Manifest(const std::string& repo, const std::string& reference,
                              const std::string& media_type, const std::string& body);
  // An image of one empty layer whose configuration names `arch` (none when
  // empty), tagged `tag` (pushed by digest when empty).
  Result<Descriptor> Image(const std::string& repo, const std::string& tag,
                           const std::string& arch);

 private:
  std::vector<std::pair<std::string, std::string>> headers() const;
  std::string addr_, user_, password_;
};

// A loopback HTTP server answering with `handler` until destroyed; `addr`
// may name another local address (one of a network namespace of the test's).
class FakeServer {
 public:
  explicit FakeServer(httpserver::Handler handler, std::string addr = "127.0.0.1:0");
  ~FakeServer();
  std::string Addr() const { return addr_; }
  std::string Port() const { return addr_.substr(addr_.rfind(':') + 1); }

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  std::string addr_;
};

std::string Base64(const std::string& s);

}  // namespace vl::registryclient::testing
