// A backup's line on the deployment's backups screen: sizes at the unit
// boundaries, the subtitle of each status, the status colours, the local time
// to the microsecond in the restore question, the latest restore, and when
// polling is needed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/core/backup_view.h"

namespace vl::app {
namespace {

// Checks the backup texts, colours and polling decision against fixed tables. backupOf makes the
// records for the tests, leaving the size unset unless one is given, and the restore test adds its
// own fields on top. The local time test changes the time zone of the whole process and puts it
// back at its end.
Backup backupOf(std::string status, std::string message = "",
                std::optional<int64_t> size = std::nullopt) {
  Backup b;
  b.id = "b1";
  b.status = std::move(status);
  b.message = std::move(message);
  b.sizeBytes = size;
  return b;
}

// The halves round up: 512 / 1024 is 0.5 and reads "1 KB", while 511 stays at "0 KB". One byte
// below the megabyte limit still reads "1024 KB". 5,000,000,000 / 1,048,576 is about 4768.37,
// hence "4768.4 MB".
TEST(BackupView, SizeText) {
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 KB"},           {511, "0 KB"},           {512, "1 KB"},
      {1536, "2 KB"},        {1'048'575, "1024 KB"},  {1'048'576, "1.0 MB"},
      {1'572'864, "1.5 MB"}, {10'485'760, "10.0 MB"}, {5'000'000'000, "4768.4 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(backupSizeText(c.bytes), c.want) << c.bytes;
}

// The messages of the running and completed backups must not show up, and the failed one with a
// message must hide its 2048 bytes. "queued" stands for a status the code does not name, which
// falls back to amber.
TEST(BackupView, SubtitleAndColour) {
  struct Case {
    Backup backup;
    const char* subtitle;
    uint32_t colour;
  } cases[] = {
      {backupOf("pending"), "pending", 0xFFE0A93B},
      {backupOf("running", "copying volumes"), "running", 0xFFE0A93B},
      {backupOf("completed", "", 1'048'576), "completed \u2022 1.0 MB", 0xFF4CC26A},
      {backupOf("completed", "uploaded", 0), "completed \u2022 0 KB", 0xFF4CC26A},
      {backupOf("failed", "server not connected: agent not connected", 2048),
       "failed \u2014 server not connected: agent not connected", 0xFFF0625A},
      {backupOf("failed", "", 2048), "failed \u2022 2 KB", 0xFFF0625A},
      {backupOf("failed"), "failed", 0xFFF0625A},
      {backupOf("queued"), "queued", 0xFFE0A93B},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backupSubtitle(c.backup), c.subtitle) << c.backup.status;
    EXPECT_EQ(backupStatusColor(c.backup.status), c.colour) << c.backup.status;
  }
}

// The latest restore into the backup's own deployment follows the backup's
// line; one into another database (a refresh, a clone) is that database's.
TEST(BackupView, SubtitleWithTheLatestRestore) {
  auto restored = [](std::string status, std::string message, std::string into = "") {
    Backup b = backupOf("completed", "", 2048);
    b.deploymentId = "d1";
    b.restoreStatus = std::move(status);
    b.restoreMessage = std::move(message);
    // Without `into` the restore goes to "d1", the backup's own deployment. The "d2" rows must
    // show no restore text and ask for no polling, even while that restore runs.
    b.restoreDeploymentId = into.empty() ? "d1" : std::move(into);
    return b;
  };
  struct Case {
    Backup backup;
    const char* subtitle;
    bool polled;
  } cases[] = {
      {restored("running", ""), "completed \u2022 2 KB \u00b7 restore running", true},
      {restored("completed", ""), "completed \u2022 2 KB \u00b7 restored", false},
      {restored("failed", "failed to download backup: download failed: 404 Not Found: x"),
       "completed \u2022 2 KB \u00b7 restore failed: failed to download backup: download "
       "failed: 404 Not Found: x",
       false},
      {restored("failed", ""), "completed \u2022 2 KB \u00b7 restore failed", false},
      {restored("failed", "no", "d2"), "completed \u2022 2 KB", false},
      {restored("running", "", "d2"), "completed \u2022 2 KB", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backupSubtitle(c.backup), c.subtitle) << c.backup.restoreStatus;
    EXPECT_EQ(backupsUnfinished({c.backup}), c.polled) << c.subtitle;
  }
}

TEST(BackupView, RestoreQuestionInLocalTime) {
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
  // A zone 3:30 behind UTC, and 2:30 behind in summer. So 14:07:09.250 in July becomes
  // 11:37:09.250, and 02:00 on 5 January becomes 22:30 on the 4th.
  setenv("TZ", "NST3:30NDT,M3.2.0,M11.1.0", 1);
  tzset();
  Backup b = backupOf("completed");
  b.createdAt = *Instant::parse("2026-07-05T14:07:09.250000Z");
  EXPECT_EQ(backupRestoreQuestion(b),
            "This overwrites the current state of this deployment with the snapshot from "
            "2026-07-05 11:37:09.250. The deployment will be briefly unavailable while it "
            "redeploys.");
  // 120 microseconds do not fit into milliseconds, so six decimals are expected instead of three.
  b.createdAt = *Instant::parse("2026-01-05T02:00:00.000120Z");
  EXPECT_EQ(backupTimeText(b.createdAt), "2026-01-04 22:30:00.000120");
  if (saved.empty())
    unsetenv("TZ");
  else
    setenv("TZ", saved.c_str(), 1);
  // Needed after the variable is put back, so that the C library takes up the old zone for later
  // tests.
  tzset();
}

// One unfinished backup is enough, wherever it stands in the list.
TEST(BackupView, PollingWhileAnyUnfinished) {
  EXPECT_FALSE(backupsUnfinished({}));
  EXPECT_FALSE(backupsUnfinished({backupOf("completed"), backupOf("failed")}));
  EXPECT_TRUE(backupsUnfinished({backupOf("completed"), backupOf("running")}));
  EXPECT_TRUE(backupsUnfinished({backupOf("pending")}));
}

}  // namespace
}  // namespace vl::app
