// The fleet Git report: for each deployment of a Git-linked Compose file,
// whether it runs the head of its branch and how far behind it is.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/core/git_repos.h"
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/text/timefmt.h"

namespace vl::api {

namespace {

// Answers one GET with a row per Git-linked deployment, those behind their branch first. The
// handler reads deployments, Compose files and repositories from the store, joins them into rows
// and groups the rows by repository and ref, so a branch is checked once however many deployments
// follow it. Up to four threads take branches from a shared counter and fill in the rows through
// pointers into the row vector. The rows are sorted and written as JSON only after the threads are
// joined.
constexpr int kMaxDeployments = 500;
// Counts the request's own thread, so at most three helpers are started.
constexpr size_t kParallelBranches = 4;
constexpr int kMaxCommitsBehind = 20;

struct Row {
  std::string deployment_id, compose_file_id, source_name, server_name, environment, phase,
      repository, ref, status;
  int64_t pending = 0;
  bool has_revision = false;
  std::string deployed_commit;
  std::optional<std::chrono::system_clock::time_point> deployed_at;
  std::string latest_commit;
  std::optional<gitsource::Commit> deployed_info, latest_info;
  std::vector<gitsource::Commit> behind;
  bool more = false;
  std::string detail_error, error;
};

// Sort key of the report, lowest first. A status not named here, such as "up_to_date", gets 4 and
// comes last.
int rank(std::string_view s) {
  if (s == "behind") return 0;
  if (s == "pending") return 1;
  if (s == "error") return 2;
  if (s == "not_deployed") return 3;
  return 4;
}

// Optional values are left out when unset, not written as null or "", so a client has to test for
// the key.
nlohmann::ordered_json toJSON(const Row& r) {
  nlohmann::ordered_json j;
  j["deploymentId"] = r.deployment_id;
  j["composeFileId"] = r.compose_file_id;
  j["sourceName"] = r.source_name;
  j["serverName"] = r.server_name;
  if (!r.environment.empty()) j["environment"] = r.environment;
  j["phase"] = r.phase;
  j["repository"] = r.repository;
  j["ref"] = r.ref;
  j["status"] = r.status;
  j["pendingRequests"] = r.pending;
  if (!r.deployed_commit.empty()) j["deployedCommit"] = r.deployed_commit;
  if (r.deployed_at) j["deployedAt"] = FormatRFC3339(*r.deployed_at);
  if (!r.latest_commit.empty()) j["latestCommit"] = r.latest_commit;
  if (r.deployed_info) j["deployedCommitInfo"] = *r.deployed_info;
  if (r.latest_info) j["latestCommitInfo"] = *r.latest_info;
  if (!r.behind.empty()) {
    auto& b = j["commitsBehind"] = nlohmann::ordered_json::array();
    for (const auto& c : r.behind) b.push_back(c);
  }
  if (r.more) j["moreCommitsBehind"] = true;
  if (!r.detail_error.empty()) j["detailError"] = r.detail_error;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

// All rows of one repository and ref: one resolution, one clone, one walk.
void checkGitBranch(const Context& ctx, const std::string& ref, std::vector<Row*>& rows,
                    const gitsource::Repo& repo) {
  auto latest = gitsource::ResolveRef(ctx, repo, ref);
  // Without the head commit nothing can be compared, so the whole group gets the same error.
  if (!latest) {
    for (Row* r : rows) {
      r->status = "error";
      r->error = latest.error().Message();
    }
    return;
  }
  std::vector<std::string> deployed;
  for (Row* r : rows) deployed.push_back(r->deployed_commit);
  auto cmp = gitsource::CompareCommitsMany(ctx, repo, ref, *latest, deployed, kMaxCommitsBehind);
  for (Row* r : rows) {
    r->latest_commit = *latest;
    // Must come before the comparison with the head: an empty commit would otherwise count as
    // behind.
    if (r->deployed_commit.empty()) {
      r->status = "not_deployed";
    } else if (r->deployed_commit == *latest) {
      r->status = "up_to_date";
    } else {
      // Pending requests matter only when the commits differ; a deployment already at the head
      // stays "up_to_date" whatever is queued.
      r->status = r->pending > 0 ? "pending" : "behind";
    }
    // The status above needs only the two commit ids, so a failed comparison costs the row its
    // commit details and not its status.
    if (!cmp) {
      r->detail_error = cmp.error().Message();
      continue;
    }
    auto it = cmp->find(r->deployed_commit);
    if (it == cmp->end()) continue;
    r->deployed_info = it->second.Deployed;
    r->latest_info = it->second.Latest;
    r->behind = it->second.Behind;
    r->more = it->second.More;
  }
}

Handler handleDeploymentGitReport(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    store::DeploymentFilter filter;
    filter.Limit = kMaxDeployments;
    auto deployments = st.ListDeployments(r.ctx, filter);
    if (!deployments) return WriteActionError(w, log, deployments.error());
    auto files = st.ListComposeFiles(r.ctx);
    if (!files) return WriteActionError(w, log, files.error());
    auto repos = st.ListGitRepositories(r.ctx);
    if (!repos) return WriteActionError(w, log, repos.error());
    // Both maps point into the lists read above, which must stay unchanged while the maps are in
    // use.
    std::map<std::string, const store::ComposeFile*> file_by_id;
    for (const auto& f : *files) file_by_id[f.ID] = &f;
    std::map<std::string, const store::GitRepository*> repo_by_id;
    for (const auto& g : *repos) repo_by_id[g.ID] = &g;

    // Taken before the branch checks, so the report never claims to be fresher than its lookups.
    auto checked_at = std::chrono::system_clock::now();
    std::vector<Row> rows;
    rows.reserve(deployments->size());
    std::map<std::pair<std::string, std::string>, std::vector<size_t>> branches;
    for (const auto& d : *deployments) {
      if (!d.ComposeFileID) continue;
      auto f = file_by_id.find(*d.ComposeFileID);
      if (f == file_by_id.end() || !f->second->GitRepositoryID) continue;
      auto g = repo_by_id.find(*f->second->GitRepositoryID);
      if (g == repo_by_id.end()) continue;
      Row row;
      row.deployment_id = d.ID;
      row.compose_file_id = *d.ComposeFileID;
      row.source_name = d.SourceName;
      row.server_name = d.ServerName;
      row.environment = d.DeployEnvironment.value_or("");
      row.phase = d.Phase;
      row.repository = g->second->Name;
      // The deployment's own ref wins; the Compose file's ref applies only when that is empty.
      row.ref = d.GitRef.empty() ? f->second->GitRef : d.GitRef;
      row.pending = d.PendingRequests;
      if (d.CurrentRevision > 0) {
        row.has_revision = true;
        row.deployed_commit = d.LatestGitCommit;
        row.deployed_at = d.LatestRevisionAt;
      }
      // rows.size() is the index this row is about to get, so this has to precede the push_back:
      // the third row is filed as 2.
      branches[{g->first, row.ref}].push_back(rows.size());
      rows.push_back(std::move(row));
    }

    // Positions are fixed before any check starts; each check writes only
    // its own branch's rows.
    struct Branch {
      std::string ref;
      gitsource::Repo repo;
      std::vector<Row*> rows;
    };
    std::vector<Branch> work;
    for (const auto& [key, positions] : branches) {
      Branch b{key.second, ToGitRepo(*repo_by_id[key.first]), {}};
      // Pointers are taken only now that rows has stopped growing; a later push_back could move
      // the rows and leave them dangling.
      for (size_t p : positions) b.rows.push_back(&rows[p]);
      work.push_back(std::move(b));
    }
    std::atomic<size_t> next{0};
    auto runChecks = [&] {
      // fetch_add hands each index to one thread only. With six branches the threads share 0 to 5,
      // and any value from 6 on ends that thread's loop.
      for (size_t i; (i = next.fetch_add(1)) < work.size();)
        checkGitBranch(r.ctx, work[i].ref, work[i].rows, work[i].repo);
    };
    std::vector<std::thread> threads;
    // Starts at 1 because this thread works too: two branches give one helper, nine give three,
    // none or one give no helper.
    for (size_t i = 1; i < std::min(kParallelBranches, work.size()); ++i) {
      try {
        threads.emplace_back(runChecks);
      } catch (const std::system_error&) {
        break;  // fewer helpers; this thread still does the rest
      }
    }
    runChecks();
    // The join has to precede the sort, which moves the rows the helpers write to; the helpers
    // also use locals of this call.
    for (auto& t : threads) t.join();

    // A stable sort keeps the store's order among rows with the same status and source name.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      int ra = rank(a.status), rb = rank(b.status);
      if (ra != rb) return ra < rb;
      return a.source_name < b.source_name;
    });
    nlohmann::ordered_json out;
    out["checkedAt"] = FormatRFC3339(checked_at);
    auto& list = out["deployments"] = nlohmann::ordered_json::array();
    for (const auto& row : rows) list.push_back(toJSON(row));
    httpserver::WriteJSON(w, 200, out);
  };
}

}  // namespace

PatternHandlers GitReportRoutes(const Deps& d) {
  if (!d.st) return {};
  store::Store& st = *d.st;
  const log::Logger& log = d.log;
  // The factory refers to the store and d.log without copying them, so both must still exist when
  // it is called.
  return {
      {"GET /api/deployments/git-report", [&] { return handleDeploymentGitReport(st, log); }},
  };
}

}  // namespace vl::api
