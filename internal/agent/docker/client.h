#pragma once
// The agent's client of the container engine's HTTP API (Docker Engine, or Podman
// through its Docker-compatible API). One client per process, shared by every
// handler: each request opens its own connection, so the client needs no lock
// beyond the one guarding the negotiated API version. Beast stays in client.cpp.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::docker {

// The engine answered 404 for the object asked for.
inline const Error ErrNotFound = Error::Fixed("not found");
// The engine answered 409 (name in use, container running, ...).
inline const Error ErrConflict = Error::Fixed("conflict");

// The newest engine API version this client speaks; negotiation takes the lower
// of this and the engine's.
inline constexpr std::string_view kMaxAPIVersion = "1.45";
// Podman's Docker-compatible API is used at this fixed version.
inline constexpr std::string_view kPodmanAPIVersion = "1.40";
inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

using Params = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  // Relative to the versioned API root, e.g. "/containers/json". Callers escape
  // path segments that come from outside with EscapePathSegment.
  std::string path;
  Params query;
  Params headers;
  std::string body;
  std::string content_type;  // set with a body; "application/json" is the usual
  // Send the path as given, without the "/v<version>" prefix (for "/_ping").
  bool unversioned = false;
  // A body produced while it is sent (chunked), instead of `body`: called until
  // it returns 0. A failure of the producer aborts the request: the connection
  // is dropped before the body's end, so the engine never takes a shortened
  // body for a whole one, and the producer's error is the request's.
  std::function<Result<size_t>(char* buf, size_t n)> body_reader;
};

struct Response {
  int status = 0;
  Params headers;
  std::string body;

  // The first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

// A response whose body is read as it arrives (logs, events, pulls, stats streams).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual int Status() const = 0;
  virtual std::string Header(std::string_view name) const = 0;
  // Up to `n` bytes of body (chunked encoding already removed); 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The rest of the body, failing when more than `limit` bytes arrive.
  Result<std::string> ReadAll(size_t limit = 64u << 20);
};

// The raw connection after an HTTP upgrade (exec and attach). Bytes the engine
// sent right behind its response header are returned first by Read.
class UpgradedConn {
 public:
  virtual ~UpgradedConn() = default;
  virtual int Status() const = 0;
  virtual std::string Header(std::string_view name) const = 0;
  // 0 at end of stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual vl::Status Write(std::string_view data) = 0;
  // Half-close: tells the engine that no more input follows.
  virtual vl::Status CloseWrite() = 0;
  // Ends the connection; a Read blocked on another thread returns.
  virtual void Close() = 0;
};

struct TLSOptions {
  std::string ca_file;    // empty: the system's roots
  std::string cert_file;  // client certificate (with key_file), optional
  std::string key_file;
  bool verify = true;  // verify the engine's certificate and host name
};

struct ClientOptions {
  // "unix:///path", "tcp://host:port", "http://host:port" or "https://host:port".
  std::string host = std::string(kDefaultDockerHost);
  // A fixed API version ("1.41"); empty with negotiate set asks the engine.
  std::string api_version;
  bool negotiate = false;
  std::optional<TLSOptions> tls;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Checks the host URL; does not contact the engine.
  static Result<std::shared_ptr<Client>> New(ClientOptions opts);

  // The whole response; the body is capped at `max_body` bytes. Any status is a
  // result: callers check it (CheckStatus).
  Result<Response> Do(const Context& ctx, const Request& req, size_t max_body = 64u << 20);
  // The response with its body still to be read.
  Result<std::unique_ptr<BodyStream>> Open(const Context& ctx, const Request& req);
  // Sends the request with "Connection: Upgrade" / "Upgrade: tcp" and hands back
  // the connection once the response header has been read.
  Result<std::unique_ptr<UpgradedConn>> Upgrade(const Context& ctx, const Request& req);

  // The API version requests use, negotiating it first when that is still due.
  Result<std::string> APIVersion(const Context& ctx);
  const std::string& Host() const { return opts_.host; }
  const ClientOptions& Options() const { return opts_; }

 private:
  explicit Client(ClientOptions opts);
  struct Impl;
  Result<std::string> versionPrefix(const Context& ctx, const Request& req);

  ClientOptions opts_;
  std::unique_ptr<Impl> impl_;
  std::mutex mu_;
  std::string version_;  // pinned or negotiated; empty until known
};

// A non-2xx response as an error: "Error response from daemon: <message>", with
// ErrNotFound (404) or ErrConflict (409) attached.
Status CheckStatus(const Response& resp);
// Percent-encodes everything but unreserved characters, so an id from outside
// cannot leave its path segment.
std::string EscapePathSegment(std::string_view s);
// "1.41" < "1.44" by numeric components.
int CompareVersions(std::string_view a, std::string_view b);

// GET `path` and parse the JSON answer, failing on a non-2xx status.
Result<nlohmann::json> GetJSON(const Context& ctx, Client& c, const std::string& path,
                               const Params& query = {});

// The engine client for the runtime ("docker", "podman", or empty for docker)
// and host (empty: DOCKER_HOST, then the runtime's default socket), with the TLS
// and API version settings of DOCKER_CERT_PATH, DOCKER_TLS_VERIFY and
// DOCKER_API_VERSION.
Result<std::shared_ptr<Client>> NewClientForRuntime(std::string_view runtime,
                                                    std::string_view host);

}  // namespace vl::agent::docker
