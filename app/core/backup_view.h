#pragma once
// How a deployment's backups read on their screen: the line of one backup,
// its size, its status colour and the restore question.

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/image_records.h"

namespace vl::app {

// One decimal of a megabyte from 1,048,576 bytes up ("1.0 MB"), whole
// kilobytes below ("1024 KB", "0 KB").
std::string backupSizeText(int64_t bytes);
// The creation time in local time to the millisecond, with microseconds
// when there are any.
std::string backupTimeText(Instant t);
// "failed — message" for a failed backup with a message, else the status
// and, once known, " • " and the size; then, when the backup was restored
// into its deployment, " · " and how that restore went (backupRestoreText).
std::string backupSubtitle(const Backup& b);
// "restore running", "restored", "restore failed: message" for the latest
// restore into the backup's own deployment; empty when there is none.
std::string backupRestoreText(const Backup& b);
// Green for completed, red for failed, amber for everything still going.
uint32_t backupStatusColor(const std::string& status);
std::string backupRestoreQuestion(const Backup& b);
// Whether a backup or a restore from one is still pending or running, so the
// list must be polled.
bool backupsUnfinished(const std::vector<Backup>& backups);

}  // namespace vl::app
