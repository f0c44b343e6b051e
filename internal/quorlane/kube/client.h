#pragma once
// A small Kubernetes API client on libcurl: the verbs the server needs (get,
// list with paging, create, update with the read resourceVersion, delete with
// DeleteOptions, server-side dry run, log reads and raw GETs), no watch, patch
// or apply. Objects stay the JSON the cluster sent, so fields without a type
// here survive an update. Errors carry the Status reason the API gave (else
// one derived from the HTTP code) as fixed errors below.
//
// Outbound rules: https only, no redirects, no link-local, unspecified or
// multicast peers (loopback is allowed: local clusters live there), answers
// capped, every call bounded by the client's time-out and token bucket.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/quorlane/kube/kubeconfig.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::kube {

// Status reasons (https://kubernetes.io/docs/reference/using-api/api-concepts/).
inline const Error ErrNotFound = Error::Fixed("NotFound");
inline const Error ErrForbidden = Error::Fixed("Forbidden");
inline const Error ErrUnauthorized = Error::Fixed("Unauthorized");
inline const Error ErrAlreadyExists = Error::Fixed("AlreadyExists");
inline const Error ErrConflict = Error::Fixed("Conflict");
inline const Error ErrInvalid = Error::Fixed("Invalid");
inline const Error ErrBadRequest = Error::Fixed("BadRequest");
// A path value that cannot be a Kubernetes name ("", ".", "..", one with "/"):
// the request never leaves; callers treat it as not found.
inline const Error ErrInvalidName = Error::Fixed("invalid object name");

// The Status an API error carried (reason may be empty).
struct APIStatus {
  int code = 0;
  std::string reason;
  std::string message;
};

struct Options {
  std::chrono::milliseconds timeout{std::chrono::seconds(12)};
  double qps = 10;
  int burst = 20;
  size_t max_answer_bytes = 32 << 20;
};

// Where the request goes: "v1" is the core group, anything else "apis/<gv>".
struct Resource {
  std::string_view group_version;  // "v1", "apps/v1"
  std::string_view plural;         // "pods"
  bool namespaced = true;
};
inline constexpr Resource kNamespaces{"v1", "namespaces", false};
inline constexpr Resource kNodes{"v1", "nodes", false};
inline constexpr Resource kPods{"v1", "pods"};
inline constexpr Resource kEvents{"v1", "events"};
inline constexpr Resource kResourceQuotas{"v1", "resourcequotas"};
inline constexpr Resource kSecrets{"v1", "secrets"};
inline constexpr Resource kServices{"v1", "services"};
inline constexpr Resource kPersistentVolumeClaims{"v1", "persistentvolumeclaims"};
inline constexpr Resource kDeployments{"apps/v1", "deployments"};
inline constexpr Resource kReplicaSets{"apps/v1", "replicasets"};

struct ListOptions {
  int64_t limit = 0;  // 0: no limit
  std::string continue_token;
  std::string label_selector;
};

struct LogOptions {
  std::optional<int64_t> tail_lines;
  std::string container;
};

// JSON nesting deeper than this in an answer is malformed (it is written back
// on updates, and deep nesting costs the writer its stack). The shared
// reader's own limit.
inline constexpr int kMaxAnswerDepth = 256;

class Client {
 public:
  // Checks the configuration (https URL, PEM blobs that parse, a key that
  // matches its certificate) without contacting the server.
  static Result<std::unique_ptr<Client>> New(ClientConfig cfg, Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET /version.
  Result<nlohmann::json> Version(const Context& ctx);
  // `ns` empty with a namespaced resource: all namespaces.
  Result<nlohmann::json> Get(const Context& ctx, const Resource& r, std::string_view ns,
                             std::string_view name);
  Result<nlohmann::json> List(const Context& ctx, const Resource& r, std::string_view ns,
                              const ListOptions& o = {});
  // Every page of a listing, handing each item to `each` (which may keep
  // only what it needs); `page` items at a time.
  Status ListAll(const Context& ctx, const Resource& r, std::string_view ns, int64_t page,
                 const std::function<void(nlohmann::json&&)>& each);
  Result<nlohmann::json> Create(const Context& ctx, const Resource& r, std::string_view ns,
                                const nlohmann::json& obj, bool dry_run);
  // PUT of the object under its own name; its metadata.resourceVersion makes
  // a concurrent change a Conflict.
  Result<nlohmann::json> Update(const Context& ctx, const Resource& r, std::string_view ns,
                                std::string_view name, const nlohmann::json& obj, bool dry_run);
  Result<nlohmann::json> Delete(const Context& ctx, const Resource& r, std::string_view ns,
                                std::string_view name, const nlohmann::json& delete_options);
  // A container's log, at most `max_bytes` of it (the rest is not read).
  Result<std::string> Logs(const Context& ctx, std::string_view ns, std::string_view pod,
                           const LogOptions& o, size_t max_bytes);
  // A GET of an absolute API path ("/apis/metrics.k8s.io/v1beta1/nodes").
  Result<nlohmann::json> RawGet(const Context& ctx, std::string_view path);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The path of a collection or one object, each segment escaped; ErrInvalidName
// for a namespace or name that cannot be one.
Result<std::string> ResourcePath(const Resource& r, std::string_view ns, std::string_view name);

}  // namespace vl::kube
