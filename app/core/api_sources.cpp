// Compose files, environment-variable groups and Git repositories.

#include "app/core/api_internal.h"

namespace vl::app {

namespace {

// The result has no slash at the end; callers append parts such as `/versions`. The id is already
// encoded, so it must not be encoded again.
std::string filePath(const std::string& id) {
  return "/api/compose-files/" + encodePathSegment(id);
}
// Same rule as filePath: callers add `/refs` or `/webhook` themselves, with the leading slash.
std::string repoPath(const std::string& id) {
  return "/api/git-repositories/" + encodePathSegment(id);
}

// Member `key` of an answer object read as record R (required).
template <class R>
ApiResult<R> memberRecord(const Json& object, const char* key) {
  // Null is treated like a missing member, so callers get one clear decode error for both and
  // fromJson never sees a null.
  auto it = object.find(key);
  if (it == object.end() || it->is_null())
    return std::unexpected(ApiError::decode(std::string(key) + ": required, missing or null"));
  auto v = R::fromJson(*it);
  // fromJson is given only the member's value and cannot know where it came from, so the key is
  // added to its error here.
  if (!v) return std::unexpected(decodeFailure(Wrap(v.error(), key)));
  // The explicit move takes the record out of `v`; returning `*v` alone would copy it.
  return std::move(*v);
}

ApiResult<Json> answerObject(const HttpReply& r, int status, ErrorForm form) {
  return readObject(r, status, form);
}

// Takes the name first and the environment second, while createEnvVarGroup and updateEnvVarGroup
// take them the other way round. Both are strings, so a mix-up compiles without complaint.
Json groupBody(const std::string& name, const std::string& environment,
               const std::vector<EnvVariable>& variables) {
  // Starts as an array on purpose: a default Json is null, and a group without variables would
  // then send null where `[]` is meant.
  Json list = Json::array();
  for (auto& v : variables) list.push_back(v.toJson());
  return {{"name", name}, {"environment", environment}, {"variables", list}};
}

// Shared by create and update. A token of nullopt leaves the key out of the body, while an empty
// string is sent as `""`; createGitRepository turns the second into the first before it calls
// this.
Json repositoryBody(const std::string& name, const std::string& provider, const std::string& url,
                    const std::string& username, const std::optional<std::string>& token,
                    const std::string& defaultBranch) {
  Json body = {{"name", name}, {"provider", provider}, {"url", url}, {"username", username}};
  if (token) body["token"] = *token;
  body["defaultBranch"] = defaultBranch;
  return body;
}

}  // namespace

Pending<std::vector<ComposeFile>> ApiClient::listComposeFiles() {
  return call<std::vector<ComposeFile>>({"GET", "/api/compose-files"}, [](const HttpReply& r) {
    return readList<ComposeFile>(r, 200, rawBody);
  });
}

// The content comes before the name in the parameters. The body names its members, so only the
// call itself can get them swapped.
Pending<ComposeFile> ApiClient::createComposeFile(const std::string& content,
                                                  const std::string& name) {
  Json body = {{"name", name}, {"content", content}};
  return call<ComposeFile>(
      {"POST", "/api/compose-files", {}, bodyText(body)},
      [](const HttpReply& r) { return readRecord<ComposeFile>(r, 201, rawBody); });
}

// Although this is a PATCH, both members are sent each time. To change just the name, the caller
// has to pass the present content along, since an empty string goes out as an empty content.
Pending<ComposeFile> ApiClient::updateComposeFile(const std::string& fileId,
                                                  const std::string& content,
                                                  const std::string& name) {
  Json body = {{"name", name}, {"content", content}};
  return call<ComposeFile>({"PATCH", filePath(fileId), {}, bodyText(body)}, [](const HttpReply& r) {
    return readRecord<ComposeFile>(r, 200, rawBody);
  });
}

// Refusals are read with serverErrorText, so a JSON answer shows only its `error` message.
// Creating and updating a file use the raw body instead and would show the JSON whole.
Pending<Nothing> ApiClient::deleteComposeFile(const std::string& fileId) {
  return call<Nothing>({"DELETE", filePath(fileId)},
                       [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

Pending<std::vector<ComposeFileVersionSummary>> ApiClient::listComposeFileVersions(
    const std::string& fileId) {
  return call<std::vector<ComposeFileVersionSummary>>(
      {"GET", filePath(fileId) + "/versions"},
      [](const HttpReply& r) { return readList<ComposeFileVersionSummary>(r, 200, rawBody); });
}

// A version is addressed beneath its file, so both ids are needed. Each is encoded by itself,
// which keeps the slashes between the parts intact.
Pending<ComposeFileVersion> ApiClient::getComposeFileVersion(const std::string& fileId,
                                                             const std::string& versionId) {
  return call<ComposeFileVersion>(
      {"GET", filePath(fileId) + "/versions/" + encodePathSegment(versionId)},
      [](const HttpReply& r) { return readRecord<ComposeFileVersion>(r, 200, rawBody); });
}

// The answer is the file and not the version, so the caller can put it in place of the record it
// holds. The request has no body; the path says it all.
Pending<ComposeFile> ApiClient::restoreComposeFileVersion(const std::string& fileId,
                                                          const std::string& versionId) {
  return call<ComposeFile>(
      {"POST", filePath(fileId) + "/versions/" + encodePathSegment(versionId) + "/restore"},
      [](const HttpReply& r) { return readRecord<ComposeFile>(r, 200, rawBody); });
}

// The text travels under the key `content`, and the expected status is 200, unlike the 201 of
// createComposeFile.
Pending<ComposeParseResult> ApiClient::parseComposeYaml(const std::string& yaml) {
  Json body = {{"content", yaml}};
  return call<ComposeParseResult>(
      {"POST", "/api/compose-files/parse", {}, bodyText(body)},
      [](const HttpReply& r) { return readRecord<ComposeParseResult>(r, 200, rawBody); });
}

Pending<std::string> ApiClient::renderComposeYaml(
    const std::vector<ComposeServiceDraft>& services) {
  // With no services this stays an empty array, so the body is `{"services":[]}` and not null.
  Json list = Json::array();
  for (auto& s : services) list.push_back(s.toJson());
  Json body = {{"services", list}};
  return call<std::string>(
      {"POST", "/api/compose-files/render", {}, bodyText(body)},
      [](const HttpReply& r) { return readTextMember(r, 200, rawBody, "content"); });
}

// The three members of the answer follow different rules: `changed` and `commit` may be missing or
// null, but without `file` the whole call fails.
Pending<ComposeSyncResult> ApiClient::syncComposeFile(const std::string& fileId) {
  return call<ComposeSyncResult>(
      {"POST", filePath(fileId) + "/git/sync"},
      [](const HttpReply& r) -> ApiResult<ComposeSyncResult> {
        auto j = answerObject(r, 200, serverErrorText);
        if (!j) return std::unexpected(j.error());
        // Filled step by step. An error on the way returns instead of `out`, so the caller never
        // gets a half-filled result.
        ComposeSyncResult out;
        auto changed = j->find("changed");
        // Missing and null both keep the default of the field. A value of another type, such as
        // `{"changed":1}`, is refused rather than converted, and the check also keeps get from
        // throwing.
        if (changed != j->end() && !changed->is_null()) {
          if (!changed->is_boolean())
            return std::unexpected(ApiError::decode("changed: expected a flag"));
          out.changed = changed->get<bool>();
        }
        auto commit = j->find("commit");
        // Same rule as for `changed`: the default stays when no commit is named, and a number in
        // its place is a decode error.
        if (commit != j->end() && !commit->is_null()) {
          if (!commit->is_string())
            return std::unexpected(ApiError::decode("commit: expected a string"));
          out.commit = commit->get<std::string>();
        }
        // Read last, so when several members are bad the error names `changed` or `commit` first.
        auto file = memberRecord<ComposeFile>(*j, "file");
        if (!file) return std::unexpected(file.error());
        out.file = std::move(*file);
        return out;
      });
}

Pending<std::vector<GitCommit>> ApiClient::listComposeFileCommits(const std::string& fileId,
                                                                  const std::string& ref) {
  QueryParams q;
  // An empty ref leaves the parameter out, giving `?limit=30`. With `main` the query is
  // `?ref=main&limit=30`.
  if (!ref.empty()) q.emplace_back("ref", ref);
  // Query values are text, hence the quotes. The number is fixed here, so a caller has no way to
  // ask for more commits.
  q.emplace_back("limit", "30");
  return call<std::vector<GitCommit>>(
      {"GET", filePath(fileId) + "/git/commits", q},
      [](const HttpReply& r) { return readList<GitCommit>(r, 200, serverErrorText); });
}

Pending<std::vector<EnvVarGroup>> ApiClient::listEnvVarGroups() {
  return call<std::vector<EnvVarGroup>>({"GET", "/api/env-var-groups"}, [](const HttpReply& r) {
    return readList<EnvVarGroup>(r, 200, rawBody);
  });
}

Pending<EnvVarGroup> ApiClient::createEnvVarGroup(const std::string& environment,
                                                  const std::string& name,
                                                  const std::vector<EnvVariable>& variables) {
  return call<EnvVarGroup>(
      {"POST", "/api/env-var-groups", {}, bodyText(groupBody(name, environment, variables))},
      [](const HttpReply& r) { return readRecord<EnvVarGroup>(r, 201, rawBody); });
}

// The complete list of variables is sent, not the difference. Removing one means passing the
// others again, and an empty vector sends `[]`.
Pending<EnvVarGroup> ApiClient::updateEnvVarGroup(const std::string& groupId,
                                                  const std::string& environment,
                                                  const std::string& name,
                                                  const std::vector<EnvVariable>& variables) {
  return call<EnvVarGroup>(
      {"PATCH",
       "/api/env-var-groups/" + encodePathSegment(groupId),
       {},
       bodyText(groupBody(name, environment, variables))},
      [](const HttpReply& r) { return readRecord<EnvVarGroup>(r, 200, rawBody); });
}

Pending<Nothing> ApiClient::deleteEnvVarGroup(const std::string& groupId) {
  return call<Nothing>({"DELETE", "/api/env-var-groups/" + encodePathSegment(groupId)},
                       [](const HttpReply& r) { return readNothing(r, 204, rawBody); });
}

Pending<std::vector<GitRepository>> ApiClient::listGitRepositories() {
  return call<std::vector<GitRepository>>({"GET", "/api/git-repositories"}, [](const HttpReply& r) {
    return readList<GitRepository>(r, 200, serverErrorText);
  });
}

// Here an empty token means that there is none, unlike in updateGitRepository, where the caller
// tells the two apart with an optional.
Pending<GitRepositoryCreated> ApiClient::createGitRepository(
    const std::string& name, const std::string& provider, const std::string& url,
    const std::string& username, const std::string& token, const std::string& defaultBranch) {
  std::optional<std::string> sent;
  // Leaving `sent` unset makes repositoryBody drop the key, so the server is not handed an empty
  // token.
  if (!token.empty()) sent = token;
  return call<GitRepositoryCreated>(
      {"POST",
       "/api/git-repositories",
       {},
       bodyText(repositoryBody(name, provider, url, username, sent, defaultBranch))},
      [](const HttpReply& r) -> ApiResult<GitRepositoryCreated> {
        // The answer is an object with two records in it, so readRecord does not fit and each
        // member is read on its own.
        auto j = answerObject(r, 201, serverErrorText);
        if (!j) return std::unexpected(j.error());
        auto repo = memberRecord<GitRepository>(*j, "repository");
        if (!repo) return std::unexpected(repo.error());
        // The webhook is as necessary as the repository. A 201 without it, or with null, reaches
        // the caller as a decode error.
        auto hook = memberRecord<GitWebhookInfo>(*j, "webhook");
        if (!hook) return std::unexpected(hook.error());
        return GitRepositoryCreated{std::move(*repo), std::move(*hook)};
      });
}

// The token is passed on as it is: nullopt leaves it out of the request, a text sends it, and an
// empty text is sent too. The other fields are sent each time, so the caller must supply their
// present values.
Pending<GitRepository> ApiClient::updateGitRepository(
    const std::string& repositoryId, const std::string& name, const std::string& provider,
    const std::string& url, const std::string& username, const std::optional<std::string>& token,
    const std::string& defaultBranch) {
  return call<GitRepository>(
      {"PATCH",
       repoPath(repositoryId),
       {},
       bodyText(repositoryBody(name, provider, url, username, token, defaultBranch))},
      [](const HttpReply& r) { return readRecord<GitRepository>(r, 200, serverErrorText); });
}

Pending<Nothing> ApiClient::deleteGitRepository(const std::string& repositoryId) {
  return call<Nothing>({"DELETE", repoPath(repositoryId)},
                       [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

Pending<GitWebhookInfo> ApiClient::getGitWebhook(const std::string& repositoryId) {
  return call<GitWebhookInfo>({"GET", repoPath(repositoryId) + "/webhook"}, [](const HttpReply& r) {
    return readRecord<GitWebhookInfo>(r, 200, serverErrorText);
  });
}

// The answer has the same type as that of getGitWebhook, so the caller can replace what it holds
// without asking again.
Pending<GitWebhookInfo> ApiClient::rotateGitWebhookSecret(const std::string& repositoryId) {
  return call<GitWebhookInfo>(
      {"POST", repoPath(repositoryId) + "/webhook/rotate"},
      [](const HttpReply& r) { return readRecord<GitWebhookInfo>(r, 200, serverErrorText); });
}

Pending<GitRefs> ApiClient::listGitRefs(const std::string& repositoryId) {
  return call<GitRefs>({"GET", repoPath(repositoryId) + "/refs"}, [](const HttpReply& r) {
    return readRecord<GitRefs>(r, 200, serverErrorText);
  });
}

// Here the path comes before the ref, as in importGitComposeFile, but generateGitComposeFile takes
// the ref before its path. They are all strings, so the compiler will not notice a swap.
Pending<GitFilePreview> ApiClient::previewGitFile(const std::string& repositoryId,
                                                  const std::string& path, const std::string& ref) {
  return call<GitFilePreview>(
      {"GET", repoPath(repositoryId) + "/file", {{"ref", ref}, {"path", path}}},
      [](const HttpReply& r) -> ApiResult<GitFilePreview> {
        auto j = answerObject(r, 200, serverErrorText);
        if (!j) return std::unexpected(j.error());
        GitFilePreview out;
        // Both texts are required and share one check. The pointers lead into `out`, which
        // therefore has to be declared first. The first pair spells out its type so that the
        // list's type can be deduced; the second can then stay a bare pair of braces.
        for (auto [key, field] : {std::pair<const char*, std::string*>{"commit", &out.commit},
                                  {"content", &out.content}}) {
          auto it = j->find(key);
          // Missing, null and other types all fail here, stricter than the optional `commit` in
          // syncComposeFile. An empty string passes, so an empty file can be previewed.
          if (it == j->end() || !it->is_string())
            return std::unexpected(ApiError::decode(std::string(key) + ": expected a string"));
          *field = it->get<std::string>();
        }
        auto parse = memberRecord<ComposeParseResult>(*j, "parse");
        if (!parse) return std::unexpected(parse.error());
        out.parse = std::move(*parse);
        return out;
      });
}

// Success is 201 with the new file, whose id the caller then uses for the other compose file
// calls.
Pending<ComposeFile> ApiClient::importGitComposeFile(const std::string& repositoryId,
                                                     const std::string& name,
                                                     const std::string& path,
                                                     const std::string& ref) {
  Json body = {{"name", name}, {"ref", ref}, {"path", path}};
  return call<ComposeFile>(
      {"POST", repoPath(repositoryId) + "/import", {}, bodyText(body)},
      [](const HttpReply& r) { return readRecord<ComposeFile>(r, 201, serverErrorText); });
}

Pending<ComposeFile> ApiClient::generateGitComposeFile(const std::string& repositoryId,
                                                       const std::string& name,
                                                       const std::string& ref,
                                                       const std::string& contextPath,
                                                       const std::string& dockerfile, int64_t port,
                                                       const std::vector<std::string>& envKeys) {
  // Each inner pair begins with a string, which is what makes the outer braces an object and not
  // an array. The port goes out as a JSON number, without a range check here, and an empty
  // `envKeys` is sent as `[]`.
  Json body = {
      {"name", name}, {"ref", ref},        {"contextPath", contextPath}, {"dockerfile", dockerfile},
      {"port", port}, {"envKeys", envKeys}};
  return call<ComposeFile>(
      {"POST", repoPath(repositoryId) + "/generate-compose", {}, bodyText(body)},
      [](const HttpReply& r) { return readRecord<ComposeFile>(r, 201, serverErrorText); });
}

}  // namespace vl::app
