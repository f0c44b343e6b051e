/*
 * Takes versions from script file names and keeps the highest, worked out once on the first call;
 * names without a valid version are passed over.
 */
#include "internal/schema/migrations.h"

#include <algorithm>
#include <charconv>

namespace vl::schema {

Result<int> MigrationVersion(std::string_view fileName) {
  auto us = fileName.find('_');
  std::string_view digits = fileName.substr(0, us);
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first non-digit, so the end check refuses "12a_x.sql"; zero, negative
  // and overflowing numbers fail too.
  if (us == std::string_view::npos || digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size() || v <= 0) {
    return Failf("invalid migration file name \"{}\"", fileName);
  }
  return v;
}

int EmbeddedSchemaVersion() {
  static const int version = [] {
    int highest = 0;
    for (const auto& f : EmbeddedMigrations()) {
      if (auto v = MigrationVersion(f.name)) highest = std::max(highest, *v);
    }
    return highest;
  }();
  return version;
}

}  // namespace vl::schema
