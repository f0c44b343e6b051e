/*
 * Turns a backup record into the texts, the colour and the polling decision of its screen.
 * backupSubtitle builds on backupSizeText and backupRestoreText, and the functions keep no state.
 */
#include "app/core/backup_view.h"

#include <algorithm>

#include "app/core/container_config_logic.h"
#include "app/core/status_format.h"
#include "app/core/text_format.h"

namespace vl::app {

std::string backupSizeText(int64_t bytes) {
  constexpr int64_t kMiB = 1'048'576;
  if (bytes >= kMiB) return formatFixed(static_cast<double>(bytes) / kMiB, 1) + " MB";
  return formatFixed(static_cast<double>(bytes) / 1024, 0) + " KB";
}

std::string backupTimeText(Instant t) {
  return containerDateTime(t);
}

std::string backupRestoreText(const Backup& b) {
  if (!b.restoredHere()) return "";
  if (b.restoreStatus == "running") return "restore running";
  if (b.restoreStatus == "completed") return "restored";
  if (b.restoreStatus == "failed")
    return b.restoreMessage.empty() ? "restore failed" : "restore failed: " + b.restoreMessage;
  // A status not named above is shown as it is, so "pending" gives "restore pending".
  return "restore " + b.restoreStatus;
}

// A failure message takes the place of the size even when the size is known. A size of 0 still
// counts as known and shows "0 KB"; only a missing one leaves the bare status.
std::string backupSubtitle(const Backup& b) {
  std::string out;
  if (b.status == "failed" && !b.message.empty())
    out = b.status + " \u2014 " + b.message;
  else if (!b.sizeBytes)
    out = b.status;
  else
    out = b.status + " \u2022 " + backupSizeText(*b.sizeBytes);
  if (auto restore = backupRestoreText(b); !restore.empty()) out += " \u00b7 " + restore;
  return out;
}

uint32_t backupStatusColor(const std::string& status) {
  if (status == "completed") return kHealthyColor;
  if (status == "failed") return kFailedColor;
  return kWarningColor;
}

std::string backupRestoreQuestion(const Backup& b) {
  return "This overwrites the current state of this deployment with the snapshot from " +
         backupTimeText(b.createdAt) +
         ". The deployment will be briefly unavailable while it redeploys.";
}

// An empty list gives false, so nothing is polled.
bool backupsUnfinished(const std::vector<Backup>& backups) {
  return std::ranges::any_of(backups, [](const Backup& b) {
    return !b.isTerminal() || (b.restoredHere() && b.restoreStatus == "running");
  });
}

}  // namespace vl::app
