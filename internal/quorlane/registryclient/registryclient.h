#pragma once
// The server's only code that talks to container registries itself (OCI
// distribution protocol over libcurl) and to Docker Hub's repository search.
// The client keeps no state between calls: each call authenticates on its own
// (anonymous, HTTP basic, or basic credentials exchanged for a bearer token).
//
// What reaches outside is bounded: every response body has a cap, pages and
// entries of a listing have a cap, redirects are followed a few times only and
// never carry credentials to another host, and the client refuses to connect
// to link-local, unspecified and multicast addresses, and to loopback and
// private-network addresses unless the caller says the host is one an admin
// recorded as a registry.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::registryclient {

struct SearchResult {
  std::string Name;
  std::string Description;
  int64_t StarCount = 0;
  bool Official = false;
};
void to_json(nlohmann::json& j, const SearchResult& r);

// How one call reaches its registry.
struct Access {
  std::string Username;
  std::string Password;
  // The host is that of a registry record, so a loopback or private-network
  // address is fine.
  bool AllowPrivate = false;
};

// A text for a failed call that holds nothing the peer sent (no body, reason
// phrase, redirect target or challenge): what a viewer may be shown.
std::string ViewerText(const Error& e);
// The error's text for an answer: as Message(), without the URL it was asked
// at (a recorded registry's address is internal; the log keeps it).
std::string AnswerText(const Error& e);
// True when the call was refused for the registry's address (loopback or a
// private network without a recorded registry on that host).
bool IsAddressRefusal(const Error& e);

struct Options {
  // Docker Hub's search service.
  std::string DockerHubSearchURL = "https://hub.docker.com";
  std::chrono::milliseconds DockerHubTimeout{std::chrono::seconds(10)};
  // Entries asked for per page of a tag or catalog listing, and the bounds of
  // one listing: it stops there.
  size_t PageSize = 100;
  size_t MaxPages = 100;
  size_t MaxEntries = 10000;
  // A manifest, configuration, page or token answer larger than this fails.
  size_t MaxBodyBytes = 4 << 20;
  // Each call ends after this long even when the caller's context would not.
  std::chrono::milliseconds CallTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
};

// Error texts taken from a peer are cut to this length.
inline constexpr size_t kMaxErrorText = 512;

class Client {
 public:
  explicit Client(Options opts = {});

  // The digest ("sha256:…") the reference names now; for a multi-platform
  // image that of its index.
  Result<std::string> ResolveDigest(const Context& ctx, std::string_view ref,
                                    const Access& access) const;
  // The processor architectures the reference is published for, in index
  // order, each once; attestation entries ("unknown") are left out.
  Result<std::vector<std::string>> Platforms(const Context& ctx, std::string_view ref,
                                             const Access& access) const;
  // Every tag of the repository (up to the listing bounds), in byte order.
  Result<std::vector<std::string>> ListTags(const Context& ctx, std::string_view repository,
                                            const Access& access) const;
  // Up to 25 hits from Docker Hub, bounded by DockerHubTimeout.
  Result<std::vector<SearchResult>> SearchDockerHub(const Context& ctx,
                                                    std::string_view query) const;
  // The catalog's repositories whose names contain the query (any case).
  Result<std::vector<SearchResult>> SearchCatalog(const Context& ctx, std::string_view registry_url,
                                                  std::string_view query,
                                                  const Access& access) const;

  const Options& options() const { return opts_; }

 private:
  Options opts_;
};

// The text without a leading "https://" or "http://" and one trailing "/".
std::string StripScheme(std::string_view url);

// The registry host a reference or repository names ("docker.io" when none).
Result<std::string> ReferenceHost(std::string_view ref);
// Whether the reference host is the host (and port) of a registry URL; Docker
// Hub's names for itself count as one.
bool SameRegistryHost(std::string_view ref_host, std::string_view registry_url);

}  // namespace vl::registryclient
