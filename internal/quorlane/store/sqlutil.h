#pragma once
// Row reading and parameter forms shared by the table groups (private to the store).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/errors/error.h"
#include "internal/shared/pg/pg.h"

namespace vl::store::sql {

using SysTime = std::chrono::system_clock::time_point;

// A time as statement parameter (RFC 3339, full precision).
std::string TimeParam(SysTime t);
// A time bound as statement parameter, rounded up to the microsecond.
// PostgreSQL keeps microseconds and rounds finer times to the nearest one; a
// bound rounded up keeps "at or after" and "before" exactly as the nanosecond
// bound has them for stored (whole-microsecond) times.
std::string CeilTimeParam(SysTime t);
pg::Param OptTimeParam(const std::optional<SysTime>& t);
// Empty text as NULL.
pg::Param NullIfEmpty(std::string_view s);
// A PostgreSQL array literal of the texts, for $n::text[] or $n::uuid[].
std::string ArrayParam(const std::vector<std::string>& items);

// The outcome of a statement whose rows nobody reads.
Status Done(const Result<pg::Rows>& rows);

// Record members that are left out when unset: a time (RFC 3339), a text
// when it is not empty.
void SetTime(nlohmann::json& j, const char* key, const std::optional<SysTime>& t);
void SetText(nlohmann::json& j, const char* key, const std::string& s);

// The server's timestamptz output (ISO style), e.g. "2026-12-15 17:00:00.123456+00".
Result<SysTime> ParseTimestamp(std::string_view s);
// The server's output of a one-dimensional text array; NULL elements read as "".
Result<std::vector<std::string>> ParseTextArray(std::string_view s);

// Reads the columns of one row in order, like a scan into destinations; the
// first conversion failure is kept and reported by Err().
class RowReader {
 public:
  explicit RowReader(const pg::Rows::Row& row) : row_(row) {}

  std::string Text();
  std::optional<std::string> OptText();
  int64_t Int();
  std::optional<int64_t> OptInt();
  double Double();
  std::optional<double> OptDouble();
  bool Bool();
  SysTime Time();
  std::optional<SysTime> OptTime();
  std::string Bytes();
  std::vector<std::string> TextArray();
  // Skips one column.
  void Skip() { ++col_; }

  Status Err() const {
    if (err_) return Fail(*err_);
    return Ok();
  }

 private:
  void fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  pg::Rows::Row row_;  // a cheap handle on the rows, which must outlive the reader
  size_t col_ = 0;
  std::optional<Error> err_;
};

// Every row of `rows` through `scan` (a function of a RowReader giving Result<T>);
// the first row that cannot be read fails the whole list.
template <class T, class Scan>
Result<std::vector<T>> ScanAll(const Result<pg::Rows>& rows, const Scan& scan) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    RowReader r(row);
    auto v = scan(r);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// The first row through `scan`, or the error `none` when there is no row.
template <class T, class Scan>
Result<T> ScanOne(const Result<pg::Rows>& rows, const Scan& scan, const Error& none) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(none);
  RowReader r((*rows)[0]);
  return scan(r);
}

}  // namespace vl::store::sql
