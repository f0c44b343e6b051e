#pragma once
// Ownership checks of status recording: a report is applied only to a record
// of the reporting server.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

#include "internal/quorlane/store/image_builds.h"

namespace vl::store {
class Store;
}

namespace vl::statusrec {

// The build, backup and clone-job writes of status recording are the store's
// own (UpdateImageBuild, UpdateBackupStatus, SetDatabaseCloneJobStatusByRestore);
// only the ownership checks below are particular to recording.
inline constexpr int64_t kBuildLogCap = store::kBuildLogMaxChars;

// Whether the build or backup exists and was made on the server.
Result<bool> BuildOnServer(store::Store& st, const Context& ctx, std::string_view build_id,
                           std::string_view server_id);
Result<bool> BackupOnServer(store::Store& st, const Context& ctx, std::string_view backup_id,
                            std::string_view server_id);

}  // namespace vl::statusrec
