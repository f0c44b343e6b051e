/*
 * Turns a fleet's containers into what a list screen shows: filter choices and the request made
 * from them, a status per row, groups, counts, the actions on offer and the outcome of a bulk
 * action. prepareContainerList sends the rows through containerDisplayView, containerSelectionKey
 * and groupContainers; its views, keys and groups all refer to a row by its index in one shared
 * list, so they are valid for that list alone. containerDisplayView decides whether a container's
 * last known state still counts, and the summaries build on its answer. Servers and the current
 * time are passed in, so results that must agree need the same values of both.
 */
#include "app/core/container_list_logic.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace vl::app {

namespace {

// These states are offered even when no container is in them. ContainerFilterOptions::defaults
// keeps this order, while from sorts them together with the states it finds.
const std::vector<std::string>& defaultStates() {
  static const std::vector<std::string> kStates = {"created",    "running", "paused",
                                                   "restarting", "exited",  "dead"};
  return kStates;
}

// Non-empty, unique, by character code.
std::vector<std::string> sortedUnique(std::vector<std::string> v) {
  // An empty string could not work as a choice, because request() sends "" for a filter that is
  // not set.
  std::erase_if(v, [](const std::string& s) { return s.empty(); });
  // std::unique removes equal neighbours only, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// An option list filled in order: the first entry of a key fixes its place,
// the last one its label. Found by key, not by a walk over the list, which a
// fleet of thousands of servers would make quadratic.
class OrderedOptions {
 public:
  // Keeps a reference, so the list must outlive this object. It must also grow through put alone,
  // or the stored positions would no longer match.
  explicit OrderedOptions(OptionList& list) : list_(list) {}
  void put(const std::string& key, const std::string& label) {
    // The current size is the position a new entry is about to get; for a known key try_emplace
    // leaves the old position alone. Putting (a, x), (b, y), (a, z) gives (a, z), (b, y).
    auto [it, added] = at_.try_emplace(key, list_.size());
    if (added) {
      list_.emplace_back(key, label);
    } else if (list_[it->second].second != label) {
      list_[it->second].second = label;
    }
  }

 private:
  OptionList& list_;
  std::unordered_map<std::string, size_t> at_;
};

// The two ends move towards each other, and text of nothing but spaces ends with both at the same
// place, giving "". The cast to unsigned char matters because isspace is undefined for negative
// values, which UTF-8 bytes can be where char is signed.
std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Rows and the failed targets of bulkOutcome both get their keys here, which is what lets a failed
// key be matched to its row.
std::string containerSelectionKey(const std::string& serverId, const std::string& containerId) {
  return serverId + ":" + containerId;
}

std::string containerSelectionKey(const FleetContainer& c) {
  return containerSelectionKey(c.serverId, c.info.containerId);
}

ContainerFilterOptions ContainerFilterOptions::defaults() {
  ContainerFilterOptions o;
  o.statuses = defaultStates();
  return o;
}

ContainerFilterOptions ContainerFilterOptions::from(const std::vector<FleetContainer>& fleet) {
  ContainerFilterOptions o;
  // Starting from the default states keeps them on offer, and a state outside that set is added
  // when a container reports it.
  std::vector<std::string> states = defaultStates(), images, envs, tags;
  // These two write straight into the result in order of first appearance, unlike the other
  // options, which are collected first and sorted at the end.
  OrderedOptions servers(o.servers), owners(o.owners);
  for (const FleetContainer& c : fleet) {
    servers.put(c.serverId, c.serverName);
    states.push_back(c.info.state);
    if (c.info.image) images.push_back(*c.info.image);
    // The id is the option's key and the email its label, so an owner lacking either one is not
    // offered.
    if (c.ownerId && c.ownerEmail) owners.put(*c.ownerId, *c.ownerEmail);
    if (c.environment) envs.push_back(*c.environment);
    tags.insert(tags.end(), c.tags.begin(), c.tags.end());
  }
  o.statuses = sortedUnique(std::move(states));
  o.images = sortedUnique(std::move(images));
  o.environments = sortedUnique(std::move(envs));
  o.tags = sortedUnique(std::move(tags));
  return o;
}

int ContainerListFilters::activeCount() const {
  int n = 0;
  // A filter added to the struct has to be added here and in request(), or it would be neither
  // counted nor sent.
  for (const auto* f : {&serverId, &image, &status, &ownerId, &environment, &tag})
    if (f->has_value()) ++n;
  return n;
}

// The search text is not part of activeCount, and text made of spaces does not count as a search.
bool ContainerListFilters::hasActive(std::string_view search) const {
  return activeCount() > 0 || !trimmed(search).empty();
}

ContainerFilter ContainerListFilters::request(std::string_view search) const {
  ContainerFilter f;
  f.name = trimmed(search);
  f.serverId = serverId.value_or("");
  f.image = image.value_or("");
  f.status = status.value_or("");
  f.ownerId = ownerId.value_or("");
  f.environment = environment.value_or("");
  if (tag) f.tags = {*tag};
  return f;
}

ServersById serversById(const std::vector<Server>& servers) {
  ServersById out;
  // When an id occurs twice, the later server replaces the earlier one.
  for (const Server& s : servers) out.insert_or_assign(s.id, s);
  return out;
}

ContainerDisplayView containerDisplayView(const FleetContainer& c, const ServersById& servers,
                                          Instant now) {
  ContainerDisplayView v;
  auto it = servers.find(c.serverId);
  // A server missing from the map is not treated as failed; its containers keep the status they
  // reported.
  if (it != servers.end() && serverStatus(it->second, now).tone == StatusTone::failed) {
    const Server& s = it->second;
    v.status = {"Unknown", StatusTone::neutral};
    // Without a heartbeat there is no age to give. Otherwise the last known state is kept as a
    // remark: the label "Running" gives "Was running", a dot and the time since the heartbeat.
    if (!s.lastHeartbeatAt)
      v.detail = "Server hasn't reported yet";
    else
      v.detail = "Was " + lowered(containerStatus(c.info.state).label) + " \u00B7 " +
                 formatAgo(*s.lastHeartbeatAt, now);
    // countInto checks this flag first, so the container adds to total and unknown and to no other
    // count.
    v.live = false;
    return v;
  }
  v.status = containerStatusDetailed(c.info.state, c.info.status);
  if (c.info.status && !c.info.status->empty()) v.detail = *c.info.status;
  return v;
}

// Uses the same test as containerDisplayView, so with the same servers and time both agree on
// which servers are down. The value is empty for a server that has never sent a heartbeat.
std::map<std::string, std::optional<Instant>> serversDown(const ServersById& servers, Instant now) {
  std::map<std::string, std::optional<Instant>> down;
  for (const auto& [id, s] : servers)
    if (serverStatus(s, now).tone == StatusTone::failed) down.emplace(id, s.lastHeartbeatAt);
  return down;
}

const std::vector<ContainerGroupBy>& containerGroupings() {
  static const std::vector<ContainerGroupBy> kAll = {
      ContainerGroupBy::none,  ContainerGroupBy::server,      ContainerGroupBy::application,
      ContainerGroupBy::owner, ContainerGroupBy::environment, ContainerGroupBy::tag};
  return kAll;
}

std::string groupByWord(ContainerGroupBy g) {
  switch (g) {
    case ContainerGroupBy::none:
      return "none";
    case ContainerGroupBy::server:
      return "server";
    case ContainerGroupBy::application:
      return "application";
    case ContainerGroupBy::owner:
      return "owner";
    case ContainerGroupBy::environment:
      return "environment";
    case ContainerGroupBy::tag:
      return "tag";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler that checks
  // enum switches can point out a case that was left out.
  return "none";
}

std::string groupByLabel(ContainerGroupBy g) {
  std::string w = groupByWord(g);
  // Writing to the first character needs a non-empty word, which groupByWord returns on each of
  // its paths.
  w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

std::vector<ContainerGroup> groupContainers(const std::vector<FleetContainer>& list,
                                            ContainerGroupBy by) {
  if (by == ContainerGroupBy::none) {
    // Without grouping there is one group even for an empty list, whereas the other groupings
    // return no groups then.
    ContainerGroup all;
    for (size_t i = 0; i < list.size(); ++i) all.members.push_back(i);
    return {std::move(all)};
  }
  // Members are indexes into list, added in list order, so each group keeps the order of the rows.
  // A container without the value goes to a named fallback group instead of dropping out.
  std::map<std::string, std::vector<size_t>> groups;  // sorted by character code
  for (size_t i = 0; i < list.size(); ++i) {
    const FleetContainer& c = list[i];
    switch (by) {
      case ContainerGroupBy::server:
        groups[c.serverName].push_back(i);
        break;
      case ContainerGroupBy::application:
        groups[c.stackName.value_or("Unmanaged")].push_back(i);
        break;
      case ContainerGroupBy::owner:
        groups[c.ownerEmail.value_or("Unowned")].push_back(i);
        break;
      case ContainerGroupBy::environment:
        groups[c.environment.value_or("No environment")].push_back(i);
        break;
      case ContainerGroupBy::tag:
        // A container with the tags a and b is a member of both groups, so group sizes can add up
        // to more than the list.
        if (c.tags.empty()) groups["Untagged"].push_back(i);
        for (const std::string& t : c.tags) {
          auto& m = groups[t];
          // Indexes only grow, so if this container is already in the group it is the last member,
          // and one look at the back is enough.
          if (m.empty() || m.back() != i) m.push_back(i);  // a repeated tag lists it once
        }
        break;
      case ContainerGroupBy::none:
        break;
    }
  }
  std::vector<ContainerGroup> out;
  out.reserve(groups.size());
  // Map keys are const, so the name is copied, while the member list can be moved.
  for (auto& [name, members] : groups) out.push_back({name, std::move(members)});
  return out;
}

PreparedContainerList prepareContainerList(std::shared_ptr<const std::vector<FleetContainer>> list,
                                           const ServersById& servers, ContainerGroupBy by,
                                           Instant now) {
  PreparedContainerList p;
  // Refers to the vector and not to the pointer, so it stays valid when list is moved into the
  // result below. The pointer must not be null.
  const auto& rows = *list;
  p.views.reserve(rows.size());
  p.keys.reserve(rows.size());
  p.byKey.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    p.views.push_back(containerDisplayView(rows[i], servers, now));
    p.keys.push_back(containerSelectionKey(rows[i]));
    // For a repeated key the first row's index is kept. views and keys still get an entry for that
    // row, so their positions stay in step with the list.
    p.byKey.try_emplace(p.keys.back(), i);
  }
  p.groups = groupContainers(rows, by);
  p.groupBy = by;
  p.list = std::move(list);
  return p;
}

PreparedFleet prepareFleet(std::shared_ptr<const std::vector<FleetContainer>> list,
                           const ServersById& servers, Instant now) {
  PreparedFleet f;
  // Both results read the list, so they have to be made before the pointer is moved away.
  f.options = ContainerFilterOptions::from(*list);
  f.summary = summarizeContainers(*list, servers, now);
  f.list = std::move(list);
  return f;
}

namespace {

// The counts overlap and need not add up to total: a live container labelled "Running" with a
// warning tone adds to running and to attention, and one that fits none of the tests adds to total
// alone.
void countInto(ContainerSummary& s, const ContainerDisplayView& v) {
  ++s.total;
  if (!v.live) {
    ++s.unknown;
    return;
  }
  if (v.status.label == "Running") ++s.running;
  if (v.status.label == "Stopped") ++s.stopped;
  if (v.status.tone == StatusTone::warning) ++s.attention;
  if (v.status.tone == StatusTone::failed) ++s.failed;
}

}  // namespace

ContainerSummary containerSummary(const std::vector<ContainerDisplayView>& views) {
  ContainerSummary s;
  for (const ContainerDisplayView& v : views) countInto(s, v);
  return s;
}

// Gives the same counts as containerSummary, but makes each view on the spot and drops it again,
// for callers that have no views yet.
ContainerSummary summarizeContainers(const std::vector<FleetContainer>& list,
                                     const ServersById& servers, Instant now) {
  ContainerSummary s;
  for (const FleetContainer& c : list) countInto(s, containerDisplayView(c, servers, now));
  return s;
}

StatusLabel containerGroupStatus(const std::vector<const ContainerDisplayView*>& views) {
  int running = 0, total = static_cast<int>(views.size());
  for (const ContainerDisplayView* v : views)
    if (v->status.label == "Running") ++running;
  // The check for at least one view keeps an empty group from passing as "Running" through 0 == 0;
  // it ends at "Not running". Two running out of three give "2/3 running".
  if (total >= 1 && running == total) return {"Running", StatusTone::healthy};
  if (running >= 1)
    return {std::to_string(running) + "/" + std::to_string(total) + " running",
            StatusTone::warning};
  return {"Not running", StatusTone::neutral};
}

std::string disconnectedBannerTitle(int count) {
  if (count == 1) return "1 container is on a disconnected server";
  return std::to_string(count) + " containers are on a disconnected server";
}

namespace {
std::string protocolOf(const ContainerPort& p) {
  return p.type.empty() ? "tcp" : p.type;
}
}  // namespace

std::string containerPortsLine(const std::vector<ContainerPort>& ports) {
  if (ports.empty()) return "\u2014";
  std::string out;
  for (const ContainerPort& p : ports) {
    if (!out.empty()) out += ", ";
    // Public port 0 means not published. Public 8080 on private 80 gives "8080:80/tcp", and
    // unpublished it is "80/tcp".
    if (p.publicPort != 0)
      out +=
          std::to_string(p.publicPort) + ":" + std::to_string(p.privatePort) + "/" + protocolOf(p);
    else
      out += std::to_string(p.privatePort) + "/" + protocolOf(p);
  }
  return out;
}

std::string containerPortsTooltip(const std::vector<ContainerPort>& ports) {
  // The tooltip stays empty when it would add nothing to containerPortsLine: no ports, or a single
  // port with fewer than two host addresses. Otherwise each port gets a line of its own.
  if (ports.empty() || (ports.size() == 1 && ports[0].hostIps.size() < 2)) return "";
  std::string out;
  for (const ContainerPort& p : ports) {
    if (!out.empty()) out += "\n";
    const std::string inside = std::to_string(p.privatePort) + "/" + protocolOf(p);
    if (p.publicPort == 0) {
      out += inside;
      continue;
    }
    std::string addresses;
    for (const std::string& ip : p.hostIps)
      addresses += (addresses.empty() ? "" : ", ") + portAddress(ip, p.publicPort);
    out += addresses + " \u2192 " + inside;
  }
  return out;
}

// A published port is written without its protocol, as "8080:80", unlike in containerPortsLine.
std::string containerPortCellText(const ContainerPort& p) {
  if (p.publicPort != 0) return std::to_string(p.publicPort) + ":" + std::to_string(p.privatePort);
  return std::to_string(p.privatePort) + "/" + protocolOf(p);
}

std::string containerTableId(std::string_view id) {
  // Twelve characters are the usual short form of a container id; a shorter id is returned whole.
  return std::string(id.size() > 12 ? id.substr(0, 12) : id);
}

ContainerColumns ContainerColumns::forWidth(double width) {
  // The limits rise, so a wider table keeps what a narrower one had and adds to it: at 1000 the
  // first two values are true and the third is false.
  return {width >= 860, width >= 980, width >= 1140};
}

TickState tickState(const std::vector<std::string>& keys, const std::set<std::string>& selected) {
  size_t on = 0;
  for (const std::string& k : keys)
    if (selected.contains(k)) ++on;
  // Testing for zero first makes an empty key list "off"; the comparison below would call it "on".
  // Selected keys that are not in the list have no influence.
  if (on == 0) return TickState::off;
  return on == keys.size() ? TickState::on : TickState::mixed;
}

std::string rowActionWord(ContainerRowAction a) {
  switch (a) {
    case ContainerRowAction::details:
      return "details";
    case ContainerRowAction::logs:
      return "logs";
    case ContainerRowAction::terminal:
      return "terminal";
    case ContainerRowAction::start:
      return "start";
    case ContainerRowAction::stop:
      return "stop";
    case ContainerRowAction::pause:
      return "pause";
    case ContainerRowAction::resume:
      return "resume";
    case ContainerRowAction::restart:
      return "restart";
    case ContainerRowAction::remove:
      return "remove";
  }
  return "";
}

std::string rowActionText(ContainerRowAction a) {
  return "ContainerRowAction." + rowActionWord(a);
}

std::vector<RowButton> rowButtons(std::string_view state, bool live, bool readOnly) {
  using A = ContainerRowAction;
  // Read-only access gets these two whatever the state is and whether or not the server is
  // reachable.
  if (readOnly) return {{A::details, "Details", 0, false, true}, {A::logs, "Logs", 0, false, true}};
  constexpr uint32_t kTeal = 0xFF34B8A6, kBlue = 0xFF6AA8F0;
  bool running = state == "running", paused = state == "paused";
  std::vector<RowButton> out;
  // Past the read-only case there are four buttons in fixed places, and the first two change with
  // the state. A paused container still gets Stop, and a state such as "restarting" gets Start.
  // Their last value follows live; for Pause and Restart the container must be running too.
  if (running || paused)
    out.push_back({A::stop, "Stop", kTeal, true, live});
  else
    out.push_back({A::start, "Start", kTeal, false, live});
  if (paused)
    out.push_back({A::resume, "Resume", kWarningColor, false, live});
  else
    out.push_back({A::pause, "Pause", kWarningColor, false, live && running});
  out.push_back({A::restart, "Restart", kBlue, false, live && running});
  out.push_back({A::remove, "Remove", kFailedColor, false, live});
  return out;
}

// A paused container gets Resume as its one quick action, where rowButtons has room for both Stop
// and Resume.
std::pair<std::string, std::string> cardQuickAction(std::string_view state) {
  if (state == "running") return {"stop", "Stop"};
  if (state == "paused") return {"resume", "Resume"};
  return {"start", "Start"};
}

std::vector<std::pair<std::string, std::string>> cardMenuActions(std::string_view state) {
  std::vector<std::pair<std::string, std::string>> out;
  if (state == "running") {
    out.emplace_back("restart", "Restart");
    out.emplace_back("pause", "Pause");
  }
  out.emplace_back("remove", "Remove");
  return out;
}

BulkOutcome bulkOutcome(const std::vector<BulkActionTarget>& targets,
                        const std::vector<BulkActionResult>& results) {
  BulkOutcome o;
  // Marks the results already taken, so that one answer cannot settle two targets when the same
  // container is listed twice.
  std::vector<bool> used(results.size(), false);
  for (size_t i = 0; i < targets.size(); ++i) {
    const BulkActionTarget& t = targets[i];
    // The answer names its targets; fall back on the position where it does not.
    const BulkActionResult* r = nullptr;
    // Matches by both ids, since results may come in another order than the targets: for targets
    // A, B and results B, A, the first target takes the second result.
    for (size_t j = 0; j < results.size() && !r; ++j)
      if (!used[j] && results[j].serverId == t.serverId &&
          results[j].containerId == t.containerId) {
        used[j] = true;
        r = &results[j];
      }
    // The position counts only for a result that names neither id. One that names another
    // container must not be read as this target's answer.
    if (!r && i < results.size() && !used[i] && results[i].serverId.empty() &&
        results[i].containerId.empty()) {
      used[i] = true;
      r = &results[i];
    }
    if (r && r->success) {
      ++o.succeeded;
      continue;
    }
    // A target without any answer counts as failed too, so succeeded and failed add up to the
    // number of targets. errors can be shorter than failedKeys, because a failure without a text
    // adds none.
    ++o.failed;
    o.failedKeys.push_back(containerSelectionKey(t.serverId, t.containerId));
    if (r && r->error && !r->error->empty()) o.errors.push_back(*r->error);
  }
  return o;
}

std::string bulkSummary(const std::string& action, const BulkOutcome& outcome) {
  // With the action "Stop", three successes and one failure this gives "Stop: 3 succeeded, 1
  // failed"; the second part is left out when nothing failed.
  std::string s = action + ": " + std::to_string(outcome.succeeded) + " succeeded";
  if (outcome.failed >= 1) s += ", " + std::to_string(outcome.failed) + " failed";
  return s;
}

}  // namespace vl::app
