#pragma once
// The database screens' words and rules without widgets: status labels,
// category labels, backup schedules and retention, the wizard's validators
// and request, catalog filtering, badges, connection snippets and the texts
// of backup and credential rows.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/database_records.h"
#include "app/core/status_format.h"

namespace vl::app {

StatusLabel databaseStatus(const DatabaseInstance& instance);
// The text of the banner over a database that needs attention: the server's
// reason (a failure's, else the health's), else where to look.
std::string databaseAttentionText(const DatabaseInstance& instance);

struct DatabaseCategory {
  std::string key, label;
};
// In the order of the marketplace's chips.
const std::vector<DatabaseCategory>& databaseCategoryLabels();
// The label of `key`, or the key itself.
std::string databaseCategoryLabel(const std::string& key);

struct BackupPreset {
  std::string cron, label;
};
const std::vector<BackupPreset>& backupSchedulePresets();
std::string describeBackupCron(const std::optional<std::string>& cron);
std::string describeRetention(int64_t days, int64_t count);
// The policy dialog's schedule options: the presets, then `current` with
// " (UTC)" when it is none of them.
std::vector<BackupPreset> backupPolicyOptions(const std::string& current);

// Validators: no message when valid.
std::optional<std::string> databaseIntRange(std::string_view text, int64_t min, int64_t max,
                                            const std::string& label);
std::optional<std::string> databaseCpusCheck(std::string_view text);
std::optional<std::string> databaseInstanceNameCheck(std::string_view text);
std::optional<std::string> databaseIdentifierCheck(std::string_view text);
// What the instance-name field keeps of typed or pasted text.
std::string databaseNameFilter(std::string_view text);
// Digits only, for the number fields.
std::string databaseDigitsFilter(std::string_view text);

// "2" for 2.0, otherwise the shortest decimal that reads back the same.
std::string fmtCpus(double cpus);
// Always with a decimal point: "1.0", "0.5".
std::string databaseDecimal(double value);
// The trimmed text as a whole number or a decimal, when it is one.
std::optional<int64_t> databaseReadInt(std::string_view text);
std::optional<double> databaseReadDouble(std::string_view text);

// Everything the wizard's fields hold, as typed.
struct DatabaseWizardFields {
  std::string version;
  std::string name;
  std::string serverId;
  std::string databaseName = "app";
  std::string username;
  std::string port;
  std::string access = "local";
  std::string storage;
  std::string memory;
  std::string cpus;
  bool highAvailability = false;
  std::string profile = "development";
  std::optional<std::string> edition;
  bool acceptLicense = false;
  std::string cron;
  bool consistent = true;
  std::string retentionDays = "0";
  std::string retentionCount = "0";
  std::string changeRequest;
  std::optional<std::string> cloneBackupId;
};
// The engine's defaults (new database) or the source's values (clone).
DatabaseWizardFields databaseWizardDefaults(const DatabaseEngine& engine,
                                            const DatabaseInstance* cloneSource = nullptr);
// Picking a profile: production fills a schedule and leaves "Developer".
void databaseSetProfile(DatabaseWizardFields& f, const DatabaseEngine& engine,
                        const std::string& profile);
DatabaseRequest databaseRequestFrom(const DatabaseEngine& engine, const DatabaseWizardFields& f);
// The review step's rows, computed from the fields.
std::vector<std::pair<std::string, std::string>> databaseReviewRows(const DatabaseEngine& engine,
                                                                    const DatabaseWizardFields& f);

// Catalog filter: trimmed, case-blind search on name and description.
bool databaseEngineMatches(const DatabaseEngine& engine, std::string_view search,
                           const std::optional<std::string>& category);
std::string databaseEngineSubtitle(const DatabaseEngine& engine);

enum class EngineBadgeIcon { lock, lockOpen, copyAll, memory, bolt };
struct EngineBadgeSpec {
  EngineBadgeIcon icon;
  std::string label;
  bool highlighted = false;
  friend bool operator==(const EngineBadgeSpec&, const EngineBadgeSpec&) = default;
};
std::vector<EngineBadgeSpec> databaseEngineBadges(const DatabaseEngine& engine);

std::string databaseInstanceHost(const DatabaseInstance& instance);
std::string databaseInstanceSubtitle(const DatabaseInstance& instance);

// "Client connection details": (label, value) with a literal "<password>".
std::vector<std::pair<std::string, std::string>> databaseClientSnippets(
    const DatabaseInstance& instance);
std::string databaseResourcesText(const DatabaseInstance& instance);
std::string databaseAccessNote(const DatabaseInstance& instance);

std::string databaseBackupSubtitle(const Backup& backup);
StatusLabel databaseBackupStatus(const std::string& status);
// The pill of a restore from the backup into its database that failed or is
// still running; none once it completed or when there was none.
std::optional<StatusLabel> databaseRestoreStatus(const Backup& backup);
// The major version: the text before the first ".".
std::string databaseMajorVersion(const std::string& version);

std::string databaseCredentialSubtitle(const DatabaseCredential& credential);
// The pill beside a temporary login's name: "Temporary" while it works, then
// "Revoked" or "Expired" by how it ended; none for other credentials.
std::optional<StatusLabel> databaseCredentialPill(const DatabaseCredential& credential);
bool databaseCanRotate(bool isAdmin, const DatabaseCredential& credential,
                       const DatabaseInstance& instance);
// "No expiry", "Expired …" or "Until …".
std::string databaseGrantExpiry(const std::optional<Instant>& expiresAt, Instant now);

struct NamedLifetime {
  std::string label;
  std::optional<std::chrono::minutes> lifetime;
};
// The temporary login's choices (default "8 hours") and the share dialog's.
const std::vector<NamedLifetime>& temporaryLoginLifetimes();
const std::vector<NamedLifetime>& shareLifetimes();

}  // namespace vl::app
