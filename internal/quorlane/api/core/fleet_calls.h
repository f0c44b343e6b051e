#pragma once
// What the image, network and volume handlers share: the per-server fan-out of
// the fleet lists and the answer of one agent operation. Internal to the api
// package; called on the REST handler threads.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/api/core/agent_calls.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/store/store.h"

namespace vl::api {

// How long a fleet list waits for each server, and an inspection for its agent.
inline constexpr std::chrono::seconds kFleetListTimeout{10};
inline constexpr std::chrono::seconds kInspectTimeout{10};

// Which servers a fleet list asks: the one of the query value `serverId` (a
// removed one too), or every server not removed. False after an answer was
// written (404 "server not found", 500).
bool FleetServers(Request& r, Response& w, store::Store& st, const log::Logger& log,
                  std::vector<store::Server>& out);

// How many servers left out of one fleet list are named in the log, each on
// a line of its own; the rest are counted in one line.
inline constexpr size_t kNamedLeftOut = 16;

// Logs the servers a fleet list left out (`why` empty: answered).
void LogLeftOut(const log::Logger& log, std::string_view what,
                const std::vector<store::Server>& servers, const std::vector<std::string>& why);

// Asks every server at once and answers 200 with the rows of the servers that
// answered within kFleetListTimeout, in server order ([] when none did). The
// replies are awaited together on the request's own thread, however many
// servers there are: no thread per server, and the commands go out without
// waiting (a server whose queue is full is left out, as one that is not
// connected or stays silent). Servers left out are logged at WARN with the
// reason. `command` makes the command of a request id and server; `rows`
// turns the reply into rows.
template <class Reply>
void WriteFleetList(
    Response& w, deploy::Dispatcher& d, deploy::Waiter<Reply>& waiter,
    const std::vector<store::Server>& servers, const log::Logger& log, std::string_view what,
    std::function<agent::v1::ControlMessage(const std::string& id, const std::string& server)>
        command,
    std::function<void(const store::Server&, const Reply&, nlohmann::json& rows)> rows) {
  const size_t n = servers.size();
  // The slots whose reply may be there, as their wakers report them (from
  // the agent sessions' threads).
  struct Ready {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<size_t> slots;
  };
  auto ready = std::make_shared<Ready>();
  std::vector<deploy::Reservation<Reply>> slots(n);
  std::vector<std::string> why(n);
  std::vector<bool> waiting(n, false);
  size_t outstanding = 0;
  auto [wait, cancel] = Context::WithTimeout(deploy::OutlivesRequest(), kFleetListTimeout);
  auto stopping = d.Stopping().OnCancel(cancel);
  for (size_t i = 0; i < n; ++i) {
    std::string id = deploy::NewRequestID();
    slots[i] = waiter.Await(id);
    slots[i].OnReady([ready, i] {
      {
        std::lock_guard<std::mutex> g(ready->mu);
        ready->slots.push_back(i);
      }
      ready->cv.notify_one();
    });
    if (auto st = d.Send(servers[i].ID, command(id, servers[i].ID)); !st) {
      why[i] = st.error().Message();
      slots[i].Release();
      continue;
    }
    waiting[i] = true;
    ++outstanding;
  }
  std::vector<nlohmann::json> got(n, nlohmann::json::array());
  std::vector<size_t> batch;
  std::unique_lock<std::mutex> l(ready->mu);
  while (outstanding > 0 &&
         wait.WaitCondition(l, ready->cv, [&] { return !ready->slots.empty(); })) {
    batch.swap(ready->slots);
    l.unlock();
    for (size_t i : batch) {
      if (!waiting[i]) continue;
      auto v = slots[i].TryNext();
      if (!v) continue;
      waiting[i] = false;
      --outstanding;
      slots[i].Release();
      // An agent that could not list (its engine is down) is left out as
      // failed, not shown as a server with nothing on it.
      if (!(**v).error_message().empty()) {
        why[i] = (**v).error_message();
        continue;
      }
      try {
        rows(servers[i], **v, got[i]);
      } catch (const std::exception& e) {
        why[i] = e.what();
      }
    }
    batch.clear();
    l.lock();
  }
  l.unlock();
  cancel();
  for (size_t i = 0; i < n; ++i) {
    if (!waiting[i]) continue;
    slots[i].Release();
    why[i] = deploy::ErrAgentTimeout.Message();
  }
  LogLeftOut(log, what, servers, why);
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < n; ++i) {
    if (!why[i].empty()) continue;
    for (auto& row : got[i]) out.push_back(std::move(row));
  }
  httpserver::WriteJSON(w, 200, out);
}

// Send, wait `timeout`, answer: WriteAgentCallError on an error; the reply's
// JSON with `success_status` when it succeeded, 200 when it did not.
template <class Reply>
void WriteOpResult(Response& w, deploy::Dispatcher& d, deploy::Waiter<Reply>& waiter,
                   deploy::Command cmd, std::chrono::steady_clock::duration timeout,
                   int success_status, nlohmann::json (*to_json)(const Reply&)) {
  auto r = deploy::SendAndAwait(deploy::OutlivesRequest(), d, waiter, std::move(cmd), timeout);
  if (!r) {
    WriteAgentCallError(w, r.error());
    return;
  }
  httpserver::WriteJSON(w, (*r)->success() ? success_status : 200, to_json(**r));
}

// An inspection: a send error answers as WriteAgentCallError does; the wait
// ends with the request (nothing is written) when `watch_request`, else only
// with `timeout` (504). Null after an answer was written.
template <class Reply>
std::shared_ptr<const Reply> InspectCall(
    Request& r, Response& w, deploy::Dispatcher& d, deploy::Waiter<Reply>& waiter,
    deploy::Command cmd, bool watch_request,
    std::chrono::steady_clock::duration timeout = kInspectTimeout) {
  auto v = deploy::SendAndAwait(watch_request ? r.ctx : deploy::OutlivesRequest(), d, waiter,
                                std::move(cmd), timeout);
  if (!v) {
    if (!v.error().Is(deploy::ErrAgentTimeout)) {
      WriteAgentCallError(w, v.error());
      return nullptr;
    }
    if (watch_request && r.ctx.Done()) return nullptr;  // the client is gone
    httpserver::WriteJSON(w, 504, nlohmann::json{{"error", deploy::ErrAgentTimeout.Message()}});
    return nullptr;
  }
  return *v;
}

// Maps and lists of the protocol, null when empty.
template <class Repeated>
nlohmann::json ListOrNull(const Repeated& xs) {
  if (xs.empty()) return nullptr;
  nlohmann::json a = nlohmann::json::array();
  for (const auto& x : xs) a.push_back(x);
  return a;
}
template <class Map>
nlohmann::json MapOrNull(const Map& m) {
  if (m.empty()) return nullptr;
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace vl::api
