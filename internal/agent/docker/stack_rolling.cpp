// The rolling update: one replica at a time, the old container set aside under
// its name with "-prev" until the whole stack is updated, and every replica of
// this run put back when one fails.
#include <fmt/format.h>

#include "internal/agent/docker/container_ops.h"
#include "internal/agent/docker/stack.h"
#include "internal/shared/fault/fault.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::docker {

namespace {

// One replica touched by this run, with what rollback needs to undo it. An empty newID means no
// container was created, and an empty prevID means nothing was set aside, as on a first
// deployment.
struct replacedContainer {
  std::string name;
  std::string newID;
  std::string prevID;
  std::string prevName;
};

// The engine gives the container 10 seconds to exit before killing it. The result is dropped, so a
// failed stop does not halt the update.
void stopContainer(const Context& ctx, Client& c, const std::string& id) {
  (void)postOK(ctx, c, "/containers/" + EscapePathSegment(id) + "/stop", {{"t", "10"}});
}

// Errors are ignored: a container that cannot be restored stays as it is. It
// runs on a context of its own, so the previous containers come back also when
// the session ended the update.
void rollback(const Context&, Client& c, const std::vector<replacedContainer>& done) {
  // The caller's context may already have ended, which would make each call below fail at once.
  // Two minutes bound the whole rollback, not each container.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  ScopeExit cancelOnReturn(cancel);
  // The last replacement is undone first. Within a record the new container must go before the
  // rename, because it holds the name the previous one takes back; the start comes last, since the
  // previous one was stopped when set aside.
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    if (!it->newID.empty()) {
      Request r;
      r.method = "DELETE";
      r.path = "/containers/" + EscapePathSegment(it->newID);
      r.query = {{"force", "1"}};
      (void)c.Do(ctx, r);
    }
    if (!it->prevID.empty()) {
      (void)renameContainer(ctx, c, it->prevID, it->name);
      (void)postOK(ctx, c, "/containers/" + EscapePathSegment(it->prevID) + "/start");
    }
  }
}

}  // namespace

// Works from one snapshot of the deployment's containers: replicas that are kept or replaced leave
// the index, and what remains at the end is surplus. Each replacement goes into `done`, which
// rollback undoes on failure and the final step uses to remove the set-aside containers. Each
// service in `order` must exist in both `project` and `counts`.
Status rollingUpdate(const Context& ctx, Client& c, const ::agent::v1::DeployStackCommand& cmd,
                     const compose::Project& project, const std::vector<std::string>& order,
                     const ReplicaCounts& counts, const DeployProgress& progress,
                     ChangeLog* changes) {
  const std::string& dep = cmd.deployment_id();
  const std::string& stack = cmd.stack_name();
  auto report = [&](::agent::v1::DeployPhase phase, const std::string& service,
                    const std::string& message) {
    if (progress) progress(phase, service, message);
  };
  auto networks = ensureNetworks(ctx, c, dep, stack, project);
  if (!networks) return Fail(Wrap(networks.error(), "failed to create networks"));
  auto volumes = ensureVolumes(ctx, c, dep, stack, project);
  if (!volumes) return Fail(Wrap(volumes.error(), "failed to create volumes"));
  auto list = deploymentContainers(ctx, c, dep);
  if (!list) return Fail(list.error());
  // Filled once, before any change, so containers created by this run never enter it and the final
  // sweep cannot remove them.
  std::map<std::string, serviceContainer> index;
  for (const auto& sc : *list) index.emplace(sc.Name, sc);

  std::vector<replacedContainer> done;
  for (const auto& service : order) {
    const compose::Service& svc = *project.Find(service);
    if (auto st = waitForDependencies(ctx, c, dep, svc); !st) {
      rollback(ctx, c, done);
      report(::agent::v1::DEPLOY_PHASE_FAILED, service, st.error().Message());
      return Fail(rolledBackError(
          fmt::format("rolling update stopped at service {} ({}); previous containers restored",
                      Quote(service), st.error().Message())));
    }
    const int count = counts.at(service);
    int unchanged = 0;
    for (int r = 1; r <= count; ++r) {
      replacedContainer rec{containerName(dep, service, r), "", "", ""};
      const std::string prevName = rec.name + std::string(kSetAsideSuffix);
      // A replica running with the configuration it would get now stays.
      if (auto cur = index.find(rec.name);
          cur != index.end() && cur->second.Running && !cur->second.ConfigHash.empty()) {
        // Built from the same inputs as the creation request further down, so equal hashes mean a
        // new container would come out the same. If the hash cannot be computed, the replica is
        // replaced.
        ReplicaRequest same{r, &svc, &*networks, &*volumes, ""};
        auto hash = replicaConfigHash(ctx, c, dep, stack, service, same);
        if (hash && *hash == cur->second.ConfigHash) {
          index.erase(cur);
          ++unchanged;
          continue;
        }
      }
      if (auto cur = index.find(rec.name); cur != index.end()) {
        // Frees the set-aside name first, or the rename would fail. Only this deployment's
        // containers are in the index, so a foreign container with that name is left alone and the
        // rename reports the conflict.
        if (auto stale = index.find(prevName); stale != index.end()) {
          (void)stopAndRemoveContainer(ctx, c, stale->second.ID);
          index.erase(stale);
        }
        const std::string curID = cur->second.ID;
        // The change is recorded before the rename, and a failed record prevents it. The container
        // is stopped only after the rename, so on failure here it still runs under its own name
        // and needs no entry in `done`.
        Status st = changes ? changes->SettingAside(curID, rec.name) : Status(Ok());
        if (st) st = renameContainer(ctx, c, curID, prevName);
        if (!st) {
          rollback(ctx, c, done);
          return Fail(Wrap(st.error(), fmt::format("service {}: failed to set aside previous "
                                                   "container",
                                                   Quote(service))));
        }
        rec.prevID = curID;
        rec.prevName = prevName;
        index.erase(cur);
        stopContainer(ctx, c, curID);
      }
      report(::agent::v1::DEPLOY_PHASE_CREATING, service,
             fmt::format("updating replica {}/{}", r, count));
      ReplicaRequest req{r, &svc, &*networks, &*volumes, ""};
      Status st = changes ? changes->Creating(rec.name) : Status(Ok());
      // When the record could not be written, nothing is created and its error takes the place of
      // the creation error.
      auto id = st ? createServiceContainer(ctx, c, dep, stack, service, req)
                   : Result<std::string>(Fail(st.error()));
      if (id) {
        rec.newID = *id;
        st = postOK(ctx, c, "/containers/" + EscapePathSegment(*id) + "/start");
      } else {
        st = Fail(id.error());
      }
      // Added before success is checked, so that rollback also covers this replica. If creation
      // failed, newID is empty and only the previous container is brought back.
      done.push_back(rec);
      if (st) {
        st = waitReady(ctx, c, rec.newID, kReadyTimeout, false);
        // waitReady reports any exit as an error, but for a one-shot service an exit with code 0
        // is the expected end.
        if (!st && isOneShot(svc) &&
            st.error().Message().starts_with("container exited with code 0"))
          st = Ok();
      }
      if (!st) {
        rollback(ctx, c, done);
        report(::agent::v1::DEPLOY_PHASE_FAILED, service,
               fmt::format("replica {} failed to become ready ({}); rolled back to the previous "
                           "containers",
                           r, st.error().Message()));
        return Fail(rolledBackError(
            fmt::format("rolling update of service {} failed ({}); previous containers restored",
                        Quote(service), st.error().Message())));
      }
    }
    // With 3 replicas of which 1 kept its configuration, this reads "updated 2 container(s), 1
    // unchanged left running".
    report(::agent::v1::DEPLOY_PHASE_RUNNING, service,
           unchanged == 0 ? fmt::format("updated {} container(s)", count)
                          : fmt::format("updated {} container(s), {} unchanged left running",
                                        count - unchanged, unchanged));
  }

  fault::Point("rollout-replaced");
  // Unrecorded, a crash while the set-aside replicas go would be put back by
  // removing the new ones: they stay then, stopped, for the next update to clear.
  const bool recorded = !changes || changes->Committing();
  for (const auto& rec : done)
    if (recorded && !rec.prevID.empty()) (void)stopAndRemoveContainer(ctx, c, rec.prevID);
  // What is left belongs to no wanted replica: scaling web from 3 to 1 leaves web-2 and web-3
  // here. Removing them only now means a failed update leaves them untouched.
  for (const auto& [_, sc] : index) (void)stopAndRemoveContainer(ctx, c, sc.ID);
  if (changes) (void)changes->Finished();
  return Ok();
}

}  // namespace vl::agent::docker
