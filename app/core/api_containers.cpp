// Containers, logs, shells, schedules and container alerts.

#include <iterator>

#include "app/core/api_internal.h"
#include "app/core/background.h"

namespace vl::app {

namespace {

// Just the two ids go through encodePathSegment. The rest is appended as it stands, so callers
// give it as fixed text with its own leading slash: ("s1", "c1", "/logs/stream") gives
// /api/servers/s1/containers/c1/logs/stream. Query parameters stay out of it and travel separately
// as QueryParams.
std::string containerPath(const std::string& serverId, const std::string& containerId,
                          const std::string& rest) {
  return "/api/servers/" + encodePathSegment(serverId) + "/containers/" + encodePathSegment(containerId) + rest;
}
// Gives the template a plain function name that call can take as its decoder. An answer such as
// 200 with success false still decodes to a value, so a caller has to look at success as well as
// at the error side.
ApiResult<ContainerOpResult> opResult(const HttpReply& r) {
  return decodeOpResult<ContainerOpResult>(r);
}

}  // namespace

// The answer is not read whole: sendStreamed feeds a StreamedList whose callbacks share one
// Decoded. decode turns element texts into rows, take keeps them, decoded may hand out the first
// few, and finished joins the lot. The returned Pending still yields the complete list, including
// rows firstRows has already had. The Rows in the signature is the callback's type; the alias in
// the body hides that name from there on.
Pending<std::vector<FleetContainer>> ApiClient::listContainers(const ContainerFilter& f,
                                                               Rows firstRows) {
  QueryParams q;
  // Empty filters are left out rather than sent as blank values. The order here is the order in
  // the query: name web, serverId s1 and environment prod give
  // name=web&serverId=s1&environment=prod.
  for (auto& [key, value] : {std::pair<const char*, const std::string&>{"name", f.name},
                             {"image", f.image},
                             {"serverId", f.serverId},
                             {"status", f.status},
                             {"ownerId", f.ownerId},
                             {"environment", f.environment}})
    if (!value.empty()) q.emplace_back(key, value);
  // Each tag is a parameter of its own under the same key, so the tags "web" and "a b" go out as
  // tag=web&tag=a+b.
  for (auto& tag : f.tags) q.emplace_back("tag", tag);
  // Decoded in batches as the answer comes (on the thread pool), the batches
  // gathered in order here.
  using Rows = std::vector<FleetContainer>;
  // Held by a shared pointer because the callbacks run after this function has returned, and each
  // that needs it keeps it alive.
  struct Decoded {
    std::vector<std::shared_ptr<Rows>> batches;
    // Set once the first rows have been handed over, so firstRows runs at most once per load.
    bool shown = false;
  };
  auto d = std::make_shared<Decoded>();
  auto list = std::make_shared<StreamedList>();
  // Runs on the thread pool, so it captures nothing and works on its arguments alone; d must not
  // be touched from here. first is the position in the whole array of the batch's first element.
  list->decode = [](std::vector<std::string>& texts, size_t first,
                    std::string& error) -> StreamedList::Batch {
    auto rows = std::make_shared<Rows>();
    rows->reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      auto r = decodeBody<FleetContainer>(texts[i]);
      if (!r) {
        // Counts from the start of the answer, not of the batch: element 3 of a batch that begins
        // at 200 is reported as [203].
        error = Wrap(r.error(), "[" + std::to_string(first + i) + "]").Message();
        // A null batch marks the failure and error says why. Rows already decoded in this batch go
        // with it.
        return nullptr;
      }
      rows->push_back(std::move(*r));
    }
    return rows;
  };
  // Kept as they came: joined into one list at the end, off this thread (a
  // list grown here batch by batch would copy itself on this thread as it grows).
  list->take = [d](StreamedList::Batch b) {
    // The batch arrives without its element type. The cast is unchecked and holds because decode
    // builds a Rows; change the type there and it has to change here too.
    d->batches.push_back(std::static_pointer_cast<Rows>(std::move(b)));
  };
  if (firstRows)
    list->decoded = [d, firstRows = std::move(firstRows)] {
      // With no batch yet, shown stays false, so a later call can still deliver the rows.
      if (d->shown || d->batches.empty()) return;
      d->shown = true;
      const Rows& rows = *d->batches.front();
      // Copied, not moved, since the first batch is needed again for the full list. At most
      // kFirstRows go out; a shorter first batch is not topped up from later ones.
      firstRows(Rows(rows.begin(), rows.begin() + std::min(rows.size(), kFirstRows)));
    };
  Pending<std::vector<FleetContainer>> out;
  // On failure no partial list is returned, even if firstRows has already been given some rows.
  list->finished = [this, d, out](ApiResult<Nothing> r) {
    if (!r) return out.resolve(std::unexpected(std::move(r.error())));
    // The first function joins the batches away from this thread, and the second resolves the
    // result with what it made. The join empties the batches, so it must come after the last take
    // and after decoded has read the front one.
    offThread<Rows>(
        this,
        [d] {
          // The sizes are summed first so that the list is allocated once: batches of 200, 200 and
          // 50 rows reserve 450.
          size_t n = 0;
          for (const auto& b : d->batches) n += b->size();
          Rows all;
          all.reserve(n);
          for (auto& b : d->batches) {
            std::move(b->begin(), b->end(), std::back_inserter(all));
            // Lets go of each batch as soon as its rows have moved out, so the emptied batches
            // don't pile up until the join ends.
            b.reset();
          }
          return all;
        },
        [out](Rows all) { out.resolve(std::move(all)); });
  };
  // All callbacks have to be set before this line, which gives the list away. What sendStreamed
  // returns is registered as the cancel step, so cancelling the Pending drops the request.
  out.onCancel(sendStreamed({"GET", "/api/containers", q}, 200, rawBody, std::move(list)));
  return out;
}

// Sends one request for all targets, even when there are none. The answer wraps its list in an
// object under "results", so it is unwrapped here rather than by readList.
Pending<std::vector<BulkActionResult>> ApiClient::bulkContainerAction(
    const std::vector<BulkActionTarget>& targets, const std::string& action, bool force) {
  Json list = Json::array();
  for (auto& t : targets) list.push_back(t.toJson());
  Json body = {{"targets", list}, {"action", action}};
  // Left out when false: an unforced stop of no targets sends {"targets":[],"action":"stop"}.
  if (force) body["force"] = true;
  return call<std::vector<BulkActionResult>>(
      {"POST", "/api/containers/bulk-action", {}, bodyText(body)},
      [](const HttpReply& r) -> ApiResult<std::vector<BulkActionResult>> {
        if (r.status != 200) return std::unexpected(errorMemberOrBody(r));
        auto j = replyJson(r);
        if (!j) return std::unexpected(j.error());
        // Must come before the lookup below: indexing by key would add a null member to an object
        // that lacks it, and would throw on an array.
        if (!j->is_object() || !j->contains("results"))
          return std::unexpected(ApiError::decode("results: required, missing"));
        auto v = decodeList<BulkActionResult>((*j)["results"]);
        if (!v) return std::unexpected(decodeFailure(v.error()));
        return std::move(*v);
      });
}

// A POST without a body, although it reads. A 404 carrying {"error":"no such container"} fails
// with just "no such container".
Pending<ContainerDetail> ApiClient::inspectContainer(const std::string& serverId,
                                                     const std::string& containerId) {
  return call<ContainerDetail>(
      {"POST", containerPath(serverId, containerId, "/inspect")},
      [](const HttpReply& r) { return readRecord<ContainerDetail>(r, 200, errorMemberOrBody); });
}

// The action name goes out as given, and force follows the same rule as in bulkContainerAction:
// present when true, otherwise absent.
Pending<ContainerOpResult> ApiClient::containerAction(const std::string& serverId,
                                                      const std::string& containerId,
                                                      const std::string& action, bool force) {
  Json body = {{"action", action}};
  if (force) body["force"] = true;
  return call<ContainerOpResult>(
      {"POST", containerPath(serverId, containerId, "/action"), {}, bodyText(body)}, opResult);
}

// There is no container id yet, so the path stops at the collection and containerPath does not
// fit. The new id comes back in the result's containerId.
Pending<ContainerOpResult> ApiClient::createContainer(const std::string& serverId,
                                                      const ContainerConfig& config) {
  return call<ContainerOpResult>(
      {"POST", "/api/servers/" + encodePathSegment(serverId) + "/containers", {}, bodyText(config.toJson())},
      opResult);
}

// Sends the whole configuration, as createContainer does, so the caller supplies a complete one
// and not just the changed settings.
Pending<ContainerOpResult> ApiClient::recreateContainer(const std::string& serverId,
                                                        const std::string& containerId,
                                                        const ContainerConfig& config) {
  return call<ContainerOpResult>(
      {"POST", containerPath(serverId, containerId, "/recreate"), {}, bodyText(config.toJson())},
      opResult);
}

Pending<ContainerOpResult> ApiClient::cloneContainer(const std::string& serverId,
                                                     const std::string& containerId,
                                                     const std::string& newName) {
  Json body = {{"newName", newName}};
  return call<ContainerOpResult>(
      {"POST", containerPath(serverId, containerId, "/clone"), {}, bodyText(body)}, opResult);
}

// Has the same body as cloneContainer; the last path segment alone tells a rename from a copy.
Pending<ContainerOpResult> ApiClient::renameContainer(const std::string& serverId,
                                                      const std::string& containerId,
                                                      const std::string& newName) {
  Json body = {{"newName", newName}};
  return call<ContainerOpResult>(
      {"POST", containerPath(serverId, containerId, "/rename"), {}, bodyText(body)}, opResult);
}

// All four limits are sent on each call, zeros included, so a caller who changes one has to supply
// the other three as well. CPU is in billionths: 1500000000 is 1.5 CPUs. Memory is in bytes:
// 536870912 is 512 MiB.
Pending<ContainerOpResult> ApiClient::updateResourceLimits(
    const std::string& serverId, const std::string& containerId, int64_t nanoCpus,
    int64_t memoryLimitBytes, int64_t memoryReservationBytes, int64_t pidsLimit) {
  Json body = {{"nanoCpus", nanoCpus},
               {"memoryLimitBytes", memoryLimitBytes},
               {"memoryReservationBytes", memoryReservationBytes},
               {"pidsLimit", pidsLimit}};
  return call<ContainerOpResult>(
      {"PATCH", containerPath(serverId, containerId, "/resources"), {}, bodyText(body)}, opResult);
}

Pending<ContainerOpResult> ApiClient::updateRestartPolicy(const std::string& serverId,
                                                          const std::string& containerId,
                                                          const std::string& policyName,
                                                          int64_t maxRetryCount) {
  // The retry count is sent whatever the policy name is.
  Json body = {{"restartPolicyName", policyName}, {"restartPolicyMaxRetryCount", maxRetryCount}};
  return call<ContainerOpResult>(
      {"PATCH", containerPath(serverId, containerId, "/restart-policy"), {}, bodyText(body)},
      opResult);
}

// Names the container and nothing else, so which image to go back to is left to the server.
Pending<ContainerOpResult> ApiClient::rollbackContainer(const std::string& serverId,
                                                        const std::string& containerId) {
  return call<ContainerOpResult>({"POST", containerPath(serverId, containerId, "/rollback")},
                                 opResult);
}

Pending<std::vector<ImageRollbackEntry>> ApiClient::listImageRollbackHistory(
    const std::string& serverId, const std::string& containerId) {
  return call<std::vector<ImageRollbackEntry>>(
      {"GET", containerPath(serverId, containerId, "/rollback-history")},
      [](const HttpReply& r) { return readList<ImageRollbackEntry>(r, 200, rawBody); });
}

// Errors are read from the "error" member here; with rawBody, as the rollback history uses,
// {"error":"db down"} would be shown as JSON text.
Pending<std::vector<ContainerEvent>> ApiClient::listContainerEvents(
    const std::string& serverId, const std::string& containerId) {
  return call<std::vector<ContainerEvent>>(
      {"GET", containerPath(serverId, containerId, "/events")},
      [](const HttpReply& r) { return readList<ContainerEvent>(r, 200, errorMemberOrBody); });
}

Pending<ContainerInsights> ApiClient::getContainerInsights(
    const std::string& serverId, const std::string& containerId,
    const std::optional<ResourceLimits>& limits) {
  QueryParams q;
  // Without limits the query stays empty. With them all four values go out, so a zero is sent as 0
  // and not mistaken for a missing one.
  if (limits) {
    q = {{"nanoCpus", std::to_string(limits->nanoCpus)},
         {"memoryLimitBytes", std::to_string(limits->memoryLimitBytes)},
         {"memoryReservationBytes", std::to_string(limits->memoryReservationBytes)},
         {"pidsLimit", std::to_string(limits->pidsLimit)}};
  }
  // serverErrorText also copes with a list of errors and trims plain text: {"errors":["a","b"]}
  // reads "a; b".
  return call<ContainerInsights>(
      {"GET", containerPath(serverId, containerId, "/insights"), q},
      [](const HttpReply& r) { return readRecord<ContainerInsights>(r, 200, serverErrorText); });
}

Pending<PortConflictResult> ApiClient::checkPortConflict(const std::string& serverId,
                                                         int64_t hostPort,
                                                         const std::string& protocol) {
  return call<PortConflictResult>(
      {"GET",
       "/api/servers/" + encodePathSegment(serverId) + "/ports/check",
       {{"hostPort", std::to_string(hostPort)}, {"protocol", protocol}}},
      [](const HttpReply& r) { return readRecord<PortConflictResult>(r, 200, rawBody); });
}

// Made for use as a plain flag: a status other than 200 counts as not configured instead of
// failing. A 200 whose body can't be understood is still an error.
Pending<bool> ApiClient::aiConfigured() {
  return call<bool>({"GET", "/api/ai/status"}, [](const HttpReply& r) -> ApiResult<bool> {
    if (r.status != 200) return false;
    auto j = replyJson(r);
    if (!j) return std::unexpected(j.error());
    // Needed because find on an array or a number just reports nothing found, which would then
    // pass for false.
    if (!j->is_object()) return std::unexpected(ApiError::decode("expected an object"));
    auto it = j->find("configured");
    // A missing or null member means false, while another type, such as the text "yes", is a
    // decode error.
    if (it == j->end() || it->is_null()) return false;
    if (!it->is_boolean()) return std::unexpected(ApiError::decode("configured: expected a flag"));
    return it->get<bool>();
  });
}

Pending<LogAnalysis> ApiClient::analyzeContainerLogs(const std::string& serverId,
                                                     const std::string& containerId) {
  return call<LogAnalysis>(
      {"POST", containerPath(serverId, containerId, "/logs/analyze")},
      [](const HttpReply& r) { return readRecord<LogAnalysis>(r, 200, errorMemberOrBody); });
}

// The body is returned byte for byte, without JSON decoding, and the whole log is held in one
// string. A bound that isn't given is left out of the query.
Pending<std::string> ApiClient::downloadContainerLogs(const std::string& serverId,
                                                      const std::string& containerId,
                                                      std::optional<Instant> since,
                                                      std::optional<Instant> until) {
  QueryParams q;
  // utcText turns local times into UTC: 09:05:09.120450+01:00 is sent as 08:05:09.120450Z.
  if (since) q.emplace_back("since", utcText(*since));
  if (until) q.emplace_back("until", utcText(*until));
  return call<std::string>({"GET", containerPath(serverId, containerId, "/logs/download"), q},
                           [](const HttpReply& r) -> ApiResult<std::string> {
                             if (r.status != 200) return std::unexpected(rawBody(r));
                             return r.body;
                           });
}

// Sends nothing; it only builds the address, to which streamUri adds the socket scheme and the
// token.
QUrl ApiClient::containerLogsStreamUri(const std::string& serverId, const std::string& containerId,
                                       std::optional<Instant> since, std::optional<Instant> until,
                                       const std::vector<std::string>& withContainers) const {
  QueryParams q;
  if (since) q.emplace_back("since", utcText(*since));
  if (until) q.emplace_back("until", utcText(*until));
  if (!withContainers.empty()) {
    std::string joined;
    // The comma goes before each id but the first, so c2 and c3 become one parameter, "c2,c3",
    // unlike the repeated tag parameters of listContainers.
    for (auto& id : withContainers) joined += (joined.empty() ? "" : ",") + id;
    q.emplace_back("with", joined);
  }
  return streamUri(containerPath(serverId, containerId, "/logs/stream"), q);
}

QUrl ApiClient::containerExecUri(const std::string& serverId,
                                 const std::string& containerId) const {
  // The shell starts at a fixed 80 by 24 characters, whatever the size of the window showing it.
  return streamUri(containerPath(serverId, containerId, "/exec"), {{"cols", "80"}, {"rows", "24"}});
}

QUrl ApiClient::hostExecUri(const std::string& serverId) const {
  return streamUri("/api/servers/" + encodePathSegment(serverId) + "/exec", {{"cols", "80"}, {"rows", "24"}});
}

Pending<std::vector<Schedule>> ApiClient::listSchedules(const std::string& containerId) {
  return call<std::vector<Schedule>>(
      {"GET", "/api/schedules", {{"containerId", containerId}}},
      [](const HttpReply& r) { return readList<Schedule>(r, 200, rawBody); });
}

// Five text arguments stand in a row, and their order differs from that of the body below, so a
// swapped pair would compile unnoticed. Check calls by position.
Pending<std::string> ApiClient::createSchedule(
    const std::string& action, const std::string& containerId, const std::string& containerName,
    const std::string& scheduleType, const std::string& serverId,
    const std::optional<std::string>& cronExpr, std::optional<Instant> runOnceAt) {
  Json body = {{"serverId", serverId},
               {"containerId", containerId},
               {"containerName", containerName},
               {"action", action},
               {"scheduleType", scheduleType}};
  // Each of the two times is sent only if given, and neither is matched against scheduleType here.
  // A recurring schedule goes with cronExpr, a single run with runOnceAt.
  if (cronExpr) body["cronExpr"] = *cronExpr;
  if (runOnceAt) body["runOnceAt"] = utcText(*runOnceAt);
  return call<std::string>({"POST", "/api/schedules", {}, bodyText(body)}, [](const HttpReply& r) {
    return readTextMember(r, 201, errorMemberOrBody, "id");
  });
}

// Changes the enabled flag alone; the schedule's other fields are not sent. Success is a 204 with
// nothing to decode.
Pending<Nothing> ApiClient::updateScheduleEnabled(const std::string& scheduleId, bool enabled) {
  Json body = {{"enabled", enabled}};
  return call<Nothing>({"PATCH", "/api/schedules/" + encodePathSegment(scheduleId), {}, bodyText(body)},
                       [](const HttpReply& r) { return readNothing(r, 204, rawBody); });
}

Pending<Nothing> ApiClient::deleteSchedule(const std::string& scheduleId) {
  return call<Nothing>({"DELETE", "/api/schedules/" + encodePathSegment(scheduleId)},
                       [](const HttpReply& r) { return readNothing(r, 204, rawBody); });
}

Pending<std::vector<ContainerAlertRule>> ApiClient::listContainerAlertRules() {
  return call<std::vector<ContainerAlertRule>>(
      {"GET", "/api/container-alert-rules"},
      [](const HttpReply& r) { return readList<ContainerAlertRule>(r, 200, serverErrorText); });
}

// Returns the id the server chose. Use that one afterwards, not rule.id, which may differ from it.
Pending<std::string> ApiClient::createContainerAlertRule(const ContainerAlertRule& rule) {
  return call<std::string>(
      {"POST", "/api/container-alert-rules", {}, bodyText(rule.toJson())},
      [](const HttpReply& r) { return readTextMember(r, 201, serverErrorText, "id"); });
}

// Here rule.id picks the rule to replace, so it must be the id the server knows. The PUT carries
// the whole rule.
Pending<Nothing> ApiClient::updateContainerAlertRule(const ContainerAlertRule& rule) {
  return call<Nothing>(
      {"PUT", "/api/container-alert-rules/" + encodePathSegment(rule.id), {}, bodyText(rule.toJson())},
      [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

Pending<Nothing> ApiClient::deleteContainerAlertRule(const std::string& ruleId) {
  return call<Nothing>({"DELETE", "/api/container-alert-rules/" + encodePathSegment(ruleId)},
                       [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

Pending<std::vector<ContainerAlert>> ApiClient::listContainerAlerts(bool all) {
  // Without all, just the open alerts are asked for; the status is sent either way.
  return call<std::vector<ContainerAlert>>(
      {"GET", "/api/container-alerts", {{"status", all ? "all" : "open"}}},
      [](const HttpReply& r) { return readList<ContainerAlert>(r, 200, serverErrorText); });
}

Pending<Nothing> ApiClient::acknowledgeContainerAlert(const std::string& alertId) {
  return call<Nothing>({"POST", "/api/container-alerts/" + encodePathSegment(alertId) + "/acknowledge"},
                       [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

}  // namespace vl::app
