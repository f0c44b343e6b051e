/*
 * Reads the name and version out of a packaged chart, and turns Helm release records into plain
 * structs and back. LoadChart pulls the archive through a gzip reader and a tar reader, then
 * parses the one Chart.yaml it kept. DecodeReleaseSecret takes the encoded string from a Secret,
 * has DecodeReleaseData unwrap it to JSON and copies out the fields; EncodeReleaseData wraps JSON
 * the opposite way. Sizes and nesting depth are capped along the way, since a small compressed
 * input can grow very large.
 */
#include "internal/quorlane/kube/helm.h"

#include <fmt/format.h>

#include "internal/quorlane/kube/client.h"
#include "internal/shared/compose/yaml.h"
#include "internal/shared/gzip/gzip.h"
#include "internal/shared/json/json.h"
#include "internal/shared/tar/tar.h"
#include "internal/shared/text/base64.h"

namespace vl::kube {
namespace {

using json = nlohmann::json;

// Keeps ErrChartArchive as the error callers match with Is, and adds the reason as text.
Error chartError(std::string_view why) {
  return Wrap(ErrChartArchive, std::string(why));
}

// Gives "" for a missing path and for a value that is not a string. contains comes first because
// at throws on a missing path.
std::string textAt(const json& j, const json::json_pointer& p) {
  return j.contains(p) && j.at(p).is_string() ? j.at(p).get<std::string>() : "";
}

}  // namespace

Result<ChartMeta> LoadChart(std::string_view archive, const ChartLimits& limits) {
  if (!gzip::Looks(archive)) return Fail(chartError("not a gzip stream"));
  gzip::Reader gz(archive, limits.max_inflated);
  // The tar reader draws inflated bytes from gz on demand, so gz must outlive it.
  tar::Reader tr([&gz](char* buf, size_t n) { return gz.Read(buf, n); });
  std::string top, chart_yaml;
  bool found = false;
  size_t entries = 0;
  for (;;) {
    auto h = tr.Next();
    if (!h) return Fail(chartError(h.error().Message()));
    if (!*h) break;
    // Counted before anything is skipped, so directories use up the allowance too.
    if (++entries > limits.max_entries) return Fail(chartError("too many entries"));
    const auto& hd = **h;
    // Skipped before the folder check: the header git archive adds with a commit id in its comment
    // record sits in no folder and would fail it.
    if (hd.Typeflag == tar::kTypeDir || hd.PAXRecords.count("comment")) continue;
    std::string_view name = hd.Name;
    while (name.starts_with("./")) name.remove_prefix(2);
    auto slash = name.find('/');
    if (slash == std::string_view::npos || slash == 0)
      return Fail(chartError("chart files must be inside one folder"));
    std::string_view dir = name.substr(0, slash);
    // The first file sets the folder that the rest must share. It is copied because dir only views
    // the current header's name.
    if (top.empty()) top = std::string(dir);
    if (dir != top) return Fail(chartError("chart files must be inside one folder"));
    // The rest of the path must match whole, so a subchart's "charts/db/Chart.yaml" is passed
    // over. If the file occurs twice the first one counts, but the loop still goes on to check the
    // later entries.
    if (name.substr(slash + 1) != "Chart.yaml" || found) continue;
    // Checked before the resize, so a header cannot claim more memory than the limit.
    if (hd.Size < 0 || static_cast<size_t>(hd.Size) > limits.max_chart_yaml)
      return Fail(chartError("Chart.yaml is too large"));
    chart_yaml.resize(static_cast<size_t>(hd.Size));
    size_t at = 0;
    // A read may return fewer bytes than asked for; zero before the buffer is full means the
    // archive ended early.
    while (at < chart_yaml.size()) {
      auto n = tr.Read(chart_yaml.data() + at, chart_yaml.size() - at);
      if (!n) return Fail(chartError(n.error().Message()));
      if (*n == 0) return Fail(chartError("Chart.yaml is cut short"));
      at += *n;
    }
    found = true;
  }
  // Trailing data after the tar end is inflated too, so it counts against the cap.
  char sink[16 << 10];
  for (;;) {
    auto n = gz.Read(sink, sizeof sink);
    if (!n) return Fail(chartError(n.error().Message()));
    if (*n == 0) break;
  }
  if (!found) return Fail(chartError("Chart.yaml file is missing"));
  compose::yaml::Limits yl;
  yl.max_bytes = limits.max_chart_yaml;
  yl.max_depth = 32;
  yl.max_nodes = 20000;
  auto doc = compose::yaml::Read(chart_yaml, yl);
  if (!doc) return Fail(chartError("Chart.yaml: " + doc.error().Message()));
  const auto* root = doc->Root();
  // An empty file has no root and passes here, to end as ErrChartMetadata below.
  if (root && !root->IsMapping()) return Fail(chartError("Chart.yaml is not a mapping"));
  ChartMeta m;
  if (root) {
    if (const auto* n = root->Get("name"); n && n->IsScalar() && !n->IsNull())
      m.name = std::string(n->Text());
    if (const auto* v = root->Get("version"); v && v->IsScalar() && !v->IsNull())
      m.version = std::string(v->Text());
  }
  // Only the name is required; a missing version stays "".
  if (m.name.empty()) return Fail(ErrChartMetadata);
  return m;
}

json ToJSON(const HelmRelease& r) {
  return json{{"name", r.name},     {"namespace", r.ns},
              {"chart", r.chart},   {"chartVersion", r.chart_version},
              {"status", r.status}, {"revision", r.revision}};
}

// Two base64 layers come off: the one Kubernetes puts on Secret data and Helm's own beneath it.
// The size cap applies to the encoded text first and again to the inflated bytes.
Result<json> DecodeReleaseData(std::string_view value) {
  if (value.size() > kMaxReleaseBytes) return Fail(Error("helm release record is too large"));
  auto once = Base64Decode(value);
  if (!once) return Fail(Error("helm release record is not base64"));
  auto twice = Base64Decode(*once);
  if (!twice) return Fail(Error("helm release record is not base64"));
  std::string text;
  if (gzip::Looks(*twice)) {
    auto in = gzip::Inflate(*twice, kMaxReleaseBytes);
    if (!in) return Fail(Wrap(in.error(), "helm release record"));
    text = std::move(*in);
  } else {
    text = std::move(*twice);  // older Helm wrote it uncompressed
  }
  auto j = vl::json::Parse(text, kMaxAnswerDepth);
  // Excess depth gets its own message, apart from text that is not JSON.
  if (!j && j.error().Is(vl::json::ErrTooDeep))
    return Fail(Error("helm release record nests too deeply"));
  if (!j || !j->is_object()) return Fail(Error("helm release record is not a JSON object"));
  return std::move(*j);
}

Result<HelmRelease> DecodeReleaseSecret(const json& secret) {
  std::string data = textAt(secret, "/data/release"_json_pointer);
  // A missing, non-string or empty value all arrive here as "".
  if (data.empty())
    return Fail(Error(fmt::format("secret {:?} holds no helm release",
                                  textAt(secret, "/metadata/name"_json_pointer))));
  auto j = DecodeReleaseData(data);
  if (!j)
    return Fail(
        Wrap(j.error(), fmt::format("secret {:?}", textAt(secret, "/metadata/name"_json_pointer))));
  HelmRelease r;
  r.name = textAt(*j, "/name"_json_pointer);
  r.ns = textAt(*j, "/namespace"_json_pointer);
  r.chart = textAt(*j, "/chart/metadata/name"_json_pointer);
  r.chart_version = textAt(*j, "/chart/metadata/version"_json_pointer);
  r.status = textAt(*j, "/info/status"_json_pointer);
  // Helm calls the revision "version"; if it is absent or no integer, revision stays 0.
  if (auto v = j->find("version"); v != j->end() && v->is_number_integer())
    r.revision = v->get<int64_t>();
  return r;
}

// Read from the inside out: JSON text, gzip, Helm's base64, then the Secret's base64.
std::string EncodeReleaseData(const json& release) {
  return Base64Encode(Base64Encode(gzip::Deflate(vl::json::Dump(release))));
}

}  // namespace vl::kube
