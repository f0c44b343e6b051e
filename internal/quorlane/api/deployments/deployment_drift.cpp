// Drift: whether the source, the Git ref and the running containers still
// match what the deployment's current revision deployed. Computed on each
// request; nothing is written.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/core/git_repos.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/deployments/deployment_routes.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/gitsource/gitsource.h"
#include "internal/shared/text/timefmt.h"

namespace vl::api {

namespace {

using OJson = nlohmann::ordered_json;

// Passed to CompareCommits as the bound on the commits listed, so that a deployment far behind
// doesn't produce an endless answer.
constexpr int kCommitsBehindLimit = 20;

struct ExpectedContainer {
  std::string name;
  std::string image;
  // Set when the service has no restart policy or "no". Such a container may finish its work and
  // stop, so "exited" is a normal state for it.
  bool one_shot = false;
};

// Uses ordered JSON, so the keys come out in the order written here. Callers pass null lists when
// nothing has been deployed and empty arrays when there is nothing to report.
OJson runtimeJSON(bool drifted, OJson missing, OJson unexpected, OJson not_running,
                  OJson mismatch) {
  return OJson{{"drifted", drifted},
               {"missing", std::move(missing)},
               {"unexpected", std::move(unexpected)},
               {"notRunning", std::move(not_running)},
               {"imageMismatch", std::move(mismatch)}};
}

}  // namespace

// Hands over to the engine's own naming. Drift matches containers by name alone, so a different
// scheme here would report each replica as both missing and unexpected.
std::string ReplicaContainerName(std::string_view deployment_id, std::string_view service,
                                 int64_t replica) {
  return engine::ServiceContainerName(deployment_id, service, replica);
}

// Brings different spellings of one image to the same text. "docker.io/library/nginx" loses the
// host, then "library/", and gains a tag: "nginx:latest". An image pinned by digest gets no tag
// added.
std::string NormalizeImage(std::string_view image) {
  std::string s(image);
  for (std::string_view prefix : {"docker.io/", "index.docker.io/", "registry-1.docker.io/"}) {
    if (s.starts_with(prefix)) {
      s.erase(0, prefix.size());
      break;
    }
  }
  if (s.starts_with("library/")) s.erase(0, 8);
  if (s.find('@') == std::string::npos) {
    // Only the part after the last slash can hold the tag, because an earlier colon belongs to a
    // registry port. "localhost:5000/app" has the last part "app", so it becomes
    // "localhost:5000/app:latest".
    auto slash = s.rfind('/');
    std::string_view last = slash == std::string::npos ? s : std::string_view(s).substr(slash + 1);
    if (last.find(':') == std::string_view::npos) s += ":latest";
  }
  return s;
}

// Entries of zero or less count as not set, so {"web": 0, "api": 2} equals {"api": 2}.
bool ScalesEqual(const std::map<std::string, int64_t>& a, const std::map<std::string, int64_t>& b) {
  auto positive = [](const std::map<std::string, int64_t>& m) {
    std::map<std::string, int64_t> out;
    for (const auto& [k, v] : m)
      if (v > 0) out[k] = v;
    return out;
  };
  return positive(a) == positive(b);
}

namespace {

// Indexes the actual containers by name, then checks each expected one against the index. What is
// left in the index without an expected name is unexpected. The index holds pointers into the
// caller's vector, which must stay unchanged meanwhile.
OJson compareRuntime(const std::vector<ExpectedContainer>& expected,
                     const std::vector<store::FleetContainer>& actual) {
  std::map<std::string, const store::FleetContainer*> by_name;
  for (const auto& c : actual) {
    std::string name = c.Name;
    // Docker reports names with a leading slash, while the expected names have none.
    if (name.starts_with('/')) name.erase(0, 1);
    by_name[name] = &c;
  }
  std::set<std::string> names;
  std::vector<std::string> missing, unexpected, not_running, mismatch;
  for (const auto& e : expected) {
    names.insert(e.name);
    auto it = by_name.find(e.name);
    if (it == by_name.end()) {
      missing.push_back(e.name);
      continue;
    }
    const auto& c = *it->second;
    // A job that has exited passes, but one that is "created" or "paused" is still listed. The
    // image check follows in either case, so one container can appear in both lists.
    if (c.State != "running" && !(e.one_shot && c.State == "exited"))
      not_running.push_back(fmt::format("{} ({})", e.name, c.State));
    // An empty image on either side gives no verdict. The comparison uses the normalized form, but
    // the message shows both names as they were recorded.
    if (!c.Image.empty() && !e.image.empty() && NormalizeImage(c.Image) != NormalizeImage(e.image))
      mismatch.push_back(fmt::format("{} runs {}, expected {}", e.name, c.Image, e.image));
  }
  for (const auto& [name, _] : by_name)
    if (!names.contains(name)) unexpected.push_back(name);
  // Sorted so that the same drift gives the same answer, whatever order the containers came in.
  for (auto* l : {&missing, &unexpected, &not_running, &mismatch}) std::sort(l->begin(), l->end());
  bool drifted =
      !missing.empty() || !unexpected.empty() || !not_running.empty() || !mismatch.empty();
  return runtimeJSON(drifted, missing, unexpected, not_running, mismatch);
}

// Makes three separate comparisons, config, git and runtime, and reports drift when one of them
// finds it. The current revision is the baseline for the source and the commit. Trouble in
// reaching Git is reported inside the git block and doesn't fail the request.
Handler handleDeploymentDrift(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    auto d = LoadDeploymentOr404(e, r, w);
    if (!d) return;
    std::string checked_at = FormatRFC3339(e.now());
    // Revision 0 means nothing has been deployed yet, so there is no baseline. The answer is "no
    // drift", with null runtime lists.
    if (d->CurrentRevision == 0) {
      httpserver::WriteJSON(
          w, 200,
          OJson{{"checkedAt", checked_at},
                {"drifted", false},
                {"config", {{"drifted", false}, {"deployedRevision", 0}}},
                {"runtime", runtimeJSON(false, nullptr, nullptr, nullptr, nullptr)}});
      return;
    }
    auto rev = e.st().GetDeploymentRevision(r.ctx, d->ID, d->CurrentRevision);
    if (!rev) return WriteActionError(w, e.log(), rev.error());

    bool config_drift = false;
    std::string reason, deployed_content, current_content;
    std::optional<int64_t> current_version;
    std::optional<store::ComposeFile> file;
    if (d->ComposeFileID) {
      if (auto f = e.st().GetComposeFile(r.ctx, *d->ComposeFileID)) file = std::move(*f);
    }
    if (file) {
      current_version = file->Version;
      bool linked = file->GitRepositoryID && !file->GitRepositoryID->empty();
      // The file's text belongs to the file's own ref. If the file follows main and the deployment
      // follows v2, a difference between the texts is expected, so it is not counted here and the
      // git comparison below decides.
      bool other_ref = linked && !d->GitRef.empty() && d->GitRef != file->GitRef;
      if (!other_ref && rev->SourceOf() != file->Content) {
        config_drift = true;
        deployed_content = rev->SourceOf();
        current_content = file->Content;
        reason = rev->ComposeVersion
                     ? fmt::format(
                           "the Compose file is at version {}; revision {} deployed "
                           "version {}",
                           file->Version, rev->Revision, *rev->ComposeVersion)
                     : "the Compose file has changed since this revision was deployed";
      }
    } else if (d->StackID) {
      if (auto s = e.st().GetStack(r.ctx, *d->StackID);
          s && s->ComposeYAML != rev->ComposeContent) {
        config_drift = true;
        reason = "the catalog stack's definition has changed since this revision was deployed";
        deployed_content = rev->ComposeContent;
        current_content = s->ComposeYAML;
      }
    }
    // Looked at only when the text has not changed, since there is room for one reason and a
    // changed text takes precedence.
    if (!config_drift && !ScalesEqual(d->Scales, rev->Scales)) {
      config_drift = true;
      reason = "replica counts were changed after this revision was deployed";
    }
    // Compose text may hold inline secrets; viewers get the verdicts only.
    if (IsViewerRequest(r)) deployed_content.clear(), current_content.clear();
    OJson config = {{"drifted", config_drift}, {"deployedRevision", rev->Revision}};
    if (rev->ComposeVersion) config["deployedVersion"] = *rev->ComposeVersion;
    if (current_version) config["currentVersion"] = *current_version;
    // The optional keys are left out when empty. For a viewer both texts were cleared above, so
    // the reason and versions remain without the contents.
    if (!reason.empty()) config["reason"] = reason;
    if (!deployed_content.empty()) config["deployedContent"] = deployed_content;
    if (!current_content.empty()) config["currentContent"] = current_content;

    std::optional<OJson> git;
    if (file && file->GitRepositoryID && !file->GitRepositoryID->empty()) {
      OJson g = OJson::object();
      // The deployment's own ref wins; the file's ref is the fallback.
      std::string ref = d->GitRef.empty() ? file->GitRef : d->GitRef;
      bool drifted = false;
      std::string latest, error, detail_error;
      std::optional<gitsource::Comparison> cmp;
      auto repo = e.GitRepoFor(r.ctx, *file);
      if (!repo) {
        error = repo.error().Message();
      } else if (auto c = gitsource::ResolveRef(r.ctx, ToGitRepo(*repo), ref); !c) {
        error = c.error().Message();
      } else {
        latest = *c;
        // A revision without a recorded commit can't be compared and is not called drifted. The
        // verdict needs only the two commit IDs and so holds even if the comparison below fails.
        drifted = !rev->GitCommit.empty() && rev->GitCommit != latest;
        // Adds detail for the reader, such as the commits in between. A failure here goes into
        // detailError, apart from error, which means that the latest commit could not be found at
        // all.
        auto cc = gitsource::CompareCommits(r.ctx, ToGitRepo(*repo), ref, latest, rev->GitCommit,
                                            kCommitsBehindLimit);
        if (cc)
          cmp = std::move(*cc);
        else
          detail_error = cc.error().Message();
      }
      g["drifted"] = drifted;
      g["ref"] = ref;
      g["deployedCommit"] = rev->GitCommit;
      if (!latest.empty()) g["latestCommit"] = latest;
      g["deployedAt"] = FormatRFC3339(rev->CreatedAt);
      if (cmp) {
        if (cmp->Deployed) g["deployedCommitInfo"] = *cmp->Deployed;
        g["latestCommitInfo"] = cmp->Latest;
        if (!cmp->Behind.empty()) g["commitsBehind"] = cmp->Behind;
        if (cmp->More) g["moreCommitsBehind"] = true;
      }
      if (!detail_error.empty()) g["detailError"] = detail_error;
      if (!error.empty()) g["error"] = error;
      git = std::move(g);
    }

    std::vector<ExpectedContainer> expected;
    // Works out what should be running from the revision's stored text and environment, not from
    // the current file, so an edit that was never deployed shows up as config drift and not as a
    // runtime fault.
    if (auto p = engine::LoadProject(rev->ComposeContent,
                                     rev->Env ? *rev->Env : std::map<std::string, std::string>{})) {
      for (const auto& s : p->services) {
        // Older revisions were not held to the bound: never more entries than it allows.
        int64_t n = std::min<int64_t>(engine::DesiredReplicas(s, d->Scales), engine::kMaxReplicas);
        // Replica numbers start at 1: three replicas of a service give the container names for 1,
        // 2 and 3. The count follows the deployment's present scales, not those saved with the
        // revision.
        for (int64_t i = 1; i <= n; ++i)
          expected.push_back({ReplicaContainerName(d->ID, s.name, i), s.image,
                              s.restart.empty() || s.restart == "no"});
      }
    }
    store::ContainerFilter f;
    f.DeploymentID = d->ID;
    auto actual = e.st().ListContainersFiltered(r.ctx, f);
    if (!actual) return WriteActionError(w, e.log(), actual.error());
    // A stopped or removed deployment is not meant to have running containers, so the comparison
    // is skipped; otherwise each replica would count as missing or not running.
    OJson runtime =
        d->Phase == "removed" || d->Phase == "stopped"
            ? runtimeJSON(false, OJson::array(), OJson::array(), OJson::array(), OJson::array())
            : compareRuntime(expected, *actual);
    // Takes the newest update time among the containers, which tells the reader how fresh the
    // runtime verdict is. Without containers there is no time, and the key is left out.
    std::optional<std::chrono::system_clock::time_point> inventory_at;
    for (const auto& c : *actual)
      if (!inventory_at || c.UpdatedAt > *inventory_at) inventory_at = c.UpdatedAt;
    if (inventory_at) runtime["inventoryAt"] = FormatRFC3339(*inventory_at);

    // Worked out before git and runtime are moved into the answer below; reading them after the
    // move would find them emptied.
    bool drifted =
        config_drift || runtime["drifted"].get<bool>() || (git && (*git)["drifted"].get<bool>());
    OJson out = {{"checkedAt", checked_at}, {"drifted", drifted}, {"config", std::move(config)}};
    if (git) out["git"] = std::move(*git);
    out["runtime"] = std::move(runtime);
    httpserver::WriteJSON(w, 200, out);
  };
}

}  // namespace

void AddDeploymentDriftRoute(PatternHandlers& out,
                             const std::shared_ptr<const engine::Deployer>& e) {
  out["GET /api/deployments/{id}/drift"] = [e] { return handleDeploymentDrift(e); };
}

}  // namespace vl::api
