#pragma once
// Image operations on the local engine: list, inspect, pull, push, remove and a
// prune that spares images built through the platform.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/agent/docker/client.h"
#include "internal/agent/docker/container_ops.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::docker {

struct ImageSummary {
  std::string ID;
  std::vector<std::string> RepoTags, RepoDigests;
  int64_t SizeBytes = 0;
  int64_t CreatedUnix = 0;
  bool Dangling = false;
  int64_t ContainersCount = 0;
};

struct ImageLayer {
  std::string Digest;
  int64_t SizeBytes = 0;
};

struct ImageInspection {
  bool Found = false;
  std::string ErrorMessage;
  std::string ID;
  std::vector<std::string> RepoTags, RepoDigests;
  int64_t SizeBytes = 0;
  int64_t CreatedUnix = 0;
  std::string Architecture, Os;
  std::vector<ImageLayer> Layers;
  std::vector<std::string> Env;
  std::map<std::string, std::string> Labels;
};

Result<std::vector<ImageSummary>> ListImages(const Context& ctx, Client& c);
ImageSummary imageSummaryFromJSON(const nlohmann::json& entry);
// Never fails: an error is Found=false with its text.
ImageInspection InspectImage(const Context& ctx, Client& c, std::string_view ref);
ImageInspection imageInspectionFromJSON(const nlohmann::json& doc);
// `auth` null: no credentials.
Status PullImage(const Context& ctx, Client& c, const std::string& ref, const RegistryAuth* auth);
Status PushImage(const Context& ctx, Client& c, const std::string& source,
                 const std::string& target, const RegistryAuth* auth);
Status RemoveImage(const Context& ctx, Client& c, const std::string& ref, bool force);
Result<uint64_t> PruneImages(const Context& ctx, Client& c, bool all);
// The prune's filters argument (exposed for tests).
std::string pruneFilters(bool all);

// Entries without the engine's "<none>" placeholder, in order.
std::vector<std::string> cleanRepoList(const std::vector<std::string>& list);
// RFC 3339 (fraction optional) to Unix seconds; 0 when empty or unparsable.
int64_t parseImageCreated(const std::string& text);

}  // namespace vl::agent::docker
