// Managed databases: the engine catalog, preview, creation, list and detail,
// and the pieces every database route shares.
#include "internal/quorlane/api/databases/databases.h"

#include <fmt/format.h>

#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/engine/database_actions.h"
#include "internal/quorlane/engine/database_migration.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/store/store.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/cron/cron.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/quote.h"

namespace vl::api {

using engine::NewActionError;
using OJ = nlohmann::ordered_json;

// Copies the listed members of j into an ordered object, so the reply shows them in the order of
// keys rather than sorted by name. It also acts as an allow list: a member that is not named is
// dropped, and a named one that j lacks is skipped instead of becoming null.
nlohmann::ordered_json InOrder(const nlohmann::json& j, std::initializer_list<const char*> keys) {
  OJ out = OJ::object();
  for (const char* k : keys) {
    auto it = j.find(k);
    if (it != j.end()) out[k] = *it;
  }
  return out;
}

// Serializes the whole record first and then keeps these twelve members. A field added to
// store::Secret therefore stays out of replies until its key is listed here.
nlohmann::ordered_json SecretJSON(const store::Secret& s) {
  return InOrder(nlohmann::json(s),
                 {"id", "name", "kind", "username", "databaseId", "version", "ownerId", "expiresAt",
                  "downloadedAt", "rotatedAt", "revokedAt", "createdAt"});
}

void NoStore(Response& w) {
  w.headers.Set("Cache-Control", "no-store");
  w.headers.Set("Pragma", "no-cache");
}

// An empty result means the error reply has already been written to w, so the caller must return
// at once and write nothing more.
std::optional<store::DatabaseInstance> LoadInstance(const DatabaseAPI& a, Request& r, Response& w) {
  auto inst = a.st->GetDatabaseInstance(r.ctx, r.PathValue("id"));
  if (!inst) {
    if (inst.error().Is(store::ErrNotFound))
      httpserver::Error(w, "database not found", 404);
    else
      WriteActionError(w, a.log, inst.error());
    return std::nullopt;
  }
  return std::move(*inst);
}

// Administrators pass for any instance, other actors just for the ones they created. An instance
// without a creator is left to administrators, and the test for an empty actor ID stops an
// unidentified actor from matching an empty CreatedBy.
bool CanManageInstance(const engine::Actor& actor, const store::DatabaseInstance& inst) {
  if (actor.IsAdmin) return true;
  return inst.CreatedBy && !actor.ID.empty() && *inst.CreatedBy == actor.ID;
}

// Both conditions must hold to get the hostname: "remote" with "db1" gives "db1", while "remote"
// with an empty hostname, or any other access value, gives the loopback address.
std::string ConnectionHost(std::string_view hostname, std::string_view access) {
  if (access == "remote" && !hostname.empty()) return std::string(hostname);
  return "127.0.0.1";
}

// Joins the stored fields with values derived from the engine catalog at the time of the call. The
// list, detail and create replies all use it, so a key added here appears in all three.
nlohmann::ordered_json DatabaseView(const store::DatabaseInstance& inst) {
  OJ v = InOrder(nlohmann::json(inst), {"id",
                                        "name",
                                        "engine",
                                        "version",
                                        "deploymentId",
                                        "composeFileId",
                                        "serverId",
                                        "primaryService",
                                        "serverName",
                                        "serverHostname",
                                        "databaseName",
                                        "adminUsername",
                                        "port",
                                        "access",
                                        "profile",
                                        "storageGb",
                                        "memoryMb",
                                        "cpus",
                                        "highAvailability",
                                        "adminSecretId",
                                        "backupCron",
                                        "backupNextRunAt",
                                        "backupLastRunAt",
                                        "backupLastStatus",
                                        "backupConsistent",
                                        "retentionDays",
                                        "retentionCount",
                                        "createdBy",
                                        "createdAt",
                                        "phase",
                                        "healthStatus",
                                        "healthMessage",
                                        "failureReason"});
  // Get yields null when the stored engine name has no catalog entry. The fallbacks below keep
  // such an instance readable: its raw engine name stands in for the display name, and the derived
  // fields become empty, false or null.
  const auto* e = dbcatalog::Get(inst.Engine);
  const std::string host = ConnectionHost(inst.ServerHostname, inst.Access);
  v["engineName"] = e ? e->Name : inst.Engine;
  v["category"] = e ? e->Category : "";
  // Built from host, port, user and database name; no password is passed in, so the client has to
  // obtain that separately.
  v["connectionString"] =
      e ? e->ConnectionString(host, inst.Port, inst.AdminUsername, inst.DatabaseName) : "";
  v["host"] = host;
  v["rotation"] = e ? e->Rotation : "";
  v["temporaryUsers"] = e ? e->TemporaryUsers : false;
  v["persistent"] = e ? e->Persistent : false;
  if (e)
    v["extraPorts"] = dbcatalog::ToJSON(e->ExtraHostPorts(inst.Port));
  else
    v["extraPorts"] = nullptr;
  return v;
}

// Accepts a bare major or major.minor: "16" and "16.2" both give 16, while "9.6.1" is refused for
// its second dot. Without a dot, find returns npos and substr takes the whole text.
Result<int> PostgresMajor(std::string_view version) {
  auto dot = version.find('.');
  auto first = version.substr(0, dot);
  if (dot != std::string_view::npos && version.substr(dot + 1).find('.') != std::string_view::npos)
    return Failf("invalid PostgreSQL version");
  // Six digits at most keep n at or below 999999, so the multiplication below cannot overflow an
  // int.
  if (first.empty() || first.size() > 6) return Failf("invalid PostgreSQL version");
  int n = 0;
  for (char c : first) {
    if (c < '0' || c > '9') return Failf("invalid PostgreSQL version");
    n = n * 10 + (c - '0');
  }
  return n;
}

// Compares the request with the last resource snapshot stored for the server. This is a
// best-effort check: a missing, empty or unreadable snapshot lets the request through, and a total
// of zero skips the test for that resource.
Status CheckServerCapacity(const store::Server& server, const dbcatalog::Engine& engine,
                           const dbcatalog::Options& opts) {
  if (!server.LastResources || server.LastResources->empty()) return Ok();
  store::ResourceSnapshot snap;
  auto parsed = vl::json::TryParse(*server.LastResources);
  if (parsed.is_discarded()) return Ok();
  // Text can be valid JSON and still have the wrong shape, in which case get_to throws. That is
  // treated like a missing snapshot, so a malformed report does not block creation.
  try {
    parsed.get_to(snap);
  } catch (const nlohmann::json::exception&) {
    return Ok();
  }
  // High availability doubles the memory and storage demand: 1024 MB requested counts as 2048 MB,
  // and the error message shows the doubled figure.
  const uint64_t factor = opts.HighAvailability ? 2 : 1;
  const uint64_t mb = uint64_t(1) << 20, gb = uint64_t(1) << 30;
  // Normalize caps the memory, so this product cannot overflow.
  const uint64_t memory = static_cast<uint64_t>(opts.MemoryMB) * factor;
  // The comparison is with the server's total memory, not with what is free at the moment. Both
  // sides are in bytes, and the division in the message turns the total back into whole megabytes.
  if (snap.TotalMemoryBytes > 0 && snap.TotalMemoryBytes < memory * mb)
    return Fail(NewActionError(400, fmt::format("{} MB of memory requested but {} only has {} MB",
                                                memory, server.Name, snap.TotalMemoryBytes / mb)));
  if (snap.NumCPUs > 0 && opts.CPUs > static_cast<double>(snap.NumCPUs))
    return Fail(NewActionError(400, fmt::format("{:.2g} CPUs requested but {} only has {}",
                                                opts.CPUs, server.Name, snap.NumCPUs)));
  // Engines that keep nothing on disk skip the storage test whatever StorageGB says.
  if (engine.Persistent && snap.TotalDiskBytes > 0) {
    // Free space is worked out from the used percentage: 400 GB at 75 percent used leaves (1 -
    // 0.75) * 400 = 100 GB.
    const double free = (1 - snap.DiskPercent / 100) * static_cast<double>(snap.TotalDiskBytes);
    const uint64_t storage = static_cast<uint64_t>(opts.StorageGB) * factor;
    // The product is taken in floating point, so a very large storage request compares as too big
    // instead of wrapping around in 64 bits.
    if (static_cast<double>(storage) * static_cast<double>(gb) > free)
      return Fail(NewActionError(
          400, fmt::format("{} GB of storage requested but {} has about {:.0f} GB free", storage,
                           server.Name, free / static_cast<double>(gb))));
  }
  return Ok();
}

// Turns the request's backup fields into a stored policy with its first run time. The caller
// passes now, so every run time here is computed from one instant. Its errors already carry an
// HTTP status and can be returned unchanged.
Result<store::BackupPolicy> BackupPolicyFrom(std::string_view cron_text,
                                             std::optional<bool> consistent, int64_t retention_days,
                                             int64_t retention_count, bool persistent,
                                             std::chrono::system_clock::time_point now) {
  store::BackupPolicy p;
  // An omitted flag means consistent backups; they are turned off by an explicit false.
  p.Consistent = consistent.value_or(true);
  p.RetentionDays = retention_days;
  p.RetentionCount = retention_count;
  // Runs before the empty-schedule return, so out-of-range retention is refused even when no
  // automatic backups are requested. Zero is accepted for both values.
  if (retention_days < 0 || retention_days > 3650 || retention_count < 0 || retention_count > 1000)
    return Fail(NewActionError(400, "retention must be 0-3650 days and 0-1000 backups"));
  std::string cron(TrimSpace(cron_text));
  // No schedule is a valid choice: the policy keeps its retention values and leaves Cron and
  // NextRunAt as they were initialized. Returning before the persistence test lets in-memory
  // engines through as long as they ask for no backups.
  if (cron.empty()) return p;
  if (!persistent)
    return Fail(
        NewActionError(400, "this engine keeps no data on disk, so there is nothing to back up"));
  // Activations are computed in UTC; a zone prefix may name UTC only.
  std::string expr = cron;
  for (std::string_view prefix : {"CRON_TZ=", "TZ="}) {
    if (expr.starts_with(prefix)) {
      auto sp = expr.find(' ');
      // For "TZ=UTC 0 3 * * *" the space is at index 6 and the prefix is 3 long, so the zone is
      // the 3 characters "UTC" and the parser later receives "0 3 * * *".
      auto zone = expr.substr(prefix.size(), sp == std::string::npos ? 0 : sp - prefix.size());
      if (zone != "UTC" && zone != "Etc/UTC")
        return Fail(NewActionError(
            400, fmt::format("invalid backup schedule: time zone {} is not supported; use UTC",
                             Quote(zone))));
      expr = sp == std::string::npos ? "" : expr.substr(sp + 1);
    }
  }
  auto sched = vl::cron::Parse(expr);
  if (!sched)
    return Fail(NewActionError(400, fmt::format("invalid backup schedule: {}", sched.error())));
  // Two activations are needed: the first becomes NextRunAt and the distance to the second gives
  // the interval. An expression that parses but names a date that does not occur has no first
  // activation and is refused.
  auto first = sched->Next(now);
  auto second = first ? sched->Next(*first) : std::nullopt;
  if (!first || !second)
    return Fail(NewActionError(400, "invalid backup schedule: it never fires"));
  if (*second - *first < std::chrono::minutes(15))
    return Fail(NewActionError(400, "backups can run at most every 15 minutes"));
  // Stores the trimmed text as the user wrote it, including any zone prefix, rather than the
  // stripped expression. Whatever reads it back must accept the prefix too.
  p.Cron = cron;
  p.NextRunAt = *first;
  return p;
}

namespace {

// The request body as decoded, before any defaults or limits of the engine are applied. Opts goes
// to Normalize in prepare, and code after that should read the normalized copy in Planned instead.
struct DatabaseRequest {
  engine::GateOptions Gate;
  std::string Engine;
  std::string CloneBackupID;
  dbcatalog::Options Opts;
  std::string ServerID;
  std::string BackupCron;
  // Optional so that an omitted flag can be told apart from an explicit false; BackupPolicyFrom
  // supplies the default.
  std::optional<bool> BackupConsistent;
  int64_t RetentionDays = 0;
  int64_t RetentionCount = 0;
  std::string ChangeRequest;
  std::string RollbackPlan;
  std::string Notes;
};

// Checks shape and types but not meaning. An empty result covers unparseable text, a body that is
// not an object and a field that its reader refuses; callers answer all of these with the same
// 400.
std::optional<DatabaseRequest> decodeRequest(const Request& r) {
  auto j = vl::json::TryParse(r.body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  DatabaseRequest q;
  auto& o = q.Opts;
  // The chain stops at the first refused field. A partly filled q is harmless because it is
  // discarded on failure.
  bool ok =
      body::Bool(j, "overrideMaintenanceWindow", q.Gate.OverrideMaintenanceWindow) &&
      body::Bool(j, "scheduleForMaintenanceWindow", q.Gate.ScheduleForMaintenanceWindow) &&
      body::String(j, "engine", q.Engine) && body::String(j, "cloneBackupId", q.CloneBackupID) &&
      body::String(j, "version", o.Version) && body::String(j, "name", o.Name) &&
      body::String(j, "serverId", q.ServerID) && body::String(j, "databaseName", o.DatabaseName) &&
      body::String(j, "username", o.Username) && body::Int(j, "port", o.Port) &&
      body::String(j, "access", o.Access) && body::Int(j, "storageGb", o.StorageGB) &&
      body::Int(j, "memoryMb", o.MemoryMB) &&
      body::Bool(j, "highAvailability", o.HighAvailability) &&
      body::String(j, "profile", o.Profile) && body::String(j, "edition", o.Edition) &&
      body::Bool(j, "acceptLicense", o.AcceptLicense) &&
      body::String(j, "changeRequest", q.ChangeRequest) &&
      body::String(j, "rollbackPlan", q.RollbackPlan) && body::String(j, "notes", q.Notes);
  if (!ok) return std::nullopt;
  // Read by hand because fractions are allowed: 2 and 0.5 are both numbers here, whereas a string
  // such as "2" is refused.
  if (const auto* c = body::member(j, "cpus")) {
    if (!c->is_number()) return std::nullopt;
    o.CPUs = c->get<double>();
  }
  if (const auto* b = body::member(j, "backup")) {
    if (!b->is_object()) return std::nullopt;
    bool consistent = true;
    // Presence is recorded separately because the local consistent starts as true and could not
    // show afterwards whether the client had sent it.
    bool has = body::member(*b, "consistent") != nullptr;
    if (!body::String(*b, "cron", q.BackupCron) || !body::Bool(*b, "consistent", consistent) ||
        !body::Int(*b, "retentionDays", q.RetentionDays) ||
        !body::Int(*b, "retentionCount", q.RetentionCount))
      return std::nullopt;
    if (has) q.BackupConsistent = consistent;
  }
  return q;
}

// The outcome of prepare: normalized options, rendered plan, target server and backup policy that
// belong together. Creation writes from these values, so what is stored matches what was checked.
struct Planned {
  // Points at the catalog's entry and is not owned here.
  const dbcatalog::Engine* engine = nullptr;
  dbcatalog::Options opts;
  dbcatalog::Plan plan;
  store::Server server;
  store::BackupPolicy policy;
};

// The main port comes first, followed by the host side of each extra port the engine derives from
// it. All of them have to be free, not just the one the user chose.
std::vector<int64_t> hostPorts(const dbcatalog::Engine& e, int64_t port) {
  std::vector<int64_t> out = {port};
  for (const auto& p : e.ExtraHostPorts(port)) out.push_back(p.Host);
  return out;
}

// Shared by preview and creation, so both refuse the same requests with the same errors.
// Request-only checks come first and store lookups last, which means a bad option is reported
// before the server is even looked up. It reserves nothing: the answer holds for later writes only
// if the caller keeps other creations out meanwhile.
Result<Planned> prepare(const DatabaseAPI& a, const Context& ctx, const DatabaseRequest& q) {
  Planned p;
  p.engine = dbcatalog::Get(q.Engine);
  if (!p.engine)
    return Fail(NewActionError(400, fmt::format("unknown database engine {}", Quote(q.Engine))));
  // Everything below must use p.opts rather than q.Opts, since rendering, capacity, name and port
  // checks all have to see the same normalized values.
  auto opts = p.engine->Normalize(q.Opts);
  if (!opts) return Fail(NewActionError(400, opts.error().Message()));
  p.opts = std::move(*opts);
  auto plan = p.engine->Render(p.opts);
  if (!plan) return Fail(NewActionError(400, plan.error().Message()));
  p.plan = std::move(*plan);
  auto policy = BackupPolicyFrom(q.BackupCron, q.BackupConsistent, q.RetentionDays,
                                 q.RetentionCount, p.engine->Persistent, a.d->now());
  if (!policy) return Fail(policy.error());
  p.policy = std::move(*policy);
  if (q.ServerID.empty()) return Fail(NewActionError(400, "serverId is required"));
  // Catches a malformed ID here as a 400, before it is used in a store query.
  if (!IsUUID(q.ServerID))
    return Fail(NewActionError(400, fmt::format("serverId {} is not a valid ID", q.ServerID)));
  auto server = a.st->GetServer(ctx, q.ServerID);
  if (!server) {
    if (server.error().Is(store::ErrNotFound)) return Fail(NewActionError(404, "server not found"));
    return Fail(server.error());
  }
  // A removed server still has a row, but it is reported exactly like one that does not exist.
  if (server->Status == "removed") return Fail(NewActionError(404, "server not found"));
  p.server = std::move(*server);
  // The image has to exist for the server's processor type. The message joins the supported names
  // with commas, and the empty test avoids a leading separator.
  if (!p.engine->SupportsArch(p.server.Arch)) {
    std::string archs;
    for (const auto& x : p.engine->Architectures) archs += (archs.empty() ? "" : ", ") + x;
    return Fail(NewActionError(400, fmt::format("{} images are not published for {} servers "
                                                "(supported: {})",
                                                p.engine->Name, p.server.Arch, archs)));
  }
  if (auto s = CheckServerCapacity(p.server, *p.engine, p.opts); !s) return Fail(s.error());
  auto taken = a.st->DatabaseNameTaken(ctx, p.opts.Name);
  if (!taken) return Fail(taken.error());
  if (*taken)
    return Fail(
        NewActionError(409, fmt::format("a database named {} already exists", Quote(p.opts.Name))));
  // Two sources are asked for each port: the database records, which know assigned ports, and the
  // containers on the server, which may hold ports that no managed database uses. A lookup error
  // ends the check rather than counting as a free port.
  for (int64_t port : hostPorts(*p.engine, p.opts.Port)) {
    auto held = a.st->DatabasePortTaken(ctx, p.server.ID, port);
    if (!held) return Fail(held.error());
    if (held->Taken)
      return Fail(NewActionError(409, fmt::format("port {} on this server is already assigned to "
                                                  "database {}",
                                                  port, Quote(held->Holder))));
    auto c = a.st->FindPortConflict(ctx, p.server.ID, static_cast<uint16_t>(port), "tcp");
    if (!c) return Fail(c.error());
    if (c->Found)
      return Fail(NewActionError(409, fmt::format("port {} is already published by container {} "
                                                  "on this server",
                                                  port, c->ContainerID.substr(0, 12))));
  }
  return p;
}

// Starts from an explicit array so that an empty vector becomes [] and not null.
OJ stringList(const std::vector<std::string>& v) {
  OJ a = OJ::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Handler handleListEngines() {
  return [](Request&, Response& w) {
    OJ list = OJ::array();
    for (const auto& e : dbcatalog::All()) list.push_back(dbcatalog::ToJSON(e));
    httpserver::WriteJSON(w, 200, list);
  };
}

// Runs the same checks as creation but generates no passwords and takes no creation lock. A
// successful preview is thus no promise: the name or port can be taken before the create request
// arrives.
Handler handlePreview(std::shared_ptr<const DatabaseAPI> a) {
  return [a](Request& r, Response& w) {
    auto q = decodeRequest(r);
    if (!q) return httpserver::Error(w, "invalid request body", 400);
    auto p = prepare(*a, r.ctx, *q);
    if (!p) return WriteActionError(w, a->log, p.error());
    // Lists just the names of the secrets that creation would generate.
    OJ credentials = OJ::array();
    for (const auto& s : p->plan.Secrets) credentials.push_back(s.Name);
    const auto host = ConnectionHost(p->server.Hostname, p->opts.Access);
    OJ out = {{"composeYaml", p->plan.ComposeYAML},
              {"extraPorts", dbcatalog::ToJSON(p->engine->ExtraHostPorts(p->opts.Port))},
              {"warnings", stringList(p->plan.Warnings)},
              {"connectionString", p->engine->ConnectionString(host, p->opts.Port, p->opts.Username,
                                                               p->opts.DatabaseName)},
              {"username", p->opts.Username},
              {"credentials", credentials},
              {"primaryService", p->plan.Service}};
    httpserver::WriteJSON(w, 200, out);
  };
}

Handler handleList(std::shared_ptr<const DatabaseAPI> a) {
  return [a](Request& r, Response& w) {
    auto list = a->st->ListDatabaseInstances(r.ctx);
    if (!list) return WriteActionError(w, a->log, list.error());
    OJ out = OJ::array();
    for (const auto& i : *list) out.push_back(DatabaseView(i));
    httpserver::WriteJSON(w, 200, out);
  };
}

// Extends the shared view with backups, clone state and the caller's rights. Any failed lookup
// fails the whole reply, so the client does not receive a partial record that looks complete.
Handler handleGet(std::shared_ptr<const DatabaseAPI> a) {
  return [a](Request& r, Response& w) {
    auto inst = LoadInstance(*a, r, w);
    if (!inst) return;
    // Backups are looked up by deployment ID, whereas the clone job below is looked up by the
    // instance's own ID.
    auto backups = a->st->ListBackupsForDeployment(r.ctx, inst->DeploymentID);
    if (!backups) return WriteActionError(w, a->log, backups.error());
    auto clone = a->st->GetDatabaseCloneJob(r.ctx, inst->ID);
    if (!clone) return WriteActionError(w, a->log, clone.error());
    OJ out = DatabaseView(*inst);
    if (const auto* e = dbcatalog::Get(inst->Engine)) out["engineInfo"] = dbcatalog::ToJSON(*e);
    OJ list = OJ::array();
    for (const auto& b : *backups)
      list.push_back(InOrder(nlohmann::json(b),
                             {"id", "deploymentId", "serverId", "status", "message", "origin",
                              "quiesced", "format", "sizeBytes", "createdAt", "completedAt", "restoreStatus",
                              "restoreMessage", "restoreDeploymentId", "restoreUpdatedAt"}));
    out["backups"] = list;
    // The outer result says whether the lookup worked and the inner one whether a job exists.
    // Without a job the "clone" key is left out rather than set to null.
    if (*clone)
      out["clone"] =
          InOrder(nlohmann::json(**clone), {"targetDatabaseId", "backupId", "status", "message"});
    out["canManage"] = CanManageInstance(ActorFromRequest(r), *inst);
    httpserver::WriteJSON(w, 200, out);
  };
}

// What creation has written so far, removed again while no deployment exists.
struct Undo {
  const DatabaseAPI& a;
  // Also serves as the list of created secret IDs that is linked to the database once creation
  // succeeds.
  std::vector<std::string> secrets;
  std::string composeFile;
  // Does nothing for parts that were not recorded, so it can be called at any point of creation.
  // Deletion is best effort: its results are dropped, and the caller reports the error that led
  // here.
  void run() {
    // Uses its own context with a 30 second limit, so cleanup can still run when the context of
    // the failed step has expired or been cancelled.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    if (!secrets.empty()) (void)a.st->DeleteSecrets(ctx, secrets);
    if (!composeFile.empty()) (void)a.st->DeleteComposeFile(ctx, composeFile);
    cancel();
  }
};

// Must run after prepare, because it compares the source with the normalized target options. It
// checks the backup first, then the caller's right to the source, then whether the two databases
// fit together.
Status checkCloneSource(const DatabaseAPI& a, const Context& ctx, const engine::Actor& actor,
                        const DatabaseRequest& q, const Planned& p) {
  if (p.engine->ID != "postgresql")
    return Fail(NewActionError(400, "cloning from a backup currently supports PostgreSQL"));
  auto b = a.st->GetBackup(ctx, q.CloneBackupID);
  if (!b || b->Status != "completed" || b->Format != "volumes" || !b->Quiesced)
    return Fail(NewActionError(409, "clone requires a completed consistent volume backup"));
  // A missing source and one the caller may not manage give the same 403, so the reply does not
  // reveal which case applies.
  auto src = a.st->GetDatabaseInstanceByDeployment(ctx, b->DeploymentID);
  if (!src || !CanManageInstance(actor, *src))
    return Fail(NewActionError(403, "access to the clone source is required"));
  // A volume backup carries PostgreSQL's data directory, whose format is tied to the major version
  // and which already contains the roles and databases. Versions 16.2 and 16.4 therefore match, 15
  // and 16 do not, and both names must equal those of the source.
  auto m1 = PostgresMajor(src->Version);
  auto m2 = PostgresMajor(p.opts.Version);
  if (src->Engine != "postgresql" || !m1 || !m2 || *m1 != *m2 ||
      src->AdminUsername != p.opts.Username || src->DatabaseName != p.opts.DatabaseName)
    return Fail(NewActionError(409,
                               "clone source and target must have the same PostgreSQL major "
                               "version, administrator, and primary database name"));
  return Ok();
}

// Works in stages: check under the lock, store secrets and Compose file, create the deployment,
// insert the instance, then link secrets and add an optional clone job. Undo covers the stages
// before a deployment exists; after that its parts are in use and must stay.
Handler handleCreate(std::shared_ptr<const DatabaseAPI> a) {
  return [a](Request& r, Response& w) {
    const engine::Actor actor = ActorFromRequest(r);
    auto q = decodeRequest(r);
    if (!q) return httpserver::Error(w, "invalid request body", 400);
    // A malformed backup ID gets the same answer as an unusable backup, and gets it before the
    // request waits for the lock.
    if (!q->CloneBackupID.empty() && !IsUUID(q->CloneBackupID))
      return WriteActionError(
          w, a->log, NewActionError(409, "clone requires a completed consistent volume backup"));
    // One creation at a time from the name and port checks to the insert.
    std::unique_lock lock(*a->creating, std::defer_lock);
    // A bounded wait keeps requests from piling up behind a slow creation; after 30 seconds the
    // client is told to retry.
    if (!lock.try_lock_for(std::chrono::seconds(30)))
      return httpserver::Error(w, "server busy, try again", 503);
    auto p = prepare(*a, r.ctx, *q);
    if (!p) return WriteActionError(w, a->log, p.error());
    if (!q->CloneBackupID.empty()) {
      if (auto s = checkCloneSource(*a, r.ctx, actor, *q, *p); !s)
        return WriteActionError(w, a->log, s.error());
    }
    // From here the work runs to its end even when the client goes away.
    engine::ActionScope scope;
    // Writes below must use this context and not r.ctx, which belongs to the client's request.
    const Context& ctx = scope.ctx();
    Undo undo{*a, {}, {}};
    // A copy, so that the secret references are added for the deployment while the plan stays as
    // rendered.
    auto env = p->plan.Env;
    std::string adminSecret;
    for (const auto& spec : p->plan.Secrets) {
      auto pw = vault::GeneratePassword(dbops::kPasswordLength);
      if (!pw) {
        undo.run();
        return WriteActionError(w, a->log, pw.error());
      }
      auto id = a->vault->Create(ctx, spec.Name, spec.Kind, spec.Username, *pw, actor.ID, "",
                                 std::nullopt);
      if (!id) {
        undo.run();
        return WriteActionError(w, a->log, id.error());
      }
      // Recorded directly after creation, so that a failure on the next secret or any later stage
      // before the deployment removes this one too.
      undo.secrets.push_back(*id);
      // The deployment's environment receives a reference to the vault entry, which keeps the
      // generated password itself out of the deployment record.
      env[spec.EnvVar] = vault::Reference(*id);
      // Stays empty when the plan has no secret of kind "admin".
      if (spec.Kind == "admin") adminSecret = *id;
    }
    const std::string fileName = "db-" + p->opts.Name;
    auto file = a->st->CreateComposeFile(ctx, fileName, p->plan.ComposeYAML, actor.ID);
    if (!file) {
      undo.run();
      // The "db-" name can collide with a Compose file that was not made for a database, which the
      // name check in prepare does not cover. Hence a conflict reply of its own.
      if (file.error().Is(store::ErrComposeFileNameTaken))
        return WriteActionError(
            w, a->log,
            NewActionError(409,
                           fmt::format("a Compose file named db-{} already exists", p->opts.Name)));
      return WriteActionError(w, a->log, file.error());
    }
    undo.composeFile = *file;

    store::NewDeployment nd;
    nd.ComposeFileID = *file;
    nd.ServerID = p->server.ID;
    nd.Env = env;
    nd.CreatedBy = actor.ID;
    nd.Environment = p->opts.Profile;
    nd.Tags = {"database", p->engine->ID};
    nd.ChangeRequest = q->ChangeRequest;
    nd.Notes = q->Notes;
    nd.RollbackPlan = q->RollbackPlan;
    const std::string summary = fmt::format("deployment of {} {} database {} created",
                                            p->engine->Name, p->opts.Version, p->opts.Name);
    std::string deploymentID;
    auto outcome = engine::CreateDeployment(ctx, *a->d, actor, nd, q->Gate, summary, deploymentID);
    // The ID decides, not the outcome: CreateDeployment can report an error after it has stored
    // the deployment. An empty ID means nothing refers to the secrets and file, so they can be
    // deleted.
    if (deploymentID.empty()) {
      undo.run();
      return WriteActionError(w, a->log,
                              outcome ? Error("deployment was not stored") : outcome.error());
    }

    store::NewDatabaseInstance ni;
    ni.Name = p->opts.Name;
    ni.Engine = p->engine->ID;
    ni.Version = p->opts.Version;
    ni.DeploymentID = deploymentID;
    ni.ComposeFileID = *file;
    ni.ServerID = p->server.ID;
    ni.PrimaryService = p->plan.Service;
    ni.DatabaseName = p->opts.DatabaseName;
    ni.AdminUsername = p->opts.Username;
    ni.Port = p->opts.Port;
    ni.Access = p->opts.Access;
    ni.Profile = p->opts.Profile;
    ni.StorageGB = p->opts.StorageGB;
    ni.MemoryMB = p->opts.MemoryMB;
    ni.CPUs = p->opts.CPUs;
    ni.HighAvailability = p->opts.HighAvailability;
    ni.AdminSecretID = adminSecret;
    ni.Backup = p->policy;
    ni.CreatedBy = actor.ID;
    auto id = a->st->InsertDatabaseInstance(ctx, ni);
    // The lock can go once the insert has returned, since the name and port checks of the next
    // request can then see this row. Holding it longer would just delay other creations.
    lock.unlock();
    if (!id) return WriteActionError(w, a->log, id.error());
    if (auto s = a->st->LinkSecretsToDatabase(ctx, *id, undo.secrets); !s)
      return WriteActionError(w, a->log, s.error());
    if (!q->CloneBackupID.empty()) {
      if (auto s = a->st->CreateDatabaseCloneJob(ctx, *id, q->CloneBackupID); !s)
        return WriteActionError(w, a->log, s.error());
    }
    // Written before the outcome is examined, so a database whose deployment was stored but then
    // failed is still audited.
    a->d->Audit(ctx, actor, "database.create", "database", *id, summary,
                {{"engine", p->engine->ID},
                 {"version", p->opts.Version},
                 {"serverId", p->server.ID},
                 {"access", p->opts.Access},
                 {"profile", p->opts.Profile},
                 {"highAvailability", p->opts.HighAvailability}});
    // Read back because the view needs fields that ni does not have, such as the server name, the
    // creation time and the phase.
    auto inst = a->st->GetDatabaseInstance(ctx, *id);
    if (!inst) return WriteActionError(w, a->log, inst.error());
    // The database exists although its deployment reported an error. Both IDs are added to the
    // error's extra data, so the client can open the stored record instead of creating it again.
    if (!outcome) {
      if (const auto* ae = engine::AsActionError(outcome.error())) {
        auto extra = ae->extra;
        extra["deploymentId"] = deploymentID;
        extra["databaseId"] = *id;
        return WriteActionError(w, a->log,
                                NewActionError(ae->status, outcome.error().Message(), extra));
      }
      return WriteActionError(w, a->log, outcome.error());
    }
    OJ out = {{"database", DatabaseView(*inst)},
              {"deployment", engine::ToJSON(*outcome)},
              {"warnings", stringList(p->plan.Warnings)}};
    httpserver::WriteJSON(w, 202, out);
  };
}

// Uses the deployer supplied in the dependencies if there is one, otherwise builds one from the
// link and adds the database migration executor.
std::shared_ptr<const engine::Deployer> routerDeployer(const Deps& d) {
  if (d.deployer)
    return std::shared_ptr<const engine::Deployer>(std::shared_ptr<void>(), d.deployer);
  auto deps = engine::DeployerDepsFromLink(d.log, *d.st, *d.link, d.public_url);
  deps.database_migration = engine::DatabaseMigrationExecutor(d.link->exec_stream_relay);
  return std::make_shared<const engine::Deployer>(std::move(deps));
}

}  // namespace

// Builds one shared API object and hands it to all database route groups, so they work with the
// same store, vault and creation lock. The handlers hold it by shared_ptr, which keeps it alive
// after this function returns.
PatternHandlers DatabaseRoutes(const Deps& d) {
  PatternHandlers out;
  // Without a store, link or vault no database route is registered at all. The guard must stay
  // ahead of the code below, which dereferences all three.
  if (!d.st || !d.link || !d.vault) return out;
  auto a = std::make_shared<DatabaseAPI>();
  a->log = d.log;
  a->st = d.st;
  a->d = routerDeployer(d);
  a->vault = d.vault;
  a->link = d.link;
  a->ops = std::make_shared<const dbops::Ops>(d.log, *d.st, *d.vault, d.link->dispatcher,
                                              d.link->exec_stream_relay);
  a->publicURL = d.public_url;
  // Filling in is finished here; from now on the handlers see the object as const.
  std::shared_ptr<const DatabaseAPI> api = a;
  // Each entry is a factory that returns the handler, not the handler itself. The engine catalog
  // needs no API object, so this one captures nothing.
  out["GET /api/database-engines"] = [] { return handleListEngines(); };
  out["POST /api/databases/preview"] = [api] { return handlePreview(api); };
  out["GET /api/databases"] = [api] { return handleList(api); };
  out["POST /api/databases"] = [api] { return handleCreate(api); };
  out["GET /api/databases/{id}"] = [api] { return handleGet(api); };
  AddCredentialRoutes(out, api);
  AddLifecycleRoutes(out, api);
  AddRefreshRoutes(out, api);
  AddPostgresRoutes(out, api);
  return out;
}

}  // namespace vl::api
