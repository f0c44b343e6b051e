/*
 * Turns the records behind the deployment screens into what those screens show: tones, titles,
 * chips, menu entries and headlines. The free functions read a record and build strings, with
 * blank fields left out or replaced by a fallback word. Two classes hold state: DeploymentEventLog
 * drops repeated ids and feeds the rollout check, while BuildLog folds snapshots and chunks into
 * one bounded text. Both parse without exceptions, so a broken frame ends in a result value and
 * leaves the collected events or text as they were.
 */
#include "app/core/deployment_view.h"

#include <QDateTime>
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vl::app {

namespace {

// A separator goes in once out holds text, so {"", "a"} gives "a". A later empty part still gets
// one, so callers leave out empty optional texts first.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// Words match exactly and by case. Anything unlisted, the empty word included, gets the warning
// tone, so a new phase word shows as a warning until it is listed here.
StatusTone phaseTone(std::string_view w) {
  if (w == "running" || w == "healthy" || w == "executed" || w == "completed")
    return StatusTone::healthy;
  if (w == "failed" || w == "unhealthy" || w == "rejected") return StatusTone::failed;
  if (w == "stopped" || w == "scheduled" || w == "pending" || w == "removed" || w == "cancelled" ||
      w == "unknown")
    return StatusTone::neutral;
  return StatusTone::warning;
}

uint32_t phaseColor(std::string_view word) {
  return toneColor(phaseTone(word));
}

std::string humanizePhase(std::string_view word) {
  std::string out(word);
  std::replace(out.begin(), out.end(), '_', ' ');
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

HealthBadgeSpec healthBadge(std::string_view health, std::string_view message) {
  HealthBadgeSpec b;
  if (health == "healthy") {
    b.icon = HealthIcon::verified;
    b.label = "Verified healthy";
  } else if (health == "unhealthy") {
    b.icon = HealthIcon::warning;
    b.label = "Unhealthy";
  } else if (health == "verifying") {
    b.icon = HealthIcon::hourglass;
    b.label = "Verifying health";
  } else {
    b.icon = HealthIcon::question;
    b.label = "Health not verified";
  }
  // The colour follows the word, not the icon: an unlisted word such as "" keeps the question mark
  // but takes the warning colour from phaseColor, while "unknown" is grey.
  b.color = health == "unknown" ? kNeutralColor : phaseColor(health);
  b.tooltip = message.empty() ? b.label : std::string(message);
  return b;
}

std::string clockText(Instant t) {
  return QDateTime::fromMSecsSinceEpoch(t.micros() / 1000, Qt::LocalTime)
      .toString("HH:mm:ss")
      .toStdString();
}

// ---- Events

DeploymentEventLog::Added DeploymentEventLog::addFrame(std::string_view frame) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object, so the next
  // test rejects broken text and arrays alike.
  auto j = Json::parse(frame, nullptr, false);
  if (!j.is_object()) return Added::invalid;
  auto e = DeploymentEvent::fromJson(j);
  if (!e) return Added::invalid;
  return add(std::move(*e));
}

// Keeps two orders: seenSorted_ holds the ids ascending for the binary search, events_ holds
// arrival order. After ids 5, 6 and 3 they read 3, 5, 6 and 5, 6, 3. Both must grow together, or a
// replayed event would show twice.
DeploymentEventLog::Added DeploymentEventLog::add(DeploymentEvent event) {
  auto at = std::lower_bound(seenSorted_.begin(), seenSorted_.end(), event.id);
  if (at != seenSorted_.end() && *at == event.id) return Added::duplicate;
  seenSorted_.insert(at, event.id);
  // Read before the move below, which may leave event.service empty and would turn a service event
  // into a stack one.
  const bool stack = event.service.empty();
  events_.push_back(std::move(event));
  return stack ? Added::stack : Added::service;
}

// Newest means last to arrive, not highest id. The pointer leads into events_, so a later add may
// reallocate the vector and invalidate it.
const DeploymentEvent* DeploymentEventLog::latestStackEvent() const {
  for (auto it = events_.rbegin(); it != events_.rend(); ++it)
    if (it->service.empty()) return &*it;
  return nullptr;
}

bool rolloutInProgress(const DeploymentEventLog& log, bool streamLive,
                       const std::optional<std::string>& detailPhase) {
  // A temporary event carries the detail's phase so that both sources go through the same
  // isInProgress test. With the stream down and no detail loaded, the last stack event still
  // decides.
  if (!streamLive && detailPhase) {
    DeploymentEvent asEvent;
    asEvent.phase = *detailPhase;
    return asEvent.isInProgress();
  }
  const DeploymentEvent* e = log.latestStackEvent();
  return e && e->isInProgress();
}

// ---- Stack actions

std::string stackActionOutcomeText(std::string_view action, const Json& answer) {
  bool ok = true;
  // Removal needs proof of success: a missing member, or a "success" that is the string "true",
  // counts as failure. The boolean check precedes get because get<bool> throws on other types.
  if (action == "remove") {
    auto s = answer.is_object() ? answer.find("success") : answer.end();
    ok = answer.is_object() && s != answer.end() && s->is_boolean() && s->get<bool>();
  } else if (answer.is_object()) {
    auto r = answer.find("results");
    if (r != answer.end() && r->is_array())
      for (const auto& e : *r) {
        auto s = e.is_object() ? e.find("success") : e.end();
        if (!e.is_object() || s == e.end() || !s->is_boolean() || !s->get<bool>()) ok = false;
      }
  }
  return ok ? fmt::format("Stack {} succeeded.", action)
            : fmt::format("Stack {} failed for one or more containers.", action);
}

// ---- Header, banners, timeline

std::vector<std::string> deploymentHeaderChips(const DeploymentDetail& detail) {
  const Deployment& d = detail.deployment;
  std::vector<std::string> out;
  if (d.currentRevision > 0) out.push_back(fmt::format("Revision {}", d.currentRevision));
  // The commit carries this chip: a ref without a commit shows nothing, and a commit without a ref
  // shows alone.
  if (detail.currentRevisionDetail && !detail.currentRevisionDetail->gitCommit.empty()) {
    const auto& r = *detail.currentRevisionDetail;
    out.push_back(r.gitRef.empty() ? shortCommit(r.gitCommit)
                                   : r.gitRef + " @ " + shortCommit(r.gitCommit));
  }
  if (d.deployEnvironment && !d.deployEnvironment->empty()) out.push_back(*d.deployEnvironment);
  out.push_back(d.updateStrategy == "rolling" ? "Rolling updates" : "Recreate");
  if (d.autoRollback) out.push_back("Auto-rollback");
  if (d.autoDeploy) out.push_back("Auto-deploy on push");
  if (!d.changeRequest.empty()) out.push_back(d.changeRequest);
  for (const auto& t : d.tags) out.push_back(t);
  if (detail.policy)
    for (const auto& l : detail.policy->ruleLabels()) out.push_back(l);
  return out;
}

std::vector<InfoLineText> deploymentInfoLines(const DeploymentDetail& detail) {
  const Deployment& d = detail.deployment;
  std::vector<InfoLineText> out;
  if (!d.rollbackPlan.empty()) out.push_back({"Rollback plan", d.rollbackPlan});
  if (detail.rollbackTarget) {
    const auto& t = *detail.rollbackTarget;
    out.push_back(
        {"Rollback target", fmt::format("revision {} ({}, {})", t.revision, humanizePhase(t.status),
                                        formatTimestamp(t.createdAt))});
  }
  if (!d.notes.empty()) out.push_back({"Notes", d.notes});
  return out;
}

std::string requestBannerTitle(const DeploymentRequest& r) {
  if (r.status == "pending_approval") return "Waiting for approval: " + r.summary();
  std::string out = "Scheduled: " + r.summary();
  if (r.scheduledFor) out += " at " + formatTimestamp(*r.scheduledFor);
  return out;
}

std::string requestBannerDetail(const DeploymentRequest& r) {
  std::vector<std::string> parts;
  if (r.requestedByEmail) parts.push_back("requested by " + *r.requestedByEmail);
  parts.push_back(formatTimestamp(r.requestedAt));
  if (!r.reason.empty()) parts.push_back(r.reason);
  return join(parts, " \u2022 ");
}

std::string timelineTitle(const DeploymentEvent& e) {
  std::string title = humanizePhase(e.phase);
  return e.service.empty() ? title : e.service + ": " + title;
}

std::string timelineSubtitle(const DeploymentEvent& e) {
  std::vector<std::string> parts;
  if (!e.message.empty()) parts.push_back(e.message);
  if (e.triggeredByEmail) parts.push_back("by " + *e.triggeredByEmail);
  return join(parts, " \u2014 ");
}

// ---- Services

std::vector<ServiceRow> serviceRows(const std::vector<std::string>& names,
                                    const std::vector<ServiceProgress>& progress,
                                    const IntegerMap& scales) {
  // order fixes the row sequence while byName holds the latest progress. Progress for extra, web,
  // extra with names web, worker gives the rows extra, web, worker, and extra shows its second
  // report.
  std::vector<std::string> order;
  OrderedMap<ServiceProgress> byName;
  for (const auto& p : progress) {
    if (!byName.contains(p.service)) order.push_back(p.service);
    byName.set(p.service, p);
  }
  // The search through order also catches a name listed twice, so each service gets one row.
  for (const auto& n : names)
    if (!byName.contains(n) && std::find(order.begin(), order.end(), n) == order.end())
      order.push_back(n);
  std::vector<ServiceRow> rows;
  for (const auto& n : order) {
    ServiceRow row;
    row.name = n;
    row.dotPhase = "unknown";
    if (const ServiceProgress* p = byName.get(n)) {
      row.hasProgress = true;
      row.dotPhase = p->phase;
      std::string line = humanizePhase(p->phase);
      if (!p->message.empty()) line += " \u2014 " + p->message;
      row.lines.push_back(line);
    }
    const int64_t* scale = scales.get(n);
    row.lines.push_back(scale ? fmt::format("Replicas: {}", *scale) : "Replicas: as declared");
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Rollback

std::string first7(std::string_view hash) {
  return std::string(hash.substr(0, std::min<size_t>(7, hash.size())));
}

std::vector<RollbackOption> rollbackMenuOptions(const std::optional<DeploymentRevision>& target,
                                                bool hasComposeFile) {
  std::vector<RollbackOption> out;
  if (target) {
    std::vector<std::string> sub{humanizePhase(target->status)};
    if (!target->gitCommit.empty()) sub.push_back("commit " + shortCommit(target->gitCommit));
    sub.push_back(formatTimestamp(target->createdAt));
    out.push_back({fmt::format("Last good revision ({})", target->revision), join(sub, " \u2022 "),
                   "target"});
  }
  // Offered without condition, so the menu has an entry even with no target and no Compose file.
  // The third field is the answer code that tells the choices apart.
  out.push_back({"A specific revision...", "", "revision"});
  if (hasComposeFile) {
    out.push_back({"A Compose file version...", "", "version"});
    out.push_back({"A Git commit...", "For Compose files imported from Git", "commit"});
  }
  return out;
}

std::vector<DeploymentRevision> rollbackCandidates(const std::vector<DeploymentRevision>& revisions,
                                                   std::optional<int64_t> currentRevision) {
  std::vector<DeploymentRevision> out;
  for (const auto& r : revisions)
    if (r.isRollbackCandidate() && (!currentRevision || r.revision != *currentRevision))
      out.push_back(r);
  return out;
}

std::string revisionPickerLabel(const DeploymentRevision& r) {
  std::string out = fmt::format("Revision {} \u2014 {}", r.revision, humanizePhase(r.status));
  if (!r.gitCommit.empty()) out += " \u2022 " + first7(r.gitCommit);
  return out + " \u2022 " + formatTimestamp(r.createdAt);
}

std::string versionPickerLabel(const ComposeFileVersionSummary& v) {
  std::string out = fmt::format("v{} \u2014 {}", v.versionNumber, formatTimestamp(v.createdAt));
  if (!v.gitCommit.empty()) out += " \u2022 " + first7(v.gitCommit);
  return out;
}

std::string revisionRowTitle(const DeploymentRevision& r, int64_t currentRevision) {
  std::string out = humanizePhase(r.action) + " \u2014 " + humanizePhase(r.status);
  if (r.revision == currentRevision) out += " (current)";
  return out;
}

std::string revisionRowSubtitle(const DeploymentRevision& r) {
  std::vector<std::string> parts{formatTimestamp(r.createdAt), r.createdByEmail.value_or("system")};
  if (r.composeVersion) parts.push_back(fmt::format("Compose v{}", *r.composeVersion));
  if (!r.gitCommit.empty())
    parts.push_back((r.gitRef.empty() ? "" : r.gitRef + " @ ") + first7(r.gitCommit));
  if (r.strategy == "rolling") parts.push_back("rolling");
  return join(parts, " \u2022 ");
}

// ---- Promotion

const std::vector<std::string>& deploymentEnvironments() {
  // Order matters: nextEnvironment steps through this list to find the promotion target. The
  // static is built once on first use, so the returned reference stays valid.
  static const std::vector<std::string> envs = {"development", "test", "staging", "production"};
  return envs;
}

std::optional<std::string> nextEnvironment(const std::optional<std::string>& current) {
  if (!current) return std::nullopt;
  const auto& envs = deploymentEnvironments();
  // Stopping one short keeps envs[i + 1] in range. "staging" gives "production", while
  // "production" itself and an unlisted name such as "qa" fall through to no target.
  for (size_t i = 0; i + 1 < envs.size(); ++i)
    if (envs[i] == *current) return envs[i + 1];
  return std::nullopt;
}

std::string trimmed(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

DeploymentMetadata promotionMetadata(const std::string& environment,
                                     const std::string& changeRequest, const std::string& notes,
                                     const std::string& rollbackPlan, bool autoRollback) {
  DeploymentMetadata m;
  m.environment = environment;
  m.changeRequest = trimmed(changeRequest);
  m.notes = trimmed(notes);
  m.rollbackPlan = trimmed(rollbackPlan);
  m.autoRollback = autoRollback;
  // From here the values are fixed, not taken from the caller: recreate strategy, no Git ref, no
  // automatic deploys.
  m.updateStrategy = "recreate";
  m.gitRef = "";
  m.autoDeploy = false;
  return m;
}

// ---- Drift

std::string gitDriftHeadline(const GitDrift& g) {
  const std::string d = shortCommit(g.deployedCommit), l = shortCommit(g.latestCommit), r = g.ref;
  const size_t n = g.commitsBehind.size();
  if (!g.drifted) return fmt::format("Deployed commit {} is the latest on {}.", d, r);
  // Missing commit info means lost history only when detailError is empty. With an error such as
  // "rate limited" the details are merely unavailable, so the headline falls through to the cases
  // below.
  if (g.detailError.empty() && !g.deployedCommitInfo)
    return fmt::format(
        "Deployed {}, which is no longer in {}'s history (the branch may have been "
        "force-pushed). {} is now at {}.",
        d, r, r, l);
  if (n == 0) return fmt::format("Deployed {}, but {} is now at {}.", d, r, l);
  // The singular needs exactly one known commit and no further ones: one commit with more behind
  // it reads "More than 1 new commits".
  const bool one = n == 1 && !g.moreCommitsBehind;
  std::string count = g.moreCommitsBehind ? fmt::format("More than {}", n) : std::to_string(n);
  return fmt::format("{} new commit{} on {} {} deployed yet.", count, one ? "" : "s", r,
                     one ? "isn't" : "aren't");
}

std::vector<std::string> runtimeDriftLines(const RuntimeDrift& rt) {
  std::vector<std::string> out;
  for (const auto& m : rt.missing) out.push_back("\u2022 Missing: " + m);
  for (const auto& m : rt.notRunning) out.push_back("\u2022 Not running: " + m);
  for (const auto& m : rt.imageMismatch) out.push_back("\u2022 Image drift: " + m);
  for (const auto& m : rt.unexpected) out.push_back("\u2022 Unexpected container: " + m);
  return out;
}

// ---- Builds

namespace {

// Missing and non-integer values become 0, which apply treats as already seen, since lastSeq_
// starts at 0 and a chunk needs a higher number.
int64_t seqOf(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return 0;
}

}  // namespace

BuildLog::Applied BuildLog::apply(const Json& m) {
  // Cleared before any return, so after an ignored or dropped message a view neither appends old
  // text again nor re-sets for an old cut.
  lastAppended_.clear();
  lastCut_ = false;
  if (!m.is_object()) return Applied::ignored;
  auto type = m.find("type");
  if (type == m.end() || !type->is_string()) return Applied::ignored;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "build") {
    auto b = m.find("build");
    if (b == m.end() || !b->is_object()) return Applied::ignored;
    auto build = ImageBuild::fromJson(*b);
    if (!build) return Applied::ignored;
    // Nothing is stored until the build has been read, so an unreadable snapshot leaves the log,
    // its sequence and the cut count as they were.
    snapshot_ = *build;
    text_ = build->log;
    cutBytes_ = 0;
    // Taken as it comes, even if lower: after a snapshot with logSeq 2, chunk 3 is accepted though
    // chunk 6 was seen before.
    lastSeq_ = seqOf(*b, "logSeq");
    keepNewest();
    return Applied::replaced;
  }
  if (t == "log") {
    int64_t seq = seqOf(m, "seq");
    // Gaps pass but repeats and late chunks do not: after 1 and 5, chunk 4 is dropped.
    if (seq <= lastSeq_) return Applied::dropped;
    lastSeq_ = seq;
    auto text = m.find("text");
    if (text != m.end() && text->is_string()) {
      // Holds the whole chunk even if keepNewest then cuts the front, so a view should look at
      // lastCut() before appending this.
      lastAppended_ = text->get<std::string>();
      text_ += lastAppended_;
      keepNewest();
    }
    return Applied::appended;
  }
  if (t == "status") return Applied::status;
  return Applied::ignored;
}

BuildLog::Applied BuildLog::applyFrame(std::string_view frame) {
  return apply(Json::parse(frame, nullptr, false));
}

void BuildLog::keepNewest() {
  // The limit is 4194304 bytes and the kept part about 3145728. A text of 4194305 bytes thus
  // starts its cut at 1048577 and moves on to the next line start.
  if (text_.size() <= kMaxBytes) return;
  // Cut to three quarters, at a line start, so a steady stream cuts rarely.
  size_t cut = text_.size() - kMaxBytes * 3 / 4;
  size_t nl = text_.find('\n', cut);
  // A newline that ends the text is no use as a cut point, since nothing would remain; the cut
  // then stays mid-line.
  if (nl != std::string::npos && nl + 1 < text_.size()) cut = nl + 1;
  // Never inside a UTF-8 sequence.
  while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
  text_.erase(0, cut);
  // Kept in step with the erase, so cutBytes_ plus the text size equals the bytes taken in from
  // the last snapshot on.
  cutBytes_ += cut;
  lastCut_ = true;
}

std::string defaultPushRepository(const ImageBuild& build) {
  // Dashes go first, then the cut to 8: "1a2b-3c4d-5e6f-7a8b" becomes "1a2b3c4d". An id shorter
  // than that is used whole.
  std::string id;
  for (char c : build.deploymentId)
    if (c != '-') id += c;
  std::string service = build.service;
  for (char& c : service) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "vtlw/" + id.substr(0, std::min<size_t>(8, id.size())) + "-" + service;
}

std::string buildRowTitle(const ImageBuild& b) {
  return b.service + " \u00b7 " + humanizePhase(b.status);
}

std::string buildRowSubtitle(const ImageBuild& b) {
  return fmt::format("Revision {} \u00b7 {}{}", b.revision, b.imageTag,
                     b.reused ? " \u00b7 reused" : "");
}

// ---- History

std::string historyLimitNote(size_t rows) {
  // Exactly 200 rows also bring the note, because a full list cannot be told from one that was
  // cut.
  if (rows < kHistoryLimit) return "";
  return "Showing the newest 200 deployments \u2014 narrow with the filters or search.";
}

std::string historyRowTitle(const DeploymentSummary& s) {
  return s.sourceName.empty() ? s.deployment.id : s.sourceName;
}

std::string historyRowServer(const DeploymentSummary& s) {
  return "On " + (s.serverName.empty() ? s.deployment.serverId : s.serverName);
}

std::string historyRowDetail(const DeploymentSummary& s) {
  const Deployment& d = s.deployment;
  std::vector<std::string> parts;
  if (d.currentRevision > 0) parts.push_back(fmt::format("Revision {}", d.currentRevision));
  if (!s.latestGitCommit.empty()) parts.push_back("commit " + shortCommit(s.latestGitCommit));
  if (!d.changeRequest.empty()) parts.push_back(d.changeRequest);
  parts.push_back("by " + s.createdByEmail.value_or("unknown"));
  parts.push_back(formatTimestamp(d.createdAt));
  return join(parts, " \u2022 ");
}

const std::vector<std::string>& historyStatuses() {
  static const std::vector<std::string> s = {"running",   "building", "failed", "awaiting_approval",
                                             "scheduled", "stopped",  "pending"};
  return s;
}

}  // namespace vl::app
