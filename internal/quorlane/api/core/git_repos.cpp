// The Git operations that the source and deployment routes share.
#include "internal/quorlane/api/core/git_repos.h"

#include <fmt/format.h>

#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/compose_json.h"
#include "internal/shared/text/quote.h"

namespace vl::api {

// The content is parsed again here and the parse errors are ignored, so a stored file that no
// longer parses still gets an answer, with whatever service names the parser found.
nlohmann::json ToComposeFileResponse(const store::ComposeFile& f) {
  nlohmann::json j = f;
  auto parsed = compose::Parse(f.Content);
  // An empty vector would serialize as [], so null is set by hand.
  if (parsed.service_names.empty()) {
    j["serviceNames"] = nullptr;
  } else {
    j["serviceNames"] = parsed.service_names;
  }
  return j;
}

// The result carries the stored token, so it is a credential and does not belong in logs or
// answers.
gitsource::Repo ToGitRepo(const store::GitRepository& r) {
  return gitsource::Repo{
      .URL = r.URL, .Provider = r.Provider, .Username = r.Username, .Token = r.Token};
}

// The view shrinks until no slash is left: a public URL ending in "//" loses both, and the path
// appended below brings exactly one.
nlohmann::json WebhookInfo(std::string_view public_url, const store::GitRepository& r) {
  while (public_url.ends_with('/')) public_url.remove_suffix(1);
  return nlohmann::json{{"url", std::string(public_url) + "/api/webhooks/git/" + r.ID},
                        {"secret", r.WebhookSecret}};
}

int GitFetchStatus(const Error& e) {
  // A missing file comes in two forms, the plain sentinel and the typed error, and either gives
  // 404. The || binds tighter than the ?:, so both tests decide the status together.
  return e.Is(gitsource::ErrFileNotFound) || gitsource::AsFileNotFound(e) ? 404 : 502;
}

bool ContainsRef(const std::vector<gitsource::Ref>& refs, std::string_view name) {
  for (const auto& r : refs)
    if (r.Name == name) return true;
  return false;
}

std::optional<store::GitRepository> LoadGitRepo(httpserver::Response& w,
                                                const httpserver::Request& r,
                                                const log::Logger& log, store::Store& st) {
  auto repo = st.GetGitRepository(r.ctx, r.PathValue("id"));
  if (!repo) {
    if (repo.error().Is(store::ErrNotFound)) {
      httpserver::Error(w, "repository not found", 404);
    } else {
      WriteActionError(w, log, repo.error());
    }
    return std::nullopt;
  }
  return std::move(*repo);
}

nlohmann::json ToJSON(const SyncResult& r) {
  return nlohmann::json{{"changed", r.Changed}, {"commit", r.Commit}, {"file", r.File}};
}

// Fetch, check, store, read back, in that order. Git and parse failures return before the write,
// so the stored file keeps its content and commit.
Result<SyncResult> SyncComposeFile(const Context& ctx, store::Store& st,
                                   const store::ComposeFile& file) {
  if (!file.GitRepositoryID)
    return Fail(engine::NewActionError(
        400, fmt::format("compose file {} isn't linked to a Git repository", Quote(file.Name))));
  auto repo = st.GetGitRepository(ctx, *file.GitRepositoryID);
  if (!repo) return Fail(repo.error());
  std::string content, commit;
  // An empty GitPath marks a generated file: there is nothing to read from the repository, so only
  // the ref is resolved to a commit and the content stays as it is.
  if (!file.GitPath.empty()) {
    auto f = gitsource::FetchFile(ctx, ToGitRepo(*repo), file.GitRef, file.GitPath);
    if (!f) return Fail(engine::NewActionError(GitFetchStatus(f.error()), f.error().Message()));
    content = std::move(f->Content);
    commit = std::move(f->Commit);
  } else {
    auto c = gitsource::ResolveRef(ctx, ToGitRepo(*repo), file.GitRef);
    if (!c) return Fail(engine::NewActionError(GitFetchStatus(c.error()), c.error().Message()));
    content = file.Content;
    commit = std::move(*c);
  }
  // Parsing must come before the update below, as nothing later would stop a broken file from
  // replacing a working one.
  auto parsed = compose::Parse(content);
  if (!parsed.valid)
    return Fail(engine::NewActionError(400,
                                       fmt::format("the file at {} ({}) isn't a valid Compose file",
                                                   file.GitRef, engine::ShortCommit(commit)),
                                       nlohmann::json{{"errors", parsed.errors}}));
  SyncResult out;
  // Compared with the copy the caller passed in, so a generated file always reports false.
  out.Changed = content != file.Content;
  out.Commit = commit;
  // Stored even when the content is equal, since the commit may have moved on.
  if (auto s = st.UpdateComposeFileFromGit(ctx, file.ID, content, commit); !s)
    return Fail(s.error());
  // Read back so that the answer shows the row as stored. If this read fails, an error is returned
  // although the update has already been made.
  auto after = st.GetComposeFile(ctx, file.ID);
  if (!after) return Fail(after.error());
  out.File = ToComposeFileResponse(*after);
  return out;
}

}  // namespace vl::api
