// Start order of a stack's services, readiness of one container, dependency
// waits and the verification of a whole deployment. Every wait polls the
// engine's container inspection: a few times a second, so a container is seen
// ready soon after it is, and less often the more containers one verification
// watches, so the engine's load stays bounded.
#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/stack.h"
#include "internal/shared/json/lenient.h"
#include "internal/shared/text/duration.h"
#include "internal/shared/text/quote.h"
#include "internal/shared/text/timefmt.h"

namespace vl::agent::docker {

using nlohmann::json;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(250);
// A verification's inspections stay under about 40 a second in all.
constexpr auto kPollPerContainer = std::chrono::milliseconds(25);
constexpr auto kMaxPollInterval = std::chrono::seconds(1);
// How long a container without a healthcheck has to have been running before it counts as ready.
constexpr auto kSteadyFor = std::chrono::seconds(5);

using vl::json::lenient::at;
using vl::json::lenient::flag;
using vl::json::lenient::num;
using vl::json::lenient::text;

// When the engine says the running container last started (in this clock),
// so one started a while ago counts its time already run; `now` when the
// engine's stamp is missing or ahead of this host's clock.
Clock::time_point runningSince(const json& state, Clock::time_point now) {
  // StartedAt is wall-clock time while the waits use Clock, so only the age is carried over: a
  // container started 3 s ago gives now - 3 s and needs 2 s more to be steady. An age above 365
  // days is taken for a bad stamp and also gives `now`.
  auto started = ParseRFC3339(text(state, "StartedAt"));
  if (!started) return now;
  auto ago = std::chrono::system_clock::now() - *started;
  if (ago <= std::chrono::system_clock::duration::zero() || ago > std::chrono::hours(24 * 365))
    return now;
  return now - std::chrono::duration_cast<Clock::duration>(ago);
}

std::string durationText(std::chrono::nanoseconds d) {
  return FormatDuration(d);
}

// Depth-first from `name`; `path` is the search path from the root.
Status visit(const compose::Project& p, const std::string& name, std::vector<std::string>& path,
             std::set<std::string>& visiting, std::set<std::string>& done,
             std::vector<std::string>& out) {
  // A finished name is already in `out` with all it depends on, so a dependency shared by several
  // services is listed once.
  if (done.contains(name)) return Ok();
  // Still being visited means the search has come back to a name on its own path. With a -> b -> c
  // -> b the path holds a, b, c; adding b closes the cycle in the message.
  if (visiting.contains(name)) {
    path.push_back(name);
    return Failf("dependency cycle: {}", fmt::join(path, " -> "));
  }
  visiting.insert(name);
  path.push_back(name);
  const compose::Service* s = p.Find(name);
  if (s)
    for (const auto& [dep, _] : s->depends_on)  // map order: ascending bytes
      if (auto st = visit(p, dep, path, visiting, done, out); !st) return st;
  path.pop_back();
  visiting.erase(name);
  done.insert(name);
  // Appended only after its dependencies have been, which is what gives the start order: web
  // needing api needing db comes out as db, api, web.
  out.push_back(name);
  return Ok();
}

}  // namespace

// Dependencies are checked for existence before the search, so visit meets only services the
// project has and a typing error isn't taken for a service to start.
Result<std::vector<std::string>> ServiceOrder(const compose::Project& project) {
  for (const auto& s : project.services)
    for (const auto& [dep, _] : s.depends_on)
      if (!project.Find(dep))
        return Failf("service {} depends on undefined service {}", Quote(s.name), Quote(dep));
  std::vector<std::string> names;
  for (const auto& s : project.services) names.push_back(s.name);
  // Makes the result independent of the order in the document: services without a dependency
  // between them come out by name.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out, path;
  std::set<std::string> visiting, done;
  for (const auto& n : names)
    if (auto st = visit(project, n, path, visiting, done, out); !st) return Fail(st.error());
  return out;
}

// VerifyDeployment accepts a clean exit from such a service; one with any other restart policy is
// expected to keep running.
bool isOneShot(const compose::Service& service) {
  return service.restart.empty() || service.restart == "no";
}

// Uses only the newest log entry. The text starts with ": " so that it can be appended to a
// message directly, and is empty when there is nothing to show.
std::string lastHealthOutput(const json& state) {
  const json& log = at(at(state, "Health"), "Log");
  if (!log.is_array() || log.empty()) return "";
  std::string out = text(log.back(), "Output");
  auto b = out.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  auto e = out.find_last_not_of(" \t\r\n\v\f");
  out = out.substr(b, e - b + 1);
  if (out.size() > 200) out = out.substr(0, 200) + "...";
  return ": " + out;
}

namespace {

// Each round inspects first and checks the deadline last, so a container that is ready already
// passes even with a zero timeout. With a healthcheck its status decides; without one the
// container has to stay running for kSteadyFor.
Status waitReadyEvery(const Context& ctx, Client& c, const std::string& id,
                      std::chrono::nanoseconds timeout, bool requireHealthCheck,
                      std::chrono::milliseconds poll) {
  const auto deadline = Clock::now() + timeout;
  std::optional<int64_t> firstRestarts;
  Clock::time_point steadySince{};
  bool steady = false;
  for (;;) {
    auto in = GetJSON(ctx, c, "/containers/" + EscapePathSegment(id) + "/json");
    if (!in) return Fail(in.error());
    const json& state = at(*in, "State");
    if (!state.is_object()) return Fail(Error("container has no state"));
    int64_t restarts = num(*in, "RestartCount");
    // Counted from the first look, so restarts from before the wait don't matter: a container
    // first seen at 7 restarts fails at 9.
    if (!firstRestarts) firstRestarts = restarts;
    if (restarts - *firstRestarts >= 2)
      return Failf("container is restarting repeatedly ({} restarts)", restarts);
    const json& health = at(state, "Health");
    const bool hasHealth = health.is_object();
    const std::string healthStatus = text(health, "Status");
    const std::string status = text(state, "Status");
    if (hasHealth) {
      // Unhealthy ends the wait at once, without waiting for a recovery. Any status other than
      // this and "healthy" falls through to the exit check, so a container that dies while its
      // check is still starting is noticed before the timeout.
      if (healthStatus == "unhealthy")
        return Fail(Error("healthcheck failing" + lastHealthOutput(state)));
      if (healthStatus == "healthy") return Ok();
    }
    if (status == "exited" || status == "dead")
      return Failf("container exited with code {}", num(state, "ExitCode"));
    if (!hasHealth) {
      // Asked only after the exit check, so a container that has exited is reported with its exit
      // code, not as lacking a healthcheck.
      if (requireHealthCheck) return Fail(Error("service has no healthcheck to wait on"));
      // A stop or restart seen here discards the time gathered so far; once the container runs
      // again, the start is taken anew from the engine's stamp.
      if (!flag(state, "Running") || flag(state, "Restarting")) {
        steady = false;
      } else {
        auto now = Clock::now();
        // Set only on the first steady look; later looks keep it, so the time adds up across
        // polls. A container that has been running for 10 s is accepted at that first look.
        if (!steady) steadySince = runningSince(state, now);
        steady = true;
        if (now - steadySince >= kSteadyFor) return Ok();
      }
    }
    if (Clock::now() >= deadline) {
      if (hasHealth)
        return Failf("timed out after {} waiting for healthcheck (status {})",
                     durationText(timeout), Quote(healthStatus));
      return Failf("timed out after {} waiting for container to stay running (state {})",
                   durationText(timeout), Quote(status));
    }
    // A steady container is looked at again when its 5 s are up, not up to a
    // poll later.
    auto pause = std::chrono::duration_cast<Clock::duration>(poll);
    if (steady && !hasHealth) {
      auto left = steadySince + kSteadyFor - Clock::now();
      // The lower bound of 10 ms keeps the loop from spinning when the remaining time is almost
      // nothing or already past.
      if (left < pause) pause = std::max(left, Clock::duration(std::chrono::milliseconds(10)));
    }
    if (ctx.Wait(pause)) return Fail(ctx.ErrOrCanceled());
  }
}

}  // namespace

Status waitReady(const Context& ctx, Client& c, const std::string& id,
                 std::chrono::nanoseconds timeout, bool requireHealthCheck) {
  return waitReadyEvery(ctx, c, id, timeout, requireHealthCheck, kPollInterval);
}

// Every status except exited and dead counts as not finished yet, so a container that hasn't
// started is waited for as well. Only exit code 0 is a success.
Status waitExitedSuccessfully(const Context& ctx, Client& c, const std::string& id,
                              std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto in = GetJSON(ctx, c, "/containers/" + EscapePathSegment(id) + "/json");
    if (!in) return Fail(in.error());
    const json& state = at(*in, "State");
    std::string status = text(state, "Status");
    if (status == "exited" || status == "dead") {
      int64_t code = num(state, "ExitCode");
      if (code == 0) return Ok();
      return Failf("exited with code {}", code);
    }
    if (Clock::now() >= deadline)
      return Failf("timed out after {} waiting for it to complete", durationText(timeout));
    if (ctx.Wait(kPollInterval)) return Fail(ctx.ErrOrCanceled());
  }
}

// Only the two conditions that need watching lead to a wait; for any other the start order has to
// do. Dependencies are waited for one after another, each container with its own kReadyTimeout, so
// the waits can add up.
Status waitForDependencies(const Context& ctx, Client& c, const std::string& deploymentID,
                           const compose::Service& service) {
  for (const auto& [dep, d] : service.depends_on) {
    const bool healthy = d.condition == "service_healthy";
    if (!healthy && d.condition != "service_completed_successfully") continue;
    auto list = deploymentContainers(ctx, c, deploymentID);
    if (!list) return Fail(list.error());
    for (const auto& sc : liveContainers(*list)) {
      if (sc.Service != dep) continue;
      auto st = healthy ? waitReady(ctx, c, sc.ID, kReadyTimeout, true)
                        : waitExitedSuccessfully(ctx, c, sc.ID, kReadyTimeout);
      // A dependency that isn't required is still waited for, but its failure doesn't stop the
      // service.
      if (!st && d.required)
        return Fail(
            Wrap(st.error(), fmt::format("dependency {} ({}) not met", Quote(dep), d.condition)));
    }
  }
  return Ok();
}

// Watches all live containers at the same time, so the whole check takes about one timeout rather
// than one per container. It gathers every failure instead of stopping at the first.
Status VerifyDeployment(const Context& ctx, Client& c, const std::string& deploymentID,
                        const compose::Project& project, std::chrono::nanoseconds timeout) {
  auto list = deploymentContainers(ctx, c, deploymentID);
  if (!list) return Fail(list.error());
  auto live = liveContainers(*list);
  if (live.empty()) return Fail(Error("no containers found for this deployment"));

  // Up to 10 containers are polled every 250 ms, 20 every 500 ms, and 40 or more every second.
  // Capping the count at 1000 keeps the cast to int in range; that would be 25 s, far above the
  // upper limit anyway.
  const auto poll = std::clamp<std::chrono::milliseconds>(
      kPollPerContainer * static_cast<int>(std::min<size_t>(live.size(), 1000)), kPollInterval,
      kMaxPollInterval);
  // One slot per container, written for that index alone and read after the joins, so no lock is
  // needed.
  std::vector<std::optional<Error>> results(live.size());
  std::vector<std::thread> threads;
  threads.reserve(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    // `i` is captured by value because the loop moves on while the thread runs. Everything else is
    // shared by reference and stays alive until the joins below.
    auto work = [&, i] {
      const auto& sc = live[i];
      auto st = waitReadyEvery(ctx, c, sc.ID, timeout, false, poll);
      if (!st) {
        const compose::Service* s = project.Find(sc.Service);
        // waitReadyEvery reports any exit as a failure, so a one-shot service that finished
        // cleanly is recognised by the message text. Changing that wording there would make such
        // services fail the verification.
        if (s && isOneShot(*s) && st.error().Message().starts_with("container exited with code 0"))
          return;
        results[i] = st.error();
      }
    };
    try {
      threads.emplace_back(work);
    } catch (const std::system_error& e) {
      // No thread to be had: this container counts as not verified.
      results[i] = Error(std::string("could not start its check: ") + e.what());
    }
  }
  for (auto& t : threads) t.join();

  std::vector<std::string> failures;
  for (size_t i = 0; i < live.size(); ++i)
    if (results[i]) failures.push_back(fmt::format("{}: {}", live[i].Name, results[i]->Message()));
  if (failures.empty()) return Ok();
  // Sorted by container name, so the same failures give the same message whatever order the engine
  // lists the containers in.
  std::sort(failures.begin(), failures.end());
  return Failf("{}", fmt::join(failures, "; "));
}

}  // namespace vl::agent::docker
