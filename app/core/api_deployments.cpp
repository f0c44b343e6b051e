// Deployments, builds, deployment requests, environment policies and audit.

#include "app/core/api_internal.h"

namespace vl::app {

namespace {

// Encodes the id as a single path segment, so a character such as a slash inside it cannot split
// the path. The result has no trailing slash. Callers append literal suffixes such as "/redeploy"
// after this call, because a suffix passed through the encoder would have its own slash escaped.
std::string deploymentPath(const std::string& id) {
  return "/api/deployments/" + encodePathSegment(id);
}
// Treats an absent value and an empty string alike, so a filter left blank by the caller is
// dropped from the query instead of being sent as "name=". The presence check must come first
// because the second half dereferences the optional.
bool given(const std::optional<std::string>& v) {
  return v && !v->empty();
}

Json envObject(const TextMap& env) {
  // Starting from an explicit object makes an empty map serialize as {} rather than null, which is
  // what a default Json would give. Members are added in the map's own iteration order.
  Json j = Json::object();
  for (auto& [k, v] : env) j[k] = v;
  return j;
}

// Adds every member of `extra` to `body`, replacing members already there.
void merge(Json& body, const Json& extra) {
  // Key access works only on objects, so a non-empty `extra` has to be a JSON object. An empty one
  // leaves `body` untouched. Since later merges win, the order of merge calls decides which source
  // supplies a member that both contain.
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
}

// Reader behind postAction. Both 200 and 202 count as success, and any other status turns into the
// server's error text. A body that fails to decode is also reported as an error, so a caller never
// receives a half-filled outcome.
ApiResult<DeploymentActionOutcome> readOutcome(const HttpReply& r) {
  if (r.status != 200 && r.status != 202) return std::unexpected(serverErrorText(r));
  auto v = decodeBody<DeploymentActionOutcome>(r.body);
  if (!v) return std::unexpected(decodeFailure(v.error()));
  return std::move(*v);
}

}  // namespace

// Common route for the calls whose reply is an action outcome and whose body may carry gate flags.
// The body is taken by value so the flags can be merged into this copy. They go in last and would
// replace members of the same name. With no flag set, nothing is added: an empty object stays {}.
Pending<DeploymentActionOutcome> ApiClient::postAction(const std::string& path, Json body,
                                                       const GateOptions& gate) {
  merge(body, gate.toJson());
  return call<DeploymentActionOutcome>({"POST", path, {}, bodyText(body)}, readOutcome);
}

Pending<std::vector<StackSummary>> ApiClient::listStacks() {
  return call<std::vector<StackSummary>>({"GET", "/api/stacks"}, [](const HttpReply& r) {
    // Uses rawBody for the failure text, so a plain reply of "boom\n" keeps its newline. The calls
    // that use serverErrorText report it trimmed.
    return readList<StackSummary>(r, 200, rawBody);
  });
}

Pending<std::vector<DeploymentSummary>> ApiClient::listDeployments(
    const std::optional<std::string>& environment, bool includeRemoved,
    const std::optional<std::string>& phase, const std::string& search) {
  // Parameters are appended in a fixed order: environment, phase, q, includeRemoved. The tests
  // compare the complete request line, so reordering these lines changes what they see.
  QueryParams q;
  if (given(environment)) q.emplace_back("environment", *environment);
  if (given(phase)) q.emplace_back("phase", *phase);
  if (!search.empty()) q.emplace_back("q", search);
  // Sent only when true. False is expressed by leaving the parameter out, so a call without
  // filters has no query string at all.
  if (includeRemoved) q.emplace_back("includeRemoved", "true");
  return call<std::vector<DeploymentSummary>>(
      {"GET", "/api/deployments", q},
      [](const HttpReply& r) { return readList<DeploymentSummary>(r, 200, serverErrorText); });
}

Pending<DeploymentDetail> ApiClient::getDeploymentDetail(const std::string& deploymentId) {
  return call<DeploymentDetail>({"GET", deploymentPath(deploymentId)}, [](const HttpReply& r) {
    return readRecord<DeploymentDetail>(r, 200, serverErrorText);
  });
}

// Failures go through errorMemberOrBody instead of serverErrorText. As a result a 409 that reports
// a closed maintenance window comes back as an ordinary API error here, without the window details
// that the deploying calls provide, and plain text keeps its trailing newline.
Pending<DeploymentPreview> ApiClient::previewDeployment(const std::string& composeFileId,
                                                        const TextMap& env,
                                                        const std::string& serverId) {
  Json body = {{"composeFileId", composeFileId}, {"serverId", serverId}, {"env", envObject(env)}};
  return call<DeploymentPreview>(
      {"POST", "/api/deployments/preview", {}, bodyText(body)},
      [](const HttpReply& r) { return readRecord<DeploymentPreview>(r, 200, errorMemberOrBody); });
}

// Shares its address with createDeployment; the body tells them apart, with composeFileId here and
// stackId there. Only 202 is accepted, which is stricter than postAction, where 200 also passes.
Pending<DeploymentActionOutcome> ApiClient::createComposeDeployment(
    const std::string& composeFileId, const TextMap& env, const DeploymentMetadata& metadata,
    const std::string& serverId, const GateOptions& gate) {
  Json body = {{"composeFileId", composeFileId}, {"serverId", serverId}, {"env", envObject(env)}};
  // Metadata goes in over the base members and the gate flags over both, so on a name clash the
  // gate wins, then the metadata.
  merge(body, metadata.toJson());
  merge(body, gate.toJson());
  return call<DeploymentActionOutcome>(
      {"POST", "/api/deployments", {}, bodyText(body)}, [](const HttpReply& r) {
        return readRecord<DeploymentActionOutcome>(r, 202, serverErrorText);
      });
}

// Takes the server id before the stack id. Both are plain strings, so swapping them at a call site
// still compiles. Only the deploymentId member of the 202 reply is returned; a 200 is an error
// even if its body contains that member.
Pending<std::string> ApiClient::createDeployment(const TextMap& env, const std::string& serverId,
                                                 const std::string& stackId) {
  Json body = {{"stackId", stackId}, {"serverId", serverId}, {"env", envObject(env)}};
  return call<std::string>(
      {"POST", "/api/deployments", {}, bodyText(body)},
      [](const HttpReply& r) { return readTextMember(r, 202, serverErrorText, "deploymentId"); });
}

// The action name is placed in the body as given, with no check here, so an unknown one surfaces
// as the server's error reply. On 200 the reply object is handed back as Json rather than decoded
// into a type.
Pending<Json> ApiClient::deploymentAction(const std::string& deploymentId,
                                          const std::string& action) {
  Json body = {{"action", action}};
  return call<Json>({"POST", deploymentPath(deploymentId) + "/action", {}, bodyText(body)},
                    [](const HttpReply& r) { return readObject(r, 200, serverErrorText); });
}

// Starts from an empty object, so the body holds nothing but the gate flags that are set.
Pending<DeploymentActionOutcome> ApiClient::redeployDeployment(const std::string& deploymentId,
                                                               const GateOptions& gate) {
  return postAction(deploymentPath(deploymentId) + "/redeploy", Json::object(), gate);
}

Pending<DeploymentActionOutcome> ApiClient::redeployService(const std::string& deploymentId,
                                                            const std::string& service,
                                                            const GateOptions& gate) {
  // The deployment id and the service name are encoded separately, each as its own segment. A
  // service called "web api" becomes "web%20api".
  return postAction(deploymentPath(deploymentId) + "/services/" + encodePathSegment(service) + "/redeploy",
                    Json::object(), gate);
}

// The replica count is sent as given. Scaling service "a/b" to 3 with the override flag posts
// {"replicas":3,"overrideMaintenanceWindow":true} to a path containing "a%2Fb".
Pending<DeploymentActionOutcome> ApiClient::scaleService(const std::string& deploymentId,
                                                         const std::string& service,
                                                         int64_t replicas,
                                                         const GateOptions& gate) {
  return postAction(deploymentPath(deploymentId) + "/services/" + encodePathSegment(service) + "/scale",
                    Json{{"replicas", replicas}}, gate);
}

// The three targets are independent: each one present is sent, and nothing here makes them
// exclusive. With none, the body carries only gate flags and names no target. Unlike the list
// filters, a present but empty string is still sent.
Pending<DeploymentActionOutcome> ApiClient::rollbackDeployment(
    const std::string& deploymentId, const GateOptions& gate, std::optional<int64_t> revision,
    const std::optional<std::string>& versionId, const std::optional<std::string>& gitCommit) {
  // An explicit object is needed for the case with no target and no flag, which would otherwise
  // serialize as null instead of {}.
  Json body = Json::object();
  if (revision) body["revision"] = *revision;
  if (versionId) body["versionId"] = *versionId;
  if (gitCommit) body["gitCommit"] = *gitCommit;
  return postAction(deploymentPath(deploymentId) + "/rollback", std::move(body), gate);
}

Pending<DeploymentActionOutcome> ApiClient::promoteDeployment(const std::string& deploymentId,
                                                              const std::string& targetEnvironment,
                                                              const GateOptions& gate,
                                                              const DeploymentMetadata& metadata,
                                                              const std::string& targetServerId) {
  // Metadata has to come first because it can carry an environment of its own. The two assignments
  // below then overwrite it: metadata saying "staging" promoted to "production" is sent as
  // "production".
  Json body = metadata.toJson();
  body["serverId"] = targetServerId;
  body["environment"] = targetEnvironment;
  return postAction(deploymentPath(deploymentId) + "/promote", std::move(body), gate);
}

// Sends whatever members the metadata's toJson produces and expects 204, so success carries no
// value beyond having succeeded.
Pending<Nothing> ApiClient::updateDeploymentMetadata(const std::string& deploymentId,
                                                     const DeploymentMetadata& metadata) {
  return call<Nothing>(
      {"PATCH", deploymentPath(deploymentId) + "/metadata", {}, bodyText(metadata.toJson())},
      [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

Pending<std::vector<DeploymentRevision>> ApiClient::listDeploymentRevisions(
    const std::string& deploymentId) {
  return call<std::vector<DeploymentRevision>>(
      {"GET", deploymentPath(deploymentId) + "/revisions"},
      [](const HttpReply& r) { return readList<DeploymentRevision>(r, 200, serverErrorText); });
}

Pending<DeploymentRevision> ApiClient::getDeploymentRevision(const std::string& deploymentId,
                                                             int64_t revision) {
  return call<DeploymentRevision>(
      {"GET", deploymentPath(deploymentId) + "/revisions/" + std::to_string(revision)},
      [](const HttpReply& r) { return readRecord<DeploymentRevision>(r, 200, serverErrorText); });
}

Pending<DriftReport> ApiClient::getDeploymentDrift(const std::string& deploymentId) {
  return call<DriftReport>(
      {"GET", deploymentPath(deploymentId) + "/drift"},
      [](const HttpReply& r) { return readRecord<DriftReport>(r, 200, serverErrorText); });
}

Pending<GitReport> ApiClient::getDeploymentGitReport() {
  // This path is written out because "git-report" stands where a deployment id otherwise would.
  // The report takes no id and is not tied to a single deployment.
  return call<GitReport>({"GET", "/api/deployments/git-report"}, [](const HttpReply& r) {
    return readRecord<GitReport>(r, 200, serverErrorText);
  });
}

// Only builds an address and sends no request, so it returns directly instead of through a
// Pending. The scheme change and the token in the query come from streamUri.
QUrl ApiClient::deploymentStreamUri(const std::string& deploymentId) const {
  return streamUri(deploymentPath(deploymentId) + "/stream");
}

Pending<std::vector<ImageBuild>> ApiClient::listDeploymentBuilds(const std::string& deploymentId) {
  return call<std::vector<ImageBuild>>(
      {"GET", deploymentPath(deploymentId) + "/builds"},
      [](const HttpReply& r) { return readList<ImageBuild>(r, 200, serverErrorText); });
}

Pending<ImageBuild> ApiClient::getBuild(const std::string& buildId) {
  // Builds are listed under their deployment but addressed on their own under /api/builds, so the
  // build id is enough here and in the calls below.
  return call<ImageBuild>({"GET", "/api/builds/" + encodePathSegment(buildId)}, [](const HttpReply& r) {
    return readRecord<ImageBuild>(r, 200, serverErrorText);
  });
}

// Posts without a body. A refusal, such as a 409 for a build that has already finished, is
// reported as an error like any other status except 204.
Pending<Nothing> ApiClient::cancelBuild(const std::string& buildId) {
  return call<Nothing>({"POST", "/api/builds/" + encodePathSegment(buildId) + "/cancel"},
                       [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

Pending<std::string> ApiClient::pushBuild(const std::string& buildId, const std::string& registryId,
                                          const std::string& repository) {
  // The repository travels in the JSON body, so a name such as "team/app" keeps its slash and must
  // not be segment-encoded.
  Json body = {{"registryId", registryId}, {"repository", repository}};
  return call<std::string>(
      {"POST", "/api/builds/" + encodePathSegment(buildId) + "/push", {}, bodyText(body)},
      [](const HttpReply& r) { return readTextMember(r, 200, serverErrorText, "imageRef"); });
}

QUrl ApiClient::buildStreamUri(const std::string& buildId) const {
  return streamUri("/api/builds/" + encodePathSegment(buildId) + "/stream");
}

Pending<std::vector<DeploymentRequest>> ApiClient::listDeploymentRequests() {
  return call<std::vector<DeploymentRequest>>(
      {"GET", "/api/deployment-requests"},
      [](const HttpReply& r) { return readList<DeploymentRequest>(r, 200, serverErrorText); });
}

// Goes through postAction because an approval answers with an action outcome, whereas reject and
// cancel answer 204 with no content. The default GateOptions sets no flag, so the body holds only
// the comment.
Pending<DeploymentActionOutcome> ApiClient::approveDeploymentRequest(const std::string& requestId,
                                                                     const std::string& comment) {
  return postAction("/api/deployment-requests/" + encodePathSegment(requestId) + "/approve",
                    Json{{"comment", comment}}, GateOptions{});
}

Pending<Nothing> ApiClient::rejectDeploymentRequest(const std::string& requestId,
                                                    const std::string& comment) {
  // An empty comment is still sent as "", so the member is present in every rejection.
  Json body = {{"comment", comment}};
  return call<Nothing>(
      {"POST", "/api/deployment-requests/" + encodePathSegment(requestId) + "/reject", {}, bodyText(body)},
      [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

Pending<Nothing> ApiClient::cancelDeploymentRequest(const std::string& requestId,
                                                    const std::string& comment) {
  Json body = {{"comment", comment}};
  return call<Nothing>(
      {"POST", "/api/deployment-requests/" + encodePathSegment(requestId) + "/cancel", {}, bodyText(body)},
      [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

Pending<std::vector<EnvironmentPolicy>> ApiClient::listEnvironmentPolicies() {
  return call<std::vector<EnvironmentPolicy>>(
      {"GET", "/api/environment-policies"},
      [](const HttpReply& r) { return readList<EnvironmentPolicy>(r, 200, serverErrorText); });
}

Pending<Nothing> ApiClient::updateEnvironmentPolicy(const EnvironmentPolicy& policy) {
  // The environment name inside the policy selects the resource to replace. Changing that field
  // therefore addresses another environment's policy rather than renaming this one.
  return call<Nothing>({"PUT",
                        "/api/environment-policies/" + encodePathSegment(policy.environment),
                        {},
                        bodyText(policy.toJson())},
                       [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

// A missing beforeId asks for the first page. When present it is sent as "before", and only
// presence is tested, so 0 is sent too. The filters must be passed again for each page, since
// nothing is remembered between calls.
Pending<std::vector<AuditEvent>> ApiClient::listAuditEvents(
    std::optional<int64_t> beforeId, const std::optional<std::string>& entityType,
    const std::string& search) {
  QueryParams q;
  if (given(entityType)) q.emplace_back("entityType", *entityType);
  if (!search.empty()) q.emplace_back("q", search);
  if (beforeId) q.emplace_back("before", std::to_string(*beforeId));
  // Added unconditionally, so each request asks for at most 100 events and the query is never
  // empty.
  q.emplace_back("limit", "100");
  return call<std::vector<AuditEvent>>({"GET", "/api/audit-events", q}, [](const HttpReply& r) {
    return readList<AuditEvent>(r, 200, serverErrorText);
  });
}

}  // namespace vl::app
