// Container and host terminals: a WebSocket that relays terminal bytes between
// the client and an exec session on the server's agent.
#include <charconv>
#include <system_error>
#include <thread>

#include "internal/quorlane/api/containers/containers.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/auth/token.h"

namespace vl::api {

namespace v1 = agent::v1;

std::string StreamToken(const httpserver::Request& r) {
  auto h = r.headers.Get("Authorization");
  if (!h.empty()) {
    constexpr std::string_view kBearer = "Bearer ";
    return h.starts_with(kBearer) ? std::string(h.substr(kBearer.size())) : std::string();
  }
  return r.QueryValue("token");
}

Result<std::vector<std::string>> ParseExecCommand(std::vector<std::string> args) {
  if (args.empty()) return args;
  if (args.size() > kExecMaxArgs || args[0].empty())
    return Fail(Error("exec requires a nonempty executable and at most 128 arguments"));
  size_t total = 0;
  for (const auto& a : args) {
    total += a.size();
    if (a.find('\0') != std::string::npos || total > kExecMaxBytes)
      return Fail(Error("exec command contains a NUL or exceeds 16 KiB"));
  }
  return args;
}

namespace {

// A decimal integer with an optional sign, the whole text.
std::optional<int64_t> atoi(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

uint32_t dimension(const Request& r, const char* name, uint32_t fallback) {
  auto v = atoi(r.QueryValue(name));
  if (!v || *v < 1) return fallback;
  return static_cast<uint32_t>(*v);
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> ParseResize(std::string_view text) {
  constexpr std::string_view kPrefix = "resize:";
  if (text.size() <= kPrefix.size() || !text.starts_with(kPrefix)) return std::nullopt;
  auto rest = text.substr(kPrefix.size());
  auto x = rest.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto cols = atoi(rest.substr(0, x));
  auto rows = atoi(rest.substr(x + 1));
  if (!cols || !rows || *cols <= 0 || *rows <= 0) return std::nullopt;
  return std::pair{static_cast<uint32_t>(*cols), static_cast<uint32_t>(*rows)};
}

namespace {

void sendStop(deploy::Dispatcher& d, const std::string& server, const std::string& id) {
  v1::ControlMessage m;
  m.mutable_stop_stream()->set_request_id(id);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), deploy::kCommandQueueWait);
  (void)d.Send(ctx, server, std::move(m));
  cancel();
}

Handler handleExec(const auth::Manager& manager, deploy::Link& link, log::Logger log,
                   bool host_shell) {
  return [&manager, &link, log, host_shell](Request& r, Response& w) {
    auto claims = manager.AuthenticateRequest(r, StreamToken(r));
    if (!claims) {
      auth::WriteAuthError(w, claims.error());
      return;
    }
    if (claims->Role != "admin") {
      httpserver::Error(w, "forbidden", 403);
      return;
    }
    std::string server(r.PathValue("id"));
    std::string container;
    if (!host_shell) {
      container = std::string(r.PathValue("containerId"));
      if (container.empty()) {
        httpserver::Error(w, "container is required", 400);
        return;
      }
    }
    std::vector<std::string> args;
    for (auto& [k, v] : r.Query())
      if (k == "cmd") args.push_back(std::move(v));
    auto cmd = ParseExecCommand(std::move(args));
    if (!cmd) {
      httpserver::Error(w, cmd.error().Message(), 400);
      return;
    }
    uint32_t cols = dimension(r, "cols", 80), rows = dimension(r, "rows", 24);

    std::string id = deploy::NewRequestID();
    auto sub = link.exec_stream_relay.Subscribe(id);
    v1::ControlMessage start;
    auto* s = start.mutable_exec_start();
    s->set_request_id(id);
    s->set_server_id(server);
    s->set_container_id(container);
    for (const auto& a : *cmd) s->add_cmd(a);
    s->set_cols(cols);
    s->set_rows(rows);
    s->set_host_shell(host_shell);
    auto [sctx, scancel] = Context::WithTimeout(r.ctx, deploy::kCommandQueueWait);
    auto sent = link.dispatcher.Send(sctx, server, std::move(start));
    scancel();
    if (!sent) {
      WriteAgentCallError(w, sent.error());
      return;
    }
    auto upgraded = r.UpgradeWebSocket();
    if (!upgraded) {
      sendStop(link.dispatcher, server, id);
      log.Warn("failed to upgrade exec stream",
               {{"server_id", server}, {"container_id", container}, {"error", upgraded.error()}});
      return;
    }
    std::unique_ptr<httpserver::WebSocket> ws = std::move(*upgraded);
    auto [ctx, cancel] = Context::WithCancel(r.ctx);
    std::thread reader;
    try {
      reader = std::thread([&ws, &link, server, id, ctx = ctx, cancel = cancel] {
        for (;;) {
          auto m = ws->ReadMessage();
          if (!m) break;
          v1::ControlMessage in;
          auto* c = in.mutable_exec_input();
          c->set_request_id(id);
          if (!m->binary) {
            auto size = ParseResize(m->data);
            if (!size) continue;
            c->set_resize_cols(size->first);
            c->set_resize_rows(size->second);
          } else {
            c->set_data(std::move(m->data));
          }
          // Pasted input outruns the queue: wait for room rather than drop keys.
          if (auto s = link.dispatcher.Send(ctx, server, std::move(in));
              !s && s.error().Is(deploy::ErrAgentNotConnected))
            break;
        }
        cancel();
      });
    } catch (const std::system_error&) {
      log.Warn("failed to start exec stream reader", {{"server_id", server}});
      cancel();
    }
    bool ended = false;
    while (reader.joinable()) {
      auto chunk = sub.Next(ctx);
      if (!chunk) break;
      const auto& c = **chunk;
      if (!c.data().empty() && !ws->WriteBinary(c.data())) break;
      if (c.done()) {
        nlohmann::ordered_json fin;
        fin["done"] = true;
        fin["error"] = c.error_message();
        fin["exitCode"] = c.exit_code();
        ended = static_cast<bool>(ws->WriteText(httpserver::EncodeJSON(fin) + "\n"));
        break;
      }
    }
    sendStop(link.dispatcher, server, id);
    // Writes are queued: the last output and the exit frame go out before the
    // close frame; a broken stream is dropped at once.
    if (ended)
      ws->Close();
    else
      ws->Abort();
    cancel();
    if (reader.joinable()) reader.join();
    sub.Release();
  };
}

}  // namespace

PatternHandlers ExecRoutes(const Deps& d) {
  if (!d.manager || !d.link) return {};
  const auth::Manager& manager = *d.manager;
  deploy::Link& link = *d.link;
  log::Logger log = d.log;
  return {
      {"GET /api/servers/{id}/containers/{containerId}/exec",
       [&manager, &link, log] { return handleExec(manager, link, log, false); }},
      {"GET /api/servers/{id}/exec",
       [&manager, &link, log] { return handleExec(manager, link, log, true); }},
  };
}

}  // namespace vl::api
