/*
 * Keeps the stack catalog in the stacks table and turns its rows into Stack records and JSON.
 * Parameters pass through encodeParameters before each insert and decodeParameters after each
 * read, so secret defaults are sealed in the database and plain in memory. Both reading queries
 * select the same column list and share scanStack, which depends on its order. Seeding does its
 * check and its inserts in one transaction under a table lock.
 */
#include "internal/quorlane/store/stacks.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// The order is a contract with scanStack, which reads by position: a column added or moved here
// has to be added or moved there.
constexpr std::string_view kStackColumns =
    "id, name, description, category, compose_yaml, default_env::text, parameters::text, "
    "created_at";

}  // namespace

// An empty map or list is still written, as {} or [], so readers find each key in every record.
void to_json(nlohmann::json& j, const Stack& s) {
  j = nlohmann::json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["description"] = s.Description;
  j["category"] = s.Category;
  j["composeYaml"] = s.ComposeYAML;
  j["defaultEnv"] = s.DefaultEnv;
  j["parameters"] = s.Parameters;
  j["createdAt"] = FormatRFC3339(s.CreatedAt);
}

Result<std::string> StackQueries::CreateStack(const Context& ctx, std::string_view name,
                                              std::string_view description,
                                              std::string_view category,
                                              std::string_view compose_yaml,
                                              const std::map<std::string, std::string>& default_env,
                                              const std::vector<Parameter>& parameters) {
  std::string env = json::Dump(nlohmann::json(default_env));
  // Encoding comes before the insert, so a secret that cannot be sealed leaves no row behind.
  auto params = encodeParameters(parameters);
  if (!params) return Fail(params.error());
  auto rows = exec(
      ctx,
      "INSERT INTO stacks (name, description, category, compose_yaml, default_env, parameters) "
      "VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb) RETURNING id",
      name, description, category, compose_yaml, env, *params);
  if (!rows) return Fail(rows.error());
  // A successful single-row INSERT with RETURNING gives exactly one row, so no check for emptiness
  // is needed.
  return (*rows)[0].Text(0);
}

namespace {

template <class Decode>
Result<Stack> scanStack(const pg::Rows::Row& row, const Decode& decode) {
  sql::RowReader r(row);
  Stack s;
  s.ID = r.Text();
  s.Name = r.Text();
  s.Description = r.Text();
  s.Category = r.Text();
  s.ComposeYAML = r.Text();
  auto env = r.OptText();
  auto params = r.OptText();
  s.CreatedAt = r.Time();
  // Checked before the JSON is parsed, so a row with an unreadable time fails here.
  if (auto st = r.Err(); !st) return Fail(st.error());
  // A NULL or empty default_env leaves the map empty; anything else has to be a JSON object of
  // strings, or the error names the column.
  if (env && !env->empty()) {
    auto j = json::Parse(*env);
    if (!j) return Fail(Wrap(j.error(), "default_env"));
    auto m = json::As<std::map<std::string, std::string>>(*j);
    if (!m) return Fail(Wrap(m.error(), "default_env"));
    s.DefaultEnv = std::move(*m);
  }
  auto p = decode(params.value_or(""));
  if (!p) return Fail(p.error());
  s.Parameters = std::move(*p);
  return s;
}

}  // namespace

Result<std::vector<Stack>> StackQueries::ListStacks(const Context& ctx) {
  auto rows =
      exec(ctx, fmt::format("SELECT {} FROM stacks ORDER BY category, name, id", kStackColumns));
  if (!rows) return Fail(rows.error());
  std::vector<Stack> out;
  out.reserve(rows->size());
  auto decode = [this](std::string_view t) { return decodeParameters(t); };
  for (const auto& row : *rows) {
    auto s = scanStack(row, decode);
    // One unreadable stack fails the whole list, so callers never get a partial catalog.
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<Stack> StackQueries::GetStack(const Context& ctx, std::string_view id) {
  auto rows = exec(ctx, fmt::format("SELECT {} FROM stacks WHERE id = $1", kStackColumns), id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  return scanStack((*rows)[0], [this](std::string_view t) { return decodeParameters(t); });
}

Result<int> StackQueries::SeedStacks(const Context& ctx, const std::vector<NewStack>& stacks) {
  int created = 0;
  auto st = inTx(ctx, [&](pg::Conn& c) -> Status {
    // This mode conflicts with itself and with the lock an INSERT takes, while plain reads go on.
    // It has to precede the count, or two servers could both count zero and both insert.
    if (auto l = c.Exec(ctx, "LOCK TABLE stacks IN SHARE ROW EXCLUSIVE MODE"); !l)
      return Fail(l.error());
    auto count = c.Exec(ctx, "SELECT count(*) FROM stacks");
    if (!count) return Fail(count.error());
    if ((*count)[0].Int(0) > 0) return Ok();
    // The inserts use c, the connection that holds the lock; on another one they would wait for
    // it. A failure at the third stack rolls back the first two.
    for (const auto& s : stacks) {
      std::string env = json::Dump(nlohmann::json(s.DefaultEnv));
      auto params = encodeParameters(s.Parameters);
      if (!params) return Fail(params.error());
      auto rows = c.Exec(
          ctx,
          "INSERT INTO stacks (name, description, category, compose_yaml, default_env, parameters) "
          "VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb)",
          s.Name, s.Description, s.Category, s.ComposeYAML, env, *params);
      if (!rows) return Fail(rows.error());
      ++created;
    }
    return Ok();
  });
  // A failed commit also ends here, so `created` is returned only for rows that were really kept.
  if (!st) return Fail(st.error());
  return created;
}

Result<int64_t> StackQueries::CountStacks(const Context& ctx) {
  auto rows = exec(ctx, "SELECT count(*) FROM stacks");
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Int(0);
}

}  // namespace vl::store
