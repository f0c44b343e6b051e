/*
 * Turns image, scan and registry records into the text, colours and choices that the images
 * screens show. Its functions keep no state between calls; ImageFilter holds only a search
 * prepared once and its switch. Server names are built up by passing the result of one merge into
 * the next, with setName keeping ids unique and their order stable. Registry lookup reduces both
 * the image reference and each recorded address to a lower-case host before comparing them.
 */
#include "app/core/image_view_logic.h"

#include <algorithm>
#include <cstdio>

#include "app/core/text_format.h"

namespace vl::app {

namespace {

// Narrows a view from both ends and copies once at the end, so blank text gives an empty string.
std::string trimmed(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first, so one part stands alone and an empty
    // list gives "".
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string imageTitle(const ImageSummary& image) {
  return image.repoTags.empty() ? "Untagged image" : joined(image.repoTags, ", ");
}

StatusLabel imageStatus(const ImageSummary& image) {
  // Dangling is tested first, so a dangling image keeps this label even when containers use it.
  if (image.dangling) return {"Dangling", StatusTone::warning};
  if (image.containersCount < 1) return {"Unused", StatusTone::neutral};
  return {"In use", StatusTone::healthy};
}

std::string containerCountText(int64_t count) {
  return count == 1 ? "1 container" : std::to_string(count) + " containers";
}

std::string formatLocalSeconds(Instant t) {
  CivilTime c = t.toLocal().civil();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string formatLocalMillis(Instant t) {
  CivilTime c = t.toLocal().civil();
  char buf[16];
  // The division cuts rather than rounds: 999999 microseconds give ".999", so the fraction can't
  // spill into the next second.
  std::snprintf(buf, sizeof buf, ".%03d", c.microsecond / 1000);
  return formatLocalSeconds(t) + buf;
}

// The query is trimmed and lowered once here; passes() must lower the other side too, or capitals
// in a tag would never match.
ImageFilter::ImageFilter(std::string_view search, bool danglingOnly)
    : query_(toLowerText(trimmed(search))), danglingOnly_(danglingOnly) {}

bool ImageFilter::passes(const ImageSummary& image) const {
  if (danglingOnly_ && !image.dangling) return false;
  if (query_.empty()) return true;
  for (const auto& tag : image.repoTags)
    if (toLowerText(tag).find(query_) != std::string::npos) return true;
  // The full id is searched, prefix included, so "sha" finds an id that starts with "sha256:".
  return toLowerText(image.id).find(query_) != std::string::npos;
}

// Returns positions instead of copies, so the result is valid only while `images` keeps its order
// and size.
std::vector<size_t> ImageFilter::apply(const std::vector<ImageSummary>& images) const {
  std::vector<size_t> out;
  out.reserve(images.size());
  for (size_t i = 0; i < images.size(); ++i)
    if (passes(images[i])) out.push_back(i);
  return out;
}

bool hasActiveImageFilters(bool serverFilterSet, bool danglingOnly, std::string_view search) {
  // The search is trimmed just as ImageFilter does it, so a search of spaces neither filters nor
  // counts as active.
  return serverFilterSet || danglingOnly || !trimmed(search).empty();
}

// The pointer leads into `names` and must not be kept once that vector changes; an unknown id
// gives nullptr.
const std::string* serverNameOf(const ServerNames& names, const std::string& id) {
  for (const auto& [k, v] : names)
    if (k == id) return &v;
  return nullptr;
}

namespace {
// A known id is renamed in place and keeps its position; a new one goes to the end.
void setName(ServerNames& names, const std::string& id, const std::string& name) {
  for (auto& [k, v] : names)
    if (k == id) {
      v = name;
      return;
    }
  names.emplace_back(id, name);
}
}  // namespace

ServerNames mergeServerList(const ServerNames& current, const std::vector<Server>& servers) {
  ServerNames out;
  // The order of the two loops decides both results. With servers a "A", b "B" and current c "C",
  // a "X", the first loop sets the order a, b, and the second renames a to "X" and appends c.
  for (const auto& s : servers) setName(out, s.id, s.name);
  for (const auto& [id, name] : current) setName(out, id, name);
  return out;
}

ServerNames mergeImageServers(const ServerNames& current, const std::vector<ImageSummary>& images) {
  ServerNames out = current;
  // When images disagree on a server's name, the last one in the list wins.
  for (const auto& i : images) setName(out, i.serverId, i.serverName);
  return out;
}

std::string removeImageText(const ImageSummary& image) {
  std::string what = image.repoTags.empty() ? image.shortId() : joined(image.repoTags, ", ");
  std::string text = "This permanently deletes " + what + " from " + image.serverName + ".";
  if (image.containersCount >= 1)
    text += "\n\nIt is currently used by " + std::to_string(image.containersCount) +
            " container(s) — removal will fail unless forced.";
  return text;
}

std::string pullReference(std::string_view image, std::string_view tag) {
  std::string i = trimmed(image), t = trimmed(tag);
  // A blank tag adds no colon, so a reference that already holds its tag passes unchanged.
  return t.empty() ? i : i + ":" + t;
}

std::string runImageReference(const ImageSummary& image) {
  return image.repoTags.empty() ? image.id : image.repoTags.front();
}

std::pair<std::string, std::string> splitEnvEntry(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return {std::string(entry), ""};
  // Later equals signs stay in the value: "A=b=c" gives "A" and "b=c".
  return {std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))};
}

int64_t scanCount(const ScanResult& r, std::string_view severity) {
  if (severity == "critical") return r.criticalCount;
  if (severity == "high") return r.highCount;
  if (severity == "medium") return r.mediumCount;
  if (severity == "low") return r.lowCount;
  // Words are compared exactly here, unlike in severityColor, so whatever is not one of the four
  // lower-case words gets the unknown count.
  return r.unknownCount;
}

uint32_t severityColor(std::string_view severity) {
  std::string s = toLowerText(severity);
  if (s == "critical") return kFailedColor;
  if (s == "high" || s == "medium") return kWarningColor;
  if (s == "low") return 0xFF90A4AE;  // blue-grey
  return kNeutralColor;
}

std::string findingTitle(const Vulnerability& v) {
  return v.id + " — " + v.pkgName;
}

std::string findingSubtitle(const Vulnerability& v) {
  // Without a fixed version the title stands alone, and may be empty.
  if (v.fixedVersion.empty()) return v.title;
  return (v.title.empty() ? "" : v.title + " — ") + "fixed in " + v.fixedVersion;
}

namespace {

// These three names are treated as one registry when hosts are compared.
bool dockerHubHost(std::string_view h) {
  return h == "docker.io" || h == "index.docker.io" || h == "registry-1.docker.io";
}

// "https://Reg.example:5000/v2/" -> "reg.example:5000".
std::string urlHost(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  // With no slash, find returns npos and substr keeps the whole text. The port stays part of the
  // host.
  url = url.substr(0, url.find('/'));
  return toLowerText(url);
}

}  // namespace

std::string referenceRegistryHost(std::string_view ref) {
  auto slash = ref.find('/');
  // Without a slash a colon can only start a tag, so "nginx:1.27" must not be taken for a host
  // with a port.
  if (slash == std::string_view::npos) return "docker.io";
  std::string_view first = ref.substr(0, slash);
  // A first part is a host only if it has a dot or colon or is "localhost": "library/nginx" goes
  // to docker.io, "localhost/app" to localhost.
  if (first.find_first_of(".:") == std::string_view::npos && first != "localhost")
    return "docker.io";
  return toLowerText(first);
}

std::optional<std::string> registryForReference(const std::vector<Registry>& registries,
                                                std::string_view ref) {
  std::string host = referenceRegistryHost(ref);
  for (const Registry& r : registries) {
    std::string h = urlHost(r.url);
    // The first match in list order wins. Ports must agree, so "reg.example" does not match
    // "reg.example:5000".
    if (h == host || (dockerHubHost(h) && dockerHubHost(host))) return r.id;
  }
  return std::nullopt;
}

}  // namespace vl::app
