// Stack deployment: reading the Compose document, replica counts, pulls, the
// recreate strategy, single-service deployment and removal.
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/container_ops.h"
#include "internal/agent/docker/stack.h"
#include "internal/shared/compose/deployable.h"
#include "internal/shared/fault/fault.h"
#include "internal/shared/text/duration.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::docker {

using ::agent::v1::DeployPhase;
using ::agent::v1::DeployStackCommand;

namespace {

// Labels under this prefix are refused in the Compose document for services and networks, so a
// user's label cannot pass for one the agent set.
constexpr std::string_view kReservedPrefix = "vantorelwick.";
constexpr auto kDefaultVerifyTimeout = std::chrono::seconds(90);

bool projectChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
}

// An empty callback is allowed and means that nobody is listening.
void report(const DeployProgress& progress, DeployPhase phase, const std::string& service,
            const std::string& message) {
  if (progress) progress(phase, service, message);
}

}  // namespace

// Keeps the message and marks the error as ErrRolledBack, which Deploy tests with Is to report
// ROLLED_BACK instead of FAILED.
Error rolledBackError(std::string message) {
  Error e(std::move(message));
  e.Also(ErrRolledBack);
  return e;
}

// Lowercases ASCII letters, turns each run of other characters into one dash and trims dashes and
// underscores from both ends: "My App!!" becomes "my-app-" and then "my-app". Dashes already in
// the name are kept and end a run, so "a - b" gives "a---b". A name with nothing left, such as ""
// or "---", becomes "stack".
std::string sanitizeProjectName(std::string_view name) {
  std::string out;
  bool inRun = false;
  for (char ch : name) {
    char lower = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if (projectChar(lower)) {
      out.push_back(lower);
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  auto b = out.find_first_not_of("-_");
  if (b == std::string::npos) return "stack";
  auto e = out.find_last_not_of("-_");
  return out.substr(b, e - b + 1);
}

Result<compose::Project> parseCompose(std::string_view composeYaml, const Env& env,
                                      std::string_view stackName) {
  compose::LoadOptions opts;
  opts.project_name = sanitizeProjectName(stackName);
  opts.environment = compose::Variables(env.begin(), env.end());
  return compose::Load(composeYaml, opts);
}

Status checkReservedLabels(const compose::Project& project) {
  for (const auto& s : project.services)
    for (const auto& [k, _] : s.labels)
      if (k.starts_with(kReservedPrefix))
        return Failf("service {}: label {} is reserved (labels beginning {} are set by the agent)",
                     Quote(s.name), Quote(k), Quote(kReservedPrefix));
  for (const auto& [key, n] : project.networks)
    for (const auto& [k, _] : n.labels)
      if (k.starts_with(kReservedPrefix))
        return Failf("network {}: label {} is reserved (labels beginning {} are set by the agent)",
                     Quote(key), Quote(k), Quote(kReservedPrefix));
  return Ok();
}

// A positive request wins, then deploy.replicas if it is at least 1, then scale raised to at least
// 1, then 1. With no request, replicas 3 and scale 5 give 3, while replicas 0 and no scale give 1.
// The result is never below 1. Large values are capped before the cast so that they cannot wrap;
// checkScalable then refuses them.
int DesiredReplicas(const compose::Service& service, int requested) {
  if (requested > 0) return requested;
  if (service.deploy && service.deploy->replicas && *service.deploy->replicas >= 1)
    return static_cast<int>(std::min<int64_t>(*service.deploy->replicas, INT32_MAX));
  if (service.scale) return static_cast<int>(std::clamp<int64_t>(*service.scale, 1, INT32_MAX));
  return 1;
}

// The server holds stacks to this bound too; an older server may not.
constexpr int kMaxReplicas = 50;

// Expects a count from DesiredReplicas, so only the upper bound is tested here. The port check
// needs the count because replicas on one host cannot all publish the same fixed port.
Status checkScalable(const compose::Service& service, int count) {
  if (count > kMaxReplicas)
    return Failf("service {} asks for {} replicas; replicas must be between 1 and {}",
                 Quote(service.name), count, kMaxReplicas);
  return compose::CheckReplicaPorts(service, count);
}

// Validates everything first, then pulls all images, and only then hands over to a strategy that
// touches containers, so a bad document or a missing image leaves the running stack alone. A
// failed verification is reported as UNHEALTHY but still returns Ok, as the rollout itself
// succeeded.
Status Deploy(const Context& ctx, Client& c, const DeployStackCommand& cmd,
              const DeployProgress& progress, ChangeLog* changes, const DeployTuning& tuning) {
  auto project =
      parseCompose(cmd.compose_yaml(), Env(cmd.env().begin(), cmd.env().end()), cmd.stack_name());
  if (!project) {
    report(progress, ::agent::v1::DEPLOY_PHASE_FAILED, "",
           "failed to parse compose file: " + project.error().Message());
    return Fail(project.error());
  }
  // The stack's own failure ends the rollout; a service's alone would leave it pending.
  auto fail = [&](const std::string& service, const Error& e) {
    if (!service.empty()) report(progress, ::agent::v1::DEPLOY_PHASE_FAILED, service, e.Message());
    report(progress, ::agent::v1::DEPLOY_PHASE_FAILED, "", e.Message());
    return Fail(e);
  };
  if (auto st = checkReservedLabels(*project); !st) return fail("", st.error());
  auto order = ServiceOrder(*project);
  if (!order) return fail("", order.error());

  ReplicaCounts counts;
  for (const auto& name : *order) {
    const compose::Service& svc = *project->Find(name);
    auto it = cmd.replicas().find(name);
    // A service absent from the command's replica map counts as 0, meaning that the document
    // decides.
    int n = DesiredReplicas(svc, it == cmd.replicas().end() ? 0 : it->second);
    if (auto st = checkScalable(svc, n); !st) return fail(name, st.error());
    counts[name] = n;
  }

  report(progress, ::agent::v1::DEPLOY_PHASE_PULLING, "", "");
  for (const auto& name : *order) {
    const compose::Service& svc = *project->Find(name);
    report(progress, ::agent::v1::DEPLOY_PHASE_PULLING, name, "pulling " + svc.image);
    // A service without an image fails here with a clear message, without asking the engine to
    // pull an empty reference.
    auto st = svc.image.empty() ? Status(Fail(Error(std::string(compose::kNoImage))))
                                : pullImage(ctx, c, svc.image);
    if (!st) {
      std::string text =
          fmt::format("failed to pull image for service {}: {}", Quote(name), st.error().Message());
      report(progress, ::agent::v1::DEPLOY_PHASE_FAILED, name, text);
      report(progress, ::agent::v1::DEPLOY_PHASE_FAILED, "", text);
      return st;
    }
    report(progress, ::agent::v1::DEPLOY_PHASE_PULLING, name, "image ready");
  }

  report(progress, ::agent::v1::DEPLOY_PHASE_CREATING, "", "");
  // Any strategy other than "rolling", an empty one included, means recreate.
  auto st = cmd.strategy() == "rolling"
                ? rollingUpdate(ctx, c, cmd, *project, *order, counts, progress, changes)
                : recreateStack(ctx, c, cmd, *project, *order, counts, progress, changes, tuning);
  if (!st) {
    report(progress,
           st.error().Is(ErrRolledBack) ? ::agent::v1::DEPLOY_PHASE_ROLLED_BACK
                                        : ::agent::v1::DEPLOY_PHASE_FAILED,
           "", st.error().Message());
    return st;
  }
  report(progress, ::agent::v1::DEPLOY_PHASE_RUNNING, "", "");

  // A negative timeout skips verification, 0 takes the default of 90 seconds, and a positive value
  // is the number of seconds to wait.
  if (cmd.verify_timeout_seconds() >= 0) {
    std::chrono::nanoseconds timeout = cmd.verify_timeout_seconds() == 0
                                           ? std::chrono::nanoseconds(kDefaultVerifyTimeout)
                                           : std::chrono::seconds(cmd.verify_timeout_seconds());
    report(progress, ::agent::v1::DEPLOY_PHASE_VERIFYING, "",
           fmt::format("waiting up to {} for every container to be running and healthy",
                       FormatDuration(timeout)));
    if (auto v = VerifyDeployment(ctx, c, cmd.deployment_id(), *project, timeout); !v)
      report(progress, ::agent::v1::DEPLOY_PHASE_UNHEALTHY, "", v.error().Message());
    else
      report(progress, ::agent::v1::DEPLOY_PHASE_HEALTHY, "", "all containers running and healthy");
  }
  return Ok();
}

namespace {

// One created but not yet started replica container. A service with three replicas has three
// entries, all with the same service name.
struct Staged {
  std::string service;
  std::string id;
  std::string name;  // the replica's own name, given once the old stack is gone
};

// Starts every service as soon as the services it depends on have started,
// each after its own dependency conditions hold, up to `parallel` side by side
// (at 1, one after another in `order`). The first failure stops the others'
// waits and is returned.
Status startServices(const Context& ctx, Client& c, const std::string& dep,
                     const compose::Project& project, const std::vector<std::string>& order,
                     const std::vector<Staged>& staged, const DeployProgress& say,
                     size_t parallel) {
  // A setting of 0 would let no service launch at all, so it is treated as 1.
  parallel = std::max<size_t>(parallel, 1);
  // A context of its own lets the first failure stop the other services' waits without cancelling
  // the caller's context.
  auto scope = Context::WithCancel(ctx);
  const Context run = scope.first;
  const auto cancel = scope.second;
  enum class State { waiting, launched, started };
  // Guards state, failure, running, started and finished. The launching loop holds it except while
  // it waits, and the threads take it only after their service's slow work is over.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, State> state;
  for (const auto& name : order) state[name] = State::waiting;
  std::optional<Error> failure;
  size_t running = 0, started = 0;
  bool finished = false;

  // Runs on a service's own thread without the lock. It waits for the service's dependency
  // conditions, then renames and starts its replicas one by one, stopping at the first error.
  auto startOne = [&](const std::string& name) -> Status {
    const compose::Service& svc = *project.Find(name);
    if (auto st = waitForDependencies(run, c, dep, svc); !st)
      return Fail(Wrap(st.error(), fmt::format("service {}", Quote(name))));
    int n = 0;
    for (const auto& s : staged) {
      if (s.service != name) continue;
      // The replica's real name is free only because the old containers are already gone; the
      // engine refuses a name that is in use.
      if (auto st = renameContainer(run, c, s.id, s.name); !st)
        return Fail(Wrap(st.error(),
                         fmt::format("failed to create container for service {}", Quote(name))));
      if (auto st = postOK(run, c, "/containers/" + EscapePathSegment(s.id) + "/start"); !st)
        return Fail(
            Wrap(st.error(), fmt::format("failed to start container for service {}", Quote(name))));
      ++n;
    }
    say(::agent::v1::DEPLOY_PHASE_RUNNING, name, fmt::format("started {} container(s)", n));
    fault::Point("rollout-service-started");
    return Ok();
  };
  // Must be called with mu held, as it reads state. It only says that the dependencies' containers
  // were started; a condition such as being healthy is left to waitForDependencies.
  auto ready = [&](const std::string& name) {
    for (const auto& [d, _] : project.Find(name)->depends_on)
      if (state[d] != State::started) return false;
    return true;
  };

  std::vector<std::thread> threads;
  {
    std::unique_lock lk(mu);
    while (!failure && started < order.size()) {
      // Scans in dependency order and launches whatever is ready. With db, cache and a web that
      // needs both, and parallel at 2, db and cache launch at once and web only after both have
      // started; at 1 they run strictly in turn.
      for (const auto& name : order) {
        if (running >= parallel) break;
        if (state[name] != State::waiting || !ready(name)) continue;
        // Marked before the thread exists, so a later scan cannot launch the same service twice.
        state[name] = State::launched;
        ++running;
        try {
          threads.emplace_back([&, name] {
            auto st = startOne(name);
            std::lock_guard g(mu);
            --running;
            if (st) {
              state[name] = State::started;
              ++started;
            } else if (!failure) {
              failure = st.error();
            }
            finished = true;
            cv.notify_all();
          });
        } catch (const std::system_error& e) {
          // No thread was made, so nothing else would give back the slot counted above.
          --running;
          failure =
              Error(fmt::format("service {}: no thread to start it on: {}", Quote(name), e.what()));
          break;
        }
      }
      if (failure) break;
      if (running == 0) {
        // Cannot happen for an ordered project; never wait on nothing.
        if (started < order.size()) failure = Error("services left that cannot be started");
        break;
      }
      // Waiting releases the lock, which is what lets the threads record their results. Several
      // may finish before this wakes; one flag is enough, because the next scan looks at the whole
      // state again.
      cv.wait(lk, [&] { return finished; });
      finished = false;
    }
  }
  // Has to come before the joins, which would otherwise sit through the remaining services'
  // dependency waits.
  if (failure) cancel();
  // The threads refer to this function's locals, so none may outlive it, on failure as on success.
  for (auto& t : threads) t.join();
  cancel();
  if (failure) return Fail(*failure);
  return Ok();
}

}  // namespace

// Every replica gets a fresh container, whether or not its configuration
// changed: a user who redeploys to get new containers gets them. The new ones
// are made under names of their own while the old stack still runs, so a
// creation that fails (an external network missing, a bad mount, a full disk)
// leaves the previous containers as they were. Only then are the old
// containers removed and the new ones given their replica's names and
// started, each service as soon as its dependencies allow.
Status recreateStack(const Context& ctx, Client& c, const DeployStackCommand& cmd,
                     const compose::Project& project, const std::vector<std::string>& order,
                     const ReplicaCounts& counts, const DeployProgress& progress,
                     ChangeLog* changes, const DeployTuning& tuning) {
  const std::string& dep = cmd.deployment_id();
  const std::string& stack = cmd.stack_name();
  auto networks = ensureNetworks(ctx, c, dep, stack, project);
  if (!networks) return Fail(Wrap(networks.error(), "failed to create networks"));
  auto volumes = ensureVolumes(ctx, c, dep, stack, project);
  if (!volumes) return Fail(Wrap(volumes.error(), "failed to create volumes"));
  // Listed before any new container is made. Taken later, the list would include the staged
  // containers, and they would be removed along with the old ones.
  auto old = deploymentContainers(ctx, c, dep);
  if (!old) return Fail(old.error());

  std::vector<Staged> staged;
  // Undoes the staging only; usable as long as no old container has been touched.
  auto dropStaged = [&] {
    for (const auto& s : staged) (void)stopAndRemoveContainer(ctx, c, s.id);
  };
  // A random suffix keeps the staged names clear of the running replicas and of leftovers from an
  // earlier attempt. It goes to the change log before the first container is made, so an
  // interrupted rollout's containers can be told by name.
  const std::string suffix = "-next-" + RandomHex(4);
  if (changes)
    if (auto st = changes->Staging(suffix); !st)
      return Fail(Wrap(st.error(), "failed to record the new containers before making them"));
  for (const auto& name : order) {
    const compose::Service& svc = *project.Find(name);
    report(progress, ::agent::v1::DEPLOY_PHASE_CREATING, name, "creating");
    // Replica numbers start at 1. The counts must hold an entry for every service in order, since
    // at() throws on a missing one.
    for (int r = 1; r <= counts.at(name); ++r) {
      const std::string own = containerName(dep, name, r);
      ReplicaRequest req{r, &svc, &*networks, &*volumes, own + suffix};
      auto id = createServiceContainer(ctx, c, dep, stack, name, req);
      if (!id) {
        dropStaged();
        return Fail(Wrap(id.error(),
                         fmt::format("failed to create container for service {}", Quote(name))));
      }
      staged.push_back({name, *id, own});
    }
  }

  fault::Point("rollout-staged");
  // From here the replaced containers are going; a failure leaves nothing of
  // this deployment running but its volumes.
  auto cleanup = [&] {
    (void)removeExisting(ctx, c, dep);
    (void)removeDeploymentNetworks(ctx, c, dep);
  };
  std::vector<std::string> oldIDs;
  for (const auto& o : *old) oldIDs.push_back(o.ID);
  if (changes)
    if (auto st = changes->Replacing(); !st) {
      // The old containers are still untouched here, so dropping the staged ones is enough and the
      // previous stack keeps running.
      dropStaged();
      return Fail(Wrap(st.error(), "failed to record the replacement of the previous containers"));
    }
  if (auto st = stopAndRemoveAll(ctx, c, oldIDs); !st) {
    // Some old containers may already be gone, so the previous stack cannot be kept; what is left
    // is cleared away.
    cleanup();
    return Fail(Wrap(st.error(), "failed to remove previous containers"));
  }
  // startServices reports from several threads at once; this lock makes the calls to progress come
  // one at a time.
  std::mutex reportMu;
  DeployProgress say = [&](::agent::v1::DeployPhase p, const std::string& s, const std::string& m) {
    std::lock_guard g(reportMu);
    report(progress, p, s, m);
  };
  if (auto st = startServices(ctx, c, dep, project, order, staged, say, tuning.ParallelStarts);
      !st) {
    cleanup();
    return st;
  }
  fault::Point("rollout-started");
  // The new stack is already running, so a failure to record that is not turned into a failed
  // rollout.
  if (changes) (void)changes->Finished();
  return Ok();
}

// Deploys or scales one service of a stack. A full deployment pulls the image and replaces every
// replica; with scaleOnly, replicas within the count are kept. Old replicas are removed before new
// ones are created, so unlike recreateStack a failed creation leaves the service short of them. An
// error returns at once, without undoing earlier steps.
Status DeployService(const Context& ctx, Client& c, const std::string& deploymentID,
                     const std::string& stackName, const std::string& composeYaml, const Env& env,
                     const std::string& serviceName, int replicas, bool scaleOnly) {
  auto project = parseCompose(composeYaml, env, stackName);
  if (!project) return Fail(project.error());
  if (auto st = checkReservedLabels(*project); !st) return st;
  const compose::Service* svc = project->Find(serviceName);
  if (!svc) return Failf("service {} not found in compose file", Quote(serviceName));
  int count = DesiredReplicas(*svc, replicas);
  if (auto st = checkScalable(*svc, count); !st) return st;
  if (!scaleOnly)
    if (auto st = pullImage(ctx, c, svc->image); !st) return st;
  auto networks = ensureNetworks(ctx, c, deploymentID, stackName, *project);
  if (!networks) return Fail(networks.error());
  auto volumes = ensureVolumes(ctx, c, deploymentID, stackName, *project);
  if (!volumes) return Fail(volumes.error());
  auto list = deploymentContainers(ctx, c, deploymentID);
  if (!list) return Fail(list.error());

  // Holds only containers bearing the exact name of their replica. Names are unique within an
  // engine, so there is at most one per replica number.
  std::map<int, serviceContainer> byReplica;
  for (const auto& sc : *list) {
    if (sc.Service != serviceName) continue;
    // Set aside by a rolling update, or made under a name of its own by a
    // recreate that did not finish: not a replica.
    if (sc.SetAside || sc.Name != containerName(deploymentID, serviceName, sc.Replica))
      (void)stopAndRemoveContainer(ctx, c, sc.ID);
    else
      byReplica.emplace(sc.Replica, sc);
  }
  for (auto it = byReplica.begin(); it != byReplica.end();) {
    // With scaleOnly, a count of 2 and replicas 1, 2 and 3, only 3 is removed. Without scaleOnly
    // all three go, and the loop below makes 1 and 2 anew.
    if (!scaleOnly || it->first > count) {
      if (auto st = stopAndRemoveContainer(ctx, c, it->second.ID); !st) return st;
      it = byReplica.erase(it);
    } else {
      ++it;
    }
  }
  // Fills the gaps from 1 to count. A missing replica is created and started, a stopped one is
  // only started, and a running one leaves id empty and is not touched. Scaling from 2 to 4 thus
  // creates just 3 and 4.
  for (int r = 1; r <= count; ++r) {
    auto it = byReplica.find(r);
    std::string id;
    if (it == byReplica.end()) {
      ReplicaRequest req{r, svc, &*networks, &*volumes, ""};
      auto created = createServiceContainer(ctx, c, deploymentID, stackName, serviceName, req);
      if (!created) return Fail(created.error());
      id = *created;
    } else if (!it->second.Running) {
      id = it->second.ID;
    }
    if (!id.empty())
      if (auto st = postOK(ctx, c, "/containers/" + EscapePathSegment(id) + "/start"); !st)
        return st;
  }
  return Ok();
}

// Containers go first, because the engine refuses to remove a network that still has containers
// attached. If their removal fails, the networks are left in place.
Status Undeploy(const Context& ctx, Client& c, const std::string& deploymentID) {
  if (auto st = removeExisting(ctx, c, deploymentID); !st) return st;
  return removeDeploymentNetworks(ctx, c, deploymentID);
}

}  // namespace vl::agent::docker
