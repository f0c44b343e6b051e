#pragma once
// What the image, network and volume handlers share: the per-server fan-out of
// the fleet lists and the answer of one agent operation. Internal to the api
// package.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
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

// Asks every server at once, each with its own deadline, and answers 200 with
// the rows of the servers that answered, in server order ([] when none did).
// A server left out is logged at WARN with the reason. `send` makes the
// command of a request id and server; `rows` turns the reply into rows.
template <class Reply>
void WriteFleetList(
    Response& w, deploy::Dispatcher& d, deploy::Waiter<Reply>& waiter,
    const std::vector<store::Server>& servers, const log::Logger& log, std::string_view what,
    std::function<agent::v1::ControlMessage(const std::string& id, const std::string& server)>
        command,
    std::function<void(const store::Server&, const Reply&, nlohmann::json& rows)> rows) {
  std::vector<nlohmann::json> slots(servers.size(), nlohmann::json::array());
  std::vector<std::string> failures(servers.size());
  std::vector<std::thread> tasks;
  tasks.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    auto task = [&, i] {
      try {
        std::string id = deploy::NewRequestID();
        auto reply = deploy::SendAndAwait(deploy::OutlivesRequest(), d, waiter, servers[i].ID, id,
                                          command(id, servers[i].ID), kFleetListTimeout);
        if (!reply) {
          failures[i] = reply.error().Message();
          return;
        }
        rows(servers[i], **reply, slots[i]);
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    };
    try {
      tasks.emplace_back(task);
    } catch (const std::exception& e) {
      // No thread to be had: this server is left out, the others still count.
      failures[i] = std::string("no thread for the request: ") + e.what();
    }
  }
  for (auto& t : tasks) t.join();
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < servers.size(); ++i) {
    if (!failures[i].empty()) {
      log.Warn("server left out of fleet list",
               {{"list", what}, {"server_id", servers[i].ID}, {"error", failures[i]}});
      continue;
    }
    for (auto& row : slots[i]) out.push_back(std::move(row));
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
