/*
 * Runs the SQL behind user accounts and the local-login setting. Most methods send a single
 * statement; the two that must keep an admin lock, check and change inside one inTx transaction on
 * one connection. Rows become users through scanUser, which depends on the column order in
 * kUserColumns, and changes to a user end in changedOne, which reports a missing user. Database
 * errors are passed up as they are, except a unique violation on creation.
 */
#include "internal/quorlane/store/users.h"

#include <optional>

#include "internal/quorlane/store/sqlutil.h"

namespace vl::store {

namespace {

// The order must match the reads in scanUser. The count matters too: lockForAdminChange appends
// one more column and reads it at index 6, just after these six.
constexpr std::string_view kUserColumns =
    "id, email, password_hash, role, created_at, session_version";

Result<User> scanUser(const pg::Rows::Row& row) {
  sql::RowReader r(row);
  User u;
  u.ID = r.Text();
  u.Email = r.Text();
  u.PasswordHash = r.Text();
  u.Role = r.Text();
  u.CreatedAt = r.Time();
  u.SessionVersion = r.Int();
  // One check after the last read covers all the columns, so a row with a bad value never comes
  // back as a half-filled user.
  if (auto st = r.Err(); !st) return Fail(st.error());
  return u;
}

// Looks at the first row only, so callers pass a query that matches at most one user: by id, by
// unique email, or with LIMIT 1.
Result<User> oneUser(Result<pg::Rows> rows) {
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  return scanUser((*rows)[0]);
}

// PostgreSQL counts the rows an UPDATE matched, even if the new value equals the old one. Setting
// a viewer to "viewer" therefore counts 1 and succeeds; only an id without a row counts 0.
Status changedOne(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  if (rows->Affected() == 0) return Fail(ErrNotFound);
  return Ok();
}

}  // namespace

Result<int64_t> UserQueries::CountUsers(const Context& ctx) {
  auto rows = exec(ctx, "SELECT count(*) FROM users");
  if (!rows) return Fail(rows.error());
  // An aggregate without GROUP BY returns one row even for an empty table, so index 0 exists and
  // holds 0.
  return (*rows)[0].Int(0);
}

Result<int64_t> UserQueries::CountAdmins(const Context& ctx) {
  auto rows = exec(ctx, "SELECT count(*) FROM users WHERE role = 'admin'");
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Int(0);
}

Result<std::string> UserQueries::CreateUser(const Context& ctx, std::string_view email,
                                            std::string_view password_hash, std::string_view role) {
  auto rows =
      exec(ctx, "INSERT INTO users (email, password_hash, role) VALUES ($1, $2, $3) RETURNING id",
           email, password_hash, role);
  if (!rows) {
    // The unique constraint decides, with no lookup beforehand, so of two concurrent calls for one
    // address one gets an id and the other this error.
    if (pg::IsUniqueViolation(rows.error())) return Fail(ErrEmailInUse);
    return Fail(rows.error());
  }
  return (*rows)[0].Text(0);
}

Result<User> UserQueries::GetUserByEmail(const Context& ctx, std::string_view email) {
  return oneUser(
      exec(ctx, fmt::format("SELECT {} FROM users WHERE email = $1", kUserColumns), email));
}

Result<User> UserQueries::GetUserByID(const Context& ctx, std::string_view id) {
  // Every authenticated request looks its user up: prepared once per connection.
  static const std::string q = fmt::format("SELECT {} FROM users WHERE id = $1", kUserColumns);
  return oneUser(execPrepared(ctx, q, id));
}

// The id breaks ties between equal creation times, so repeated calls pick the same admin.
Result<User> UserQueries::GetAnyAdmin(const Context& ctx) {
  return oneUser(exec(
      ctx, fmt::format("SELECT {} FROM users WHERE role = 'admin' ORDER BY created_at, id LIMIT 1",
                       kUserColumns)));
}

Result<std::vector<User>> UserQueries::ListUsers(const Context& ctx) {
  auto rows = exec(ctx, fmt::format("SELECT {} FROM users ORDER BY created_at, id", kUserColumns));
  if (!rows) return Fail(rows.error());
  std::vector<User> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto u = scanUser(row);
    // One unreadable row fails the whole call; callers never get a partial list.
    if (!u) return Fail(u.error());
    out.push_back(std::move(*u));
  }
  return out;
}

// Does not look at the remaining admins, so it can demote the last one. The session version stays
// as it was.
Status UserQueries::UpdateUserRole(const Context& ctx, std::string_view id, std::string_view role) {
  return changedOne(exec(ctx, "UPDATE users SET role = $2 WHERE id = $1", id, role));
}

Status UserQueries::UpdateUserPassword(const Context& ctx, std::string_view id,
                                       std::string_view password_hash) {
  // The increment is computed by the database under the row lock, so concurrent changes add up: 20
  // calls on version 1 end at 21. Reading the value first and writing it back could lose some.
  return changedOne(exec(
      ctx,
      "UPDATE users SET password_hash = $2, session_version = session_version + 1 WHERE id = $1",
      id, password_hash));
}

Status UserQueries::DeleteUser(const Context& ctx, std::string_view id) {
  return changedOne(exec(ctx, "DELETE FROM users WHERE id = $1", id));
}

namespace {

// Locks the admin rows and the target row in one statement, in id order: every
// caller then takes its locks in the same order and holds none while it waits,
// so concurrent callers serialise without deadlocking. Fails with ErrLastAdmin
// when the change `removes_admin` from an admin target and no other locked
// admin would remain. Only the locked admins count: they keep the role until
// this transaction ends, whatever commits meanwhile. Returns the target as it
// is now.
Result<User> lockForAdminChange(pg::Conn& c, const Context& ctx, std::string_view id,
                                bool removes_admin) {
  // The OR brings in the target even when it is a viewer, and the extra column "id = $1" marks
  // which row it is.
  auto rows = c.Exec(ctx,
                     fmt::format("SELECT {}, id = $1 FROM users WHERE role = 'admin' OR id = $1 "
                                 "ORDER BY id FOR UPDATE",
                                 kUserColumns),
                     id);
  if (!rows) return Fail(rows.error());
  std::optional<User> target;
  int64_t other_admins = 0;
  for (const auto& row : *rows) {
    auto u = scanUser(row);
    if (!u) return Fail(u.error());
    // The target is never counted among the others. With admins A and B and target A the count is
    // 1 and the removal may go on; with A alone it is 0.
    if (row.Bool(6)) {
      target = std::move(*u);
    } else if (u->Role == "admin") {
      ++other_admins;
    }
  }
  // Checked before the last-admin rule, so an unknown id is reported as not found even when a
  // single admin is left.
  if (!target) return Fail(ErrNotFound);
  // A viewer target passes whatever the count, since removing it takes no admin away.
  if (removes_admin && target->Role == "admin" && other_admins == 0) return Fail(ErrLastAdmin);
  return std::move(*target);
}

}  // namespace

Result<User> UserQueries::UpdateUserRoleKeepingAdmin(const Context& ctx, std::string_view id,
                                                     std::string_view role) {
  // Declared outside the lambda because the transaction body returns only a Status; it is handed
  // out only after inTx has succeeded.
  User before;
  auto st = inTx(ctx, [&](pg::Conn& c) -> Status {
    auto user = lockForAdminChange(c, ctx, id, role != "admin");
    if (!user) return Fail(user.error());
    before = std::move(*user);
    // Must run on c, whose transaction holds the row locks; the same statement on another
    // connection would wait for them.
    return changedOne(c.Exec(ctx, "UPDATE users SET role = $2 WHERE id = $1", id, role));
  });
  if (!st) return Fail(st.error());
  return before;
}

Result<User> UserQueries::DeleteUserKeepingAdmin(const Context& ctx, std::string_view id) {
  User before;
  auto st = inTx(ctx, [&](pg::Conn& c) -> Status {
    // Deleting an admin always takes one away, unlike a role change, which may set "admin" again.
    auto user = lockForAdminChange(c, ctx, id, true);
    if (!user) return Fail(user.error());
    before = std::move(*user);
    return changedOne(c.Exec(ctx, "DELETE FROM users WHERE id = $1", id));
  });
  if (!st) return Fail(st.error());
  return before;
}

// The id column is itself a boolean, so "WHERE id" selects the row where it is true. A missing row
// is an error, not a false setting.
Result<bool> UserQueries::RequireLocalLogin(const Context& ctx) {
  auto rows = exec(ctx, "SELECT require_local_login FROM access_settings WHERE id");
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Failf("no rows in result set");
  return (*rows)[0].Bool(0);
}

Status UserQueries::SetRequireLocalLogin(const Context& ctx, bool require) {
  auto rows = exec(ctx, "UPDATE access_settings SET require_local_login = $1 WHERE id", require);
  if (!rows) return Fail(rows.error());
  return Ok();
}

}  // namespace vl::store
