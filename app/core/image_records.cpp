/*
 * Turns the server's JSON answers into the records of images, networks, volumes and backups, and
 * byte counts into short texts. Each fromJson follows one path: a Reader over the object, one read
 * per key, and finish, which hands over the filled record as a Result. finish therefore has to
 * come last, after every read. A read with a second argument names the value to fall back on, and
 * a read whose result is dropped concerns a key the record has no field for.
 */
#include "app/core/image_records.h"

#include <cmath>

#include "app/core/json_read.h"
#include "app/core/text_format.h"

namespace vl::app {

std::string ImageSummary::shortId() const {
  std::string_view rest = id;
  // Seven is the length of "sha256:". An id without the prefix is cut just the same, and one of
  // twelve characters or fewer is returned whole.
  if (rest.starts_with("sha256:")) rest.remove_prefix(7);
  return std::string(rest.size() > 12 ? rest.substr(0, 12) : rest);
}

Result<ImageSummary> ImageSummary::fromJson(const Json& j) {
  Reader r(j);
  ImageSummary s;
  s.serverId = r.text("serverId");
  s.serverName = r.text("serverName");
  s.id = r.text("id");
  s.repoTags = r.textList("repoTags");
  // The digests go through the Reader like the other keys, but the record does not keep them.
  r.textList("repoDigests");
  s.sizeBytes = r.integer("sizeBytes", 0);
  s.createdUnix = r.integer("createdUnix", 0);
  s.dangling = r.flag("dangling", false);
  s.containersCount = r.integer("containersCount", 0);
  return r.finish(std::move(s));
}

Result<ImageLayer> ImageLayer::fromJson(const Json& j) {
  Reader r(j);
  ImageLayer l;
  l.digest = r.text("digest", "");
  r.optInteger("sizeBytes");
  return r.finish(std::move(l));
}

Result<ImageDetail> ImageDetail::fromJson(const Json& j) {
  Reader r(j);
  ImageDetail d;
  // These five reads fill nothing: id, tags, size and creation time are carried by ImageSummary,
  // and the detail adds only what follows.
  r.optText("id");
  r.textList("repoTags");
  r.textList("repoDigests");
  r.optInteger("sizeBytes");
  r.optInteger("createdUnix");
  d.architecture = r.text("architecture", "");
  d.os = r.text("os", "");
  d.layers = r.list<ImageLayer>("layers");
  d.env = r.textList("env");
  d.labels = r.textMap("labels");
  return r.finish(std::move(d));
}

Result<ImageOpResult> ImageOpResult::fromJson(const Json& j) {
  Reader r(j);
  ImageOpResult o;
  // The fallback is false, so an answer that does not mention success is not shown as one.
  o.success = r.flag("success", false);
  o.error = r.optText("error");
  r.optText("imageId");
  o.reclaimedBytes = r.integer("reclaimedBytes", 0);
  return r.finish(std::move(o));
}

Result<ImageUpdateStatus> ImageUpdateStatus::fromJson(const Json& j) {
  Reader r(j);
  ImageUpdateStatus s;
  // Here the fallback is true: an answer without the flag must not announce an update.
  s.upToDate = r.flag("upToDate", true);
  r.optText("localDigest");
  r.optText("remoteDigest");
  return r.finish(std::move(s));
}

Result<ImageRollbackEntry> ImageRollbackEntry::fromJson(const Json& j) {
  Reader r(j);
  ImageRollbackEntry e;
  // The id and the time below are read without a fallback, like previousImage, though only the
  // image is kept.
  r.text("id");
  e.previousImage = r.text("previousImage");
  r.time("capturedAt");
  return r.finish(std::move(e));
}

Result<Vulnerability> Vulnerability::fromJson(const Json& j) {
  Reader r(j);
  Vulnerability v;
  // Every field falls back to an empty text, so an incomplete finding can still be listed. The
  // texts built from it leave empty parts out.
  v.id = r.text("id", "");
  v.pkgName = r.text("pkgName", "");
  v.severity = r.text("severity", "");
  v.title = r.text("title", "");
  v.fixedVersion = r.text("fixedVersion", "");
  return r.finish(std::move(v));
}

Result<ScanResult> ScanResult::fromJson(const Json& j) {
  Reader r(j);
  ScanResult s;
  // The counts are taken as sent, not derived from the list read below, so nothing here makes the
  // two agree.
  s.criticalCount = r.integer("criticalCount", 0);
  s.highCount = r.integer("highCount", 0);
  s.mediumCount = r.integer("mediumCount", 0);
  s.lowCount = r.integer("lowCount", 0);
  s.unknownCount = r.integer("unknownCount", 0);
  s.vulnerabilities = r.list<Vulnerability>("vulnerabilities");
  return r.finish(std::move(s));
}

Result<ApprovedImage> ApprovedImage::fromJson(const Json& j) {
  Reader r(j);
  ApprovedImage a;
  a.id = r.text("id");
  a.pattern = r.text("pattern");
  // Only the note has a fallback; an entry is of no use without its id and pattern.
  a.note = r.text("note", "");
  return r.finish(std::move(a));
}

Result<Registry> Registry::fromJson(const Json& j) {
  Reader r(j);
  Registry g;
  g.id = r.text("id");
  g.name = r.text("name");
  g.url = r.text("url");
  g.username = r.text("username", "");
  return r.finish(std::move(g));
}

Result<RegistrySearchResult> RegistrySearchResult::fromJson(const Json& j) {
  Reader r(j);
  RegistrySearchResult s;
  s.name = r.text("name", "");
  s.description = r.text("description", "");
  r.optInteger("starCount");
  s.official = r.flag("official", false);
  return r.finish(std::move(s));
}

Result<NetworkSummary> NetworkSummary::fromJson(const Json& j) {
  Reader r(j);
  NetworkSummary n;
  n.serverId = r.text("serverId", "");
  n.serverName = r.text("serverName", "");
  n.id = r.text("id", "");
  n.name = r.text("name", "");
  n.driver = r.text("driver", "");
  n.scope = r.text("scope", "");
  n.internal = r.flag("internal", false);
  r.textMap("labels");
  n.containerIds = r.textList("containerIds");
  return r.finish(std::move(n));
}

Result<NetworkOpResult> NetworkOpResult::fromJson(const Json& j) {
  Reader r(j);
  NetworkOpResult o;
  o.success = r.flag("success", false);
  o.error = r.optText("error");
  r.optText("networkId");
  return r.finish(std::move(o));
}

std::optional<Instant> VolumeSummary::createdAt() const {
  // 0 is what fromJson stores when no time was sent. Treating it and negative values as none keeps
  // a date in 1970 off the screen.
  if (createdUnix < 1) return std::nullopt;
  return Instant::fromUnixSeconds(createdUnix);
}

Result<VolumeSummary> VolumeSummary::fromJson(const Json& j) {
  Reader r(j);
  VolumeSummary v;
  v.serverId = r.text("serverId", "");
  v.serverName = r.text("serverName", "");
  v.name = r.text("name", "");
  v.driver = r.text("driver", "");
  v.mountpoint = r.text("mountpoint", "");
  v.labels = r.textMap("labels");
  v.sizeBytes = r.integer("sizeBytes", 0);
  v.inUseBy = r.textList("inUseBy");
  // Taken from the answer and not worked out from inUseBy. Without the flag the volume counts as
  // orphaned, the same as the struct's own default.
  v.orphaned = r.flag("orphaned", true);
  v.createdUnix = r.integer("createdUnix", 0);
  return r.finish(std::move(v));
}

Result<VolumeOpResult> VolumeOpResult::fromJson(const Json& j) {
  Reader r(j);
  VolumeOpResult o;
  o.success = r.flag("success", false);
  o.error = r.optText("error");
  r.optText("name");
  return r.finish(std::move(o));
}

Result<VolumeFileEntry> VolumeFileEntry::fromJson(const Json& j) {
  Reader r(j);
  VolumeFileEntry e;
  e.name = r.text("name");
  e.isDirectory = r.flag("isDirectory", false);
  e.isSymlink = r.flag("isSymlink", false);
  e.sizeBytes = r.integer("sizeBytes", 0);
  return r.finish(std::move(e));
}

Result<PortConflictResult> PortConflictResult::fromJson(const Json& j) {
  Reader r(j);
  PortConflictResult p;
  p.conflict = r.flag("conflict", false);
  // Stays none when no container is named, so a conflict may be reported without one.
  p.containerId = r.optText("containerId");
  return r.finish(std::move(p));
}

Result<Backup> Backup::fromJson(const Json& j) {
  Reader r(j);
  Backup b;
  b.id = r.text("id");
  b.deploymentId = r.text("deploymentId");
  b.status = r.text("status");
  b.message = r.text("message", "");
  // "manual" here and "volumes" below repeat the defaults in the struct. Change them in both
  // places, or a record built by hand will differ from one that was read.
  b.origin = r.text("origin", "manual");
  b.quiesced = r.flag("quiesced", false);
  b.format = r.text("format", "volumes");
  // Left as none when absent, so an unknown size can be told from an empty backup of 0 bytes.
  b.sizeBytes = r.optWhole("sizeBytes");
  b.createdAt = r.time("createdAt");
  r.optTime("completedAt");
  // The empty fallback carries meaning: restoredHere takes an empty status as "never restored".
  b.restoreStatus = r.text("restoreStatus", "");
  b.restoreMessage = r.text("restoreMessage", "");
  b.restoreDeploymentId = r.text("restoreDeploymentId", "");
  r.optTime("restoreUpdatedAt");
  return r.finish(std::move(b));
}

std::string formatBytes(int64_t bytes) {
  // Covers negative counts as well as 0, so the loop below only sees positive values.
  if (bytes < 1) return "0 B";
  static constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The limit of 4 is the last index of units. Larger values stay in TB, so 2048 TB is written as
  // "2048 TB" and the array is not overrun.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  // One decimal is shown only below 10, and only if there is a fraction: 1536 gives "1.5 KB", 2048
  // gives "2 KB" and 15360 gives "15 KB". Plain bytes never have one.
  int digits = unit != 0 && value < 10 && value != std::floor(value) ? 1 : 0;
  return formatFixed(value, digits) + " " + units[unit];
}

}  // namespace vl::app
