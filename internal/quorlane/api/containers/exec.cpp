// Container and host terminals: a WebSocket that relays terminal bytes between
// the client and an exec session on the server's agent.
#include <charconv>

#include "internal/quorlane/api/containers/containers.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/auth/guard.h"

namespace vl::api {

namespace v1 = agent::v1;

// An Authorization header decides alone: if it is not a Bearer one the result is empty, even when
// the query has a token. The query form serves browsers, whose WebSocket API cannot set that
// header.
std::string StreamToken(const httpserver::Request& r) {
  auto h = r.headers.Get("Authorization");
  if (!h.empty()) {
    constexpr std::string_view kBearer = "Bearer ";
    return h.starts_with(kBearer) ? std::string(h.substr(kBearer.size())) : std::string();
  }
  return r.QueryValue("token");
}

// An empty list is valid and passes through, so the start message then carries no command.
// Otherwise the first argument must be nonempty, while later ones may be empty.
Result<std::vector<std::string>> ParseExecCommand(std::vector<std::string> args) {
  if (args.empty()) return args;
  if (args.size() > kExecMaxArgs || args[0].empty())
    return Fail(Error("exec requires a nonempty executable and at most 128 arguments"));
  size_t total = 0;
  for (const auto& a : args) {
    // The limit covers the sum of all argument lengths, so it is checked as the total grows.
    total += a.size();
    if (a.find('\0') != std::string::npos || total > kExecMaxBytes)
      return Fail(Error("exec command contains a NUL or exceeds 16 KiB"));
  }
  return args;
}

namespace {

// A decimal integer with an optional sign, the whole text.
std::optional<int64_t> atoi(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus, so a leading plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow sets ec, and trailing text leaves p short of the end: "12abc" stops after 12 and is
  // rejected.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Text that is not a number, zero and negative values all give the fallback, so a bad size does
// not refuse the terminal.
uint32_t dimension(const Request& r, const char* name, uint32_t fallback) {
  auto v = atoi(r.QueryValue(name));
  if (!v || *v < 1) return fallback;
  return static_cast<uint32_t>(*v);
}

}  // namespace

// "resize:120x40" gives 120 columns and 40 rows. "resize:120x" fails on the empty row count, and
// "resize:120x40x2" because "40x2" is not wholly a number.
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

// A terminal's keys go to the agent in order. Pasted input outruns the agent's
// queue: reading from the client pauses until the queue has room again,
// rather than dropping keys or holding a thread.
struct ExecInput : std::enable_shared_from_this<ExecInput> {
  ExecInput(deploy::Dispatcher& d, std::string srv, std::string req)
      : dispatcher(d), server(std::move(srv)), id(std::move(req)) {}

  // On the stream's strand; false pauses reading.
  bool OnMessage(httpserver::LiveStream& ws, httpserver::LiveStream::Message& m) {
    auto in = std::make_shared<v1::ControlMessage>();
    auto* c = in->mutable_exec_input();
    c->set_request_id(id);
    // The frame type separates keys from control: binary frames are terminal input, text frames
    // can only resize. Other text is ignored and reading goes on.
    if (!m.binary) {
      auto size = ParseResize(m.data);
      if (!size) return true;
      c->set_resize_cols(size->first);
      c->set_resize_rows(size->second);
    } else {
      c->set_data(std::move(m.data));
    }
    return Offer(ws, std::move(in));
  }

  // Returns true when reading may continue. Only a full queue is retried; a disconnected agent
  // aborts the stream, and after any other error the message is dropped and reading continues.
  bool Offer(httpserver::LiveStream& ws, deploy::ControlMessagePtr in) {
    auto s = dispatcher.Send(server, in);
    if (s || !s.error().Is(deploy::ErrCommandQueueFull)) {
      if (!s && s.error().Is(deploy::ErrAgentNotConnected)) {
        ws.Abort();
        return false;
      }
      backoff = kFirstRetry;
      return true;
    }
    // The same message is offered again while reading stays paused, so later keys cannot pass it.
    // Resume is called only once Offer returns true; the captured pointers keep both objects alive
    // until the timer runs.
    ws.After(backoff, [self = shared_from_this(), ws = ws.shared_from_this(), in] {
      if (self->Offer(*ws, in)) ws->Resume();
    });
    // Waits go 2, 4, 8, 16, 32 and then 50 ms, starting over at 2 once a message no longer meets a
    // full queue.
    backoff = std::min(backoff * 2, kLastRetry);
    return false;
  }

  static constexpr std::chrono::milliseconds kFirstRetry{2};
  static constexpr std::chrono::milliseconds kLastRetry{50};
  deploy::Dispatcher& dispatcher;
  const std::string server, id;
  std::chrono::milliseconds backoff = kFirstRetry;
};

// Each check up to the start command answers with a plain HTTP error, since the upgrade comes
// last. The manager and link are captured by reference and must outlive the handler.
Handler handleExec(const auth::Manager& manager, link::Link& link, log::Logger log,
                   bool host_shell) {
  return [&manager, &link, log, host_shell](Request& r, Response& w) {
    auto claims = auth::AuthenticateRequest(manager, r, StreamToken(r));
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
    // Each cmd parameter is one argument, with no splitting on spaces: ?cmd=ls&cmd=-l gives "ls"
    // and "-l".
    for (auto& [k, v] : r.Query())
      if (k == "cmd") args.push_back(std::move(v));
    auto cmd = ParseExecCommand(std::move(args));
    if (!cmd) {
      httpserver::Error(w, cmd.error().Message(), 400);
      return;
    }
    uint32_t cols = dimension(r, "cols", 80), rows = dimension(r, "rows", 24);

    std::string id = deploy::NewRequestID();
    // Subscribed before the start command is sent, so output that the agent produces right away
    // already has a receiver.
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
    auto input = std::make_shared<ExecInput>(link.dispatcher, server, id);
    auto opened =
        r.OpenStream([input](httpserver::LiveStream& ws, httpserver::LiveStream::Message& m) {
          return input->OnMessage(ws, m);
        });
    if (!opened) {
      // The agent has already been sent the start command, so a failed upgrade must stop the
      // session here; the OnEnd hook does not exist yet.
      deploy::StopStream(link.dispatcher, server, id, deploy::kCommandQueueWait);
      log.Warn("failed to upgrade exec stream",
               {{"server_id", server}, {"container_id", container}, {"error", opened.error()}});
      return;
    }
    std::shared_ptr<httpserver::LiveStream> ws = std::move(*opened);
    // A terminal cut short is dropped at once.
    ws->DropOnShutdown();
    ws->OnEnd([&link, server, id] {
      deploy::StopStream(link.dispatcher, server, id, deploy::kCommandQueueWait);
    });
    // The subscription moves into shared ownership because the watch callback outlives this
    // handler call.
    auto out = std::make_shared<deploy::Reservation<v1::ExecOutputChunk>>(std::move(sub));
    ws->Watch(*out, [ws, out] {
      // Drains all that is ready on each wakeup. A chunk may hold both data and the done mark, so
      // its data is sent first.
      while (auto chunk = out->TryNext()) {
        const auto& c = **chunk;
        if (!c.data().empty()) ws->SendBinary(c.data());
        if (c.done()) {
          // The end is a text frame, which the client can tell from binary output, such as
          // {"done":true,"error":"","exitCode":0} with a newline.
          nlohmann::ordered_json fin;
          fin["done"] = true;
          fin["error"] = c.error_message();
          fin["exitCode"] = c.exit_code();
          ws->Send(httpserver::EncodeJSON(fin) + "\n");
          // Writes are queued: the last output and the exit frame go out
          // before the close frame.
          ws->Close();
          return;
        }
      }
    });
  };
}

}  // namespace

PatternHandlers ExecRoutes(const Deps& d) {
  // Without a manager or a link no exec route is registered at all. The two routes differ only in
  // the last flag, which for a host shell skips the container id and leaves it empty in the start
  // message.
  if (!d.manager || !d.link) return {};
  const auth::Manager& manager = *d.manager;
  link::Link& link = *d.link;
  log::Logger log = d.log;
  return {
      {"GET /api/servers/{id}/containers/{containerId}/exec",
       [&manager, &link, log] { return handleExec(manager, link, log, false); }},
      {"GET /api/servers/{id}/exec",
       [&manager, &link, log] { return handleExec(manager, link, log, true); }},
  };
}

}  // namespace vl::api
