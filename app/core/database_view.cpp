/*
 * Turns database, backup and credential records into the labels, tones and rows the screens show,
 * and typed wizard text into a request. The wizard's data is one DatabaseWizardFields made mostly
 * of strings, filled by databaseWizardDefaults, adjusted by databaseSetProfile and read by
 * databaseReviewRows and databaseRequestFrom. Numbers are parsed by databaseReadInt and
 * databaseReadDouble, so validators and request agree on what a number is. databaseRequestFrom
 * does not run the validators, so its caller has to do that first. No mutable state is shared; the
 * fixed tables are built on first use and handed out by const reference.
 */
#include "app/core/database_view.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "app/core/backup_view.h"
#include "app/core/deployment_records.h"
#include "app/core/image_records.h"

namespace vl::app {

namespace {

const std::string kDot = " \xC2\xB7 ";  // " · "

// Returns a view into the caller's buffer, so the result must not outlive that text. The cast is
// needed because std::isspace is undefined for negative values, which UTF-8 bytes give where char
// is signed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

bool isLowerOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdentChar(char c) {
  return isIdentStart(c) || (c >= '0' && c <= '9');
}

}  // namespace

// Health counts only in the phases running and healthy; elsewhere it is ignored, so pending with
// health healthy still reads Pending. Matching is exact, and a phase the table lacks comes back as
// its own text in a neutral tone.
StatusLabel databaseStatus(const DatabaseInstance& i) {
  const std::string& p = i.phase;
  if (p == "running" || p == "healthy") {
    const std::string& h = i.healthStatus;
    if (h == "healthy") return {"Healthy", StatusTone::healthy};
    if (h == "unhealthy") return {"Unhealthy", StatusTone::failed};
    if (h == "verifying") return {"Starting", StatusTone::warning};
    return {"Running", StatusTone::healthy};
  }
  static const std::vector<std::pair<std::string, StatusLabel>> phases = {
      {"pending", {"Pending", StatusTone::neutral}},
      {"awaiting_approval", {"Awaiting approval", StatusTone::warning}},
      {"scheduled", {"Scheduled", StatusTone::neutral}},
      {"pulling", {"Pulling image", StatusTone::warning}},
      {"creating", {"Creating", StatusTone::warning}},
      {"verifying", {"Starting", StatusTone::warning}},
      {"unhealthy", {"Unhealthy", StatusTone::failed}},
      {"failed", {"Failed", StatusTone::failed}},
      {"rolled_back", {"Rolled back", StatusTone::failed}},
      {"stopped", {"Stopped", StatusTone::neutral}},
      {"removed", {"Stopped", StatusTone::neutral}},
  };
  for (const auto& [phase, label] : phases)
    if (phase == p) return label;
  return {p, StatusTone::neutral};
}

std::string databaseAttentionText(const DatabaseInstance& i) {
  // A failed phase prefers the failure reason, other phases the health message. The next line
  // falls back to the failure reason when the preferred text is empty.
  std::string reason =
      i.phase == "failed" && !i.failureReason.empty() ? i.failureReason : i.healthMessage;
  if (reason.empty()) reason = i.failureReason;
  if (reason.empty()) return "Open the deployment for its event timeline and container logs.";
  return reason + ". Redeploy it, or restore a backup, from its deployment.";
}

const std::vector<DatabaseCategory>& databaseCategoryLabels() {
  static const std::vector<DatabaseCategory> table = {
      {"relational", "Relational"}, {"nosql", "NoSQL"},   {"cache", "Cache & key-value"},
      {"analytics", "Analytics"},   {"vector", "Vector"},
  };
  return table;
}

std::string databaseCategoryLabel(const std::string& key) {
  for (const auto& c : databaseCategoryLabels())
    if (c.key == key) return c.label;
  return key;
}

const std::vector<BackupPreset>& backupSchedulePresets() {
  static const std::vector<BackupPreset> table = {
      {"", "No scheduled backups"},
      {"0 * * * *", "Hourly"},
      {"0 */6 * * *", "Every 6 hours"},
      {"0 2 * * *", "Daily at 02:00 UTC"},
      {"0 2 * * 0", "Weekly, Sunday 02:00 UTC"},
  };
  return table;
}

std::string describeBackupCron(const std::optional<std::string>& cron) {
  // Has to come before the lookup: an empty cron is also a preset and would otherwise read No
  // scheduled backups instead of Not scheduled.
  if (!cron || cron->empty()) return "Not scheduled";
  for (const auto& p : backupSchedulePresets())
    if (p.cron == *cron) return p.label;
  return *cron + " (UTC)";
}

// A limit of zero or less is left out. 7 and 10 give Keep 7 days and newest 10; 0 and 5 give Keep
// newest 5.
std::string describeRetention(int64_t days, int64_t count) {
  std::vector<std::string> parts;
  if (days > 0) parts.push_back(std::to_string(days) + (days == 1 ? " day" : " days"));
  if (count > 0) parts.push_back("newest " + std::to_string(count));
  if (parts.empty()) return "Keep all backups";
  return "Keep " + join(parts, " and ");
}

std::vector<BackupPreset> backupPolicyOptions(const std::string& current) {
  std::vector<BackupPreset> out = backupSchedulePresets();
  bool known =
      std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.cron == current; });
  if (!known) out.push_back({current, current + " (UTC)"});
  return out;
}

// Accepts only text that is a number from end to end. std::from_chars takes neither leading blanks
// nor a plus sign, so both are removed first. For 12a it reads 12 and stops at the a, so end falls
// short and the result is empty. A value too large for int64_t sets ec and is refused. Negative
// numbers pass, so the range is the caller's business.
std::optional<int64_t> databaseReadInt(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Parses like databaseReadInt. The finite test is needed because std::from_chars also reads inf
// and nan. The decimal sign is a point in every locale, so 1,5 stops at the comma and is refused.
std::optional<double> databaseReadDouble(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

std::optional<std::string> databaseIntRange(std::string_view text, int64_t min, int64_t max,
                                            const std::string& label) {
  auto v = databaseReadInt(text);
  if (v && *v >= min && *v <= max) return std::nullopt;
  return label + " must be " + std::to_string(min) + "\xE2\x80\x93" + std::to_string(max);
}

std::optional<std::string> databaseCpusCheck(std::string_view text) {
  auto v = databaseReadDouble(text);
  if (v && *v >= 0.25 && *v <= 64) return std::nullopt;
  // The literal is split because a hex escape swallows every hex digit after it; written as one,
  // the 6 and the 4 would join the escape of the dash.
  return "CPUs must be 0.25\xE2\x80\x93"
         "64";
}

std::optional<std::string> databaseInstanceNameCheck(std::string_view text) {
  std::string_view t = trim(text);
  // The length test comes first, so front and back are not called on an empty view. Inner hyphens
  // may repeat: a--9 passes, orders- does not.
  bool ok = t.size() >= 3 && t.size() <= 40 && t.front() >= 'a' && t.front() <= 'z' &&
            isLowerOrDigit(t.back()) &&
            std::all_of(t.begin(), t.end(), [](char c) { return isLowerOrDigit(c) || c == '-'; });
  if (ok) return std::nullopt;
  return "3-40 characters, starting with a letter";
}

std::optional<std::string> databaseIdentifierCheck(std::string_view text) {
  std::string_view t = trim(text);
  bool ok = !t.empty() && t.size() <= 63 && isIdentStart(t.front()) &&
            std::all_of(t.begin(), t.end(), isIdentChar);
  if (ok) return std::nullopt;
  return "Letters, digits and underscores; start with a letter";
}

// Drops characters instead of converting them, so Orders becomes rders. Length and end characters
// are not looked at; databaseInstanceNameCheck judges those.
std::string databaseNameFilter(std::string_view text) {
  std::string out;
  for (char c : text)
    if (isLowerOrDigit(c) || c == '-') out += c;
  return out;
}

std::string databaseDigitsFilter(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// Whole numbers below 1e15 go through int64_t, which keeps them out of exponent form:
// std::to_chars would write 100000 as 1e+05. The limit also keeps the cast within range.
std::string fmtCpus(double cpus) {
  char buf[64];
  if (std::isfinite(cpus) && cpus == std::trunc(cpus) && std::abs(cpus) < 1e15)
    return std::to_string(static_cast<int64_t>(cpus));
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, cpus);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::string databaseDecimal(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s = ec == std::errc() ? std::string(buf, end) : std::string("0");
  // Only a plain whole number gets the suffix: 2 becomes 2.0 and 0.25 stays. An e marks exponent
  // form, an n marks nan or inf.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Sets the engine's defaults first and then, for a clone, overwrites them from the source.
// Edition, schedule and retention are not taken over, so a clone starts with the engine's first
// edition and no schedule, even if its source has one.
DatabaseWizardFields databaseWizardDefaults(const DatabaseEngine& e, const DatabaseInstance* src) {
  DatabaseWizardFields f;
  f.version = e.versions.empty() ? "" : e.versions.front().tag;
  f.username = e.defaultUsername.value_or("");
  f.edition = e.editions.empty() ? std::nullopt : std::optional<std::string>(e.editions.front());
  f.port = std::to_string(e.port.container);
  f.memory = std::to_string(e.defaultMemoryMb);
  f.cpus = fmtCpus(e.defaultCpus);
  f.storage = std::to_string(e.defaultStorageGb);
  if (!src) return f;
  // A source version that is not one of the engine's tags is cut to its major: with tags 16 and
  // 15, 15.4 becomes 15.
  bool tagged = std::any_of(e.versions.begin(), e.versions.end(),
                            [&](const EngineVersion& v) { return v.tag == src->version; });
  f.version = tagged ? src->version : databaseMajorVersion(src->version);
  f.name = src->name + "-clone";
  f.databaseName = src->databaseName;
  f.username = src->adminUsername;
  f.serverId = src->serverId;
  f.profile = src->profile;
  // The clone also starts on the source's server, so it gets the next port: 5433 becomes 5434.
  f.port = std::to_string(src->port + 1);
  f.access = src->access;
  f.memory = std::to_string(src->memoryMb);
  f.cpus = fmtCpus(src->cpus);
  f.storage = std::to_string(src->storageGb);
  f.highAvailability = src->highAvailability;
  f.consistent = true;
  return f;
}

void databaseSetProfile(DatabaseWizardFields& f, const DatabaseEngine& e,
                        const std::string& profile) {
  f.profile = profile;
  // Leaving production undoes nothing, so the values filled in below stay. The three backup fields
  // are set together and only while no schedule is chosen, so picking production again keeps the
  // user's schedule.
  if (profile != "production") return;
  if (e.persistent && f.cron.empty()) {
    f.cron = "0 2 * * *";
    f.retentionDays = "7";
    f.retentionCount = "14";
  }
  // An unset edition does not equal Developer, so it is left alone. Otherwise the first other
  // edition in the engine's order is taken; if there is none, Developer stays.
  if (f.edition == "Developer") {
    for (const auto& ed : e.editions)
      if (ed != "Developer") {
        f.edition = ed;
        break;
      }
  }
}

// Text that is no number falls back instead of failing: port, memory and CPUs to the engine's
// values, storage and retention to 0. Port x on an engine with container port 5432 is sent as
// 5432.
DatabaseRequest databaseRequestFrom(const DatabaseEngine& e, const DatabaseWizardFields& f) {
  DatabaseRequest r;
  r.engine = e.id;
  r.version = f.version;
  r.name = std::string(trim(f.name));
  r.serverId = f.serverId;
  // The engine's rules override the fields: a database name it does not allow is sent empty, and a
  // fixed user name replaces the typed one.
  r.databaseName = e.databaseNameAllowed ? std::string(trim(f.databaseName)) : "";
  r.username = e.fixedUsername ? *e.fixedUsername : std::string(trim(f.username));
  r.port = databaseReadInt(f.port).value_or(e.port.container);
  r.access = f.access;
  r.storageGb = e.persistent ? databaseReadInt(f.storage).value_or(0) : 0;
  r.memoryMb = databaseReadInt(f.memory).value_or(e.defaultMemoryMb);
  r.cpus = databaseReadDouble(f.cpus).value_or(e.defaultCpus);
  r.highAvailability = f.highAvailability;
  r.profile = f.profile;
  r.edition = f.edition;
  r.acceptLicense = f.acceptLicense;
  r.cron = f.cron;
  r.consistent = f.consistent;
  r.retentionDays = databaseReadInt(f.retentionDays).value_or(0);
  r.retentionCount = databaseReadInt(f.retentionCount).value_or(0);
  r.changeRequest = std::string(trim(f.changeRequest));
  r.cloneBackupId = f.cloneBackupId;
  return r;
}

std::vector<std::pair<std::string, std::string>> databaseReviewRows(const DatabaseEngine& e,
                                                                    const DatabaseWizardFields& f) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("Engine", e.name + " " + f.version);
  rows.emplace_back("Instance", std::string(trim(f.name)));
  // Text that parses is shown in fmtCpus form, so 2.0 reads 2; other text is shown as typed.
  auto cpus = databaseReadDouble(f.cpus);
  std::string res = std::string(trim(f.memory)) + " MB" + kDot +
                    (cpus ? fmtCpus(*cpus) : std::string(trim(f.cpus))) + " CPU";
  if (e.persistent) res += kDot + std::string(trim(f.storage)) + " GB";
  if (f.highAvailability) res += kDot + "high availability";
  rows.emplace_back("Resources", res);
  std::string port(trim(f.port));
  rows.emplace_back("Access", f.access == "local" ? "Local only (127.0.0.1:" + port + ")"
                                                  : "Remote (0.0.0.0:" + port + ")");
  if (e.persistent)
    rows.emplace_back("Backups",
                      describeBackupCron(f.cron) + kDot +
                          describeRetention(databaseReadInt(f.retentionDays).value_or(0),
                                            databaseReadInt(f.retentionCount).value_or(0)));
  return rows;
}

bool databaseEngineMatches(const DatabaseEngine& e, std::string_view search,
                           const std::optional<std::string>& category) {
  // The category is tested before the search, so an empty search still matches only engines of the
  // chosen category.
  if (category && e.category != *category) return false;
  std::string q = lower(trim(search));
  if (q.empty()) return true;
  return lower(e.name).find(q) != std::string::npos ||
         lower(e.description).find(q) != std::string::npos;
}

std::string databaseEngineSubtitle(const DatabaseEngine& e) {
  return databaseCategoryLabel(e.category) + kDot +
         (e.versions.empty() ? std::string() : e.versions.front().label);
}

std::vector<EngineBadgeSpec> databaseEngineBadges(const DatabaseEngine& e) {
  std::vector<EngineBadgeSpec> out;
  std::string auth = e.auth == "password" ? "Password auth"
                     : e.auth == "token"  ? "API key"
                                          : "No auth";
  out.push_back({e.auth == "none" ? EngineBadgeIcon::lockOpen : EngineBadgeIcon::lock, auth,
                 e.auth == "none"});
  if (e.highAvailability) out.push_back({EngineBadgeIcon::copyAll, "HA option", false});
  // An empty list adds no badge, and neither do several architectures.
  if (e.architectures.size() == 1)
    out.push_back({EngineBadgeIcon::memory, e.architectures.front() + " only", true});
  if (!e.persistent) out.push_back({EngineBadgeIcon::bolt, "In-memory", false});
  return out;
}

std::string databaseInstanceHost(const DatabaseInstance& i) {
  return i.access == "local" ? "127.0.0.1" : i.host;
}

std::string databaseInstanceSubtitle(const DatabaseInstance& i) {
  std::string s = i.engineName + " " + i.version + kDot + i.serverName + kDot +
                  databaseInstanceHost(i) + ":" + std::to_string(i.port);
  if (i.profile == "production") s += kDot + "production";
  if (i.backupCron) s += kDot + "scheduled backups";
  return s;
}

// No password is filled in: ODBC and Python show a placeholder, and Node.js reads an environment
// variable.
std::vector<std::pair<std::string, std::string>> databaseClientSnippets(const DatabaseInstance& i) {
  std::string host = i.host, port = std::to_string(i.port), db = i.databaseName,
              user = i.adminUsername;
  return {
      {"JDBC", "jdbc:postgresql://" + host + ":" + port + "/" + db},
      {"ODBC", "Driver={PostgreSQL Unicode};Server=" + host + ";Port=" + port + ";Database=" + db +
                   ";Uid=" + user + ";Pwd=<password>;"},
      {"Python", "psycopg.connect(host='" + host + "', port=" + port + ", dbname='" + db +
                     "', user='" + user + "', password='<password>')"},
      {"Node.js", "new Client({host: '" + host + "', port: " + port + ", database: '" + db +
                      "', user: '" + user + "', password: process.env.DB_PASSWORD})"},
  };
}

std::string databaseResourcesText(const DatabaseInstance& i) {
  // databaseDecimal makes one CPU read 1.0 here, while the review rows use fmtCpus and read 1.
  std::string s = std::to_string(i.memoryMb) + " MB" + kDot + databaseDecimal(i.cpus) + " CPU";
  if (i.persistent) s += kDot + std::to_string(i.storageGb) + " GB storage";
  return s;
}

std::string databaseAccessNote(const DatabaseInstance& i) {
  std::string port = std::to_string(i.port);
  if (i.access == "local")
    return "Local only: reachable on the server itself (127.0.0.1) or through an SSH tunnel, "
           "e.g. ssh -L " +
           port + ":127.0.0.1:" + port + " " + i.serverName;
  return "Remote: published on every interface of " + i.serverName + ".";
}

std::string databaseBackupSubtitle(const Backup& b) {
  std::vector<std::string> parts;
  parts.push_back(b.origin == "scheduled" ? "Scheduled" : "Manual");
  if (b.format == "postgres_custom") parts.push_back("Logical export");
  if (b.quiesced) parts.push_back("Consistent");
  if (b.sizeBytes) parts.push_back(formatBytes(*b.sizeBytes));
  if (!b.message.empty()) parts.push_back(b.message);
  if (auto restore = backupRestoreText(b); !restore.empty()) parts.push_back(restore);
  return join(parts, kDot);
}

std::optional<StatusLabel> databaseRestoreStatus(const Backup& b) {
  // Asked first, so a restore status on its own gives no pill.
  if (!b.restoredHere()) return std::nullopt;
  if (b.restoreStatus == "failed") return StatusLabel{"Restore failed", StatusTone::failed};
  if (b.restoreStatus == "running") return StatusLabel{"Restoring", StatusTone::warning};
  return std::nullopt;
}

StatusLabel databaseBackupStatus(const std::string& status) {
  if (status == "completed") return {"Completed", StatusTone::healthy};
  if (status == "failed") return {"Failed", StatusTone::failed};
  if (status == "running") return {"Running", StatusTone::warning};
  return {"Pending", StatusTone::warning};
}

std::string databaseMajorVersion(const std::string& version) {
  // Without a point find returns npos and substr keeps the whole text, so 13 stays 13.
  return version.substr(0, version.find('.'));
}

// The word before the expiry time follows the active flag and not the clock, which keeps it in
// step with databaseCredentialPill.
std::string databaseCredentialSubtitle(const DatabaseCredential& c) {
  std::vector<std::string> parts;
  if (!c.username.empty()) parts.push_back(c.username);
  parts.push_back("v" + std::to_string(c.version));
  if (c.rotatedAt) parts.push_back("rotated " + formatTimestamp(*c.rotatedAt));
  // A revoked login ended then, whatever its expiry said.
  if (c.revokedAt)
    parts.push_back("revoked " + formatTimestamp(*c.revokedAt));
  else if (c.expiresAt)
    parts.push_back((c.active ? "expires " : "expired ") + formatTimestamp(*c.expiresAt));
  return join(parts, kDot);
}

std::optional<StatusLabel> databaseCredentialPill(const DatabaseCredential& c) {
  if (!c.isTemporary()) return std::nullopt;
  // An active login is Temporary before its other fields are looked at.
  if (c.active) return StatusLabel{"Temporary", StatusTone::warning};
  if (c.revokedAt) return StatusLabel{"Revoked", StatusTone::neutral};
  return StatusLabel{"Expired", StatusTone::neutral};
}

bool databaseCanRotate(bool isAdmin, const DatabaseCredential& c, const DatabaseInstance& i) {
  return isAdmin && c.canManage && c.kind == "admin" && i.rotation != "none";
}

std::string databaseGrantExpiry(const std::optional<Instant>& expiresAt, Instant now) {
  if (!expiresAt) return "No expiry";
  // The moment of expiry itself already counts as expired.
  return (now >= *expiresAt ? "Expired " : "Until ") + formatTimestamp(*expiresAt);
}

const std::vector<NamedLifetime>& temporaryLoginLifetimes() {
  using std::chrono::hours;
  using std::chrono::minutes;
  static const std::vector<NamedLifetime> table = {
      {"1 hour", minutes(60)},
      {"8 hours", minutes(8 * 60)},
      {"1 day", minutes(24 * 60)},
      {"7 days", minutes(7 * 24 * 60)},
      {"30 days", minutes(30 * 24 * 60)},
  };
  return table;
}

const std::vector<NamedLifetime>& shareLifetimes() {
  using std::chrono::minutes;
  // The last entry has no lifetime, so code that reads this table must test the optional before
  // using it; the table above has a value in each entry.
  static const std::vector<NamedLifetime> table = {
      {"1 day", minutes(24 * 60)},
      {"7 days", minutes(7 * 24 * 60)},
      {"30 days", minutes(30 * 24 * 60)},
      {"No expiry", std::nullopt},
  };
  return table;
}

}  // namespace vl::app
