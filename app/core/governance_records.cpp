/*
 * Turns server JSON into governance records, forms the short texts that describe them, and writes
 * policies and their windows back as JSON. Each fromJson wraps its object in a Reader, pulls the
 * fields through it and hands the filled record to finish, which returns either the record or a
 * decoding error. Nested records are decoded by their own fromJson, so a fault inside a window or
 * request fails the record around it. Some fields are read and dropped, purely so that their type
 * is checked.
 */
#include "app/core/governance_records.h"

#include <algorithm>

#include "app/core/json_read.h"

namespace vl::app {

std::string DeploymentRequest::summary() const {
  // Missing params, a missing key and a JSON null all come back as a null pointer, so the branches
  // below treat them alike. The pointer leads into params and is valid only as long as they are.
  auto param = [&](const char* key) -> const Json* {
    if (!params) return nullptr;
    auto it = params->find(key);
    return it == params->end() || it->is_null() ? nullptr : &*it;
  };
  if (action == "deploy") {
    // The source deployment alone tells a promotion from a first deploy: without it the text is
    // "Initial deploy", whatever else the params hold.
    if (!param("fromDeploymentId")) return "Initial deploy";
    return "Promote (revision " + jsonText(param("fromRevision")) + ")";
  }
  if (action == "redeploy") return "Redeploy";
  if (action == "rollback") {
    // The revision is tried before the commit, so params holding revision 7 and a commit read
    // "Roll back to revision 7".
    if (const Json* rev = param("revision")) return "Roll back to revision " + jsonText(rev);
    if (const Json* commit = param("gitCommit"))
      return "Roll back to commit " + shortCommit(jsonText(commit));
    return "Roll back to an earlier Compose version";
  }
  if (action == "scale")
    return "Scale " + jsonText(param("service")) + " to " + jsonText(param("replicas"));
  if (action == "redeploy_service") return "Redeploy service " + jsonText(param("service"));
  // An action not handled above is shown under its raw name, so a new server action still gets a
  // title.
  return action;
}

Result<DeploymentRequest> DeploymentRequest::fromJson(const Json& j) {
  Reader r(j);
  DeploymentRequest q;
  q.id = r.text("id");
  q.deploymentId = r.text("deploymentId");
  q.action = r.text("action");
  // Params may be absent, but if present they must be an object. They are copied to shared
  // storage, so the request does not depend on the lifetime of the decoded document.
  if (const Json* p = r.find("params")) {
    if (p->is_object())
      q.params = std::make_shared<const Json>(*p);
    else
      r.wrongType("params", "an object", *p);
  }
  q.status = r.text("status");
  q.reason = r.text("reason", "");
  // The value is dropped because the record has no field for it. The read still rejects a wrong
  // type, as do the ones for decidedAt and executedAt.
  r.optText("requestedBy");
  q.requestedByEmail = r.optText("requestedByEmail");
  q.requestedAt = r.time("requestedAt");
  q.decidedByEmail = r.optText("decidedByEmail");
  r.optTime("decidedAt");
  q.decisionComment = r.text("decisionComment", "");
  q.scheduledFor = r.optTime("scheduledFor");
  r.optTime("executedAt");
  q.resultMessage = r.text("resultMessage", "");
  q.sourceName = r.text("sourceName", "");
  q.serverName = r.text("serverName", "");
  q.environment = r.optText("environment");
  q.changeRequest = r.text("changeRequest", "");
  return r.finish(std::move(q));
}

std::string MaintenanceWindow::describe() const {
  static constexpr const char* names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Sorting works on a copy, so days keep their stored order for toJson: [5, 1] is shown as "Mon,
  // Fri" but written back as [5, 1].
  std::vector<int64_t> sorted = days;
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ", ";
    int64_t d = sorted[i];
    // The range check guards the name table. A day outside 0 to 6, such as 7, is printed as its
    // number.
    out += d >= 0 && d <= 6 ? names[d] : std::to_string(d);
  }
  return out + " " + start + "\u2013" + end + " UTC";
}

Json MaintenanceWindow::toJson() const {
  Json j = Json::object();
  j["days"] = days;
  j["start"] = start;
  j["end"] = end;
  return j;
}

Result<MaintenanceWindow> MaintenanceWindow::fromJson(const Json& j) {
  Reader r(j);
  MaintenanceWindow w;
  w.days = r.integerList("days");
  w.start = r.text("start", "00:00");
  w.end = r.text("end", "00:00");
  return r.finish(std::move(w));
}

std::vector<std::string> EnvironmentPolicy::ruleLabels() const {
  std::vector<std::string> out;
  // allowSelfApproval only picks the wording here; with approval not required it adds no label.
  if (requireApproval)
    out.push_back(allowSelfApproval ? "Approval required" : "Approval by another admin");
  if (requireChangeRequest) out.push_back("Change request required");
  if (requireRollbackPlan) out.push_back("Rollback plan required");
  if (enforceMaintenanceWindow) out.push_back("Maintenance window");
  return out;
}

// Whether a window is open now and when the next one starts are read by fromJson but not written
// here.
Json EnvironmentPolicy::toJson() const {
  Json j = Json::object();
  j["requireApproval"] = requireApproval;
  j["allowSelfApproval"] = allowSelfApproval;
  j["requireChangeRequest"] = requireChangeRequest;
  j["requireRollbackPlan"] = requireRollbackPlan;
  j["enforceMaintenanceWindow"] = enforceMaintenanceWindow;
  Json windows = Json::array();
  for (auto& w : maintenanceWindows) windows.push_back(w.toJson());
  j["maintenanceWindows"] = std::move(windows);
  return j;
}

Result<EnvironmentPolicy> EnvironmentPolicy::fromJson(const Json& j) {
  Reader r(j);
  EnvironmentPolicy p;
  p.environment = r.text("environment");
  p.requireApproval = r.flag("requireApproval", false);
  // Unlike the other flags, this one defaults to true, so a policy that leaves it out allows
  // self-approval.
  p.allowSelfApproval = r.flag("allowSelfApproval", true);
  p.requireChangeRequest = r.flag("requireChangeRequest", false);
  p.requireRollbackPlan = r.flag("requireRollbackPlan", false);
  p.enforceMaintenanceWindow = r.flag("enforceMaintenanceWindow", false);
  p.maintenanceWindows = r.list<MaintenanceWindow>("maintenanceWindows");
  p.inMaintenanceWindow = r.flag("inMaintenanceWindow", false);
  p.nextWindow = r.optTime("nextWindow");
  return r.finish(std::move(p));
}

// Without an e-mail the actor is "system", even when localSession is set.
std::string AuditEvent::actor() const {
  if (!actorEmail) return "system";
  return localSession ? *actorEmail + " (local session)" : *actorEmail;
}

Result<AuditEvent> AuditEvent::fromJson(const Json& j) {
  Reader r(j);
  AuditEvent e;
  e.id = r.integer("id");
  e.actorEmail = r.optText("actorEmail");
  e.localSession = r.flag("localSession", false);
  e.action = r.text("action");
  e.entityType = r.text("entityType");
  r.optText("entityId");
  e.summary = r.text("summary", "");
  e.createdAt = r.time("createdAt");
  return r.finish(std::move(e));
}

Result<DeploymentDetail> DeploymentDetail::fromJson(const Json& j) {
  Reader r(j);
  DeploymentDetail d;
  // The deployment's fields sit in this same object beside the extra ones, not under a key of
  // their own.
  d.deployment = r.self<Deployment>();
  // The events come from the event stream; here they only have to be valid.
  r.list<DeploymentEvent>("events");
  d.openRequests = r.list<DeploymentRequest>("openRequests");
  d.policy = r.optRecord<EnvironmentPolicy>("policy");
  d.rollbackTarget = r.optRecord<DeploymentRevision>("rollbackTarget");
  d.currentRevisionDetail = r.optRecord<DeploymentRevision>("currentRevisionDetail");
  d.sourceName = r.text("sourceName", "");
  d.serviceNames = r.textList("serviceNames");
  return r.finish(std::move(d));
}

}  // namespace vl::app
