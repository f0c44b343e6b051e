/*
 * Turns action names into protocol values, sends container actions to agents and spreads a list of
 * targets over threads. Each worker in BulkDispatch takes an index from a shared queue, blocks in
 * BulkDispatchOne until that command ends, then stores the row under the same index, so results
 * keep the order of the targets whatever finishes first. One mutex guards the queue, the
 * per-server counts and the writing of rows.
 */
#include "internal/quorlane/api/core/container_actions.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/quorlane/deploy/agent_call.h"
#include "internal/shared/text/quote.h"

namespace vl::api {

namespace v1 = agent::v1;

Result<v1::ContainerAction> ParseContainerAction(std::string_view name) {
  static constexpr std::pair<std::string_view, v1::ContainerAction> kActions[] = {
      {"start", v1::CONTAINER_ACTION_START},     {"stop", v1::CONTAINER_ACTION_STOP},
      {"restart", v1::CONTAINER_ACTION_RESTART}, {"pause", v1::CONTAINER_ACTION_PAUSE},
      {"resume", v1::CONTAINER_ACTION_RESUME},   {"kill", v1::CONTAINER_ACTION_KILL},
      {"remove", v1::CONTAINER_ACTION_REMOVE},
  };
  for (const auto& [n, v] : kActions)
    if (n == name) return v;
  return Failf("unknown action {}", Quote(name));
}

nlohmann::json ToJSON(const BulkActionResult& r) {
  nlohmann::json j{
      {"serverId", r.ServerID}, {"containerId", r.ContainerID}, {"success", r.Success}};
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

BulkActionResult BulkDispatchOne(const log::Logger&, deploy::Dispatcher& d,
                                 deploy::Waiter<v1::ContainerOpResult>& waiter,
                                 std::string_view server_id, std::string_view container_id,
                                 v1::ContainerAction action, int32_t timeout_seconds, bool force) {
  BulkActionResult out{std::string(server_id), std::string(container_id), false, ""};
  deploy::Command cmd(server_id);
  auto* c = cmd.Payload(&v1::ControlMessage::mutable_container_action);
  c->set_container_id(std::string(container_id));
  c->set_action(action);
  c->set_timeout_seconds(timeout_seconds);
  c->set_force(force);
  auto reply = deploy::SendAndAwait(deploy::OutlivesRequest(), d, waiter, std::move(cmd));
  if (!reply) {
    out.Error = reply.error().Message();
    return out;
  }
  // A reply without a value leaves Success false and Error empty, so ToJSON gives a failed row
  // with no "error" key.
  if (!*reply) return out;
  out.Success = (*reply)->success();
  out.Error = (*reply)->error_message();
  return out;
}

std::vector<BulkActionResult> BulkDispatch(const log::Logger& log, deploy::Dispatcher& d,
                                           deploy::Waiter<v1::ContainerOpResult>& waiter,
                                           const std::vector<BulkActionTarget>& targets,
                                           v1::ContainerAction action, int32_t timeout_seconds,
                                           bool force) {
  std::vector<BulkActionResult> results(targets.size());
  // Workers take the first pending target whose server has room; a server
  // never has more than kBulkPerServer of these commands in flight.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<size_t> pending;
  for (size_t i = 0; i < targets.size(); ++i) pending.push_back(i);
  std::map<std::string, size_t, std::less<>> in_flight;
  auto work = [&] {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      if (pending.empty()) return;
      auto it = pending.begin();
      for (; it != pending.end(); ++it) {
        // Scanning past targets of full servers keeps one slow server from holding up the others.
        // A server not seen before is inserted with a count of 0.
        if (in_flight[targets[*it].ServerID] < kBulkPerServer) break;
      }
      // Every pending target's server is full, so commands are in flight and the end of one will
      // wake this worker.
      if (it == pending.end()) {
        cv.wait(l);
        continue;
      }
      size_t i = *it;
      pending.erase(it);
      const auto& t = targets[i];
      ++in_flight[t.ServerID];
      // The agent call blocks, so it runs unlocked; otherwise the commands would go out one at a
      // time.
      l.unlock();
      auto row = BulkDispatchOne(log, d, waiter, t.ServerID, t.ContainerID, action, timeout_seconds,
                                 force);
      l.lock();
      results[i] = std::move(row);
      --in_flight[t.ServerID];
      // Wakes all sleepers: one may now find room, and the rest must see an empty queue to return.
      cv.notify_all();
    }
  };
  // Enough workers for every server's share, within a bound for the request.
  constexpr size_t kMaxWorkers = 64;
  std::map<std::string_view, size_t> per_server;
  for (const auto& t : targets) ++per_server[t.ServerID];
  size_t want = 0;
  // With 20 targets on one server and 3 on another, this gives 8 + 3 = 11 workers: 10 threads and
  // the caller.
  for (const auto& [_, n] : per_server) want += std::min(n, kBulkPerServer);
  want = std::min(want, kMaxWorkers);
  std::vector<std::thread> workers;
  for (size_t i = 1; i < want; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers: the same work, slower
    }
  }
  // The caller works too, so all targets are handled even if no thread could start. The joins must
  // come before the return, since the workers use this function's locals by reference.
  work();
  for (auto& w : workers) w.join();
  return results;
}

}  // namespace vl::api
