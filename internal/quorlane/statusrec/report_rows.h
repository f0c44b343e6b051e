#pragma once
// The image-build, backup and clone-job statements that status recording
// needs, on the store's pool. They belong with the store's image-build, backup
// and clone-job table groups; when those groups offer them, these forward there.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::store {
class Store;
}

namespace vl::statusrec {

// One build progress report to merge into its row.
struct BuildUpdate {
  std::string Status;  // empty = no status in this report
  std::string Message;
  std::string Log;  // output since the previous report
  int64_t LogSeq = 0;
  std::string ImageID;
  bool Reused = false;
};

// The stored log keeps its newest this many characters.
inline constexpr int64_t kBuildLogCap = 1'048'576;

// Merges a report: status and message only while the build is not final, log
// chunks only in sequence order, `reused` only ever becomes true. An unknown
// id changes nothing.
Status UpdateImageBuild(store::Store& st, const Context& ctx, std::string_view build_id,
                        const BuildUpdate& u);
// "completed" and "failed" also set the completion time.
Status UpdateBackupStatus(store::Store& st, const Context& ctx, std::string_view backup_id,
                          std::string_view status, std::string_view message);
// Settles the clone job restoring this backup into the database built on this
// deployment, while it is "dispatched" or failed only for want of a result.
Status SetDatabaseCloneJobStatusByRestore(store::Store& st, const Context& ctx,
                                          std::string_view deployment_id,
                                          std::string_view backup_id, std::string_view status,
                                          std::string_view message);

// Whether the build or backup exists and was made on the server.
Result<bool> BuildOnServer(store::Store& st, const Context& ctx, std::string_view build_id,
                           std::string_view server_id);
Result<bool> BackupOnServer(store::Store& st, const Context& ctx, std::string_view backup_id,
                            std::string_view server_id);

}  // namespace vl::statusrec
