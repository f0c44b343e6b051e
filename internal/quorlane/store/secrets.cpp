/*
 * Reads and writes secret records and the per-user grants on them through parameterised SQL.
 * Metadata queries share one column list and one row scanner, and the sealed value is selected by
 * separate methods, so a plain Secret does not carry it. State changes such as replacing, claiming
 * a download or revoking are single UPDATE statements whose conditions settle races in the
 * database, not in this process. Expiry is exclusive throughout: at the very instant of expires_at
 * a secret or grant has already lapsed. Methods differ on unknown ids: some return ErrNotFound,
 * others count it as success.
 */
#include "internal/quorlane/store/secrets.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// The order is a contract with scanSecret, which reads the cells by position. A column added,
// removed or moved here needs the same change there.
constexpr std::string_view kSecretColumns =
    "id, name, kind, username, database_id, version, owner_id, expires_at, downloaded_at, "
    "rotated_at, "
    "revoked_at, created_at";

// Takes the twelve cells of kSecretColumns from the reader in order and leaves it just behind
// them, so a caller may select further columns after the list and read them next. Read errors are
// checked once, after the last cell.
Result<Secret> scanSecret(sql::RowReader& r) {
  Secret s;
  s.ID = r.Text();
  s.Name = r.Text();
  s.Kind = r.Text();
  s.Username = r.Text();
  s.DatabaseID = r.OptText();
  s.Version = r.Int();
  s.OwnerID = r.OptText();
  s.ExpiresAt = r.OptTime();
  s.DownloadedAt = r.OptTime();
  s.RotatedAt = r.OptTime();
  s.RevokedAt = r.OptTime();
  s.CreatedAt = r.Time();
  if (auto st = r.Err(); !st) return Fail(st.error());
  return s;
}

// Accepts the result of exec directly, so a failed query passes through as its own error. One
// unreadable row fails the whole list; no partial list is returned.
Result<std::vector<Secret>> secretList(Result<pg::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<Secret> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    auto s = scanSecret(r);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

// Revocation counts whatever `at` is, even for a time before the secret was revoked. The expiry
// instant itself is outside: with expiry 12:00:00, a secret is active at 11:59:59 and no longer at
// 12:00:00.
bool Secret::Active(std::chrono::system_clock::time_point at) const {
  if (RevokedAt) return false;
  return !ExpiresAt || at < *ExpiresAt;
}

void to_json(nlohmann::json& j, const Secret& s) {
  j = nlohmann::json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["kind"] = s.Kind;
  j["username"] = s.Username;
  json::SetOptional(j, "databaseId", s.DatabaseID);
  j["version"] = s.Version;
  json::SetOptional(j, "ownerId", s.OwnerID);
  sql::SetTime(j, "expiresAt", s.ExpiresAt);
  sql::SetTime(j, "downloadedAt", s.DownloadedAt);
  sql::SetTime(j, "rotatedAt", s.RotatedAt);
  sql::SetTime(j, "revokedAt", s.RevokedAt);
  j["createdAt"] = FormatRFC3339(s.CreatedAt);
}

void to_json(nlohmann::json& j, const SecretGrant& g) {
  j = nlohmann::json::object();
  j["secretId"] = g.SecretID;
  j["userId"] = g.UserID;
  j["email"] = g.Email;
  json::SetOptional(j, "grantedBy", g.GrantedBy);
  sql::SetTime(j, "expiresAt", g.ExpiresAt);
  j["createdAt"] = FormatRFC3339(g.CreatedAt);
}

Result<std::string> SecretQueries::CreateSecret(const Context& ctx, const NewSecret& in) {
  // Empty owner and database ids become NULL, since an empty string could not name a row. Columns
  // not listed here, such as the version and creation time, get their values from the table.
  auto rows = exec(ctx,
                   "INSERT INTO secrets (name, kind, username, value_ciphertext, owner_id, "
                   "database_id, expires_at) "
                   "VALUES ($1, $2, $3, $4::bytea, $5, $6, $7) RETURNING id",
                   in.Name, in.Kind, in.Username, pg::ByteaParam(in.Ciphertext),
                   sql::NullIfEmpty(in.OwnerID), sql::NullIfEmpty(in.DatabaseID),
                   sql::OptTimeParam(in.ExpiresAt));
  if (!rows) return Fail(rows.error());
  // A successful single-row INSERT with RETURNING yields exactly one row, so the index needs no
  // check.
  return (*rows)[0].Text(0);
}

// Finds revoked and expired secrets as well; whether one may still be used is answered by
// Secret::Active.
Result<Secret> SecretQueries::GetSecret(const Context& ctx, std::string_view id) {
  auto rows = exec(ctx, fmt::format("SELECT {} FROM secrets WHERE id = $1", kSecretColumns), id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  sql::RowReader r((*rows)[0]);
  return scanSecret(r);
}

Result<SecretCiphertext> SecretQueries::GetSecretCiphertext(const Context& ctx,
                                                            std::string_view id) {
  // The sealed value is selected last, behind the shared columns, so that it is the next cell once
  // scanSecret has read its own.
  auto rows = exec(
      ctx, fmt::format("SELECT {}, value_ciphertext FROM secrets WHERE id = $1", kSecretColumns),
      id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  sql::RowReader r((*rows)[0]);
  auto s = scanSecret(r);
  if (!s) return Fail(s.error());
  return SecretCiphertext{std::move(*s), r.Bytes()};
}

// Ids without a row are missing from the map, so a caller has to compare the keys with what it
// asked for. An id listed twice still gives one entry. Text that is not a UUID makes the cast, and
// with it the whole call, fail.
Result<std::map<std::string, std::string>> SecretQueries::SecretCiphertexts(
    const Context& ctx, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto rows = exec(ctx, "SELECT id, value_ciphertext FROM secrets WHERE id = ANY($1::uuid[])",
                   sql::ArrayParam(ids));
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) out.emplace(row.Text(0), row.Bytes(1));
  return out;
}

// The inner join drops secrets not linked to a database instance. Expiry is not looked at, so
// expired but unrevoked values are included. The id breaks ties between equal creation times and
// keeps the order stable.
Result<std::vector<std::string>> SecretQueries::ServerSecretCiphertexts(
    const Context& ctx, std::string_view server_id) {
  auto rows = exec(
      ctx,
      "SELECT s.value_ciphertext FROM secrets s JOIN database_instances d ON d.id = s.database_id "
      "WHERE d.server_id = $1 AND s.revoked_at IS NULL ORDER BY s.created_at, s.id",
      server_id);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(row.Bytes(0));
  return out;
}

Result<std::vector<Secret>> SecretQueries::ListSecretsForDatabase(const Context& ctx,
                                                                  std::string_view database_id) {
  // The CASE turns the kind into a rank, so an old admin secret still comes before a newer token.
  // Revoked and expired secrets are listed too.
  return secretList(
      exec(ctx,
           fmt::format("SELECT {} FROM secrets WHERE database_id = $1 ORDER BY "
                       "CASE kind WHEN 'admin' THEN 0 WHEN 'token' THEN 1 ELSE 2 END, "
                       "created_at DESC, id",
                       kSecretColumns),
           database_id));
}

// Replaces any earlier database link of the listed secrets. Ids without a row are passed over
// without an error.
Status SecretQueries::LinkSecretsToDatabase(const Context& ctx, std::string_view database_id,
                                            const std::vector<std::string>& secret_ids) {
  if (secret_ids.empty()) return Ok();
  return sql::Done(exec(ctx, "UPDATE secrets SET database_id = $1 WHERE id = ANY($2::uuid[])",
                        database_id, sql::ArrayParam(secret_ids)));
}

Status SecretQueries::DeleteSecrets(const Context& ctx,
                                    const std::vector<std::string>& secret_ids) {
  // Nothing to delete counts as success and saves the query.
  if (secret_ids.empty()) return Ok();
  return sql::Done(
      exec(ctx, "DELETE FROM secrets WHERE id = ANY($1::uuid[])", sql::ArrayParam(secret_ids)));
}

Status SecretQueries::ReplaceSecretValue(const Context& ctx, std::string_view id,
                                         std::string_view ciphertext) {
  // One statement changes value, version and download mark together, so no reader sees the new
  // value with the old version. The database does the increment, so two concurrent replacements of
  // version 1 end at 3. Revocation and expiry stay as they were: a new value does not revive a
  // revoked secret.
  auto rows = exec(
      ctx,
      "UPDATE secrets SET value_ciphertext = $2::bytea, version = version + 1, rotated_at = now(), "
      "downloaded_at = NULL WHERE id = $1",
      id, pg::ByteaParam(ciphertext));
  if (!rows) return Fail(rows.error());
  if (rows->Affected() == 0) return Fail(ErrNotFound);
  return Ok();
}

Result<bool> SecretQueries::ClaimSecretDownload(const Context& ctx, std::string_view id) {
  // Of two simultaneous calls, the second waits for the row lock, checks the condition again,
  // finds downloaded_at set and changes no row. Splitting this into a read and a later write would
  // let both succeed. An unknown id also gives false, not ErrNotFound.
  auto rows = exec(
      ctx, "UPDATE secrets SET downloaded_at = now() WHERE id = $1 AND downloaded_at IS NULL", id);
  if (!rows) return Fail(rows.error());
  return rows->Affected() == 1;
}

// The IS NULL condition makes a repeat match no row, which still counts as success, as does an
// unknown id.
Status SecretQueries::RevokeSecret(const Context& ctx, std::string_view id) {
  return sql::Done(
      exec(ctx, "UPDATE secrets SET revoked_at = now() WHERE id = $1 AND revoked_at IS NULL", id));
}

// The comparison includes `at`, mirroring Secret::Active: a temporary secret turns up here from
// the same instant it stops being active. Revoking it takes it off the list, and the longest
// expired come first.
Result<std::vector<Secret>> SecretQueries::ExpiredTemporarySecrets(
    const Context& ctx, std::chrono::system_clock::time_point at) {
  return secretList(
      exec(ctx,
           fmt::format("SELECT {} FROM secrets WHERE kind = 'temporary' AND revoked_at IS NULL "
                       "AND expires_at IS NOT NULL AND expires_at <= $1 ORDER BY expires_at, id",
                       kSecretColumns),
           sql::TimeParam(at)));
}

Result<std::vector<SecretGrant>> SecretQueries::ListSecretGrants(const Context& ctx,
                                                                 std::string_view secret_id) {
  // Expired grants are listed as well. The e-mail comes from the user's current row, not from a
  // copy in the grant.
  auto rows =
      exec(ctx,
           "SELECT g.secret_id, g.user_id, u.email, g.granted_by, g.expires_at, g.created_at "
           "FROM secret_grants g JOIN users u ON u.id = g.user_id WHERE g.secret_id = $1 "
           "ORDER BY u.email",
           secret_id);
  if (!rows) return Fail(rows.error());
  std::vector<SecretGrant> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    // Cells are read by position, so these lines must keep the order of the SELECT above.
    SecretGrant g;
    g.SecretID = r.Text();
    g.UserID = r.Text();
    g.Email = r.Text();
    g.GrantedBy = r.OptText();
    g.ExpiresAt = r.OptTime();
    g.CreatedAt = r.Time();
    if (auto st = r.Err(); !st) return Fail(st.error());
    out.push_back(std::move(g));
  }
  return out;
}

Status SecretQueries::UpsertSecretGrant(
    const Context& ctx, std::string_view secret_id, std::string_view user_id,
    std::string_view granted_by,
    const std::optional<std::chrono::system_clock::time_point>& expires_at) {
  // A user has at most one grant per secret; granting again overwrites granter and expiry and
  // renews the creation time. Nothing is merged: a call without expiry turns a grant that would
  // have ended in an hour into a permanent one.
  return sql::Done(
      exec(ctx,
           "INSERT INTO secret_grants (secret_id, user_id, granted_by, expires_at) VALUES ($1, $2, "
           "$3, $4) "
           "ON CONFLICT (secret_id, user_id) DO UPDATE SET granted_by = EXCLUDED.granted_by, "
           "expires_at = EXCLUDED.expires_at, created_at = now()",
           secret_id, user_id, sql::NullIfEmpty(granted_by), sql::OptTimeParam(expires_at)));
}

// Removing a grant that does not exist is a success, so the call can be repeated.
Status SecretQueries::DeleteSecretGrant(const Context& ctx, std::string_view secret_id,
                                        std::string_view user_id) {
  return sql::Done(exec(ctx, "DELETE FROM secret_grants WHERE secret_id = $1 AND user_id = $2",
                        secret_id, user_id));
}

Result<bool> SecretQueries::HasActiveSecretGrant(const Context& ctx, std::string_view secret_id,
                                                 std::string_view user_id,
                                                 std::chrono::system_clock::time_point at) {
  // Looks at the grant alone, not at whether the secret itself is revoked or expired. SELECT
  // EXISTS returns one row even without a match, so reading the first row is valid.
  auto rows =
      exec(ctx,
           "SELECT EXISTS (SELECT 1 FROM secret_grants WHERE secret_id = $1 AND user_id = $2 "
           "AND (expires_at IS NULL OR expires_at > $3))",
           secret_id, user_id, sql::TimeParam(at));
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Bool(0);
}

}  // namespace vl::store
