#pragma once
// The migrations this build carries: the schema scripts compiled into the
// program, their versions, and the schema version they bring a database to.
// Any thread may call these; the set is built once, is never written and
// lives as long as the program. No database access here (that is migrate.h).

#include <string_view>
#include <vector>

#include "internal/shared/errors/error.h"

namespace vl::schema {

// One migration script: "0001_init.up.sql" and its SQL text.
struct MigrationFile {
  std::string_view name;
  std::string_view text;
};

// The scripts built into the program, in no particular order.
const std::vector<MigrationFile>& EmbeddedMigrations();

// The version of a file: the decimal number in front of its first underscore.
Result<int> MigrationVersion(std::string_view fileName);

// The highest version among the embedded scripts: the schema version a
// database has once this build's migrator has run on it. 0 when none is built in.
int EmbeddedSchemaVersion();

}  // namespace vl::schema
