/*
 * Changes the version, resources and Compose text of a managed database by writing the new text to
 * its Compose file and starting a rollout of the deployment. The wanted settings arrive as JSON in
 * the action's parameters and are checked against the store as it is now, because the request may
 * have been held. The running revision is stamped with its settings first, then the file is
 * updated, then the rollout starts; if that fails, the old text is written back.
 */
#include "internal/quorlane/engine/database_actions.h"
#include "internal/quorlane/store/store.h"

namespace vl::engine {

nlohmann::ordered_json ToJSON(const DatabaseConfigParams& p) {
  return {{"instanceId", p.InstanceID},
          {"version", p.Version},
          {"memoryMb", p.MemoryMB},
          {"cpus", p.CPUs},
          {"storageGb", p.StorageGB},
          {"composeYaml", p.ComposeYAML},
          {"expectedComposeVersion", p.ExpectedComposeVersion}};
}

// A missing key takes its default, while a null or a value of the wrong type makes value() throw
// and ends in nullopt. Ranges and empty strings are not checked here.
std::optional<DatabaseConfigParams> ParseDatabaseConfigParams(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  DatabaseConfigParams p;
  try {
    p.InstanceID = j.value("instanceId", "");
    p.Version = j.value("version", "");
    p.MemoryMB = j.value("memoryMb", int64_t{0});
    p.CPUs = j.value("cpus", 0.0);
    p.StorageGB = j.value("storageGb", int64_t{0});
    p.ComposeYAML = j.value("composeYaml", "");
    p.ExpectedComposeVersion = j.value("expectedComposeVersion", int64_t{0});
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return p;
}

// Unlike the ordered JSON above, this type sorts its keys, so the text reads cpus, memoryMb,
// storageGb, version whatever the order written here.
std::string DatabaseConfigJSON(std::string_view version, int64_t memory_mb, double cpus,
                               int64_t storage_gb) {
  return nlohmann::json{
      {"version", version}, {"memoryMb", memory_mb}, {"cpus", cpus}, {"storageGb", storage_gb}}
      .dump();
}

Result<ActionOutcome> ExecuteDatabaseReconfigure(const Context& ctx, const Deployer& e,
                                                 const store::Deployment& d,
                                                 const ActionParams& params, const Actor& actor) {
  if (!params.DatabaseConfig) return Fail(NewActionError(400, "database configuration is missing"));
  auto p = ParseDatabaseConfigParams(*params.DatabaseConfig);
  if (!p) return Fail(NewActionError(400, "database configuration is missing"));
  auto& st = e.st();
  auto inst = st.GetDatabaseInstance(ctx, p->InstanceID);
  if (!inst) return Fail(inst.error());
  if (inst->DeploymentID != d.ID || !inst->ComposeFileID)
    return Fail(NewActionError(409, "database deployment changed while request was pending"));
  auto file = st.GetComposeFile(ctx, *inst->ComposeFileID);
  if (!file) return Fail(file.error());
  // The new text was written against one version of the file; if the file has moved on since,
  // storing it would silently undo the later edit.
  if (file->Version != p->ExpectedComposeVersion)
    return Fail(NewActionError(
        409, "database Compose definition changed while request was pending; review and retry"));
  // The record keeps what runs: the revision carries the new settings, and
  // the database takes them once the agent reports that revision running.
  // The running revision is given the settings it runs with, so that a
  // rollback to it brings them back.
  if (d.CurrentRevision > 0) {
    // A failed stamp ends the action while the Compose file is still untouched, so there is
    // nothing to put back.
    if (auto s = st.StampRevisionDatabaseConfig(
            ctx, d.ID, d.CurrentRevision,
            DatabaseConfigJSON(inst->Version, inst->MemoryMB, inst->CPUs, inst->StorageGB));
        !s)
      return Fail(s.error());
  }
  if (auto s = st.UpdateComposeFile(ctx, file->ID, file->Name, p->ComposeYAML); !s)
    return Fail(s.error());
  auto out = e.ExecuteRollout(ctx, d, "database_reconfigure", params, actor);
  // The content read before the update is restored. The result of that write is ignored, because
  // the caller needs the rollout's own error.
  if (!out) {
    (void)st.UpdateComposeFile(ctx, file->ID, file->Name, file->Content);
    return Fail(out.error());
  }
  e.Audit(ctx, actor, "database.reconfigure", "database", inst->ID,
          "database configuration changed",
          {{"version", p->Version},
           {"memoryMb", p->MemoryMB},
           {"cpus", p->CPUs},
           {"storageGb", p->StorageGB}});
  return out;
}

}  // namespace vl::engine
