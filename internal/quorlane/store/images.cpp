/*
 * Runs the SQL for image registries, approved image patterns, the policy switch and image scans,
 * and turns rows into structs and structs into JSON. Full-row reads share one shape: a column list
 * is formatted into the SELECT, and a scan function takes the columns by position before it asks
 * the reader for an error. Registry passwords go through sealCredential on the way in and
 * openCredential on the way out, so callers handle plain text while the table holds the sealed
 * form. Image approval is decided in memory over the loaded patterns, not in SQL.
 */
#include "internal/quorlane/store/images.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/imageref/imageref.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// These lists are a contract with the scan functions, which read by position and not by name: a
// column added or moved here must be added or moved in the matching function too.
constexpr std::string_view kRegistryColumns = "id, name, url, username, password, created_at";
constexpr std::string_view kApprovedColumns = "id, pattern, note, created_by, created_at";
// raw_result is cast to text so that it can be read as a string. The upsert casts it to jsonb, so
// key order and spacing of the original report are not kept.
constexpr std::string_view kScanColumns =
    "id, image_ref, scanned_at, critical_count, high_count, medium_count, low_count, "
    "unknown_count, raw_result::text, error";

Result<ApprovedImage> scanApprovedImage(sql::RowReader& r) {
  ApprovedImage a;
  a.ID = r.Text();
  a.Pattern = r.Text();
  a.Note = r.Text();
  a.CreatedBy = r.OptText();
  a.CreatedAt = r.Time();
  // The reads above report nothing by themselves; this one check after the last of them decides
  // whether the struct may be used.
  if (auto st = r.Err(); !st) return Fail(st.error());
  return a;
}

Result<ImageScan> scanImageScan(sql::RowReader& r) {
  ImageScan s;
  s.ID = r.Text();
  s.ImageRef = r.Text();
  s.ScannedAt = r.Time();
  s.CriticalCount = r.Int();
  s.HighCount = r.Int();
  s.MediumCount = r.Int();
  s.LowCount = r.Int();
  s.UnknownCount = r.Int();
  // SQL NULL becomes an empty string, which to_json below takes as no result.
  s.RawResult = r.OptText().value_or("");
  s.Error = r.Text();
  if (auto st = r.Err(); !st) return Fail(st.error());
  return s;
}

}  // namespace

void to_json(nlohmann::json& j, const Registry& r) {
  j = nlohmann::json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["url"] = r.URL;
  j["username"] = r.Username;
  j["createdAt"] = FormatRFC3339(r.CreatedAt);
}

void to_json(nlohmann::json& j, const ApprovedImage& a) {
  j = nlohmann::json::object();
  j["id"] = a.ID;
  j["pattern"] = a.Pattern;
  j["note"] = a.Note;
  json::SetOptional(j, "createdBy", a.CreatedBy);
  j["createdAt"] = FormatRFC3339(a.CreatedAt);
}

void to_json(nlohmann::json& j, const ImageScan& s) {
  j = nlohmann::json::object();
  j["id"] = s.ID;
  j["imageRef"] = s.ImageRef;
  j["scannedAt"] = FormatRFC3339(s.ScannedAt);
  j["criticalCount"] = s.CriticalCount;
  j["highCount"] = s.HighCount;
  j["mediumCount"] = s.MediumCount;
  j["lowCount"] = s.LowCount;
  j["unknownCount"] = s.UnknownCount;
  if (!s.RawResult.empty()) {
    // The report is embedded as a JSON value, not as a quoted string. Text that does not parse
    // leaves the key out, and the rest of the scan is still written.
    if (auto raw = json::Parse(s.RawResult)) j["rawResult"] = std::move(*raw);
  }
  if (!s.Error.empty()) j["error"] = s.Error;
}

Status ValidateImagePattern(std::string_view pattern) {
  return imageref::ValidatePattern(pattern);
}

namespace {

// Takes the opener as a parameter because opening a password is a member call on the store and
// this is a free function.
template <class Open>
Result<Registry> scanRegistry(sql::RowReader& r, const Open& open) {
  Registry g;
  g.ID = r.Text();
  g.Name = r.Text();
  g.URL = r.Text();
  g.Username = r.Text();
  std::string sealed = r.Text();
  g.CreatedAt = r.Time();
  // Checked before the password is opened, so a failed column read is reported as such and not as
  // a credential that would not open.
  if (auto st = r.Err(); !st) return Fail(st.error());
  auto plain = open(sealed);
  // The id tells which row failed when a whole list is being read.
  if (!plain) return Fail(Wrap(plain.error(), fmt::format("registry {} password", g.ID)));
  g.Password = std::move(*plain);
  return g;
}

}  // namespace

Result<std::vector<Registry>> ImageQueries::ListRegistries(const Context& ctx) {
  auto open = [this](std::string_view s) { return openCredential(s); };
  // One password that does not open fails the whole list; no partial result is returned.
  return sql::ScanAll<Registry>(
      exec(ctx, fmt::format("SELECT {} FROM registries ORDER BY name, id", kRegistryColumns)),
      [&](sql::RowReader& r) { return scanRegistry(r, open); });
}

Result<Registry> ImageQueries::GetRegistry(const Context& ctx, std::string_view id) {
  auto open = [this](std::string_view s) { return openCredential(s); };
  return sql::ScanOne<Registry>(
      exec(ctx, fmt::format("SELECT {} FROM registries WHERE id = $1", kRegistryColumns), id),
      [&](sql::RowReader& r) { return scanRegistry(r, open); }, ErrNotFound);
}

Result<std::string> ImageQueries::CreateRegistry(const Context& ctx, std::string_view name,
                                                 std::string_view url, std::string_view username,
                                                 std::string_view password) {
  // Sealing comes before the insert, so a failure here leaves the table untouched.
  auto sealed = sealCredential(password);
  if (!sealed) return Fail(sealed.error());
  auto rows = exec(ctx,
                   "INSERT INTO registries (name, url, username, password) VALUES ($1, $2, $3, $4) "
                   "RETURNING id",
                   name, url, username, *sealed);
  if (!rows) return Fail(rows.error());
  // A plain single-row INSERT with RETURNING that succeeds yields one row, so index 0 exists.
  return (*rows)[0].Text(0);
}

Status ImageQueries::DeleteRegistry(const Context& ctx, std::string_view id) {
  auto rows = exec(ctx, "DELETE FROM registries WHERE id = $1", id);
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<std::vector<ApprovedImage>> ImageQueries::ListApprovedImages(const Context& ctx) {
  return sql::ScanAll<ApprovedImage>(
      exec(ctx,
           fmt::format("SELECT {} FROM approved_images ORDER BY pattern, id", kApprovedColumns)),
      scanApprovedImage);
}

Result<std::string> ImageQueries::CreateApprovedImage(const Context& ctx, std::string_view pattern,
                                                      std::string_view note,
                                                      std::string_view created_by) {
  auto rows = exec(
      ctx,
      "INSERT INTO approved_images (pattern, note, created_by) VALUES ($1, $2, $3) RETURNING id",
      pattern, note, sql::NullIfEmpty(created_by));
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Text(0);
}

Status ImageQueries::DeleteApprovedImage(const Context& ctx, std::string_view id) {
  auto rows = exec(ctx, "DELETE FROM approved_images WHERE id = $1", id);
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<bool> ImageQueries::GetImagePolicyEnabled(const Context& ctx) {
  auto rows = exec(ctx, "SELECT enabled FROM image_policy_settings WHERE id = 1");
  if (!rows) return Fail(rows.error());
  // The switch lives in the row with id 1. If that row is absent the answer is ErrNotFound, not a
  // default of false.
  if (rows->empty()) return Fail(ErrNotFound);
  return (*rows)[0].Bool(0);
}

Status ImageQueries::SetImagePolicyEnabled(const Context& ctx, bool enabled) {
  auto rows = exec(ctx, "UPDATE image_policy_settings SET enabled = $1 WHERE id = 1", enabled);
  if (!rows) return Fail(rows.error());
  // An UPDATE that matches no row is still a success in SQL, so the affected count is what reveals
  // a missing settings row.
  if (rows->Affected() == 0) return Fail(ErrNotFound);
  return Ok();
}

// Loads the full pattern list on each call and stops at the first match; with no patterns the
// answer is false. The policy switch is not consulted, so a caller that wants it respected must
// read it separately.
Result<bool> ImageQueries::IsImageApproved(const Context& ctx, std::string_view image_ref) {
  auto patterns = ListApprovedImages(ctx);
  if (!patterns) return Fail(patterns.error());
  for (const auto& p : *patterns) {
    if (imageref::MatchesPattern(image_ref, p.Pattern)) return true;
  }
  return false;
}

// The ID and ScannedAt of the argument are ignored. On conflict the id is not among the updated
// columns, so the row keeps its id across scans. An empty RawResult is sent as NULL because an
// empty string is not valid JSON and the jsonb cast would fail.
Status ImageQueries::UpsertImageScan(const Context& ctx, const ImageScan& s) {
  auto rows = exec(ctx,
                   "INSERT INTO image_scans (image_ref, scanned_at, critical_count, high_count, "
                   "medium_count, low_count, unknown_count, raw_result, error) "
                   "VALUES ($1, now(), $2, $3, $4, $5, $6, $7::jsonb, $8) "
                   "ON CONFLICT (image_ref) DO UPDATE SET scanned_at = now(), "
                   "critical_count = EXCLUDED.critical_count, high_count = EXCLUDED.high_count, "
                   "medium_count = EXCLUDED.medium_count, low_count = EXCLUDED.low_count, "
                   "unknown_count = EXCLUDED.unknown_count, raw_result = EXCLUDED.raw_result, "
                   "error = EXCLUDED.error",
                   s.ImageRef, s.CriticalCount, s.HighCount, s.MediumCount, s.LowCount,
                   s.UnknownCount, sql::NullIfEmpty(s.RawResult), s.Error);
  if (!rows) return Fail(rows.error());
  return Ok();
}

// The reference is compared as an exact string: a scan stored for nginx:1 is not found under
// nginx.
Result<ImageScan> ImageQueries::GetImageScan(const Context& ctx, std::string_view image_ref) {
  return sql::ScanOne<ImageScan>(
      exec(ctx, fmt::format("SELECT {} FROM image_scans WHERE image_ref = $1", kScanColumns),
           image_ref),
      scanImageScan, ErrNotFound);
}

}  // namespace vl::store
