/*
 * Decodes the server's deployment preview and drift report from JSON into plain records. Each
 * decoder wraps its object in a Reader, pulls the fields by key with a default for absent ones,
 * and ends in finish, which hands back either the record or an error. Nested records go through
 * their own decoders, and a failure inside one fails the outer record with the path to the bad
 * field. The two top-level results are the preview and the drift report.
 */
#include "app/core/preview_records.h"

#include "app/core/json_read.h"

namespace vl::app {

// No field is required here, so an empty object decodes to a service with empty texts and lists
// and zero counts.
Result<DeploymentPreviewService> DeploymentPreviewService::fromJson(const Json& j) {
  Reader r(j);
  DeploymentPreviewService s;
  s.name = r.text("name", "");
  s.image = r.text("image", "");
  s.ports = r.textList("ports");
  s.volumes = r.textList("volumes");
  s.environmentCount = r.integer("environmentCount", 0);
  s.nanoCpus = r.integer("nanoCpus", 0);
  s.memoryLimitBytes = r.integer("memoryLimitBytes", 0);
  return r.finish(std::move(s));
}

Result<DeploymentResourceCheck> DeploymentResourceCheck::fromJson(const Json& j) {
  Reader r(j);
  DeploymentResourceCheck c;
  c.requestedNanoCpus = r.integer("requestedNanoCpus", 0);
  c.requestedMemoryBytes = r.integer("requestedMemoryBytes", 0);
  c.serverTotalCpus = r.integer("serverTotalCpus", 0);
  c.serverTotalMemoryBytes = r.integer("serverTotalMemoryBytes", 0);
  c.serverAvailableMemoryBytes = r.integer("serverAvailableMemoryBytes", 0);
  c.serverAvailableCpuCores = r.real("serverAvailableCpuCores", 0);
  c.serverDiskPercentUsed = r.real("serverDiskPercentUsed", 0);
  // Absent verdicts count as sufficient and the risk as low, so an empty check raises no warning.
  // The verdicts are taken as sent and not worked out from the figures above.
  c.sufficientMemory = r.flag("sufficientMemory", true);
  c.sufficientCpu = r.flag("sufficientCpu", true);
  c.riskScore = r.text("riskScore", "low");
  return r.finish(std::move(c));
}

Result<DeploymentPortConflict> DeploymentPortConflict::fromJson(const Json& j) {
  Reader r(j);
  DeploymentPortConflict c;
  c.service = r.text("service", "");
  c.hostPort = r.integer("hostPort", 0);
  // A conflict sent with only a host port, such as {"hostPort": 80}, is read as tcp.
  c.protocol = r.text("protocol", "tcp");
  c.containerId = r.text("containerId", "");
  return r.finish(std::move(c));
}

Result<DeploymentImageCheck> DeploymentImageCheck::fromJson(const Json& j) {
  Reader r(j);
  DeploymentImageCheck c;
  c.service = r.text("service", "");
  c.image = r.text("image", "");
  // The two flags default in opposite directions: an image is unavailable unless the server says
  // otherwise, but its architecture counts as compatible unless the server says it is not.
  c.available = r.flag("available", false);
  c.error = r.text("error", "");
  c.platforms = r.textList("platforms");
  c.archCompatible = r.flag("archCompatible", true);
  return r.finish(std::move(c));
}

Result<DeploymentVolumeWarning> DeploymentVolumeWarning::fromJson(const Json& j) {
  Reader r(j);
  DeploymentVolumeWarning w;
  w.service = r.text("service", "");
  w.target = r.text("target", "");
  w.message = r.text("message", "");
  return r.finish(std::move(w));
}

Result<DeploymentRefusal> DeploymentRefusal::fromJson(const Json& j) {
  Reader r(j);
  DeploymentRefusal f;
  f.service = r.text("service", "");
  f.check = r.text("check", "");
  f.message = r.text("message", "");
  return r.finish(std::move(f));
}

Result<ImagePolicyRefusal> ImagePolicyRefusal::fromJson(const Json& j) {
  Reader r(j);
  ImagePolicyRefusal f;
  f.service = r.text("service", "");
  f.image = r.text("image", "");
  f.message = r.text("message", "");
  return r.finish(std::move(f));
}

Result<DeploymentPreview> DeploymentPreview::fromJson(const Json& j) {
  Reader r(j);
  DeploymentPreview p;
  p.name = r.text("name", "");
  p.services = r.list<DeploymentPreviewService>("services");
  // Missing or null leaves this unset, while an empty object gives a check filled with defaults.
  // Callers can so tell "not checked" from "checked, nothing said".
  p.resourceCheck = r.optRecord<DeploymentResourceCheck>("resourceCheck");
  p.portConflicts = r.list<DeploymentPortConflict>("portConflicts");
  p.imageChecks = r.list<DeploymentImageCheck>("imageChecks");
  p.volumeWarnings = r.list<DeploymentVolumeWarning>("volumeWarnings");
  p.missingSecrets = r.textList("missingSecrets");
  p.networkWarnings = r.textList("networkWarnings");
  // The JSON key is longer than the field's name; renaming either to match the other would lose
  // the refusals silently, since an absent list reads as empty.
  p.refusals = r.list<DeploymentRefusal>("deploymentRefusals");
  p.imagePolicyRefusals = r.list<ImagePolicyRefusal>("imagePolicyRefusals");
  return r.finish(std::move(p));
}

Result<ConfigDrift> ConfigDrift::fromJson(const Json& j) {
  Reader r(j);
  ConfigDrift c;
  c.drifted = r.flag("drifted", false);
  c.deployedRevision = r.integer("deployedRevision", 0);
  // Both results are dropped on purpose of type checking alone: the record keeps neither version,
  // yet a value of the wrong type, such as "3" in quotes, still fails the decoding.
  r.optInteger("deployedVersion");
  r.optInteger("currentVersion");
  c.reason = r.text("reason", "");
  c.deployedContent = r.text("deployedContent", "");
  c.currentContent = r.text("currentContent", "");
  return r.finish(std::move(c));
}

Result<GitDrift> GitDrift::fromJson(const Json& j) {
  Reader r(j);
  GitDrift g;
  g.drifted = r.flag("drifted", false);
  g.ref = r.text("ref", "");
  g.deployedCommit = r.text("deployedCommit", "");
  g.latestCommit = r.text("latestCommit", "");
  // Null or missing leaves the time unset, unlike the report's own checkedAt.
  g.deployedAt = r.optTime("deployedAt");
  // The commit details are optional, but a commit that is present must carry its hash, or the
  // whole report fails.
  g.deployedCommitInfo = r.optRecord<GitCommit>("deployedCommitInfo");
  g.latestCommitInfo = r.optRecord<GitCommit>("latestCommitInfo");
  g.commitsBehind = r.list<GitCommit>("commitsBehind");
  g.moreCommitsBehind = r.flag("moreCommitsBehind", false);
  g.detailError = r.text("detailError", "");
  g.error = r.text("error", "");
  return r.finish(std::move(g));
}

Result<RuntimeDrift> RuntimeDrift::fromJson(const Json& j) {
  Reader r(j);
  RuntimeDrift d;
  d.drifted = r.flag("drifted", false);
  d.missing = r.textList("missing");
  d.unexpected = r.textList("unexpected");
  d.notRunning = r.textList("notRunning");
  d.imageMismatch = r.textList("imageMismatch");
  // Unset when no time was sent, so it must be tested before use.
  d.inventoryAt = r.optTime("inventoryAt");
  return r.finish(std::move(d));
}

Result<DriftReport> DriftReport::fromJson(const Json& j) {
  Reader r(j);
  DriftReport d;
  // The one required field of the report itself: missing or null gives the error "checkedAt:
  // required, missing or null".
  d.checkedAt = r.time("checkedAt");
  // Read as sent, not derived from the three parts, so the decoder does not check that they agree.
  d.drifted = r.flag("drifted", false);
  // A missing or null part reads as an empty object: not drifted.
  d.config = r.optRecord<ConfigDrift>("config").value_or(ConfigDrift{});
  // Stays unset when absent, unlike config and runtime, so a report without a git part differs
  // from one whose git part has not drifted.
  d.git = r.optRecord<GitDrift>("git");
  d.runtime = r.optRecord<RuntimeDrift>("runtime").value_or(RuntimeDrift{});
  return r.finish(std::move(d));
}

}  // namespace vl::app
