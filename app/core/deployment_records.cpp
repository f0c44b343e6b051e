/*
 * Turns the server's JSON into deployment records, writes the governance metadata back as JSON,
 * and derives the short texts and progress lists shown on screen. Each fromJson pulls its keys
 * through one Reader and hands the filled record to finish, which yields either the record or the
 * decoding error. Keys read with a fallback may be absent, while those read without one are
 * required unless the opt form is used. The display functions work on records already decoded and
 * keep no state.
 */
#include "app/core/deployment_records.h"

#include <fmt/format.h>

#include "app/core/json_read.h"

namespace vl::app {

Json DeploymentMetadata::toJson() const {
  Json j = Json::object();
  // The key is left out when no environment is set; the other fields are written even when empty
  // or false.
  if (environment) j["environment"] = *environment;
  j["tags"] = tags;
  j["changeRequest"] = changeRequest;
  j["notes"] = notes;
  j["rollbackPlan"] = rollbackPlan;
  j["autoRollback"] = autoRollback;
  j["updateStrategy"] = updateStrategy;
  j["gitRef"] = gitRef;
  j["autoDeploy"] = autoDeploy;
  return j;
}

Result<Deployment> Deployment::fromJson(const Json& j) {
  Reader r(j);
  Deployment d;
  d.id = r.text("id");
  d.stackId = r.optText("stackId");
  d.composeFileId = r.optText("composeFileId");
  d.serverId = r.text("serverId", "");
  d.phase = r.text("phase", "pending");
  d.deployEnvironment = r.optText("deployEnvironment");
  d.tags = r.textList("tags");
  d.changeRequest = r.text("changeRequest", "");
  d.notes = r.text("notes", "");
  d.rollbackPlan = r.text("rollbackPlan", "");
  d.autoRollback = r.flag("autoRollback", false);
  d.scales = r.integerMap("scales");
  d.updateStrategy = r.text("updateStrategy", "recreate");
  d.gitRef = r.text("gitRef", "");
  d.autoDeploy = r.flag("autoDeploy", false);
  d.healthStatus = r.text("healthStatus", "unknown");
  d.healthMessage = r.text("healthMessage", "");
  d.healthCheckedAt = r.optTime("healthCheckedAt");
  d.currentRevision = r.integer("currentRevision", 0);
  d.promotedFrom = r.optText("promotedFrom");
  d.createdAt = r.time("createdAt");
  // Read for its check alone: the value is dropped, but a missing updatedAt still fails the
  // decoding.
  r.time("updatedAt");
  return r.finish(std::move(d));
}

// Replaces the governance fields wholesale, so an unset environment or an empty note in the
// metadata clears the old value. Identity, scales, health and revision stay as they were.
Deployment Deployment::copyWithMetadata(const DeploymentMetadata& m) const {
  Deployment d = *this;
  d.deployEnvironment = m.environment;
  d.tags = m.tags;
  d.changeRequest = m.changeRequest;
  d.notes = m.notes;
  d.rollbackPlan = m.rollbackPlan;
  d.autoRollback = m.autoRollback;
  d.updateStrategy = m.updateStrategy;
  d.gitRef = m.gitRef;
  d.autoDeploy = m.autoDeploy;
  return d;
}

Result<DeploymentSummary> DeploymentSummary::fromJson(const Json& j) {
  Reader r(j);
  DeploymentSummary s;
  // The deployment's keys sit in the same JSON object as the summary's own, not under a nested
  // key.
  s.deployment = r.self<Deployment>();
  s.serverName = r.text("serverName", "");
  s.sourceName = r.text("sourceName", "");
  s.createdByEmail = r.optText("createdByEmail");
  s.pendingRequests = r.integer("pendingRequests", 0);
  s.latestGitCommit = r.text("latestGitCommit", "");
  return r.finish(std::move(s));
}

bool DeploymentRevision::isRollbackCandidate() const {
  return status == "healthy" || status == "running" || status == "unhealthy";
}

Result<DeploymentRevision> DeploymentRevision::fromJson(const Json& j) {
  Reader r(j);
  DeploymentRevision v;
  r.optText("id");
  v.revision = r.integer("revision");
  v.action = r.text("action", "");
  v.composeContent = r.text("composeContent", "");
  // Checked but not stored: a non-numeric replica count fails the whole revision.
  r.integerMap("scales");
  v.composeVersion = r.optInteger("composeVersion");
  v.gitRef = r.text("gitRef", "");
  v.gitCommit = r.text("gitCommit", "");
  v.strategy = r.text("strategy", "recreate");
  v.status = r.text("status", "");
  v.statusMessage = r.text("statusMessage", "");
  r.optFlag("autoRollbackAttempted");
  v.createdByEmail = r.optText("createdByEmail");
  v.createdAt = r.time("createdAt");
  return r.finish(std::move(v));
}

// Events that name a service are excluded, so one service still pulling does not by itself mark
// the stack as busy.
bool DeploymentEvent::isInProgress() const {
  return service.empty() &&
         (phase == "pending" || phase == "pulling" || phase == "creating" || phase == "verifying");
}

Result<DeploymentEvent> DeploymentEvent::fromJson(const Json& j) {
  Reader r(j);
  DeploymentEvent e;
  // Stricter than the integer reads used for revisions: 12 is accepted and 12.0 is an error.
  e.id = r.whole("id");
  r.text("deploymentId");
  e.phase = r.text("phase");
  e.message = r.text("message", "");
  e.triggeredByEmail = r.optText("triggeredByEmail");
  e.service = r.text("service", "");
  e.createdAt = r.time("createdAt");
  return r.finish(std::move(e));
}

// The status is tested first, and the revision and message matter for any status not named here. A
// positive revision wins over the message, so revision 4 with a message still gives "Rollout
// started (revision 4)."
std::string DeploymentActionOutcome::describe() const {
  if (status == "pending_approval") return "Waiting for approval \u2014 " + message;
  if (status == "scheduled") {
    if (!scheduledFor) return "Scheduled for the next maintenance window.";
    return "Scheduled for the next maintenance window: " + formatTimestamp(*scheduledFor);
  }
  if (status == "completed") {
    // Only an explicit false counts as failure; an absent success flag falls through to the
    // message, which may be empty.
    if (success.has_value() && !*success) return "Failed: " + error;
    return message;
  }
  if (revision > 0) return fmt::format("Rollout started (revision {}).", revision);
  if (!message.empty()) return message;
  return "Rollout started.";
}

Result<DeploymentActionOutcome> DeploymentActionOutcome::fromJson(const Json& j) {
  Reader r(j);
  DeploymentActionOutcome o;
  o.deploymentId = r.text("deploymentId", "");
  o.status = r.text("status", "");
  r.optText("requestId");
  o.scheduledFor = r.optTime("scheduledFor");
  o.revision = r.integer("revision", 0);
  o.message = r.text("message", "");
  o.success = r.optFlag("success");
  o.error = r.text("error", "");
  return r.finish(std::move(o));
}

std::string formatTimestamp(Instant t) {
  CivilTime c = t.toLocal().civil();
  // The year is not padded, so the year 800 prints as "800-01-02 03:04". Seconds are cut off, not
  // rounded.
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string shortCommit(std::string_view commit) {
  // substr stops at the end of the text, so a shorter or empty hash comes back unchanged.
  return std::string(commit.substr(0, 7));
}

// A rollout begins at a stack-wide "pending" event, so the last such event marks where to start.
// Without one, start stays 0 and the whole list counts.
std::vector<ServiceProgress> latestServiceProgress(const std::vector<DeploymentEvent>& events) {
  size_t start = 0;
  // Counts i from size down to 1 and reads i - 1, because an unsigned index could not drop below
  // zero to end the loop.
  for (size_t i = events.size(); i > 0; --i) {
    const auto& e = events[i - 1];
    if (e.service.empty() && e.phase == "pending") {
      start = i - 1;
      break;
    }
  }
  std::vector<ServiceProgress> out;
  for (size_t i = start; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.service.empty()) continue;
    ServiceProgress p{e.service, e.phase, e.message};
    // A later event overwrites the service's entry in place, so services keep the order of their
    // first appearance: web, db, web gives web then db, with web's newest phase.
    auto it = std::find_if(out.begin(), out.end(), [&](auto& x) { return x.service == e.service; });
    if (it == out.end())
      out.push_back(std::move(p));
    else
      *it = std::move(p);
  }
  return out;
}

}  // namespace vl::app
