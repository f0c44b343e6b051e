#pragma once
// Test helper: a database of one's own for each database test, so tests run
// in parallel under ctest -j. A migrated database is cloned from a template
// that is migrated once per schema (shared by all test processes); the
// database is dropped when the TestDatabase goes away.
//
//   VL_REQUIRE_TEST_DATABASE(admin);   // skips (or fails under CI) when unset
//   auto db = vl::schema::TestDatabase::CreateMigrated(admin);
//   ASSERT_TRUE(db) << db.error().Message();
//   ... connect to db->URL() ...

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::schema {

// VL_TEST_DATABASE_URL: a superuser URL of the test PostgreSQL; nullopt when unset.
std::optional<std::string> TestDatabaseURL();

// The URL `url` with its database name replaced by `database`.
std::string WithDatabaseName(std::string_view url, std::string_view database);

class TestDatabase {
 public:
  // A fresh database holding the whole current schema.
  static Result<TestDatabase> CreateMigrated(std::string_view adminURL);
  // A fresh database with nothing in it.
  static Result<TestDatabase> CreateEmpty(std::string_view adminURL);

  TestDatabase(TestDatabase&& o) noexcept;
  TestDatabase& operator=(TestDatabase&& o) noexcept;
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  ~TestDatabase();

  const std::string& Name() const { return name_; }
  const std::string& URL() const { return url_; }

 private:
  TestDatabase(std::string admin, std::string name);
  static Result<TestDatabase> create(std::string_view adminURL, std::string_view templateName);
  void drop();

  std::string admin_;
  std::string name_;
  std::string url_;
};

}  // namespace vl::schema

// Declares `const std::string var` holding VL_TEST_DATABASE_URL, or skips the
// test (fails it when CI is set) when the variable is unset.
#define VL_REQUIRE_TEST_DATABASE(var)                                                          \
  const auto var##_opt = ::vl::schema::TestDatabaseURL();                                      \
  VL_SKIP_UNLESS(var##_opt, "VL_TEST_DATABASE_URL is not set; no PostgreSQL to test against"); \
  const std::string var = *var##_opt
