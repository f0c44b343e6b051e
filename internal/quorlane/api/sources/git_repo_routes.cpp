// Registered Git repositories: list, register, change, remove, the webhook
// secret, branches and tags, and a file preview.
#include <optional>
#include <string>

#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/core/git_repos.h"
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/compose_json.h"
#include "internal/shared/gitsource/guard.h"
#include "internal/shared/text/ids.h"

namespace vl::api {

namespace {

// A request body after decoding but before any checks. An empty provider or default branch means
// the client gave none, and toRepo then fills in the default.
struct RepoRequest {
  std::string name, provider, url, username, default_branch;
  std::optional<std::string> token;  // absent: keep (update) or none (create)
};

// Gives nullopt when the body isn't an object or a field has the wrong type, such as a numeric
// name. A missing field isn't an error here: it stays empty, and toRepo decides whether that is
// allowed.
std::optional<RepoRequest> decodeRepoRequest(const httpserver::Request& r) {
  auto body = DecodeObject(r);
  RepoRequest q;
  if (!body || !body::String(*body, "name", q.name) ||
      !body::String(*body, "provider", q.provider) || !body::String(*body, "url", q.url) ||
      !body::String(*body, "username", q.username) ||
      !body::String(*body, "defaultBranch", q.default_branch))
    return std::nullopt;
  // A null token counts as absent, so an update that sends null keeps the stored one. An empty
  // string does set the optional, and on update that removes the token.
  if (auto it = body->find("token"); it != body->end() && !it->is_null()) {
    std::string t;
    if (!body::String(*body, "token", t)) return std::nullopt;
    q.token = std::move(t);
  }
  return q;
}

// Checks and normalises; the error is the answer's text.
Result<store::GitRepository> toRepo(RepoRequest& q) {
  // Trimming comes before the checks, so a name of blanks fails as empty. The provider isn't
  // trimmed, which is why " github" is refused.
  q.name = std::string(TrimSpace(q.name));
  q.url = std::string(TrimSpace(q.url));
  q.username = std::string(TrimSpace(q.username));
  q.default_branch = std::string(TrimSpace(q.default_branch));
  // A token of blanks becomes an empty string but stays present, so on update it still counts as a
  // replacement.
  if (q.token) q.token = std::string(TrimSpace(*q.token));
  if (q.provider.empty()) q.provider = "generic";
  if (q.default_branch.empty()) q.default_branch = "main";
  if (q.name.empty()) return Failf("name is required");
  if (!gitsource::ValidProvider(q.provider))
    return Failf("provider must be one of github, gitlab, azure_devops, bitbucket, generic");
  if (!q.url.starts_with("https://") && !q.url.starts_with("http://"))
    return Failf("url must be an http(s) clone URL, e.g. https://github.com/example/app.git");
  // A password in the URL would be stored and shown in the clear.
  if (store::GitURLHasCredentials(q.url)) return Fail(store::ErrGitURLHasCredentials);
  store::GitRepository rec;
  rec.Name = q.name;
  rec.Provider = q.provider;
  rec.URL = q.url;
  rec.Username = q.username;
  rec.DefaultBranch = q.default_branch;
  // An absent token and an empty one look the same in the record. Callers that must tell them
  // apart need q.token as well.
  rec.Token = q.token.value_or("");
  return rec;
}

// Decode, toRepo and the URL guard: nullopt after a 400 answer.
std::optional<store::GitRepository> readRepoRequest(httpserver::Request& r, Response& w,
                                                    RepoRequest& q) {
  // The decoded request also goes back through q, because the update handler has to know whether a
  // token was sent and the record no longer shows it.
  auto decoded = decodeRepoRequest(r);
  if (!decoded) {
    httpserver::Error(w, "invalid request body", 400);
    return std::nullopt;
  }
  q = std::move(*decoded);
  auto rec = toRepo(q);
  if (!rec) {
    httpserver::Error(w, rec.error().Message(), 400);
    return std::nullopt;
  }
  // The guard comes last, once the text of the URL has passed the plain checks, and before a
  // caller contacts the remote.
  if (auto s = gitsource::CheckURL(r.ctx, rec->URL); !s) {
    httpserver::Error(w, s.error().Message(), 400);
    return std::nullopt;
  }
  return std::move(*rec);
}

// Answers 502 because the remote failed and not the request. The body is a JSON object, unlike the
// plain text of the 400 answers.
void writeUnreachable(Response& w, const Error& e) {
  httpserver::WriteJSON(w, 502,
                        nlohmann::json{{"error", "couldn't reach the repository: " + e.Message()}});
}

// The handler keeps a reference to the store, which must outlive it, and its own copy of the log.
// The other handler builders here do the same.
Handler handleListGitRepositories(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto repos = st.ListGitRepositories(r.ctx);
    if (!repos) {
      WriteActionError(w, log, repos.error());
      return;
    }
    // Starting from an explicit array makes an empty store answer [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& x : *repos) out.push_back(x);
    httpserver::WriteJSON(w, 200, out);
  };
}

// The remote is contacted before anything is stored, so a repository that can't be listed leaves
// no row behind.
Handler handleCreateGitRepository(store::Store& st, log::Logger log, std::string public_url) {
  return [&st, log, public_url](Request& r, Response& w) {
    RepoRequest q;
    auto rec = readRepoRequest(r, w, q);
    if (!rec) return;
    auto refs = gitsource::ListRefs(r.ctx, ToGitRepo(*rec));
    if (!refs) {
      writeUnreachable(w, refs.error());
      return;
    }
    // Corrects a default branch the remote doesn't have. With branches develop and master and the
    // default "main", develop is stored. With no branches at all there is nothing to choose from,
    // and "main" stays.
    if (!refs->Branches.empty() && !ContainsRef(refs->Branches, rec->DefaultBranch))
      rec->DefaultBranch = refs->Branches.front().Name;
    // The secret is made here and not taken from the request. It must be set before the insert,
    // and the client learns it from the webhook part of the answer.
    rec->WebhookSecret = RandomToken();
    auto claims = auth::ClaimsFromContext(r);
    auto id = st.CreateGitRepository(r.ctx, *rec, claims ? claims->UserID : "");
    if (!id) {
      if (id.error().Is(store::ErrGitRepositoryNameTaken)) {
        httpserver::Error(w, store::ErrGitRepositoryNameTaken.Message(), 409);
      } else {
        WriteActionError(w, log, id.error());
      }
      return;
    }
    // Read back so that the audit entry and the answer show what was stored, including the new id.
    auto stored = st.GetGitRepository(r.ctx, *id);
    if (!stored) {
      WriteActionError(w, log, stored.error());
      return;
    }
    RecordAudit(r, log, st, "git_repository.create", "git_repository", *id,
                "Git repository " + stored->Name + " added",
                nlohmann::json{{"url", stored->URL}, {"provider", stored->Provider}});
    httpserver::WriteJSON(
        w, 201,
        nlohmann::json{{"repository", *stored}, {"webhook", WebhookInfo(public_url, *stored)}});
  };
}

// Replaces the whole record except for the token, which changes only when the request has one. The
// repository is loaded first, so an unknown id is answered before the body is looked at.
Handler handleUpdateGitRepository(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto current = LoadGitRepo(w, r, log, st);
    if (!current) return;
    RepoRequest q;
    auto rec = readRepoRequest(r, w, q);
    if (!rec) return;
    // The record built from the body has no id, and the store needs it to find the row.
    rec->ID = current->ID;
    bool replace_token = q.token.has_value();
    gitsource::Repo remote = ToGitRepo(*rec);
    // Without this, a request that leaves the token out would test the remote with no token and
    // could fail on a private repository.
    if (!replace_token) remote.Token = current->Token;
    // The refs serve only to prove that the remote can be reached. Unlike on creation, the default
    // branch isn't compared with them and is stored as asked.
    if (auto refs = gitsource::ListRefs(r.ctx, remote); !refs) {
      writeUnreachable(w, refs.error());
      return;
    }
    // replace_token has to go along, because an empty rec->Token alone can't say whether to keep
    // the old token or clear it.
    if (auto s = st.UpdateGitRepository(r.ctx, *rec, replace_token); !s) {
      if (s.error().Is(store::ErrGitRepositoryNameTaken)) {
        httpserver::Error(w, store::ErrGitRepositoryNameTaken.Message(), 409);
      } else {
        WriteActionError(w, log, s.error());
      }
      return;
    }
    auto stored = st.GetGitRepository(r.ctx, rec->ID);
    if (!stored) {
      WriteActionError(w, log, stored.error());
      return;
    }
    // The details say whether the token was replaced, never its value.
    RecordAudit(r, log, st, "git_repository.update", "git_repository", stored->ID,
                "Git repository " + stored->Name + " updated",
                nlohmann::json{{"url", stored->URL}, {"tokenReplaced", replace_token}});
    httpserver::WriteJSON(w, 200, nlohmann::json(*stored));
  };
}

Handler handleDeleteGitRepository(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto repo = LoadGitRepo(w, r, log, st);
    if (!repo) return;
    // Linked compose files block the removal, and their names go into the answer, joined as "a,
    // b", so the user knows what to unlink.
    auto files = st.ListComposeFilesByGitRepository(r.ctx, repo->ID);
    if (!files) {
      WriteActionError(w, log, files.error());
      return;
    }
    if (!files->empty()) {
      std::string names;
      for (const auto& f : *files) names += (names.empty() ? "" : ", ") + f.Name;
      httpserver::WriteJSON(
          w, 409,
          nlohmann::json{{"error", fmt::format("{} compose file(s) are linked to this repository: "
                                               "{} \u2014 unlink or delete them first",
                                               files->size(), names)}});
      return;
    }
    if (auto s = st.DeleteGitRepository(r.ctx, repo->ID); !s) {
      WriteActionError(w, log, s.error());
      return;
    }
    // The name comes from the copy loaded before the deletion, since the row can't be read any
    // more.
    RecordAudit(r, log, st, "git_repository.delete", "git_repository", repo->ID,
                "Git repository " + repo->Name + " removed");
    w.status = 204;
  };
}

// This answer contains the webhook secret, which the repository list leaves out.
Handler handleGetGitWebhook(store::Store& st, log::Logger log, std::string public_url) {
  return [&st, log, public_url](Request& r, Response& w) {
    auto repo = LoadGitRepo(w, r, log, st);
    if (!repo) return;
    httpserver::WriteJSON(w, 200, WebhookInfo(public_url, *repo));
  };
}

Handler handleRotateGitWebhookSecret(store::Store& st, log::Logger log, std::string public_url) {
  return [&st, log, public_url](Request& r, Response& w) {
    std::string id(r.PathValue("id"));
    // Writes by id without loading the repository first, so a missing row shows up as ErrNotFound
    // and is turned into a 404 here.
    if (auto s = st.RotateGitWebhookSecret(r.ctx, id, RandomToken()); !s) {
      if (s.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "repository not found", 404);
      } else {
        WriteActionError(w, log, s.error());
      }
      return;
    }
    // Has to follow the rotation: a copy read earlier would put the old secret into the answer.
    auto repo = st.GetGitRepository(r.ctx, id);
    if (!repo) {
      WriteActionError(w, log, repo.error());
      return;
    }
    RecordAudit(r, log, st, "git_repository.rotate_webhook_secret", "git_repository", id,
                "webhook secret rotated for " + repo->Name);
    httpserver::WriteJSON(w, 200, WebhookInfo(public_url, *repo));
  };
}

Handler handleListGitRefs(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto repo = LoadGitRepo(w, r, log, st);
    if (!repo) return;
    auto refs = gitsource::ListRefs(r.ctx, ToGitRepo(*repo));
    if (!refs) {
      httpserver::WriteJSON(w, 502, nlohmann::json{{"error", refs.error().Message()}});
      return;
    }
    // An ordered object keeps the fields in the order in which the conversion adds them, where
    // plain json would sort them by name.
    nlohmann::ordered_json out = *refs;
    httpserver::WriteJSON(w, 200, out);
  };
}

// Fetches one file at a ref and parses it without storing anything.
Handler handlePreviewGitFile(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto repo = LoadGitRepo(w, r, log, st);
    if (!repo) return;
    std::string ref = r.QueryValue("ref");
    if (ref.empty()) ref = repo->DefaultBranch;
    std::string path = r.QueryValue("path");
    if (path.empty()) {
      httpserver::Error(w, "path is required", 400);
      return;
    }
    auto file = gitsource::FetchFile(r.ctx, ToGitRepo(*repo), ref, path);
    if (!file) {
      // The status depends on the kind of failure: a path missing at a valid ref gives 404, while
      // a ref the remote doesn't have gives 502.
      httpserver::WriteJSON(w, GitFetchStatus(file.error()),
                            nlohmann::json{{"error", file.error().Message()}});
      return;
    }
    nlohmann::ordered_json out;
    out["content"] = file->Content;
    out["commit"] = file->Commit;
    out["ref"] = ref;
    // A file that doesn't parse is still a 200. The problem is reported inside "parse", next to
    // the content.
    out["parse"] = compose::ToJson(compose::Parse(file->Content));
    httpserver::WriteJSON(w, 200, out);
  };
}

}  // namespace

// Without a store there are no routes at all. The builders refer to members of d, so d must live
// until they have run. The handlers they return copy the log and URL but go on using the store by
// reference.
PatternHandlers GitRepositoryRoutes(const Deps& d) {
  if (!d.st) return {};
  store::Store& st = *d.st;
  const log::Logger& log = d.log;
  const std::string& url = d.public_url;
  return {
      {"GET /api/git-repositories", [&] { return handleListGitRepositories(st, log); }},
      {"POST /api/git-repositories", [&] { return handleCreateGitRepository(st, log, url); }},
      {"PATCH /api/git-repositories/{id}", [&] { return handleUpdateGitRepository(st, log); }},
      {"DELETE /api/git-repositories/{id}", [&] { return handleDeleteGitRepository(st, log); }},
      {"GET /api/git-repositories/{id}/webhook", [&] { return handleGetGitWebhook(st, log, url); }},
      {"POST /api/git-repositories/{id}/webhook/rotate",
       [&] { return handleRotateGitWebhookSecret(st, log, url); }},
      {"GET /api/git-repositories/{id}/refs", [&] { return handleListGitRefs(st, log); }},
      {"GET /api/git-repositories/{id}/file", [&] { return handlePreviewGitFile(st, log); }},
  };
}

}  // namespace vl::api
