#pragma once
// The database of a benchmark that measures against a real PostgreSQL: a
// fresh migrated one on the server of VL_TEST_DATABASE_URL (a superuser URL),
// dropped when it goes. Called from a benchmark's set-up, on its thread.

#include "internal/schema/testdb.h"
#include "internal/shared/errors/error.h"

namespace vl::bench {

// Fails with "VL_TEST_DATABASE_URL is not set" when there is no server to use.
inline Result<schema::TestDatabase> MigratedDatabase() {
  auto url = schema::TestDatabaseURL();
  if (!url) return Failf("VL_TEST_DATABASE_URL is not set");
  return schema::TestDatabase::CreateMigrated(*url);
}

}  // namespace vl::bench
