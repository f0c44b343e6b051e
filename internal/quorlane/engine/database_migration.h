#pragma once
// Statements inside a managed PostgreSQL database, and the migration of a
// logical backup into a database of a newer major version as a governed
// action, carried (and stored with a held request) as
// ActionParams::DatabaseMigration.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/quorlane/deploy/waiter.h"
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/store/database_instances.h"

namespace agent::v1 {
class ExecOutputChunk;
}

namespace vl::engine {

using ExecRelay = deploy::StreamRelay<agent::v1::ExecOutputChunk>;

// One psql statement as the instance's administrator in its primary container,
// on `database` (else the instance's own, else "postgres"). It runs without a
// terminal, so the result is psql's standard output alone (notices go to its
// standard error), quiet (no command tags); CSV with a header for `csv`, else
// unaligned tuples. Action
// errors: 502 when it could not run, 400 with psql's text when PostgreSQL
// refused it, 413 past the output limit (8 MiB CSV, else 1 MiB).
Result<std::string> PgCommand(const Context& ctx, deploy::Dispatcher& dispatcher, ExecRelay& relay,
                              const store::DatabaseInstance& inst, std::string_view database,
                              std::string_view sql, bool csv);

// Counts the relations a user made (tables, views, sequences, foreign tables).
inline constexpr std::string_view kUserRelationsSQL =
    "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace WHERE n.nspname "
    "NOT IN ('pg_catalog','information_schema') AND n.nspname NOT LIKE 'pg_toast%' AND c.relkind "
    "IN ('r','p','v','m','S','f')";

struct DatabaseMigrationParams {
  std::string TargetID;
  std::string BackupID;
};
nlohmann::ordered_json ToJSON(const DatabaseMigrationParams& p);
std::optional<DatabaseMigrationParams> ParseDatabaseMigrationParams(const nlohmann::json& j);

// The "database_migration" action on this exec relay. It checks everything
// again, since it may run long after it was asked for, the target's emptiness
// included: a dump restored with --clean would drop the target's objects of
// the same names.
DatabaseAction DatabaseMigrationExecutor(ExecRelay& relay);

}  // namespace vl::engine
