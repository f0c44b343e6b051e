// The push webhook: a Git hosting service reports moved branches and tags;
// the Compose files that follow them are synced and their automatic-deploy
// deployments redeployed through the governance gate. A repeated delivery is
// handled again, but a deployment already redeployed for the same ref and
// commit is not rolled out again unless the sync changed its file (a branch
// moved back to that commit): the delivery id is not signed, so a captured
// body could otherwise be replayed for one rollout each.
#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/core/git_repos.h"
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/deployments/engine_routes.h"
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/gitsource/webhook.h"

namespace vl::api {

namespace {

constexpr size_t kWebhookBodyCap = 5 << 20;

// The delivery's id as the hosting services name it, for the record of a repeat.
std::string deliveryID(const httpserver::Request& r) {
  for (const char* h : {"X-GitHub-Delivery", "X-Gitea-Delivery", "X-Gogs-Delivery",
                        "X-Gitlab-Event-UUID", "X-Request-UUID"}) {
    std::string v(r.headers.Get(h));
    if (!v.empty()) return v.substr(0, 128);
  }
  return "";
}

nlohmann::json syncedJSON(const store::ComposeFile& f, const Result<SyncResult>& r) {
  nlohmann::json j{{"composeFileId", f.ID}, {"name", f.Name}};
  j["changed"] = r ? r->Changed : false;
  if (r && !r->Commit.empty()) j["commit"] = r->Commit;
  if (!r) j["error"] = r.error().Message();
  return j;
}

Handler handleGitWebhook(const Deps& d) {
  store::Store& st = *d.st;
  log::Logger log = d.log;
  auto redeploy = d.push_redeploy;
  if (!redeploy) {
    if (auto engine = RouterDeployer(d)) {
      // The webhook actor: no user, so the engine treats it as the system.
      redeploy = [engine](const Context& ctx, const store::Deployment& dep,
                          const std::string& reason) -> Result<std::string> {
        engine::ActionParams params;
        params.Reason = reason;
        auto out = engine->Submit(
            ctx, dep, "redeploy", engine::GateOptions{.ScheduleForMaintenanceWindow = true},
            /*first_deploy=*/false, params, engine::Actor{.Email = "webhook"});
        if (!out) return Fail(out.error());
        return out->Status;
      };
    }
  }
  deploy::EventBus* events = d.link ? &d.link->deployment_events : nullptr;
  return [&st, log, redeploy, events](Request& r, Response& w) {
    auto repo = st.GetGitRepository(r.ctx, r.PathValue("repoId"));
    if (!repo) {
      httpserver::Error(w, "unknown repository", 404);
      return;
    }
    // A delivery past the cap is refused as such: cut short, it would only
    // fail its signature and be taken for a forgery.
    std::string body;
    std::vector<char> buf(64 << 10);
    for (;;) {
      auto n = r.ReadBodySome(buf.data(), buf.size(), kWebhookBodyCap);
      if (!n) {
        if (n.error().Is(httpserver::ErrBodyTooLarge)) {
          httpserver::Error(w, httpserver::ErrBodyTooLarge.Message(), 413);
        } else {
          httpserver::Error(w, "failed to read body", 400);
        }
        return;
      }
      if (*n == 0) break;
      body.append(buf.data(), *n);
    }
    gitsource::WebhookRequest req;
    for (const auto& e : r.headers.All()) req.headers.emplace_back(e.name, e.value);
    req.query = r.raw_query;
    if (auto s = gitsource::VerifyWebhook(req, body, repo->WebhookSecret); !s) {
      log.Warn("rejected git webhook", {{"repository_id", repo->ID}, {"error", s.error()}});
      httpserver::Error(w, "unauthorized", 401);
      return;
    }
    nlohmann::json out{{"synced", nlohmann::json::array()},
                       {"redeployed", nlohmann::json::array()}};
    auto pushed = gitsource::ParsePushEvent(req, body);
    if (!pushed) {
      httpserver::Error(w, "invalid payload", 400);
      return;
    }
    if (pushed->empty()) {
      httpserver::WriteJSON(w, 200, out);
      return;
    }
    auto files = st.ListComposeFilesByGitRepository(r.ctx, repo->ID);
    if (!files) {
      WriteActionError(w, log, files.error());
      return;
    }
    for (const auto& ref : *pushed) {
      std::string reason =
          fmt::format("push to {} ({})", ref.Name, engine::ShortCommit(ref.Commit));
      for (const auto& f : *files) {
        bool file_changed = false;
        if (f.GitRef == ref.Name) {
          auto res = SyncComposeFile(r.ctx, st, f);
          file_changed = res && res->Changed;
          nlohmann::json rec = syncedJSON(f, res);
          (void)st.RecordAudit(r.ctx, "", false, "compose_file.sync_git", "compose_file", f.ID,
                               fmt::format("Compose file {} synced by push webhook ({} @ {})",
                                           f.Name, ref.Name, engine::ShortCommit(ref.Commit)),
                               rec);
          out["synced"].push_back(std::move(rec));
        }
        auto deployments = st.ListAutoDeployDeployments(r.ctx, f.ID);
        if (!deployments) continue;
        for (const auto& dep : *deployments) {
          const std::string& effective = dep.GitRef.empty() ? f.GitRef : dep.GitRef;
          if (effective != ref.Name) continue;
          // A store failure here redeploys, as before the check existed.
          auto claimed = st.ClaimPushCommit(r.ctx, dep.ID, ref.Name, ref.Commit);
          if (!claimed)
            log.Error("failed to record pushed commit",
                      {{"deployment_id", dep.ID}, {"error", claimed.error()}});
          if (claimed && !*claimed && !file_changed) {
            nlohmann::json rec{{"deploymentId", dep.ID}, {"status", "unchanged"}};
            (void)st.RecordAudit(
                r.ctx, "", false, "deployment.push_repeated", "deployment", dep.ID,
                fmt::format("Push to {} ({}) was already deployed; no redeploy", ref.Name,
                            engine::ShortCommit(ref.Commit)),
                nlohmann::json{
                    {"deliveryId", deliveryID(r)}, {"ref", ref.Name}, {"commit", ref.Commit}});
            out["redeployed"].push_back(std::move(rec));
            continue;
          }
          Result<std::string> status =
              redeploy ? redeploy(r.ctx, dep, reason)
                       : Result<std::string>(Failf("automatic redeploy is not available"));
          nlohmann::json rec{{"deploymentId", dep.ID}};
          if (status) {
            if (!status->empty()) rec["status"] = *status;
          } else {
            // Not applied: the hosting service's retry of this delivery tries again.
            if (claimed && *claimed) (void)st.ReleasePushCommit(r.ctx, dep.ID, ref.Name, ref.Commit);
            rec["error"] = status.error().Message();
            auto ev = st.AddDeploymentEvent(
                r.ctx, dep.ID, dep.Phase,
                "automatic redeploy on " + reason + " failed: " + status.error().Message(), "");
            if (!ev) {
              log.Error("failed to record deployment event",
                        {{"deployment_id", dep.ID}, {"error", ev.error()}});
            } else if (events) {
              events->Publish(dep.ID, *ev);
            }
          }
          out["redeployed"].push_back(std::move(rec));
        }
      }
    }
    httpserver::WriteJSON(w, 200, out);
  };
}

}  // namespace

PatternHandlers GitWebhookRoutes(const Deps& d) {
  if (!d.st) return {};
  return {
      {"POST /api/webhooks/git/{repoId}", [&d] { return handleGitWebhook(d); }},
  };
}

}  // namespace vl::api
