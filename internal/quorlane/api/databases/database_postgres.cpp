// Watching and administering a managed PostgreSQL database: live statistics,
// stored samples and alerts, sessions, statement statistics, sizes, the SQL
// console, logical databases, login roles with permission levels, session
// termination and the connection limit. Every statement is one psql run as the
// administrator inside the primary container; the server never connects to
// the database itself.
#include <charconv>

#include <fmt/format.h>

#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/databases/databases.h"
#include "internal/quorlane/deploy/agent_call.h"
#include "internal/quorlane/engine/database_migration.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/store/database_monitoring.h"
#include "internal/quorlane/store/store.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/quote.h"

namespace vl::api {
namespace {

using engine::NewActionError;
using nlohmann::json;

// The console's request body; its output is bounded by the command's cap.
constexpr size_t kQueryBodyLimit = 64 << 10;
constexpr std::chrono::hours kMetricsWindow{24};
// The error text in connectionLimit spells this bound out as 100000; change both together.
constexpr int64_t kMaxConnectionLimit = 100000;
// The undo of a half-made role: its 9 statements together.
constexpr std::chrono::minutes kUndoTimeout{2};

// Returns a view into s, valid only as long as the text behind s. In "  select 1\n" the first
// other character is at 2 and the last at 9, so substr(2, 8) gives "select 1". Text of white space
// only gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for the negative values a
  // plain char can hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A quoted identifier, its case kept; names outside the plain pattern (and
// PostgreSQL's reserved "pg_" prefix) are refused rather than escaped.
Result<std::string> pgIdent(std::string_view name) {
  // The prefix is tested in lower case, so "PG_x" is refused as well. What passes is put in quotes
  // as it stands, which keeps App and app two different names.
  if (!dbcatalog::MatchesIdentifierPattern(name) || lower(name).starts_with("pg_"))
    return Fail(NewActionError(400, fmt::format("invalid PostgreSQL identifier {}", Quote(name))));
  return "\"" + std::string(name) + "\"";
}

// Writes an SQL string literal by doubling single quotes: o'brien becomes 'o''brien'. Backslashes
// stay as they are, which fits PostgreSQL's default standard_conforming_strings = on.
std::string pgLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Refuses levels other than the three and keeps the administrator out of reach: level none would
// take away the login that the psql runs use. Names are compared in lower case, so "Postgres" is
// refused too, although quoted it would be a role of its own.
Status validatePostgresGrant(const store::DatabaseInstance& inst, std::string_view role,
                             std::string_view level) {
  if (level != "read" && level != "write" && level != "none")
    return Fail(NewActionError(400, "permission must be read, write, or none"));
  const std::string r = lower(role);
  if (r == lower(inst.AdminUsername) || r == "postgres")
    return Fail(NewActionError(400, "cannot change the instance administrator's permissions"));
  return Ok();
}

// The body as a JSON object, or nullopt after 400 "invalid request".
std::optional<json> objectBody(const Request& r, Response& w) {
  auto j = vl::json::TryParse(r.body);
  if (j.is_discarded() || !j.is_object()) {
    httpserver::Error(w, "invalid request", 400);
    return std::nullopt;
  }
  return j;
}

// One level for role R on database D, statement by statement; the first
// failure stops it and what already ran stays.
Status setPostgresPermission(const DatabaseAPI& a, const Context& ctx,
                             const store::DatabaseInstance& inst, std::string_view role,
                             std::string_view database, std::string_view level) {
  auto R = pgIdent(role);
  if (!R) return Fail(R.error());
  auto D = pgIdent(database);
  if (!D) return Fail(D.error());
  if (auto s = validatePostgresGrant(inst, role, level); !s) return s;
  // PostgreSQL ties default privileges to the role that creates an object. With the administrator
  // here, the ALTER DEFAULT PRIVILEGES steps cover tables and sequences the administrator adds
  // later, not those made by other roles.
  const std::string A = "\"" + inst.AdminUsername + "\"";
  auto run = [&](std::string_view db, const std::string& sql) -> Status {
    auto out =
        engine::PgCommand(ctx, a.link->dispatcher, a.link->exec_stream_relay, inst, db, sql, false);
    if (!out) return Fail(out.error());
    return Ok();
  };
  // Each change starts from nothing: earlier rights are revoked and then the level's own granted,
  // so going from write to read really takes INSERT away. Rights on schemas, tables and sequences
  // live inside one database, so those steps run in the target database; roles and database rights
  // belong to the whole server and run with an empty name.
  std::vector<std::pair<std::string_view, std::string>> steps = {
      // PostgreSQL lets every role connect to every database; a managed user reaches only
      // what its permissions name. That includes the primary database and template1:
      // temporary logins hold a CONNECT of their own there. template0 takes no connections.
      {"",
       "DO $vl$DECLARE d text; BEGIN FOR d IN SELECT datname FROM pg_database "
       "WHERE datallowconn LOOP EXECUTE format('REVOKE CONNECT, TEMPORARY ON DATABASE %I "
       "FROM PUBLIC', d); END LOOP; END$vl$"},
      {"", fmt::format("REVOKE ALL ON DATABASE {} FROM {}", *D, *R)},
      {database, fmt::format("REVOKE ALL ON SCHEMA public FROM {}", *R)},
      {database, fmt::format("REVOKE ALL ON ALL TABLES IN SCHEMA public FROM {}", *R)},
      {database, fmt::format("REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM {}", *R)},
      {database,
       fmt::format("ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA public REVOKE ALL ON TABLES "
                   "FROM {}",
                   A, *R)},
      {database, fmt::format("ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA public REVOKE ALL ON "
                             "SEQUENCES FROM {}",
                             A, *R)},
  };
  // None shuts the role out of the whole server, not only this database. NOLOGIN stops new
  // sessions but leaves open ones alone, so those are ended after it; in the other order a client
  // could reconnect in between. usename is compared with a string, hence pgLiteral and not the
  // quoted identifier.
  if (level == "none") {
    steps.emplace_back("", "ALTER ROLE " + *R + " NOLOGIN");
    steps.emplace_back("", fmt::format("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                       "WHERE usename={} AND pid<>pg_backend_pid()",
                                       pgLiteral(role)));
  } else {
    steps.emplace_back("", fmt::format("GRANT CONNECT ON DATABASE {} TO {}", *D, *R));
    steps.emplace_back(database, fmt::format("GRANT USAGE ON SCHEMA public TO {}", *R));
    steps.emplace_back(database,
                       fmt::format("GRANT SELECT ON ALL TABLES IN SCHEMA public TO {}", *R));
    // GRANT ON ALL TABLES reaches only tables that exist now; this covers the ones the
    // administrator creates later.
    steps.emplace_back(database, fmt::format("ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA "
                                             "public GRANT SELECT ON TABLES TO {}",
                                             A, *R));
    // Write adds to read. The sequence rights are needed because an INSERT into a table with a
    // serial column calls nextval on its sequence. TRUNCATE is not granted.
    if (level == "write") {
      steps.emplace_back(database, fmt::format("GRANT INSERT,UPDATE,DELETE ON ALL TABLES IN "
                                               "SCHEMA public TO {}",
                                               *R));
      steps.emplace_back(
          database, fmt::format("GRANT USAGE,SELECT ON ALL SEQUENCES IN SCHEMA public TO {}", *R));
      steps.emplace_back(database, fmt::format("ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA "
                                               "public GRANT INSERT,UPDATE,DELETE ON TABLES TO {}",
                                               A, *R));
      steps.emplace_back(database, fmt::format("ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA "
                                               "public GRANT USAGE,SELECT ON SEQUENCES TO {}",
                                               A, *R));
    }
    // Comes last so that a role that was at none can log in again only with its new rights
    // complete; if an earlier step fails, it stays shut out.
    steps.emplace_back("", "ALTER ROLE " + *R + " LOGIN");
  }
  // Each step is its own psql run, so no transaction spans them. Once the cause of a failure is
  // gone, repeating the same call completes the change, as the steps give the same result when run
  // again.
  for (const auto& [db, sql] : steps) {
    if (auto s = run(db, sql); !s) return s;
  }
  return Ok();
}

// One JSON value computed by the database, answered as it comes.
void pgJSON(const DatabaseAPI& a, const Request& r, Response& w,
            const store::DatabaseInstance& inst, std::string_view sql) {
  // The statement has to print a single JSON value. It is parsed before being sent on, so broken
  // output becomes an error instead of a 200, and ParseOrdered keeps the order of the keys.
  auto out = PgCommand(a, r, inst, "", sql, false);
  if (!out) return WriteActionError(w, a.log, out.error());
  auto j = vl::json::ParseOrdered(*out);
  if (!j) return WriteActionError(w, a.log, Wrap(j.error(), "invalid PostgreSQL response"));
  httpserver::WriteJSON(w, 200, *j);
}

void audit(const DatabaseAPI& a, const Request& r, const store::DatabaseInstance& inst,
           std::string_view action, std::string_view summary, const json& details) {
  a.d->Audit(r.ctx, ActorFromRequest(r), action, "database", inst.ID, summary, details);
}

// Durations against clock_timestamp(), not the transaction's start (now()),
// which can precede a listed query's start.
constexpr std::string_view kSessionsSQL =
    "SELECT COALESCE(jsonb_agg(row ORDER BY (row->>'durationSeconds')::numeric DESC), "
    "'[]'::jsonb) FROM (\n"
    " SELECT jsonb_build_object('pid',pid,'user',usename,'database',datname,'state',state,\n"
    " 'waitEventType',wait_event_type,'waitEvent',wait_event,'query',left(query,2000),\n"
    " 'durationSeconds',round(extract(epoch FROM "
    "clock_timestamp()-COALESCE(query_start,backend_start))::numeric,1),\n"
    " 'transactionSeconds',CASE WHEN xact_start IS NULL THEN NULL ELSE round(extract(epoch FROM "
    "clock_timestamp()-xact_start)::numeric,1) END,\n"
    " 'application',application_name,'client',client_addr::text) AS row\n"
    " FROM pg_stat_activity WHERE datname=current_database() AND pid<>pg_backend_pid() LIMIT "
    "100\n"
    ") s";

// The extension must exist in this database and its library must be loaded at server start;
// reading the view fails if either is missing. The setting is split into names: "auto_explain,
// pg_stat_statements" loses its space, becomes two array elements and matches by whole name.
constexpr std::string_view kInsightsStateSQL =
    "SELECT CASE\n"
    " WHEN NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname='pg_stat_statements') THEN "
    "'missing'\n"
    " WHEN NOT ('pg_stat_statements' = "
    "ANY(string_to_array(replace(current_setting('shared_preload_libraries'),' ',''),','))) "
    "THEN 'not_preloaded'\n"
    " ELSE 'ok' END";

// The inner query picks the 50 statements with the highest mean time in this database; the outer
// ORDER BY is needed again because jsonb_agg does not promise the subquery's order. No rows give
// [] instead of null.
constexpr std::string_view kSlowQueriesSQL =
    "SELECT COALESCE(jsonb_agg(entry ORDER BY (entry->>'meanMs')::numeric DESC), '[]'::jsonb) "
    "FROM (\n"
    " SELECT "
    "jsonb_build_object('query',left(query,2000),'calls',calls,'meanMs',round(mean_exec_time::"
    "numeric,2),\n"
    " "
    "'maxMs',round(max_exec_time::numeric,2),'totalMs',round(total_exec_time::numeric,2),'rows',"
    "rows) AS entry\n"
    " FROM pg_stat_statements WHERE dbid=(SELECT oid FROM pg_database WHERE "
    "datname=current_database())\n"
    // Statements other than queries keep their text whole, constants included: those on roles
    // and user mappings, and any that holds a password verifier, stay out.
    " AND query !~* '^\\s*(create|alter)\\s+(role|user|group)\\M'"
    " AND query !~ 'SCRAM-SHA-256\\$|md5[0-9a-f]{32}'\n"
    " ORDER BY mean_exec_time DESC LIMIT 50\n"
    ") s";

// datallowconn leaves out template0. Databases are listed for the whole server, tables only for
// the connected database and only the 100 largest. totalBytes also counts TOAST data, so it can
// exceed tableBytes plus indexBytes.
constexpr std::string_view kSizesSQL =
    "SELECT jsonb_build_object(\n"
    " 'databases',(SELECT "
    "COALESCE(jsonb_agg(jsonb_build_object('name',datname,'bytes',pg_database_size(oid)) ORDER "
    "BY datname),'[]'::jsonb) FROM pg_database WHERE datallowconn),\n"
    " 'tables',(SELECT "
    "COALESCE(jsonb_agg(jsonb_build_object('schema',schemaname,'name',relname,'tableBytes',pg_"
    "relation_size(relid),'indexBytes',pg_indexes_size(relid),'totalBytes',pg_total_relation_"
    "size(relid)) ORDER BY pg_total_relation_size(relid) DESC),'[]'::jsonb) FROM (SELECT * FROM "
    "pg_stat_user_tables ORDER BY pg_total_relation_size(relid) DESC LIMIT 100) t)\n"
    ")";

// "connected" is a constant: getting the row at all is the proof.
constexpr std::string_view kConnectionTestSQL =
    "SELECT jsonb_build_object('connected',true,'serverVersion',current_setting('server_"
    "version'),'database',current_database())";

using Route = void (*)(const DatabaseAPI&, Request&, Response&, const store::DatabaseInstance&);

// Every route first takes the instance with its right.
Handler route(std::shared_ptr<const DatabaseAPI> a, bool manage, Route fn) {
  // PostgresInstance writes the answer itself when it refuses, so fn runs only for a running
  // PostgreSQL instance the caller may use.
  return [a = std::move(a), manage, fn](Request& r, Response& w) {
    auto inst = PostgresInstance(*a, r, w, manage);
    if (!inst) return;
    fn(*a, r, w, *inst);
  };
}

void overview(const DatabaseAPI& a, Request& r, Response& w, const store::DatabaseInstance& inst) {
  auto o = a.ops->PostgresOverview(r.ctx, inst);
  if (!o) return WriteActionError(w, a.log, o.error());
  httpserver::WriteJSON(w, 200, dbops::ToJSON(*o));
}

void metrics(const DatabaseAPI& a, Request& r, Response& w, const store::DatabaseInstance& inst) {
  auto samples = a.st->ListDatabaseMetricSamples(r.ctx, inst.ID,
                                                 std::chrono::system_clock::now() - kMetricsWindow);
  if (!samples) return WriteActionError(w, a.log, samples.error());
  // Both figures compare the two newest samples, not the whole window, and stay 0 with fewer than
  // two. The list is taken as oldest first. Totals of 1000 and 1600 recorded 60 seconds apart give
  // 600 / 60 = 10 transactions per second.
  double rate = 0;
  int64_t growth = 0;
  if (samples->size() >= 2) {
    const auto& last = samples->back();
    const auto& prev = (*samples)[samples->size() - 2];
    const double seconds = std::chrono::duration<double>(last.RecordedAt - prev.RecordedAt).count();
    // The counter falls when PostgreSQL's statistics are reset; the rate then stays 0 instead of
    // turning negative. The test on seconds prevents a division by zero.
    if (seconds > 0 && last.TransactionsTotal >= prev.TransactionsTotal)
      rate = static_cast<double>(last.TransactionsTotal - prev.TransactionsTotal) / seconds;
    // Bytes between the two samples, not per second; negative when the database shrank.
    growth = last.DatabaseBytes - prev.DatabaseBytes;
  }
  nlohmann::ordered_json out;
  out["samples"] = nlohmann::ordered_json(json(*samples));
  out["transactionRate"] = rate;
  out["storageGrowthBytes"] = growth;
  httpserver::WriteJSON(w, 200, out);
}

void alerts(const DatabaseAPI& a, Request& r, Response& w, const store::DatabaseInstance& inst) {
  auto list = a.st->ListDatabaseAlerts(r.ctx, inst.ID, false);
  if (!list) return WriteActionError(w, a.log, list.error());
  httpserver::WriteJSON(w, 200, json(*list));
}

void sessions(const DatabaseAPI& a, Request& r, Response& w, const store::DatabaseInstance& inst) {
  pgJSON(a, r, w, inst, kSessionsSQL);
}

void slowQueries(const DatabaseAPI& a, Request& r, Response& w,
                 const store::DatabaseInstance& inst) {
  // A run of its own before the real query, so that the user gets a 409 naming the next step
  // instead of PostgreSQL's raw error.
  auto state = PgCommand(a, r, inst, "", kInsightsStateSQL, false);
  if (!state) return WriteActionError(w, a.log, state.error());
  if (*state == "missing")
    return WriteActionError(w, a.log,
                            NewActionError(409,
                                           "Query insights are not enabled for this database "
                                           "yet. Use Enable query insights to start recording.",
                                           {{"insightsEnabled", false}}));
  if (*state == "not_preloaded")
    return WriteActionError(w, a.log,
                            NewActionError(409,
                                           "Query insights need the current PostgreSQL template. "
                                           "Apply it from Version & resources, then retry.",
                                           {{"insightsEnabled", false}}));
  pgJSON(a, r, w, inst, kSlowQueriesSQL);
}

void enableInsights(const DatabaseAPI& a, Request& r, Response& w,
                    const store::DatabaseInstance& inst) {
  // CREATE EXTENSION would succeed without the preloaded library, but reading the view would then
  // fail, so this is checked first.
  auto libs = PgCommand(a, r, inst, "", "SHOW shared_preload_libraries", false);
  if (!libs) return WriteActionError(w, a.log, libs.error());
  if (libs->find("pg_stat_statements") == std::string::npos)
    return WriteActionError(w, a.log,
                            NewActionError(409,
                                           "pg_stat_statements is not preloaded; apply the "
                                           "current PostgreSQL template in Version & resources, "
                                           "then retry"));
  // IF NOT EXISTS makes a repeated request succeed.
  if (auto s =
          PgCommand(a, r, inst, "", "CREATE EXTENSION IF NOT EXISTS pg_stat_statements", false);
      !s)
    return WriteActionError(w, a.log, s.error());
  audit(a, r, inst, "database.query_insights", "PostgreSQL query statistics enabled", nullptr);
  w.status = 204;
}

void sizes(const DatabaseAPI& a, Request& r, Response& w, const store::DatabaseInstance& inst) {
  pgJSON(a, r, w, inst, kSizesSQL);
}

// Runs the caller's SQL as the administrator and answers with CSV. The raw body is measured before
// it is parsed; exactly 65536 bytes are still accepted.
void query(const DatabaseAPI& a, Request& r, Response& w, const store::DatabaseInstance& inst) {
  if (r.body.size() > kQueryBodyLimit) return httpserver::Error(w, "invalid query request", 400);
  auto j = vl::json::TryParse(r.body);
  std::string sql, database;
  if (j.is_discarded() || !j.is_object() || !body::String(j, "sql", sql) ||
      !body::String(j, "database", database))
    return httpserver::Error(w, "invalid query request", 400);
  // Only the tests below use the trimmed text; the SQL is sent as it was written.
  const std::string_view text = trim(sql);
  if (text.empty()) return httpserver::Error(w, "sql is required", 400);
  // psql runs a "-c" text that starts with a backslash as its own
  // meta-command, and "\!" is a shell inside the container.
  if (text.front() == '\\')
    return httpserver::Error(w, "psql meta-commands are not accepted; send SQL statements", 400);
  // Only the check counts here: PgCommand is given the bare name, not the quoted form pgIdent
  // returns.
  if (!database.empty()) {
    if (auto id = pgIdent(database); !id) return WriteActionError(w, a.log, id.error());
  }
  auto out = PgCommand(a, r, inst, database, sql, true);
  if (!out) return WriteActionError(w, a.log, out.error());
  // The entry holds the length and not the text, which may contain data or passwords.
  audit(a, r, inst, "database.query", "SQL query executed",
        {{"database", database}, {"sqlLength", sql.size()}});
  NoStore(w);
  w.status = 200;
  w.headers.Set("Content-Type", "text/csv; charset=utf-8");
  w.headers.Set("Content-Disposition", "attachment; filename=\"query-results.csv\"");
  w.body = std::move(*out);
  w.body += '\n';
}

void connectionTest(const DatabaseAPI& a, Request& r, Response& w,
                    const store::DatabaseInstance& inst) {
  // steady_clock is not moved by changes to the system time. The figure covers the whole way
  // through the agent and the start of psql, not only the database's own answer.
  const auto started = std::chrono::steady_clock::now();
  auto out = PgCommand(a, r, inst, "", kConnectionTestSQL, false);
  if (!out) return WriteActionError(w, a.log, out.error());
  auto j = vl::json::ParseOrdered(*out);
  if (!j || !j->is_object())
    return WriteActionError(w, a.log, Error("invalid PostgreSQL response: " + *out));
  (*j)["latencyMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  httpserver::WriteJSON(w, 200, *j);
}

void createDatabase(const DatabaseAPI& a, Request& r, Response& w,
                    const store::DatabaseInstance& inst) {
  auto j = objectBody(r, w);
  if (!j) return;
  std::string name;
  if (!body::String(*j, "name", name)) return httpserver::Error(w, "invalid request", 400);
  auto N = pgIdent(name);
  if (!N) return WriteActionError(w, a.log, N.error());
  auto O = pgIdent(inst.AdminUsername);
  if (!O) return WriteActionError(w, a.log, O.error());
  // CREATE DATABASE cannot run inside a transaction block, and psql sends a "-c" text with several
  // statements as one transaction, so the REVOKE below is a separate run.
  if (auto s = PgCommand(a, r, inst, "", fmt::format("CREATE DATABASE {} OWNER {}", *N, *O), false);
      !s)
    return WriteActionError(w, a.log, s.error());
  // Only the users whose permissions name it may connect to it.
  if (auto s =
          PgCommand(a, r, inst, "",
                    fmt::format("REVOKE CONNECT, TEMPORARY ON DATABASE {} FROM PUBLIC", *N), false);
      !s)
    return WriteActionError(w, a.log, s.error());
  audit(a, r, inst, "database.logical_create", "logical database created", {{"name", name}});
  httpserver::WriteJSON(w, 201, json{{"name", name}});
}

void deleteDatabase(const DatabaseAPI& a, Request& r, Response& w,
                    const store::DatabaseInstance& inst) {
  const std::string name(r.PathValue("name"));
  // Compared exactly, since pgIdent quotes the name and "Postgres" would be a different database.
  if (name == inst.DatabaseName || name == "postgres" || name == "template1" || name == "template0")
    return httpserver::Error(w, "cannot delete the instance's primary or system database", 400);
  auto N = pgIdent(name);
  if (!N) return WriteActionError(w, a.log, N.error());
  // FORCE ends the sessions still connected; without it a single open connection makes the DROP
  // fail.
  if (auto s = PgCommand(a, r, inst, "", fmt::format("DROP DATABASE {} WITH (FORCE)", *N), false);
      !s)
    return WriteActionError(w, a.log, s.error());
  audit(a, r, inst, "database.logical_delete", "logical database deleted", {{"name", name}});
  w.status = 204;
}

// Role, rights and vault entry belong together. The input is checked first, then the role is
// created, given its rights and its password stored; a failure in either of the last two runs
// undo. The answer carries the ID of the vault entry, not the password.
void createUser(const DatabaseAPI& a, Request& r, Response& w,
                const store::DatabaseInstance& inst) {
  auto j = objectBody(r, w);
  if (!j) return;
  std::string username, database, permission;
  if (!body::String(*j, "username", username) || !body::String(*j, "database", database) ||
      !body::String(*j, "permission", permission))
    return httpserver::Error(w, "invalid request", 400);
  auto U = pgIdent(username);
  if (!U) return WriteActionError(w, a.log, U.error());
  if (database.empty()) database = inst.DatabaseName;
  if (auto D = pgIdent(database); !D) return WriteActionError(w, a.log, D.error());
  // setPostgresPermission tests this again, but only after the role exists; here a bad level or
  // the administrator's name is refused with nothing to undo.
  if (auto s = validatePostgresGrant(inst, username, permission); !s)
    return WriteActionError(w, a.log, s.error());
  auto password = vault::GeneratePassword(dbops::kPasswordLength);
  if (!password) return WriteActionError(w, a.log, password.error());
  // The role's password goes as its SCRAM verifier: the clear text never
  // stands in the command line or the database's statement log.
  auto verifier = dbcatalog::PostgresPasswordVerifier(*password);
  if (!verifier) return WriteActionError(w, a.log, verifier.error());
  // Fails when the role already exists, and then returns without undo, which would drop a role
  // this request did not create.
  if (auto s = PgCommand(a, r, inst, "",
                         fmt::format("CREATE ROLE {} LOGIN PASSWORD {}", *U, pgLiteral(*verifier)),
                         false);
      !s)
    return WriteActionError(w, a.log, s.error());
  // A role nothing records is taken away again, whatever the undo meets, and
  // even when the caller has gone.
  auto undo = [&] {
    // The rights go first because PostgreSQL refuses to drop a role that still holds privileges.
    // Both results are ignored, so the DROP is tried even after a failed step.
    auto [uctx, cancel] = Context::WithTimeout(deploy::OutlivesRequest(), kUndoTimeout);
    (void)setPostgresPermission(a, uctx, inst, username, database, "none");
    (void)engine::PgCommand(uctx, a.link->dispatcher, a.link->exec_stream_relay, inst, "",
                            "DROP ROLE " + *U, false);
    cancel();
  };
  if (auto s = setPostgresPermission(a, r.ctx, inst, username, database, permission); !s) {
    undo();
    return WriteActionError(w, a.log, s.error());
  }
  const engine::Actor actor = ActorFromRequest(r);
  // Until this succeeds the password exists only in this request, so a role whose entry cannot be
  // stored would have a password nobody knows.
  auto secret = a.vault->Create(r.ctx, "Managed PostgreSQL user", "managed", username, *password,
                                actor.ID, inst.ID, std::nullopt);
  if (!secret) {
    undo();
    return WriteActionError(w, a.log, secret.error());
  }
  audit(a, r, inst, "database.user_create", "managed user created",
        {{"username", username}, {"database", database}, {"permission", permission}});
  httpserver::WriteJSON(w, 201,
                        nlohmann::ordered_json{{"username", username}, {"secretId", *secret}});
}

void permissions(const DatabaseAPI& a, Request& r, Response& w,
                 const store::DatabaseInstance& inst) {
  auto j = objectBody(r, w);
  if (!j) return;
  std::string database, permission;
  if (!body::String(*j, "database", database) || !body::String(*j, "permission", permission))
    return httpserver::Error(w, "invalid request", 400);
  if (database.empty()) database = inst.DatabaseName;
  const std::string username(r.PathValue("name"));
  // Names, level and the administrator rule are checked inside this call, before its first
  // statement.
  if (auto s = setPostgresPermission(a, r.ctx, inst, username, database, permission); !s)
    return WriteActionError(w, a.log, s.error());
  audit(a, r, inst, "database.permissions", "user permissions updated",
        {{"username", username}, {"database", database}, {"permission", permission}});
  w.status = 204;
}

void terminate(const DatabaseAPI& a, Request& r, Response& w, const store::DatabaseInstance& inst) {
  const std::string_view text = r.PathValue("pid");
  int64_t pid = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be a positive number: "12x" stops at the x, "0" and "-3" fail the last
  // test, and a number too big for 64 bits sets ec.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || pid <= 0)
    return httpserver::Error(w, "invalid pid", 400);
  // Limited to the database psql is connected to, as the session list is, and never the session
  // running this statement.
  auto out = PgCommand(a, r, inst, "",
                       fmt::format("SELECT pg_terminate_backend({0}) FROM pg_stat_activity WHERE "
                                   "pid={0} AND datname=current_database() AND "
                                   "pid<>pg_backend_pid()",
                                   pid),
                       false);
  if (!out) return WriteActionError(w, a.log, out.error());
  // psql prints true as "t". No matching session gives empty output and a failed signal "f"; both
  // end as 404.
  if (*out != "t") return httpserver::Error(w, "session not found or not terminated", 404);
  audit(a, r, inst, "database.session_terminate", "session terminated", {{"pid", pid}});
  w.status = 204;
}

void connectionLimit(const DatabaseAPI& a, Request& r, Response& w,
                     const store::DatabaseInstance& inst) {
  auto j = objectBody(r, w);
  if (!j) return;
  std::string database;
  int64_t limit = 0;
  if (!body::String(*j, "database", database) || !body::Int(*j, "limit", limit))
    return httpserver::Error(w, "invalid request", 400);
  // -1 is PostgreSQL's own value for no limit, while 0 lets no ordinary user in.
  if (limit < -1 || limit > kMaxConnectionLimit)
    return httpserver::Error(w, "limit must be -1 (unlimited) or 0-100000", 400);
  if (database.empty()) database = inst.DatabaseName;
  auto D = pgIdent(database);
  if (!D) return WriteActionError(w, a.log, D.error());
  // Applies to new connections; sessions already open stay, even above the limit.
  if (auto s = PgCommand(a, r, inst, "",
                         fmt::format("ALTER DATABASE {} CONNECTION LIMIT {}", *D, limit), false);
      !s)
    return WriteActionError(w, a.log, s.error());
  audit(a, r, inst, "database.connection_limit", "connection limit updated",
        {{"database", database}, {"limit", limit}});
  w.status = 204;
}

}  // namespace

// The gate in front of the routes here, in a fixed order: instance, engine, right to manage,
// phase. A caller without the right therefore gets 403 whether or not the database runs. On
// nullopt the answer has already been written.
std::optional<store::DatabaseInstance> PostgresInstance(const DatabaseAPI& a, Request& r,
                                                        Response& w, bool manage) {
  auto inst = LoadInstance(a, r, w);
  if (!inst) return std::nullopt;
  if (inst->Engine != "postgresql") {
    WriteActionError(w, a.log,
                     NewActionError(501, "this operation currently supports PostgreSQL instances"));
    return std::nullopt;
  }
  if (manage && !CanManageInstance(ActorFromRequest(r), *inst)) {
    httpserver::Error(w, "only the database owner or an admin can manage it", 403);
    return std::nullopt;
  }
  // Statements run inside the container, so a stopped database cannot answer them. Routes that
  // only read the store, such as metrics and alerts, get the same 409.
  if (inst->Phase != "running") {
    WriteActionError(w, a.log, NewActionError(409, "database must be running"));
    return std::nullopt;
  }
  return inst;
}

// Ties the run to the request's context. Work that must go on after the caller has gone, like undo
// in createUser, calls engine::PgCommand with its own context instead.
Result<std::string> PgCommand(const DatabaseAPI& a, const Request& r,
                              const store::DatabaseInstance& inst, std::string_view database,
                              std::string_view sql, bool csv) {
  return engine::PgCommand(r.ctx, a.link->dispatcher, a.link->exec_stream_relay, inst, database,
                           sql, csv);
}

void AddPostgresRoutes(PatternHandlers& out, const std::shared_ptr<const DatabaseAPI>& a) {
  const std::string p = "/api/databases/{id}/postgres/";
  struct Entry {
    const char* method;
    const char* path;
    bool manage;
    Route fn;
  };
  // manage is true for the routes that change something and for the SQL console. It is also true
  // for sessions and slow-queries, which only read but show the text of statements run by others.
  for (const auto& e : std::initializer_list<Entry>{
           {"GET", "overview", false, overview},
           {"GET", "metrics", false, metrics},
           {"GET", "alerts", false, alerts},
           {"GET", "sessions", true, sessions},
           {"GET", "slow-queries", true, slowQueries},
           {"POST", "query-insights/enable", true, enableInsights},
           {"GET", "sizes", false, sizes},
           {"POST", "query", true, query},
           {"POST", "connection-test", false, connectionTest},
           {"POST", "databases", true, createDatabase},
           {"DELETE", "databases/{name}", true, deleteDatabase},
           {"POST", "users", true, createUser},
           {"PUT", "users/{name}/permissions", true, permissions},
           {"POST", "sessions/{pid}/terminate", true, terminate},
           {"PUT", "connection-limit", true, connectionLimit},
       }) {
    // Copies the fields of e: the list is a temporary that is gone after the loop, while the
    // factory is called later, so a captured reference would dangle.
    out[std::string(e.method) + " " + p + e.path] = [a, manage = e.manage, fn = e.fn] {
      return route(a, manage, fn);
    };
  }
}

}  // namespace vl::api
