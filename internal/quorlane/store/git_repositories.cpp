/*
 * Keeps Git repository records in one table, sealing the token and the webhook secret before a
 * write and opening them after a read. Both reads share a column list and a row scanner, so they
 * fail alike when a credential cannot be opened. Create and update refuse a URL with embedded
 * credentials before they seal or query anything. A write by id that touches no row becomes
 * ErrNotFound, and a unique violation on create or update becomes the name-taken error.
 */
#include "internal/quorlane/store/git_repositories.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// scanRepo reads these by position, so the order here and the order of its reads must change
// together; a column added to one alone shifts the fields after it.
constexpr std::string_view kRepoColumns =
    "id, name, provider, url, username, token, default_branch, webhook_secret, created_by, "
    "created_at, updated_at";

// Does not look at which constraint was violated, so a further unique constraint on the table
// would also be reported as a taken name.
Error nameTakenOr(const Error& err) {
  if (pg::IsUniqueViolation(err)) return ErrGitRepositoryNameTaken;
  return err;
}

}  // namespace

bool GitURLHasCredentials(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;  // scp-like "git@host:path": an SSH user only
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info, so a raw one inside a password stays part of it.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view userinfo = authority.substr(0, at);
  // A password anywhere; over HTTP any user name too (it is the token's place).
  return userinfo.find(':') != std::string_view::npos || scheme == "http" || scheme == "https";
}

// Leaves out the token and the webhook secret; clients learn only whether a token is set.
void to_json(nlohmann::json& j, const GitRepository& r) {
  j = nlohmann::json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["provider"] = r.Provider;
  j["url"] = r.URL;
  if (!r.Username.empty()) j["username"] = r.Username;
  j["hasToken"] = r.HasToken;
  j["defaultBranch"] = r.DefaultBranch;
  json::SetOptional(j, "createdBy", r.CreatedBy);
  j["createdAt"] = FormatRFC3339(r.CreatedAt);
  j["updatedAt"] = FormatRFC3339(r.UpdatedAt);
}

namespace {

// The caller passes in how to open a sealed value, since this free function has no store of its
// own.
template <class Open>
Result<GitRepository> scanRepo(const pg::Rows::Row& row, const Open& open) {
  sql::RowReader r(row);
  GitRepository g;
  g.ID = r.Text();
  g.Name = r.Text();
  g.Provider = r.Text();
  g.URL = r.Text();
  g.Username = r.Text();
  std::string token = r.Text();
  g.DefaultBranch = r.Text();
  std::string secret = r.Text();
  g.CreatedBy = r.OptText();
  g.CreatedAt = r.Time();
  g.UpdatedAt = r.Time();
  // The reads above report failure only here, so this check comes before the credentials are
  // opened.
  if (auto st = r.Err(); !st) return Fail(st.error());
  auto t = open(token);
  if (!t) return Fail(Wrap(t.error(), "git repository token"));
  auto s = open(secret);
  if (!s) return Fail(Wrap(s.error(), "git repository webhook secret"));
  g.Token = std::move(*t);
  g.WebhookSecret = std::move(*s);
  // Derived from the opened token, so it must follow the assignment above.
  g.HasToken = !g.Token.empty();
  return g;
}

}  // namespace

Result<std::vector<GitRepository>> GitRepositoryQueries::ListGitRepositories(const Context& ctx) {
  auto rows = exec(ctx, fmt::format("SELECT {} FROM git_repositories ORDER BY name", kRepoColumns));
  if (!rows) return Fail(rows.error());
  std::vector<GitRepository> out;
  out.reserve(rows->size());
  auto open = [this](std::string_view v) { return openCredential(v); };
  for (const auto& row : *rows) {
    // One row that cannot be read or opened fails the whole list; no partial result is returned.
    auto g = scanRepo(row, open);
    if (!g) return Fail(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

Result<GitRepository> GitRepositoryQueries::GetGitRepository(const Context& ctx,
                                                             std::string_view id) {
  auto rows =
      exec(ctx, fmt::format("SELECT {} FROM git_repositories WHERE id = $1", kRepoColumns), id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  return scanRepo((*rows)[0], [this](std::string_view v) { return openCredential(v); });
}

Result<std::string> GitRepositoryQueries::CreateGitRepository(const Context& ctx,
                                                              const GitRepository& r,
                                                              std::string_view created_by) {
  // The URL is stored unsealed and appears in the JSON, so a password in it would bypass the
  // sealing below.
  if (GitURLHasCredentials(r.URL)) return Fail(ErrGitURLHasCredentials);
  auto token = sealCredential(r.Token);
  if (!token) return Fail(token.error());
  auto secret = sealCredential(r.WebhookSecret);
  if (!secret) return Fail(secret.error());
  auto rows = exec(ctx,
                   "INSERT INTO git_repositories (name, provider, url, username, token, "
                   "default_branch, webhook_secret, created_by) VALUES ($1, $2, $3, $4, $5, $6, "
                   "$7, $8) RETURNING id",
                   r.Name, r.Provider, r.URL, r.Username, *token, r.DefaultBranch, *secret,
                   sql::NullIfEmpty(created_by));
  if (!rows) return Fail(nameTakenOr(rows.error()));
  return (*rows)[0].Text(0);
}

Status GitRepositoryQueries::UpdateGitRepository(const Context& ctx, const GitRepository& r,
                                                 bool replace_token) {
  if (GitURLHasCredentials(r.URL)) return Fail(ErrGitURLHasCredentials);
  // Without replacement a sealed empty text is sent only to fill $8; the CASE then keeps the
  // stored token. The webhook secret is not written here at all.
  auto token = sealCredential(replace_token ? r.Token : "");
  if (!token) return Fail(token.error());
  auto rows =
      exec(ctx,
           "UPDATE git_repositories SET name = $2, provider = $3, url = $4, username = "
           "$5, default_branch = $6, token = CASE WHEN $7::boolean THEN $8 ELSE token END, "
           "updated_at = now() WHERE id = $1",
           r.ID, r.Name, r.Provider, r.URL, r.Username, r.DefaultBranch, replace_token, *token);
  if (!rows) return Fail(nameTakenOr(rows.error()));
  // PostgreSQL counts matched rows even when no value changes, so zero means the id is unknown.
  if (rows->Affected() == 0) return Fail(ErrNotFound);
  return Ok();
}

// Overwrites the secret in place: the previous one is not kept in the row.
Status GitRepositoryQueries::RotateGitWebhookSecret(const Context& ctx, std::string_view id,
                                                    std::string_view secret) {
  auto sealed = sealCredential(secret);
  if (!sealed) return Fail(sealed.error());
  auto rows =
      exec(ctx, "UPDATE git_repositories SET webhook_secret = $2, updated_at = now() WHERE id = $1",
           id, *sealed);
  if (!rows) return Fail(rows.error());
  if (rows->Affected() == 0) return Fail(ErrNotFound);
  return Ok();
}

Status GitRepositoryQueries::DeleteGitRepository(const Context& ctx, std::string_view id) {
  auto rows = exec(ctx, "DELETE FROM git_repositories WHERE id = $1", id);
  if (!rows) return Fail(rows.error());
  // Deleting the same id a second time therefore fails with ErrNotFound.
  if (rows->Affected() == 0) return Fail(ErrNotFound);
  return Ok();
}

}  // namespace vl::store
