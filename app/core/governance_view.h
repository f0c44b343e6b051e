#pragma once
// What the governance screens show, without widgets: the request tiles'
// texts, the policy cards' lines, the window editor's note and time reading,
// the audit rows, and the audit trail's paging.

#include <optional>
#include <string>
#include <vector>

#include "app/core/api_pending.h"
#include "app/core/governance_records.h"

namespace vl::app {

// The waiting requests and, of the decided ones, the first 50, in the answer's order.
struct RequestQueue {
  std::vector<DeploymentRequest> open, decided;
};
inline constexpr size_t kDecidedShown = 50;
RequestQueue splitRequests(const std::vector<DeploymentRequest>& requests);
std::string requestTileTitle(const DeploymentRequest& r);
// The subtitle's lines (two to four).
std::vector<std::string> requestTileLines(const DeploymentRequest& r);

// The card of one policy: its title, chips, "Window: …" lines and the window state.
struct PolicyCardText {
  std::string title;
  std::vector<std::string> chips;
  std::vector<std::string> windows;
  std::string windowState;  // empty unless windows are enforced
  bool insideWindow = false;
};
PolicyCardText policyCard(const EnvironmentPolicy& p);
// "UTC", or "UTC, ends the next day" unless the end sorts after the start.
std::string windowNote(const std::string& start, const std::string& end);
// The picker's start from a field's text: the hour and minute, 0 where unreadable.
std::pair<int, int> windowTimeFromText(const std::string& text);
std::string windowTimeText(int hour, int minute);
// A window as saved: days ascending, times without surrounding blanks.
MaintenanceWindow windowFromDraft(const std::vector<int64_t>& days, const std::string& start,
                                  const std::string& end);

// The audit trail's drop-down entries and row texts.
struct AuditEntityType {
  std::string type, label;
};
const std::vector<AuditEntityType>& auditEntityTypes();
std::string auditRowTitle(const AuditEvent& e);
std::string auditRowSubtitle(const AuditEvent& e);

// The audit trail's pages, one request at a time. Each call answers the page
// to request now, if any; the caller sends it and hands its answer to finish.
// A reload during a running request empties the list at once, drops that
// request's page when it arrives (it was asked under the old filters), and
// only then asks for the new first page.
class AuditPager {
 public:
  static constexpr size_t kPageSize = 100;
  struct Request {
    std::optional<int64_t> before;
  };
  std::optional<Request> reload();
  std::optional<Request> loadMore();
  std::optional<Request> finish(ApiResult<std::vector<AuditEvent>> page);

  const std::vector<AuditEvent>& events() const { return events_; }
  bool loading() const { return loading_; }
  bool reachedEnd() const { return end_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::vector<AuditEvent> events_;
  bool loading_ = false, end_ = false, stale_ = false;
  std::optional<std::string> error_;
};

// The non-empty parts joined with `sep`.
std::string joinNonEmpty(const std::vector<std::string>& parts, std::string_view sep);

// "Failed: " texts: the server's message for a refusal, else the error's text form.
std::string governanceFailure(const ApiError& e);

}  // namespace vl::app
