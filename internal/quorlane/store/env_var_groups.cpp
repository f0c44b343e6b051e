/*
 * Reads and writes groups of environment variables in the env_var_groups table, and holds the
 * fixed list of environment names. On a write the variables pass through `encodeParameters` before
 * any SQL runs; on a read `scanGroup` takes a row apart and hands the stored JSON text to
 * `decodeParameters`. An error at any step is returned to the caller, and no partial group or list
 * comes back.
 */
#include "internal/quorlane/store/env_var_groups.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// `scanGroup` reads by position, so a change in the order here needs the same change there. The
// variables are cast to text because the decoder works on JSON text.
constexpr std::string_view kGroupColumns =
    "id, name, environment, variables::text, created_by, created_at, updated_at";

// The decoder is passed in because `decodeParameters` is reached through the query object, which
// this free function does not have.
template <class Decode>
Result<EnvVarGroup> scanGroup(const pg::Rows::Row& row, const Decode& decode) {
  sql::RowReader r(row);
  EnvVarGroup g;
  g.ID = r.Text();
  g.Name = r.Text();
  g.Environment = r.Text();
  auto vars = r.Text();
  g.CreatedBy = r.OptText();
  g.CreatedAt = r.Time();
  g.UpdatedAt = r.Time();
  // One check covers all the reads above. It must come before decoding, or a column that failed to
  // read could surface as an error about the variables.
  if (auto st = r.Err(); !st) return Fail(st.error());
  auto decoded = decode(vars);
  if (!decoded) return Fail(Wrap(decoded.error(), "variables"));
  g.Variables = std::move(*decoded);
  return g;
}

}  // namespace

const std::vector<std::string>& KnownEnvironments() {
  // Built once on the first call and kept until the program ends, so callers may hold the
  // reference.
  static const std::vector<std::string> names = {"development", "test", "staging", "production"};
  return names;
}

bool IsValidEnvironment(std::string_view name) {
  const auto& names = KnownEnvironments();
  return std::find(names.begin(), names.end(), name) != names.end();
}

void to_json(nlohmann::json& j, const EnvVarGroup& g) {
  j = nlohmann::json::object();
  j["id"] = g.ID;
  j["name"] = g.Name;
  j["environment"] = g.Environment;
  j["variables"] = g.Variables;
  // The key is missing from the JSON when the group has no recorded creator.
  json::SetOptional(j, "createdBy", g.CreatedBy);
  j["createdAt"] = FormatRFC3339(g.CreatedAt);
  j["updatedAt"] = FormatRFC3339(g.UpdatedAt);
}

Result<std::vector<EnvVarGroup>> EnvVarGroupQueries::ListEnvVarGroups(
    const Context& ctx, std::string_view environment) {
  // An empty environment needs its own statement, since comparing with an empty text would not
  // select all groups. Names can repeat, so the id comes last in the sort to keep equal names in a
  // stable order.
  auto rows = environment.empty()
                  ? exec(ctx, fmt::format("SELECT {} FROM env_var_groups ORDER BY environment, "
                                          "name, id",
                                          kGroupColumns))
                  : exec(ctx,
                         fmt::format("SELECT {} FROM env_var_groups WHERE environment = $1 ORDER "
                                     "BY environment, name, id",
                                     kGroupColumns),
                         environment);
  if (!rows) return Fail(rows.error());
  std::vector<EnvVarGroup> out;
  out.reserve(rows->size());
  auto decode = [this](std::string_view t) { return decodeParameters(t); };
  for (const auto& row : *rows) {
    auto g = scanGroup(row, decode);
    // One group that cannot be decoded fails the whole list; it is not skipped.
    if (!g) return Fail(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

Result<EnvVarGroup> EnvVarGroupQueries::GetEnvVarGroup(const Context& ctx, std::string_view id) {
  auto rows =
      exec(ctx, fmt::format("SELECT {} FROM env_var_groups WHERE id = $1", kGroupColumns), id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  return scanGroup((*rows)[0], [this](std::string_view t) { return decodeParameters(t); });
}

Result<std::string> EnvVarGroupQueries::CreateEnvVarGroup(const Context& ctx, std::string_view name,
                                                          std::string_view environment,
                                                          const std::vector<Parameter>& variables,
                                                          std::string_view created_by) {
  // Encoding first means that a failure here leaves the table untouched.
  auto vars = encodeParameters(variables);
  if (!vars) return Fail(vars.error());
  // An empty `created_by` is stored as NULL and reads back as no creator.
  auto rows = exec(ctx,
                   "INSERT INTO env_var_groups (name, environment, variables, created_by) VALUES "
                   "($1, $2, $3::jsonb, $4) RETURNING id",
                   name, environment, *vars, sql::NullIfEmpty(created_by));
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Text(0);
}

Status EnvVarGroupQueries::UpdateEnvVarGroup(const Context& ctx, std::string_view id,
                                             std::string_view name, std::string_view environment,
                                             const std::vector<Parameter>& variables) {
  // The new list replaces the stored one entirely, so callers must pass the variables they want to
  // keep too. The creator and creation time stay as they were.
  auto vars = encodeParameters(variables);
  if (!vars) return Fail(vars.error());
  auto rows = exec(ctx,
                   "UPDATE env_var_groups SET name = $2, environment = $3, variables = $4::jsonb, "
                   "updated_at = now() WHERE id = $1",
                   id, name, environment, *vars);
  if (!rows) return Fail(rows.error());
  // PostgreSQL counts matched rows even when the values are unchanged, so zero means the id does
  // not exist.
  if (rows->Affected() == 0) return Fail(ErrNotFound);
  return Ok();
}

// Deleting the same group twice gives ErrNotFound the second time.
Status EnvVarGroupQueries::DeleteEnvVarGroup(const Context& ctx, std::string_view id) {
  auto rows = exec(ctx, "DELETE FROM env_var_groups WHERE id = $1", id);
  if (!rows) return Fail(rows.error());
  if (rows->Affected() == 0) return Fail(ErrNotFound);
  return Ok();
}

}  // namespace vl::store
