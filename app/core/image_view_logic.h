#pragma once
// What the images screens show, without widgets: an image's title and status,
// the text and dangling filters, the server chips' names, the removal text,
// the pull reference and the split of an environment entry.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/image_records.h"
#include "app/core/server_records.h"
#include "app/core/status_format.h"

namespace vl::app {

// The repo tags joined with ", ", or "Untagged image".
std::string imageTitle(const ImageSummary& image);
// "Dangling", else "Unused" without containers, else "In use".
StatusLabel imageStatus(const ImageSummary& image);
// "1 container", otherwise the count and " containers".
std::string containerCountText(int64_t count);
// Local time to the second: "2026-03-01 08:05:09".
std::string formatLocalSeconds(Instant t);
// The same with milliseconds: "2026-03-01 08:05:09.120".
std::string formatLocalMillis(Instant t);

// The search text and the dangling switch, applied in the app.
class ImageFilter {
 public:
  ImageFilter(std::string_view search, bool danglingOnly);
  bool passes(const ImageSummary& image) const;
  // The positions of the images that pass, in order.
  std::vector<size_t> apply(const std::vector<ImageSummary>& images) const;

 private:
  std::string query_;
  bool danglingOnly_;
};

// A server filter, the dangling switch or a search that is not blank.
bool hasActiveImageFilters(bool serverFilterSet, bool danglingOnly, std::string_view search);

// Server ids to names in the order the chips show them.
using ServerNames = std::vector<std::pair<std::string, std::string>>;
// The server list first (every enrolled server), then what `current` knew:
// its names win and its unknown ids follow in their order.
ServerNames mergeServerList(const ServerNames& current, const std::vector<Server>& servers);
// Each image's server gets its name; ids not yet known are appended.
ServerNames mergeImageServers(const ServerNames& current, const std::vector<ImageSummary>& images);
const std::string* serverNameOf(const ServerNames& names, const std::string& id);

// The text of the removal confirmation.
std::string removeImageText(const ImageSummary& image);
// The image text, ":" and the tag when there is one, both trimmed.
std::string pullReference(std::string_view image, std::string_view tag);
// The image the create-container sheet starts with: the first tag, or the id.
std::string runImageReference(const ImageSummary& image);

// An environment entry split at its first "=" (no "=": all name, empty value).
std::pair<std::string, std::string> splitEnvEntry(std::string_view entry);

// Severity words of scans: their order, the count of a result, the colour.
inline constexpr const char* kScanSeverities[] = {"critical", "high", "medium", "low", "unknown"};
int64_t scanCount(const ScanResult& r, std::string_view severity);
uint32_t severityColor(std::string_view severity);  // compared in lower case
// "CVE-1 — openssl"; and "title — fixed in 1.2", "fixed in 1.2" or the title.
std::string findingTitle(const Vulnerability& v);

// The host a reference is pulled from ("docker.io" when its first part names
// no host), lower case; and the id of the recorded registry on that host, if
// any: the update check names it so the server may reach a private or
// loopback registry with its credentials.
std::string referenceRegistryHost(std::string_view ref);
std::optional<std::string> registryForReference(const std::vector<Registry>& registries,
                                                std::string_view ref);
std::string findingSubtitle(const Vulnerability& v);

}  // namespace vl::app
