// Compose files that follow a Git repository: import, generation of a
// one-service file that builds the repository, link and unlink, sync, and the
// file's commits.
#include <optional>
#include <string>

#include <charconv>
#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/core/git_repos.h"
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/sources/compose_files.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/store/store.h"

#include "internal/shared/compose/compose.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/quote.h"

namespace vl::api {

namespace {

// Trimmed, one leading "/" removed.
std::string repoPath(std::string_view p) {
  // Trimming comes first so that the slash is found behind white space: " /deploy/app.yml" gives
  // "deploy/app.yml". A lone "/" gives an empty path, which the import and link handlers refuse.
  std::string t = std::string(TrimSpace(p));
  if (t.starts_with('/')) t.erase(0, 1);
  return t;
}

// On failure the answer is already written, so a caller that gets nullopt must return without
// writing another.
std::optional<store::ComposeFile> loadFile(Response& w, const Request& r, const log::Logger& log,
                                           store::Store& st) {
  auto f = st.GetComposeFile(r.ctx, r.PathValue("id"));
  if (!f) {
    if (f.error().Is(store::ErrNotFound)) {
      httpserver::Error(w, "compose file not found", 404);
    } else {
      WriteActionError(w, log, f.error());
    }
    return std::nullopt;
  }
  return std::move(*f);
}

// Answers with the whole error list under "errors", unlike fetch failures, which give one message
// under "error".
void writeParseErrors(Response& w, const compose::ParseResult& p) {
  httpserver::WriteJSON(w, 400, nlohmann::json{{"errors", p.errors}});
}

// Fetches and parses the file before anything is stored, then creates it, links it and records the
// commit, in that order, since the last two need the new id. The handler keeps a reference to the
// store, which must outlive it, and its own copy of the logger.
Handler handleImportGitComposeFile(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    // LoadGitRepo is given the response and answers a failure itself, so the handler just returns.
    auto repo = LoadGitRepo(w, r, log, st);
    if (!repo) return;
    auto body = DecodeObject(r);
    std::string name, ref, path;
    if (!body || !body::String(*body, "name", name) || !body::String(*body, "ref", ref) ||
        !body::String(*body, "path", path)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    name = std::string(TrimSpace(name));
    path = repoPath(path);
    // Filled in before the fetch so that the link, the audit entry and the fetch all use the same
    // ref.
    if (ref.empty()) ref = repo->DefaultBranch;
    if (name.empty() || path.empty()) {
      httpserver::Error(w, "name and path are required", 400);
      return;
    }
    // Nothing is stored yet, so a wrong ref, a wrong path or an unreachable repository leaves no
    // file behind.
    auto file = gitsource::FetchFile(r.ctx, ToGitRepo(*repo), ref, path);
    if (!file) {
      httpserver::WriteJSON(w, GitFetchStatus(file.error()),
                            nlohmann::json{{"error", file.error().Message()}});
      return;
    }
    // The repository's text has to parse before it may become a stored file; otherwise the client
    // gets the parser's errors.
    auto parsed = compose::Parse(file->Content);
    if (!parsed.valid) {
      writeParseErrors(w, parsed);
      return;
    }
    auto claims = auth::ClaimsFromContext(r);
    // Without claims on the request, the creator is passed as an empty string.
    auto id = st.CreateComposeFile(r.ctx, name, file->Content, claims ? claims->UserID : "");
    if (!id) {
      if (id.error().Is(store::ErrComposeFileNameTaken)) {
        httpserver::Error(w, store::ErrComposeFileNameTaken.Message(), 409);
      } else {
        WriteActionError(w, log, id.error());
      }
      return;
    }
    if (auto s = st.SetComposeFileGitLink(r.ctx, *id, repo->ID, ref, path); !s) {
      WriteActionError(w, log, s.error());
      return;
    }
    // The content is what was just created; this call is needed to hand over the commit it was
    // fetched at.
    if (auto s = st.UpdateComposeFileFromGit(r.ctx, *id, file->Content, file->Commit); !s) {
      WriteActionError(w, log, s.error());
      return;
    }
    // Read again so that the answer shows the link and commit, which were set after the creation.
    auto stored = st.GetComposeFile(r.ctx, *id);
    if (!stored) {
      WriteActionError(w, log, stored.error());
      return;
    }
    // Recorded only once every write and the reload have succeeded. With name "shop", repository
    // "infra", path "app.yml" and ref "main", the summary begins "Compose file shop imported from
    // infra:app.yml@main".
    RecordAudit(
        r, log, st, "compose_file.import_git", "compose_file", *id,
        fmt::format("Compose file {} imported from {}:{}@{} ({})", name, repo->Name, path, ref,
                    engine::ShortCommit(file->Commit)),
        nlohmann::json{
            {"repositoryId", repo->ID}, {"ref", ref}, {"path", path}, {"commit", file->Commit}});
    httpserver::WriteJSON(w, 201, ToComposeFileResponse(*stored));
  };
}

}  // namespace

// Writes the YAML by hand, then has BuildSpecs read it back, so the build paths are judged by the
// code that handles any other Compose file. The Dockerfile path returned comes from that reading,
// not straight from the arguments.
Result<std::pair<std::string, std::string>> GeneratedGitCompose(
    const std::string& context_path, const std::string& dockerfile, int64_t port,
    const std::vector<std::string>& env_keys) {
  if (port < 1 || port > 65535) return Failf("port out of range");
  if (env_keys.size() > 100) return Failf("too many variables");
  std::string p = std::to_string(port);
  // Both paths are quoted because a character such as "#" or ":" could otherwise change the YAML's
  // meaning. The same port is used on both sides, so 8080 is published as 8080:8080.
  std::string text =
      "services:\n  app:\n    build:\n      context: " + compose::YamlQuote(context_path) +
      "\n      dockerfile: " + compose::YamlQuote(dockerfile) + "\n    ports:\n      - " +
      compose::YamlQuote(p + ":" + p) + "\n";
  // The heading is left out when there are no keys, since it would otherwise stand over an empty
  // value.
  if (!env_keys.empty()) text += "    environment:\n";
  std::vector<std::string> seen;
  for (const auto& k : env_keys) {
    // Names are written as unquoted YAML keys, so only proper variable names may pass, and a
    // repeated name would put the same key into the mapping twice. The linear search is cheap with
    // at most 100 names.
    if (!IsVariableName(k) || std::find(seen.begin(), seen.end(), k) != seen.end())
      return Failf("bad variable name");
    seen.push_back(k);
    // TOKEN becomes an entry TOKEN with the value ${TOKEN}, so the file holds a reference that
    // Compose interpolation fills in, not a value.
    text += "      " + k + ": " + compose::YamlQuote("${" + k + "}") + "\n";
  }
  auto specs = compose::BuildSpecs(text, ".", {});
  if (!specs) return Fail(specs.error());
  // Also guards the front() below, which needs a non-empty list.
  if (specs->size() != 1) return Failf("expected one build");
  const auto& s = specs->front();
  // Compose takes the Dockerfile path relative to the build context, while the repository fetch
  // needs it from the root: context "app" and "Dockerfile" join to "app/Dockerfile".
  return std::pair{text, compose::CleanPath(s.context + "/" + s.dockerfile)};
}

namespace {

// Unlike an import, the stored text is written here, and the repository is asked only for the
// Dockerfile. Everything is checked before the file is created, and a failure while linking
// deletes it again.
Handler handleGenerateGitComposeFile(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto repo = LoadGitRepo(w, r, log, st);
    if (!repo) return;
    auto body = DecodeObject(r);
    std::string name, ref, context_path, dockerfile;
    int64_t port = 0;
    std::vector<std::string> env_keys;
    bool ok = body && body::String(*body, "name", name) && body::String(*body, "ref", ref) &&
              body::String(*body, "contextPath", context_path) &&
              body::String(*body, "dockerfile", dockerfile);
    if (ok) {
      // A missing or null port stays 0, which is no shape error but fails the range check below
      // with a message that names the port.
      if (auto it = body->find("port"); it != body->end() && !it->is_null()) {
        // A string such as "8080" or a number written 8080.0 is refused as the wrong shape. An
        // unsigned value too large for int64_t turns negative and then fails the range check.
        ok = it->is_number_integer();
        if (ok) port = it->get<int64_t>();
      }
      if (auto it = body->find("envKeys"); ok && it != body->end() && !it->is_null()) {
        ok = it->is_array();
        // Stops at the first element that isn't a string, which refuses the whole body.
        for (size_t i = 0; ok && i < it->size(); ++i) {
          ok = (*it)[i].is_string();
          if (ok) env_keys.push_back((*it)[i].get<std::string>());
        }
      }
    }
    if (!ok) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    name = std::string(TrimSpace(name));
    // The name's length is counted in bytes after trimming, so non-ASCII names reach the limit
    // with fewer than 100 characters.
    if (name.empty() || name.size() > 100 || port < 1 || port > 65535) {
      httpserver::Error(w, "name and a port from 1 to 65535 are required", 400);
      return;
    }
    if (ref.empty()) ref = repo->DefaultBranch;
    if (context_path.empty()) context_path = ".";
    if (dockerfile.empty()) dockerfile = "Dockerfile";
    auto generated = GeneratedGitCompose(context_path, dockerfile, port, env_keys);
    if (!generated) {
      httpserver::Error(w, "invalid build context or Dockerfile path", 400);
      return;
    }
    auto& [text, dockerfile_path] = *generated;
    // The content fetched is not used. The call shows that the Dockerfile exists at this ref, and
    // it supplies the commit recorded below.
    auto probe = gitsource::FetchFile(r.ctx, ToGitRepo(*repo), ref, dockerfile_path);
    if (!probe) {
      httpserver::WriteJSON(
          w, GitFetchStatus(probe.error()),
          nlohmann::json{{"error", "Dockerfile check failed: " + probe.error().Message()}});
      return;
    }
    auto parsed = compose::Parse(text);
    if (!parsed.valid) {
      writeParseErrors(w, parsed);
      return;
    }
    auto claims = auth::ClaimsFromContext(r);
    auto id = st.CreateComposeFile(r.ctx, name, text, claims ? claims->UserID : "");
    if (!id) {
      if (id.error().Is(store::ErrComposeFileNameTaken)) {
        httpserver::Error(w, store::ErrComposeFileNameTaken.Message(), 409);
      } else {
        WriteActionError(w, log, id.error());
      }
      return;
    }
    // A generated file is only useful linked: undo the creation otherwise.
    auto undo = [&](const Error& e) {
      (void)st.DeleteComposeFile(r.ctx, *id);
      // The result of the delete is dropped, so the client gets the error that stopped the
      // linking.
      WriteActionError(w, log, e);
    };
    // The path is empty because the text was generated and comes from no file in the repository.
    if (auto s = st.SetComposeFileGitLink(r.ctx, *id, repo->ID, ref, ""); !s)
      return undo(s.error());
    if (auto s = st.UpdateComposeFileFromGit(r.ctx, *id, text, probe->Commit); !s)
      return undo(s.error());
    auto stored = st.GetComposeFile(r.ctx, *id);
    if (!stored) {
      WriteActionError(w, log, stored.error());
      return;
    }
    RecordAudit(
        r, log, st, "compose_file.generate_git", "compose_file", *id,
        fmt::format("Compose file {} generated from {} @ {}", name, repo->Name,
                    engine::ShortCommit(probe->Commit)),
        nlohmann::json{{"repositoryId", repo->ID}, {"ref", ref}, {"commit", probe->Commit}});
    httpserver::WriteJSON(w, 201, ToComposeFileResponse(*stored));
  };
}

Handler handleSyncComposeFile(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto file = loadFile(w, r, log, st);
    if (!file) return;
    auto res = SyncComposeFile(r.ctx, st, *file);
    if (!res) {
      WriteActionError(w, log, res.error());
      return;
    }
    // A sync that finds nothing new is audited too, with "no changes" in the summary and changed
    // set to false.
    RecordAudit(
        r, log, st, "compose_file.sync_git", "compose_file", file->ID,
        fmt::format("Compose file {} synced from Git ({}){}", file->Name,
                    engine::ShortCommit(res->Commit), res->Changed ? "" : " \u2014 no changes"),
        nlohmann::json{{"commit", res->Commit}, {"changed", res->Changed}});
    httpserver::WriteJSON(w, 200, ToJSON(*res));
  };
}

// An empty repositoryId removes the link, and ref and path are then ignored. Otherwise the link is
// stored and the file synced at once, so the answer already has the repository's content.
Handler handleSetComposeFileGitLink(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto file = loadFile(w, r, log, st);
    if (!file) return;
    auto body = DecodeObject(r);
    std::string repo_id, ref, path;
    if (!body || !body::String(*body, "repositoryId", repo_id) ||
        !body::String(*body, "ref", ref) || !body::String(*body, "path", path)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    if (repo_id.empty()) {
      // Repository, ref and path are cleared together; the handler leaves the content alone.
      if (auto s = st.SetComposeFileGitLink(r.ctx, file->ID, std::nullopt, "", ""); !s) {
        WriteActionError(w, log, s.error());
        return;
      }
      RecordAudit(r, log, st, "compose_file.unlink_git", "compose_file", file->ID,
                  "Compose file " + file->Name + " unlinked from Git");
      // The copy in `file` was read before the change and still shows the old link.
      auto after = st.GetComposeFile(r.ctx, file->ID);
      if (!after) {
        WriteActionError(w, log, after.error());
        return;
      }
      httpserver::WriteJSON(w, 200, ToComposeFileResponse(*after));
      return;
    }
    path = repoPath(path);
    if (ref.empty() || path.empty()) {
      httpserver::Error(w, "ref and path are required", 400);
      return;
    }
    // An id that isn't a UUID is treated as not found without asking the store.
    auto repo = IsUUID(repo_id) ? st.GetGitRepository(r.ctx, repo_id)
                                : Result<store::GitRepository>(std::unexpected(store::ErrNotFound));
    if (!repo) {
      httpserver::Error(w, "repository not found", 404);
      return;
    }
    if (auto s = st.SetComposeFileGitLink(r.ctx, file->ID, repo->ID, ref, path); !s) {
      WriteActionError(w, log, s.error());
      return;
    }
    // The sync works from the record it is given, so it needs one read after the new link was
    // stored.
    auto linked = st.GetComposeFile(r.ctx, file->ID);
    if (!linked) {
      WriteActionError(w, log, linked.error());
      return;
    }
    auto res = SyncComposeFile(r.ctx, st, *linked);
    if (!res) {
      WriteActionError(w, log, res.error());
      return;
    }
    RecordAudit(r, log, st, "compose_file.link_git", "compose_file", file->ID,
                fmt::format("Compose file {} linked to {}@{} ({})", file->Name, path, ref,
                            engine::ShortCommit(res->Commit)),
                nlohmann::json{{"repositoryId", repo->ID}, {"ref", ref}, {"path", path}});
    httpserver::WriteJSON(w, 200, res->File);
  };
}

Handler handleListComposeFileCommits(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto file = loadFile(w, r, log, st);
    if (!file) return;
    // Must come before the optional is dereferenced below.
    if (!file->GitRepositoryID) {
      httpserver::Error(w, "compose file isn't linked to a Git repository", 400);
      return;
    }
    auto repo = st.GetGitRepository(r.ctx, *file->GitRepositoryID);
    if (!repo) {
      WriteActionError(w, log, repo.error());
      return;
    }
    std::string ref = r.QueryValue("ref");
    // The query may ask for another ref; without one, the ref the file is linked to is used.
    if (ref.empty()) ref = file->GitRef;
    int limit = 0;
    std::string l = r.QueryValue("limit");
    auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), limit);
    // The whole text must be a number: "20" gives 20, while an empty text, "20x" or a number too
    // large for int gives 0. The reset is needed because "20x" has already set limit to 20.
    if (ec != std::errc() || end != l.data() + l.size()) limit = 0;
    auto commits = gitsource::ListCommits(r.ctx, ToGitRepo(*repo), ref, file->GitPath, limit);
    if (!commits) {
      httpserver::WriteJSON(w, 502, nlohmann::json{{"error", commits.error().Message()}});
      return;
    }
    // ordered_json keeps the fields in the order they were added, where plain json would sort them
    // by name.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& c : *commits) out.push_back(c);
    httpserver::WriteJSON(w, 200, out);
  };
}

}  // namespace

// Without a store there are no routes. The factories hold references to the store and logger in
// `d`, so both must still exist when a factory is called.
PatternHandlers ComposeGitRoutes(const Deps& d) {
  if (!d.st) return {};
  store::Store& st = *d.st;
  const log::Logger& log = d.log;
  return {
      {"POST /api/git-repositories/{id}/import",
       [&] { return handleImportGitComposeFile(st, log); }},
      {"POST /api/git-repositories/{id}/generate-compose",
       [&] { return handleGenerateGitComposeFile(st, log); }},
      {"POST /api/compose-files/{id}/git/sync", [&] { return handleSyncComposeFile(st, log); }},
      {"PUT /api/compose-files/{id}/git", [&] { return handleSetComposeFileGitLink(st, log); }},
      {"GET /api/compose-files/{id}/git/commits",
       [&] { return handleListComposeFileCommits(st, log); }},
  };
}

}  // namespace vl::api
