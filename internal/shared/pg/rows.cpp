#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "internal/shared/pg/pg_internal.h"

namespace vl::pg {

namespace {

std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

}  // namespace

namespace detail {

std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

Error brokenError(std::string message) {
  if (message.empty()) message = ErrConnectionBroken.Message();
  Error e(std::move(message));
  e.Also(ErrConnectionBroken);
  return e;
}

Error resultError(const PGresult* r) {
  PgError pe;
  pe.sqlstate = field(r, PG_DIAG_SQLSTATE);
  pe.severity = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (pe.severity.empty()) pe.severity = field(r, PG_DIAG_SEVERITY);
  pe.message = field(r, PG_DIAG_MESSAGE_PRIMARY);
  pe.detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  pe.hint = field(r, PG_DIAG_MESSAGE_HINT);
  pe.constraint = field(r, PG_DIAG_CONSTRAINT_NAME);
  pe.table = field(r, PG_DIAG_TABLE_NAME);
  pe.column = field(r, PG_DIAG_COLUMN_NAME);
  if (pe.sqlstate.empty() || pe.message.empty()) {
    // Made up by libpq itself (lost connection and the like): no server fields.
    return Error(trimmed(PQresultErrorMessage(r)));
  }
  Error e(fmt::format("{}: {} (SQLSTATE {})", pe.severity.empty() ? "ERROR" : pe.severity,
                      pe.message, pe.sqlstate));
  e.WithDetail(std::move(pe));
  return e;
}

Rows resultRows(const PGresult* r) {
  int nf = PQnfields(r);
  int nt = PQntuples(r);
  std::vector<std::string> cols;
  cols.reserve(nf);
  for (int c = 0; c < nf; ++c) cols.emplace_back(PQfname(r, c));
  std::vector<std::vector<std::optional<std::string>>> values;
  values.reserve(nt);
  for (int t = 0; t < nt; ++t) {
    auto& row = values.emplace_back();
    row.reserve(nf);
    for (int c = 0; c < nf; ++c) {
      if (PQgetisnull(r, t, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(r, t, c), PQgetlength(r, t, c)));
      }
    }
  }
  int64_t affected = 0;
  const char* ct = PQcmdTuples(const_cast<PGresult*>(r));
  if (ct && *ct) std::from_chars(ct, ct + std::strlen(ct), affected);
  const char* cs = PQcmdStatus(const_cast<PGresult*>(r));
  return Rows(std::move(cols), std::move(values), affected, cs ? cs : "");
}

}  // namespace detail

std::string SqlState(const Error& err) {
  const auto* pe = err.Detail<PgError>();
  return pe ? pe->sqlstate : "";
}

std::string ConstraintName(const Error& err) {
  const auto* pe = err.Detail<PgError>();
  return pe ? pe->constraint : "";
}

bool IsUniqueViolation(const Error& err) {
  return SqlState(err) == "23505";
}
bool IsForeignKeyViolation(const Error& err) {
  return SqlState(err) == "23503";
}
bool IsCheckViolation(const Error& err) {
  return SqlState(err) == "23514";
}
bool IsNotNullViolation(const Error& err) {
  return SqlState(err) == "23502";
}
bool IsUndefinedTable(const Error& err) {
  return SqlState(err) == "42P01";
}

Param ByteaParam(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<size_t> Rows::Column(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == name) return i;
  }
  return std::nullopt;
}

size_t Rows::MustColumn(std::string_view name) const {
  auto c = Column(name);
  if (!c) {
    fmt::print(stderr, "pg: statement yields no column \"{}\"\n", name);
    std::abort();
  }
  return *c;
}

std::optional<int64_t> Rows::Row::OptInt(size_t col) const {
  const auto& v = Value(col);
  if (!v) return std::nullopt;
  int64_t out = 0;
  std::from_chars(v->data(), v->data() + v->size(), out);
  return out;
}

std::optional<bool> Rows::Row::OptBool(size_t col) const {
  const auto& v = Value(col);
  if (!v) return std::nullopt;
  return *v == "t" || *v == "true";
}

std::optional<double> Rows::Row::OptDouble(size_t col) const {
  const auto& v = Value(col);
  if (!v) return std::nullopt;
  if (*v == "Infinity") return HUGE_VAL;
  if (*v == "-Infinity") return -HUGE_VAL;
  double out = 0;
  std::from_chars(v->data(), v->data() + v->size(), out);
  return out;
}

std::string Rows::Row::Bytes(size_t col) const {
  const auto& v = Value(col);
  if (!v) return "";
  std::string_view s = *v;
  if (!s.starts_with("\\x")) return std::string(s);
  s.remove_prefix(2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<char>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

}  // namespace vl::pg
