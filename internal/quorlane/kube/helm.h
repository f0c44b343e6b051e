#pragma once
// What the server reads of Helm itself: packaged charts (a gzip'd tar holding
// one top folder with Chart.yaml) and the release records Helm keeps in
// Secrets (owner=helm, type helm.sh/release.v1, data "release" holding
// base64 of gzip'd JSON). Every read is bounded: archive bytes, inflated
// bytes, entries, YAML and JSON size and depth.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/error.h"

namespace vl::kube {

// The archive is not a chart Helm can load.
inline const Error ErrChartArchive = Error::Fixed("invalid Helm chart archive");
// The chart loads but its Chart.yaml names nothing.
inline const Error ErrChartMetadata = Error::Fixed("chart metadata is required");

struct ChartLimits {
  size_t max_inflated = 64 << 20;
  size_t max_entries = 10000;
  size_t max_chart_yaml = 1 << 20;
};

struct ChartMeta {
  std::string name, version;
};

// Reads the whole archive (every entry, as Helm's loader does) and the
// metadata of its Chart.yaml.
Result<ChartMeta> LoadChart(std::string_view archive, const ChartLimits& limits = {});

// One stored revision of a release.
struct HelmRelease {
  std::string name, ns, chart, chart_version, status;
  int64_t revision = 0;
};
nlohmann::json ToJSON(const HelmRelease& r);

// Helm's release Secrets: the selector and the label names.
inline constexpr std::string_view kHelmOwnerSelector = "owner=helm";
inline constexpr size_t kMaxReleaseBytes = 32 << 20;

// The revision a release Secret holds, decoded from its "release" data.
Result<HelmRelease> DecodeReleaseSecret(const nlohmann::json& secret);
// The release JSON inside a Secret's "release" data value (as the API sends it).
Result<nlohmann::json> DecodeReleaseData(std::string_view data_value);
// The "release" data value holding `release` (for writers of release Secrets).
std::string EncodeReleaseData(const nlohmann::json& release);

}  // namespace vl::kube
