#include "internal/schema/applied.h"

#include "internal/schema/migrate.h"
#include "internal/shared/pg/pg.h"

namespace vl::schema {

Result<AppliedSchema> ReadAppliedSchema(const Context& ctx, std::string_view databaseURL) {
  auto connected = pg::Conn::Connect(ctx, databaseURL);
  if (!connected) return Fail(connected.error());
  pg::Conn conn = std::move(*connected);
  auto exists = conn.Exec(ctx, "SELECT to_regclass('public.schema_migrations') IS NOT NULL");
  if (!exists) return Fail(exists.error());
  if (!(*exists)[0].Bool(0)) return Fail(ErrNoSchema);
  auto r = conn.Exec(ctx,
                     "SELECT count(*), COALESCE(MAX(version), 0), COALESCE(BOOL_OR(dirty), false)"
                     " FROM public.schema_migrations");
  if (!r) return Fail(r.error());
  // The migrator always leaves exactly one row; none (or several) means
  // another hand wrote the history.
  if ((*r)[0].Int(0) != 1) return Fail(ErrMigrationConflict);
  return AppliedSchema{.version = (*r)[0].Int(1), .dirty = (*r)[0].Bool(2)};
}

}  // namespace vl::schema
