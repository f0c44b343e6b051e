/*
 * Answers two ownership questions with one EXISTS query each, both sent through run, which takes a
 * pool connection for that single statement.
 */
#include "internal/quorlane/statusrec/report_rows.h"

#include "internal/quorlane/store/store.h"

namespace vl::statusrec {

namespace {

template <class... A>
Result<pg::Rows> run(store::Store& st, const Context& ctx, std::string_view sql, const A&... args) {
  auto conn = st.pool().Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // The ids go as bound parameters, and conn stays held until the result is built.
  return (*conn)->Exec(ctx, sql, args...);
}

}  // namespace

Result<bool> BuildOnServer(store::Store& st, const Context& ctx, std::string_view build_id,
                           std::string_view server_id) {
  auto rows =
      run(st, ctx, "SELECT EXISTS (SELECT 1 FROM image_builds WHERE id = $1 AND server_id = $2)",
          build_id, server_id);
  if (!rows) return Fail(rows.error());
  // EXISTS always yields one row, so row 0 is there even when nothing matches; an unknown id and
  // another server's build both give false.
  return (*rows)[0].Bool(0);
}

Result<bool> BackupOnServer(store::Store& st, const Context& ctx, std::string_view backup_id,
                            std::string_view server_id) {
  auto rows = run(st, ctx, "SELECT EXISTS (SELECT 1 FROM backups WHERE id = $1 AND server_id = $2)",
                  backup_id, server_id);
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Bool(0);
}

}  // namespace vl::statusrec
