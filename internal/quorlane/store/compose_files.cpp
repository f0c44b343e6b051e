/*
 * Keeps compose files and their earlier versions in PostgreSQL and turns the rows into structs and
 * JSON. Reads of the current files share one column list and one row scanner, and they leave out
 * files marked as deleted. Edits by hand and syncs from Git meet in one transaction, which locks
 * the file, copies its old state into the history and then raises the version. Deletion is refused
 * while a deployment still uses the file, and the row is only marked when removed deployments
 * still refer to it.
 */
#include "internal/quorlane/store/compose_files.h"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// The scanner below reads by position, so a column added or moved here needs the same change
// there.
constexpr std::string_view kFileColumns =
    "id, name, content, version, created_by, created_at, updated_at, git_repository_id, git_ref, "
    "git_path, git_commit, git_synced_at";

// The reader is checked once after the last column, so a value that cannot be read fails the whole
// row and no half-filled file is returned.
Result<ComposeFile> scanFile(const pg::Rows::Row& row) {
  sql::RowReader r(row);
  ComposeFile f;
  f.ID = r.Text();
  f.Name = r.Text();
  f.Content = r.Text();
  f.Version = r.Int();
  f.CreatedBy = r.OptText();
  f.CreatedAt = r.Time();
  f.UpdatedAt = r.Time();
  f.GitRepositoryID = r.OptText();
  f.GitRef = r.Text();
  f.GitPath = r.Text();
  f.GitCommit = r.Text();
  f.GitSyncedAt = r.OptTime();
  if (auto st = r.Err(); !st) return Fail(st.error());
  return f;
}

// Takes the query's result as it is, so callers can pass a statement straight in; a failed query
// or the first unreadable row fails the whole list.
Result<std::vector<ComposeFile>> fileList(Result<pg::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<ComposeFile> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto f = scanFile(row);
    if (!f) return Fail(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

// Turns a unique violation into the error callers can show as a taken name. Other errors pass
// through unchanged.
Error nameTakenOr(const Error& err) {
  if (pg::IsUniqueViolation(err)) return ErrComposeFileNameTaken;
  return err;
}

}  // namespace

// The sync time is written only when there is one, so readers must expect the key to be absent.
void to_json(nlohmann::json& j, const ComposeFile& f) {
  j = nlohmann::json::object();
  j["id"] = f.ID;
  j["name"] = f.Name;
  j["content"] = f.Content;
  j["version"] = f.Version;
  json::SetOptional(j, "createdBy", f.CreatedBy);
  j["createdAt"] = FormatRFC3339(f.CreatedAt);
  j["updatedAt"] = FormatRFC3339(f.UpdatedAt);
  json::SetOptional(j, "gitRepositoryId", f.GitRepositoryID);
  sql::SetText(j, "gitRef", f.GitRef);
  sql::SetText(j, "gitPath", f.GitPath);
  sql::SetText(j, "gitCommit", f.GitCommit);
  if (f.GitSyncedAt) j["gitSyncedAt"] = FormatRFC3339(*f.GitSyncedAt);
}

void to_json(nlohmann::json& j, const ComposeFileVersion& v) {
  j = nlohmann::json::object();
  j["id"] = v.ID;
  j["composeFileId"] = v.ComposeFileID;
  j["versionNumber"] = v.VersionNumber;
  j["name"] = v.Name;
  j["content"] = v.Content;
  sql::SetText(j, "gitCommit", v.GitCommit);
  json::SetOptional(j, "createdBy", v.CreatedBy);
  j["createdAt"] = FormatRFC3339(v.CreatedAt);
}

// Carries no content, so a list of many versions stays small; the content comes with the single
// version.
void to_json(nlohmann::json& j, const ComposeFileVersionSummary& v) {
  j = nlohmann::json::object();
  j["id"] = v.ID;
  j["versionNumber"] = v.VersionNumber;
  j["name"] = v.Name;
  sql::SetText(j, "gitCommit", v.GitCommit);
  json::SetOptional(j, "createdBy", v.CreatedBy);
  j["createdAt"] = FormatRFC3339(v.CreatedAt);
}

// For a file "web" on two servers this reads "used by 2 active deployment(s): web on a, web on b",
// followed by the advice to remove them.
std::string ComposeFileInUseError::Message() const {
  return fmt::format(
      "this compose file is used by {} active deployment(s): {} \u2014 remove them "
      "first",
      Deployments.size(), fmt::join(Deployments, ", "));
}

Result<std::vector<ComposeFile>> ComposeFileQueries::ListComposeFiles(const Context& ctx) {
  return fileList(exec(ctx, fmt::format("SELECT {} FROM compose_files WHERE deleted_at IS NULL "
                                        "ORDER BY name",
                                        kFileColumns)));
}

Result<std::vector<ComposeFile>> ComposeFileQueries::ListComposeFilesByGitRepository(
    const Context& ctx, std::string_view repo_id) {
  return fileList(exec(ctx,
                       fmt::format("SELECT {} FROM compose_files WHERE deleted_at IS NULL AND "
                                   "git_repository_id = $1 ORDER BY name",
                                   kFileColumns),
                       repo_id));
}

// A file marked as deleted is reported as not found, the same as an id that never existed.
Result<ComposeFile> ComposeFileQueries::GetComposeFile(const Context& ctx, std::string_view id) {
  auto rows = exec(ctx,
                   fmt::format("SELECT {} FROM compose_files WHERE id = $1 AND deleted_at IS NULL",
                               kFileColumns),
                   id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  return scanFile((*rows)[0]);
}

// Sets no version number and writes no history: the number comes from the table, and the first
// history row appears with the first change.
Result<std::string> ComposeFileQueries::CreateComposeFile(const Context& ctx, std::string_view name,
                                                          std::string_view content,
                                                          std::string_view created_by) {
  auto rows = exec(ctx,
                   "INSERT INTO compose_files (name, content, created_by) VALUES ($1, $2, $3) "
                   "RETURNING id",
                   name, content, sql::NullIfEmpty(created_by));
  if (!rows) return Fail(nameTakenOr(rows.error()));
  return (*rows)[0].Text(0);
}

// Passes no commit, which tells the shared transaction that this is an edit by hand and that the
// recorded Git commit and sync time stay as they are.
Status ComposeFileQueries::UpdateComposeFile(const Context& ctx, std::string_view id,
                                             std::string_view name, std::string_view content) {
  return updateTx(ctx, id, std::string(name), content, std::nullopt);
}

Status ComposeFileQueries::UpdateComposeFileFromGit(const Context& ctx, std::string_view id,
                                                    std::string_view content,
                                                    std::string_view git_commit) {
  // The name is the one read under the row lock, so a rename in between is kept.
  return updateTx(ctx, id, std::nullopt, content, std::string(git_commit));
}

// An absent name keeps the stored one, and an absent commit marks an edit by hand. If a file at
// version 3 changes from A to B, the history gets a row numbered 3 with A, and the file becomes
// version 4 with B.
Status ComposeFileQueries::updateTx(const Context& ctx, std::string_view id,
                                    const std::optional<std::string>& new_name,
                                    std::string_view content,
                                    const std::optional<std::string>& git_commit) {
  return inTx(ctx, [&](pg::Conn& c) -> Status {
    // The row lock makes concurrent updates take turns, so the second sees the version and content
    // left by the first. Without it both could copy the same old version into the history.
    auto cur = c.Exec(ctx,
                      "SELECT name, content, version, created_by, git_commit FROM compose_files "
                      "WHERE id = $1 AND deleted_at IS NULL FOR UPDATE",
                      id);
    if (!cur) return Fail(cur.error());
    if (cur->empty()) return Fail(ErrNotFound);
    auto row = (*cur)[0];
    std::string name = new_name.value_or(row.Text(0));
    // Nothing changed, so no version is made and the update time stays. A sync still records its
    // commit and time, because the file is now known to match that commit.
    if (name == row.Text(0) && content == row.Text(1)) {
      if (!git_commit) return Ok();
      auto r = c.Exec(ctx,
                      "UPDATE compose_files SET git_commit = $2, git_synced_at = now() WHERE id "
                      "= $1",
                      id, *git_commit);
      if (!r) return Fail(r.error());
      return Ok();
    }
    // Stores the values read under the lock, including the commit the old content was recorded
    // with. The creator is the one on the file's row, not whoever makes this change, and it is
    // passed on as a raw value so that NULL stays NULL.
    auto hist = c.Exec(ctx,
                       "INSERT INTO compose_file_versions (compose_file_id, version_number, name, "
                       "content, created_by, git_commit) VALUES ($1, $2, $3, $4, $5, $6)",
                       id, row.Int(2), row.Text(0), row.Text(1), row.Value(3), row.Text(4));
    if (!hist) return Fail(hist.error());
    // Only a sync touches the Git columns. The version is raised by the database from the locked
    // row, so it ends one above the number just put into the history.
    Result<pg::Rows> upd =
        git_commit ? c.Exec(ctx,
                            "UPDATE compose_files SET name = $2, content = $3, version = version "
                            "+ 1, updated_at = now(), git_commit = $4, git_synced_at = now() "
                            "WHERE id = $1",
                            id, name, content, *git_commit)
                   : c.Exec(ctx,
                            "UPDATE compose_files SET name = $2, content = $3, version = version "
                            "+ 1, updated_at = now() WHERE id = $1",
                            id, name, content);
    // A rename can hit a name already in use; the failure rolls back the history row as well.
    if (!upd) return Fail(nameTakenOr(upd.error()));
    return Ok();
  });
}

// Without a repository the link is removed and the recorded commit is cleared with it. Only the
// link changes: the content, the version and the history are left alone.
Status ComposeFileQueries::SetComposeFileGitLink(const Context& ctx, std::string_view id,
                                                 const std::optional<std::string>& repo_id,
                                                 std::string_view ref, std::string_view path) {
  auto rows = exec(ctx,
                   "UPDATE compose_files SET git_repository_id = $2, git_ref = $3, git_path = $4, "
                   "git_commit = CASE WHEN $2::uuid IS NULL THEN '' ELSE git_commit END, "
                   "updated_at = now() WHERE id = $1 AND deleted_at IS NULL",
                   id, repo_id, ref, path);
  if (!rows) return Fail(rows.error());
  // The statement succeeds even when it matches no row, so a missing or deleted file shows only in
  // the count.
  if (rows->Affected() == 0) return Fail(ErrNotFound);
  return Ok();
}

// Locks the file, looks for deployments in use, and then picks between marking and removing the
// row, all in one transaction, so a failed step leaves the file as it was.
Status ComposeFileQueries::DeleteComposeFile(const Context& ctx, std::string_view id) {
  return inTx(ctx, [&](pg::Conn& c) -> Status {
    auto file = c.Exec(
        ctx, "SELECT name FROM compose_files WHERE id = $1 AND deleted_at IS NULL FOR UPDATE", id);
    if (!file) return Fail(file.error());
    if (file->empty()) return Fail(ErrNotFound);
    std::string name = (*file)[0].Text(0);
    // A deployment counts as active in any phase but "removed". The left join keeps those whose
    // server row is gone, and empty names are turned into NULL so that the label falls from
    // hostname to name to "unknown server".
    auto active = c.Exec(ctx,
                         "SELECT COALESCE(NULLIF(s.hostname, ''), NULLIF(s.name, ''), 'unknown "
                         "server') FROM deployments d LEFT JOIN servers s ON s.id = d.server_id "
                         "WHERE d.compose_file_id = $1 AND d.phase <> 'removed' "
                         "ORDER BY d.created_at, d.id",
                         id);
    if (!active) return Fail(active.error());
    if (!active->empty()) {
      // The error carries the text for people and the list itself as its detail, so a caller can
      // get at the deployments without parsing the message.
      ComposeFileInUseError inUse;
      for (const auto& row : *active) inUse.Deployments.push_back(name + " on " + row.Text(0));
      return Fail(Error(inUse.Message()).WithDetail(std::move(inUse)));
    }
    auto any =
        c.Exec(ctx, "SELECT EXISTS (SELECT 1 FROM deployments WHERE compose_file_id = $1)", id);
    if (!any) return Fail(any.error());
    // Any deployment left at this point was removed but still refers to the file, so the row is
    // kept and marked as deleted. Its repository link is cleared so that it no longer holds on to
    // the repository. A file no deployment refers to is deleted outright.
    auto r = (*any)[0].Bool(0)
                 ? c.Exec(ctx,
                          "UPDATE compose_files SET deleted_at = now(), git_repository_id = NULL "
                          "WHERE id = $1",
                          id)
                 : c.Exec(ctx, "DELETE FROM compose_files WHERE id = $1", id);
    if (!r) return Fail(r.error());
    return Ok();
  });
}

// Gives the newest version first. The file itself is not looked up, so an unknown id yields an
// empty list and not an error, and the current content is not among the entries.
Result<std::vector<ComposeFileVersionSummary>> ComposeFileQueries::ListComposeFileVersions(
    const Context& ctx, std::string_view id) {
  auto rows = exec(ctx,
                   "SELECT id, version_number, name, git_commit, created_by, created_at FROM "
                   "compose_file_versions WHERE compose_file_id = $1 ORDER BY version_number DESC",
                   id);
  if (!rows) return Fail(rows.error());
  std::vector<ComposeFileVersionSummary> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    sql::RowReader r(row);
    ComposeFileVersionSummary v;
    v.ID = r.Text();
    v.VersionNumber = r.Int();
    v.Name = r.Text();
    v.GitCommit = r.Text();
    v.CreatedBy = r.OptText();
    v.CreatedAt = r.Time();
    if (auto st = r.Err(); !st) return Fail(st.error());
    out.push_back(std::move(v));
  }
  return out;
}

// Both ids must match, so asking for a version of another file gives not found and not that file's
// content.
Result<ComposeFileVersion> ComposeFileQueries::GetComposeFileVersion(const Context& ctx,
                                                                     std::string_view id,
                                                                     std::string_view version_id) {
  auto rows = exec(ctx,
                   "SELECT id, compose_file_id, version_number, name, content, git_commit, "
                   "created_by, created_at FROM compose_file_versions WHERE id = $2 AND "
                   "compose_file_id = $1",
                   id, version_id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  sql::RowReader r((*rows)[0]);
  ComposeFileVersion v;
  v.ID = r.Text();
  v.ComposeFileID = r.Text();
  v.VersionNumber = r.Int();
  v.Name = r.Text();
  v.Content = r.Text();
  v.GitCommit = r.Text();
  v.CreatedBy = r.OptText();
  v.CreatedAt = r.Time();
  if (auto st = r.Err(); !st) return Fail(st.error());
  return v;
}

}  // namespace vl::store
