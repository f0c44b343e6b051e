#pragma once
// The fleet container list without widgets: filter choices, the request a
// search and the filters make, each container's display status, grouping,
// the summary, the table's columns and tick states, row actions and the
// bulk action's outcome.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/container_records.h"
#include "app/core/instant.h"
#include "app/core/server_records.h"
#include "app/core/status_format.h"

namespace vl::app {

// Identifies a container across the fleet and across reloads.
std::string containerSelectionKey(const FleetContainer& c);
std::string containerSelectionKey(const std::string& serverId, const std::string& containerId);

// An insertion-ordered map of option key to label.
using OptionList = std::vector<std::pair<std::string, std::string>>;

struct ContainerFilterOptions {
  OptionList servers;  // server id → name
  std::vector<std::string> statuses;
  std::vector<std::string> images;
  OptionList owners;  // owner id → e-mail
  std::vector<std::string> environments;
  std::vector<std::string> tags;
  static ContainerFilterOptions defaults();
  static ContainerFilterOptions from(const std::vector<FleetContainer>& fleet);
};

// The six server-side filters; none is "All".
struct ContainerListFilters {
  std::optional<std::string> serverId, image, status, ownerId, environment, tag;
  int activeCount() const;
  // The list request for these filters and the search text (sent trimmed).
  ContainerFilter request(std::string_view search) const;
  bool hasActive(std::string_view search) const;
};

// How one container reads in the list.
struct ContainerDisplayView {
  StatusLabel status;
  std::optional<std::string> detail;
  bool live = true;  // false: its server is disconnected, actions are off
};
using ServersById = std::map<std::string, Server>;
// Later entries with the same id replace earlier ones.
ServersById serversById(const std::vector<Server>& servers);
ContainerDisplayView containerDisplayView(const FleetContainer& c, const ServersById& servers,
                                          Instant now);
// What the containers' views read of their servers at `now`: the servers
// judged down, each with its last heartbeat. Two server lists that give the
// same make the same views, summary and choices (heartbeats alone change a
// list on every load).
std::map<std::string, std::optional<Instant>> serversDown(const ServersById& servers, Instant now);

enum class ContainerGroupBy { none, server, application, owner, environment, tag };
// "none", "server", … and their labels "None", "Server", ….
const std::vector<ContainerGroupBy>& containerGroupings();
std::string groupByWord(ContainerGroupBy g);
std::string groupByLabel(ContainerGroupBy g);

struct ContainerGroup {
  std::string name;
  std::vector<size_t> members;  // indices into the list, in list order
};
// Groups sorted by name (character codes); "none" gives one group named "".
std::vector<ContainerGroup> groupContainers(const std::vector<FleetContainer>& list,
                                            ContainerGroupBy by);

struct ContainerSummary {
  int running = 0, attention = 0, stopped = 0, failed = 0, unknown = 0, total = 0;
};
ContainerSummary containerSummary(const std::vector<ContainerDisplayView>& views);
// The same, of the containers as they read at `now`.
ContainerSummary summarizeContainers(const std::vector<FleetContainer>& list,
                                     const ServersById& servers, Instant now);
// "Running", "2/5 running" or "Not running".
StatusLabel containerGroupStatus(const std::vector<const ContainerDisplayView*>& views);
// "1 container is on a disconnected server" / "3 containers are …".
std::string disconnectedBannerTitle(int count);

// One loaded list with what the screen shows of it: made whole off the UI
// thread (a list of hundreds of thousands of containers takes seconds to
// look through) and then handed to the model as it is.
struct PreparedContainerList {
  std::shared_ptr<const std::vector<FleetContainer>> list;
  std::vector<ContainerDisplayView> views;  // per container
  std::vector<ContainerGroup> groups;
  std::vector<std::string> keys;                  // per container
  std::unordered_map<std::string, size_t> byKey;  // selection key → its first container
  ContainerGroupBy groupBy = ContainerGroupBy::none;
};
PreparedContainerList prepareContainerList(std::shared_ptr<const std::vector<FleetContainer>> list,
                                           const ServersById& servers, ContainerGroupBy by,
                                           Instant now);

// What the whole fleet gives the screen: its filter choices and summary.
struct PreparedFleet {
  std::shared_ptr<const std::vector<FleetContainer>> list;
  ContainerFilterOptions options;
  ContainerSummary summary;
};
PreparedFleet prepareFleet(std::shared_ptr<const std::vector<FleetContainer>> list,
                           const ServersById& servers, Instant now);

// A card's line: "8080:80/tcp, 53/udp", or "—".
std::string containerPortsLine(const std::vector<ContainerPort>& ports);
// A table cell's port: "8080:80" published, "5432/tcp" not.
std::string containerPortCellText(const ContainerPort& p);
// Every mapping on its line with each host address it is published on
// ("0.0.0.0:8080, [::]:8080 → 80/tcp"); "" when the cell already says it all.
std::string containerPortsTooltip(const std::vector<ContainerPort>& ports);
// The table's id: the first 12 characters of a longer id.
std::string containerTableId(std::string_view id);

// Optional table columns by the table's width.
struct ContainerColumns {
  bool ports = false, server = false, id = false;
  static ContainerColumns forWidth(double width);
  friend bool operator==(const ContainerColumns&, const ContainerColumns&) = default;
};
inline constexpr double kContainerTableMinWidth = 720;

enum class TickState { off, on, mixed };
TickState tickState(const std::vector<std::string>& keys, const std::set<std::string>& selected);
// What ticking a box in `state` asks for: select all unless all are selected.
inline bool tickRequest(TickState state) {
  return state != TickState::on;
}

enum class ContainerRowAction {
  details,
  logs,
  terminal,
  start,
  stop,
  pause,
  resume,
  restart,
  remove
};
// "ContainerRowAction.stop" and so on.
std::string rowActionText(ContainerRowAction a);
// The word sent to the server ("stop").
std::string rowActionWord(ContainerRowAction a);

// The action buttons of a table row, in order, with whether each is enabled.
struct RowButton {
  ContainerRowAction action;
  std::string tooltip;
  uint32_t color = 0;  // ARGB
  bool filled = false;
  bool enabled = false;
};
// Read-only: "Details" and "Logs". Otherwise the primary (Stop/Start),
// Pause/Resume, Restart, then Remove; the "More actions" menu sits before Remove.
std::vector<RowButton> rowButtons(std::string_view state, bool live, bool readOnly);

// A card's quick action and menu entries (word, label) for an admin outside
// selection mode on a live container.
std::pair<std::string, std::string> cardQuickAction(std::string_view state);
std::vector<std::pair<std::string, std::string>> cardMenuActions(std::string_view state);

// A bulk answer against what was sent: a target without a successful result
// (missing from a short answer included) counts as failed.
struct BulkOutcome {
  int succeeded = 0;
  int failed = 0;
  std::vector<std::string> failedKeys;  // in target order
  std::vector<std::string> errors;      // the agents' reasons, where given
};
BulkOutcome bulkOutcome(const std::vector<BulkActionTarget>& targets,
                        const std::vector<BulkActionResult>& results);
// "stop: 3 succeeded" or "stop: 2 succeeded, 1 failed".
std::string bulkSummary(const std::string& action, const BulkOutcome& outcome);

}  // namespace vl::app
