/*
 * Prepares governance data for display: request tiles, policy cards, the window editor's times,
 * audit rows and the paging of the audit list. Apart from the pager these are plain functions that
 * build texts or values from decoded records and keep no state. The pager does no fetching itself:
 * reload and loadMore hand out a request, the caller fetches the page and passes the result to
 * finish, which may hand out another request. At most one request is outstanding at a time.
 */
#include "app/core/governance_view.h"

#include <algorithm>
#include <charconv>

#include "app/core/deployment_records.h"
#include "app/core/deployment_view.h"
#include "app/core/text_format.h"

namespace vl::app {

namespace {

// Returns 0 for an empty part, stray characters or a number too large for int, so "12x" gives 0. A
// minus sign is accepted, which is why the caller also checks for negative values.
int leadingNumber(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole part must be a number, as a strict integer parse would read it.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

// Input order is kept in both lists. Open requests are all kept, while decided ones past the first
// kDecidedShown are dropped, so the order of the input decides which of them remain.
RequestQueue splitRequests(const std::vector<DeploymentRequest>& requests) {
  RequestQueue q;
  for (const auto& r : requests) {
    if (r.isOpen())
      q.open.push_back(r);
    else if (q.decided.size() < kDecidedShown)
      q.decided.push_back(r);
  }
  return q;
}

std::string requestTileTitle(const DeploymentRequest& r) {
  return r.summary() + " \u2014 " + r.sourceName;
}

std::vector<std::string> requestTileLines(const DeploymentRequest& r) {
  const char* dot = " \u2022 ";
  std::vector<std::string> lines;
  lines.push_back(joinNonEmpty(
      {humanizePhase(r.status), r.environment.value_or(""), r.serverName, r.changeRequest}, dot));
  std::vector<std::string> second = {"requested by " + r.requestedByEmail.value_or("system") + " " +
                                     formatTimestamp(r.requestedAt)};
  // The planned time is shown only while the request is still scheduled; afterwards the field may
  // be set but no longer tells what will happen.
  if (r.scheduledFor && r.status == "scheduled")
    second.push_back("runs " + formatTimestamp(*r.scheduledFor));
  if (r.decidedByEmail)
    second.push_back((r.status == "rejected" ? "rejected by " : "decided by ") + *r.decidedByEmail);
  lines.push_back(joinNonEmpty(second, dot));
  if (!r.decisionComment.empty()) lines.push_back("\u201c" + r.decisionComment + "\u201d");
  if (!r.resultMessage.empty()) lines.push_back(r.resultMessage);
  return lines;
}

PolicyCardText policyCard(const EnvironmentPolicy& p) {
  PolicyCardText c;
  c.title = upperFirst(p.environment);
  c.chips = p.ruleLabels();
  if (c.chips.empty()) c.chips.push_back("No restrictions");
  for (const auto& w : p.maintenanceWindows) c.windows.push_back("Window: " + w.describe());
  // The state line is filled only when windows are enforced, though the windows themselves are
  // listed either way. Being inside a window takes priority over the next start.
  if (p.enforceMaintenanceWindow) {
    c.insideWindow = p.inMaintenanceWindow;
    if (p.inMaintenanceWindow)
      c.windowState = "Inside a maintenance window now";
    else if (p.nextWindow)
      c.windowState = "Next window: " + formatTimestamp(*p.nextWindow);
    else
      c.windowState = "No upcoming window";
  }
  return c;
}

std::string windowNote(const std::string& start, const std::string& end) {
  // The times are compared as text, which matches clock order for zero-padded HH:MM. Equal times
  // count as ending the next day, so 00:00 to 00:00 gets the longer note.
  return end > start ? "UTC" : "UTC, ends the next day";
}

// Reads the first two parts and ignores a third: "22:30:15" gives 22 and 30. Without a colon the
// whole text is the hour, so "7" gives 7 and 0.
std::pair<int, int> windowTimeFromText(const std::string& text) {
  std::string_view s = text;
  size_t colon = s.find(':');
  int hour = leadingNumber(s.substr(0, colon));
  int minute = 0;
  if (colon != std::string_view::npos) {
    std::string_view rest = s.substr(colon + 1);
    minute = leadingNumber(rest.substr(0, rest.find(':')));
  }
  // The picker only opens at a time of day.
  if (hour < 0 || hour > 23) hour = 0;
  // Each half is reset on its own, so "25:30" becomes 00:30.
  if (minute < 0 || minute > 59) minute = 0;
  return {hour, minute};
}

std::string windowTimeText(int hour, int minute) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", hour, minute);
  return buf;
}

MaintenanceWindow windowFromDraft(const std::vector<int64_t>& days, const std::string& start,
                                  const std::string& end) {
  MaintenanceWindow w;
  w.days = days;
  // unique removes only neighbouring duplicates, so the sort has to come first: {5, 1, 5} becomes
  // {1, 5}.
  std::sort(w.days.begin(), w.days.end());
  w.days.erase(std::unique(w.days.begin(), w.days.end()), w.days.end());
  w.start = trimmed(start);
  w.end = trimmed(end);
  return w;
}

const std::vector<AuditEntityType>& auditEntityTypes() {
  static const std::vector<AuditEntityType> types = {
      {"deployment", "Deployments"},
      {"compose_file", "Compose files"},
      {"env_var_group", "Variable groups"},
      {"environment", "Environment policies"},
      {"git_repository", "Git repositories"},
      {"user", "Users"},
      {"settings", "Settings"},
  };
  return types;
}

std::string auditRowTitle(const AuditEvent& e) {
  return e.summary.empty() ? e.action : e.summary;
}

std::string auditRowSubtitle(const AuditEvent& e) {
  return e.action + " \u2022 " + e.actor() + " \u2022 " + formatTimestamp(e.createdAt);
}

// If a page is still under way, no second request is started. The stale mark makes finish discard
// that page and ask for the first one again.
std::optional<AuditPager::Request> AuditPager::reload() {
  events_.clear();
  end_ = false;
  if (loading_) {
    stale_ = true;
    return std::nullopt;
  }
  return loadMore();
}

std::optional<AuditPager::Request> AuditPager::loadMore() {
  if (loading_ || end_) return std::nullopt;
  // Once a request is handed out, nothing more is loaded until finish is called, so the caller
  // must report failures there too.
  loading_ = true;
  error_.reset();
  Request r;
  // The id of the last event held is the cursor for the next page; an empty list asks for the
  // first page.
  if (!events_.empty()) r.before = events_.back().id;
  return r;
}

std::optional<AuditPager::Request> AuditPager::finish(ApiResult<std::vector<AuditEvent>> page) {
  loading_ = false;
  // The answer belongs to the list before the reload, so it is dropped even if it is an error.
  if (stale_) {
    stale_ = false;
    return loadMore();
  }
  if (!page) {
    // The events and the end mark stay untouched, so a later loadMore repeats the request for the
    // same page.
    error_ = page.error().toString();
    return std::nullopt;
  }
  // A short page means there is no more. If the last page is exactly full, one further request
  // returns an empty page and ends the list.
  if (page->size() < kPageSize) end_ = true;
  events_.insert(events_.end(), std::make_move_iterator(page->begin()),
                 std::make_move_iterator(page->end()));
  return std::nullopt;
}

std::string joinNonEmpty(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    // Testing the output instead of the index avoids a leading separator when the first parts are
    // empty: "", "a", "", "b" gives "a", the separator, "b".
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string governanceFailure(const ApiError& e) {
  return e.isApi() ? e.error : e.toString();
}

}  // namespace vl::app
