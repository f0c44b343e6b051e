#pragma once
// A thin PostgreSQL client on top of libpq: one connection, parameterised
// statements with text values, multi-statement scripts over the simple query
// protocol, transactions, and cancellation of a running statement when the
// caller's context ends. libpq itself stays out of this header.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::pg {

// What the server said about a failed statement; travels on vl::Error as its
// detail (err.Detail<PgError>()).
struct PgError {
  std::string severity;  // "ERROR", "FATAL", ...
  std::string sqlstate;  // five characters, e.g. "23505"
  std::string message;
  std::string detail;
  std::string hint;
  std::string constraint;
  std::string table;
  std::string column;
};

// Broken connection or protocol trouble (not a server-reported error).
inline const Error ErrConnectionBroken = Error::Fixed("database connection is broken");
// The server could not be reached or refused the session; the text names its
// host and port, so it belongs in logs, not in answers.
inline const Error ErrConnectFailed = Error::Fixed("failed to connect to database");
// COMMIT of a transaction that an earlier failed statement had aborted: the
// server rolled it back, so nothing was written.
inline const Error ErrTxAborted =
    Error::Fixed("transaction was rolled back after an earlier error");

// The SQLSTATE of a server-reported error; empty for every other error.
std::string SqlState(const Error& err);
// The violated constraint's name; empty when there is none.
std::string ConstraintName(const Error& err);
bool IsUniqueViolation(const Error& err);      // 23505
bool IsForeignKeyViolation(const Error& err);  // 23503
bool IsCheckViolation(const Error& err);       // 23514
bool IsNotNullViolation(const Error& err);     // 23502
bool IsUndefinedTable(const Error& err);       // 42P01

// Cancel requests of statements that outlived their context still on their
// way to the server (for tests), and how many may be at once.
int PendingCancels();
inline constexpr int kMaxPendingCancels = 16;

// A statement parameter in text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

inline Param ToParam(const Param& v) {
  return v;
}
inline Param ToParam(std::nullopt_t) {
  return std::nullopt;
}
inline Param ToParam(const std::string& v) {
  return v;
}
inline Param ToParam(std::string_view v) {
  return std::string(v);
}
inline Param ToParam(const char* v) {
  return v ? Param(v) : std::nullopt;
}
inline Param ToParam(bool v) {
  return v ? "true" : "false";
}
template <std::integral T>
requires(!std::same_as<T, bool>) Param ToParam(T v) {
  return std::to_string(v);
}
template <std::floating_point T>
Param ToParam(T v) {
  return fmt::format("{}", v);  // shortest text that reads back exactly
}
template <class T>
Param ToParam(const std::optional<T>& v) {
  return v ? ToParam(*v) : std::nullopt;
}

// Raw bytes as a bytea parameter (hex form).
Param ByteaParam(std::string_view bytes);

// The rows of one statement, every value as nullable text.
class Rows {
 public:
  class Row {
   public:
    Row(const Rows* rows, size_t index) : rows_(rows), index_(index) {}
    size_t size() const { return rows_->columns_.size(); }
    bool IsNull(size_t col) const { return !Value(col).has_value(); }
    const std::optional<std::string>& Value(size_t col) const {
      return rows_->values_[index_][col];
    }
    // The column of that name; aborts on a name the statement does not yield,
    // which is a programming error.
    const std::optional<std::string>& Value(std::string_view name) const {
      return Value(rows_->MustColumn(name));
    }

    // Typed reads; NULL reads as the type's zero value (use the Opt* forms to
    // tell NULL apart).
    std::string Text(size_t col) const { return Value(col).value_or(""); }
    std::string Text(std::string_view name) const { return Text(rows_->MustColumn(name)); }
    int64_t Int(size_t col) const { return OptInt(col).value_or(0); }
    int64_t Int(std::string_view name) const { return Int(rows_->MustColumn(name)); }
    std::optional<int64_t> OptInt(size_t col) const;
    std::optional<int64_t> OptInt(std::string_view name) const {
      return OptInt(rows_->MustColumn(name));
    }
    bool Bool(size_t col) const { return OptBool(col).value_or(false); }
    bool Bool(std::string_view name) const { return Bool(rows_->MustColumn(name)); }
    std::optional<bool> OptBool(size_t col) const;
    std::optional<bool> OptBool(std::string_view name) const {
      return OptBool(rows_->MustColumn(name));
    }
    double Double(size_t col) const { return OptDouble(col).value_or(0); }
    double Double(std::string_view name) const { return Double(rows_->MustColumn(name)); }
    std::optional<double> OptDouble(size_t col) const;
    std::optional<double> OptDouble(std::string_view name) const {
      return OptDouble(rows_->MustColumn(name));
    }
    // A bytea column decoded from the server's hex output form.
    std::string Bytes(size_t col) const;
    std::string Bytes(std::string_view name) const { return Bytes(rows_->MustColumn(name)); }

   private:
    const Rows* rows_;
    size_t index_;
  };

  class Iterator {
   public:
    Iterator(const Rows* rows, size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return Row(rows_, i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_;
    size_t i_;
  };

  Rows() = default;
  Rows(std::vector<std::string> columns,
       std::vector<std::vector<std::optional<std::string>>> values, int64_t affected,
       std::string command)
      : columns_(std::move(columns)),
        values_(std::move(values)),
        affected_(affected),
        command_(std::move(command)) {}

  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  Row operator[](size_t i) const { return Row(this, i); }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, values_.size()); }

  const std::vector<std::string>& Columns() const { return columns_; }
  // Index of the named column, or nullopt.
  std::optional<size_t> Column(std::string_view name) const;
  // Rows inserted, updated or deleted (the command tag's count); 0 when none.
  int64_t Affected() const { return affected_; }
  // The command tag, e.g. "INSERT 0 1".
  const std::string& Command() const { return command_; }

 private:
  size_t MustColumn(std::string_view name) const;

  std::vector<std::string> columns_;
  std::vector<std::vector<std::optional<std::string>>> values_;
  int64_t affected_ = 0;
  std::string command_;
};

class Tx;

// A one-dimensional array parameter in PostgreSQL's binary form, so the server
// parses no text: elements are appended in order, NULL included. Send it with
// ExecPreparedFormats, its placeholder cast to the array type ($1::float8[]).
class BinaryArray {
 public:
  enum class Type : uint32_t {
    kInt8 = 20,
    kText = 25,
    kFloat8 = 701,
    kTimestampTz = 1184,
    kUUID = 2950
  };
  explicit BinaryArray(Type t);
  // Built in `room` (a string an earlier Take gave out), whose capacity is
  // reused, so a writer that sends arrays again and again allocates none.
  BinaryArray(Type t, std::string room);

  void Null();
  void Int8(int64_t v);
  // NaN is sent as the one NaN PostgreSQL's text input makes.
  void Float8(double v);
  // Marks the array bad when `s` holds a NUL (which no text can hold).
  void Text(std::string_view s);
  // Marks the array bad when `s` is not a UUID in its usual text form.
  void UUID(std::string_view s);
  // Rounded to the microsecond as PostgreSQL rounds a time given in text.
  void TimestampTz(std::chrono::system_clock::time_point t);

  // Room for `bytes` of elements (4 bytes of length each, then the value),
  // so that a large array is built without growing.
  void Reserve(size_t bytes);

  bool Bad() const { return bad_; }
  size_t size() const { return n_; }
  std::string Take();

 private:
  // Dimensions, null flag, element type, length and lower bound.
  static constexpr size_t kHeaderBytes = 20;
  void put32(uint32_t v);
  void put64(uint64_t v);
  Type type_;
  std::string body_;
  size_t n_ = 0;
  bool nulls_ = false;
  bool bad_ = false;
};

// Whether `s` is a connection string of key/value settings
// ("host=db port=5432 dbname=app") rather than a URL.
bool IsKeyValueConnString(std::string_view s);

// One database connection. Not safe for concurrent use; move-only.
class Conn {
 public:
  // Opens a connection from a "postgres://" or "postgresql://" URL or a
  // key/value connection string. A malformed one fails before anything is
  // dialled; connecting ends early when ctx does.
  static Result<Conn> Connect(const Context& ctx, std::string_view url);

  Conn();
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // One statement with positional parameters ($1, $2, ...), extended protocol.
  Result<Rows> ExecParams(const Context& ctx, std::string_view sql, const Params& params);

  template <class... A>
  Result<Rows> Exec(const Context& ctx, std::string_view sql, const A&... args) {
    return ExecParams(ctx, sql, Params{ToParam(args)...});
  }

  // The same for a statement this connection runs often: the first call parses
  // and plans it once (a named prepared statement), later calls only execute
  // it. Texts beyond the first kMaxPrepared run unprepared.
  static constexpr size_t kMaxPrepared = 64;
  Result<Rows> ExecPreparedParams(const Context& ctx, std::string_view sql, const Params& params);
  // The same with the parameters whose `binary` entry is true sent in
  // PostgreSQL's binary form (BinaryArray's bytes), the rest as text.
  Result<Rows> ExecPreparedFormats(const Context& ctx, std::string_view sql, const Params& params,
                                   const std::vector<bool>& binary);
  template <class... A>
  Result<Rows> ExecPrepared(const Context& ctx, std::string_view sql, const A&... args) {
    return ExecPreparedParams(ctx, sql, Params{ToParam(args)...});
  }

  // A text of one or more statements sent as one request (simple query
  // protocol, no parameters). Returns the rows of the last statement.
  Result<Rows> SimpleQuery(const Context& ctx, std::string_view sql);

  // BEGIN; the returned Tx rolls back on destruction unless committed.
  // `settings` (e.g. "SET LOCAL a = b; SET LOCAL c = d"), when given, travel
  // with the BEGIN in one request: the transaction starts with them in force,
  // one round trip instead of two.
  Result<Tx> Begin(const Context& ctx, std::string_view settings = {});

  // True once the connection can no longer be trusted (lost, or a cancelled
  // statement could not be drained); a pool discards such a connection.
  bool Broken() const;
  // True when no transaction is open (neither in progress nor failed).
  bool Idle() const;
  // Notifications of channels this connection LISTENs to: waits until at least
  // one has arrived and returns up to `max` of them (the rest stay queued), or
  // an empty list once ctx ends. Fails when the connection is lost.
  struct Notification {
    std::string channel;
    std::string payload;
    int pid = 0;  // the notifying server process
  };
  Result<std::vector<Notification>> WaitNotifications(const Context& ctx, size_t max = 1024);

  // For a caller that waits on the socket itself (in an event loop) instead
  // of on a thread: the socket, a simple-protocol statement sent without
  // waiting (false when it could not be sent whole at once: the connection is
  // then broken), and what has arrived of its answer, read without waiting.
  int Socket() const;
  bool SendSimple(std::string_view sql);
  enum class Answer { kPending, kOk, kFailed };
  // kFailed: an error answer, or the connection lost (Broken() then tells).
  Answer ReadAnswer();

  // The server process serving this connection (pg_backend_pid()); 0 when closed.
  int BackendPid() const;
  bool IsOpen() const;
  void Close();

 private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An open transaction on a Conn (which must outlive it).
class Tx {
 public:
  explicit Tx(Conn* conn) : conn_(conn) {}
  Tx(Tx&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Tx& operator=(Tx&& o) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  Conn& conn() { return *conn_; }
  Status Commit(const Context& ctx);
  // Rolls back; safe to call after a failed statement. A no-op once finished.
  Status Rollback(const Context& ctx);

 private:
  Conn* conn_;
};

}  // namespace vl::pg
