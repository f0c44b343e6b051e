// Log streams, the event list and container terminals.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "internal/agent/docker/helpers.h"
#include "internal/agent/docker/streams.h"
#include "internal/agent/hostexec/hostexec.h"
#include "internal/agent/stream/active_streams.h"
#include "internal/agent/stream/handlers.h"
#include "internal/agent/stream/log_budget.h"
#include "internal/agent/stream/runner.h"

namespace vl::agent::stream {

using ::agent::v1::AgentMessage;
using ::agent::v1::ControlMessage;
using P = ControlMessage::PayloadCase;
using namespace std::chrono_literals;

namespace {

// One log chunk carries about this much text at most, far below the 4 MiB a
// session message may have; the session queue holds a few of them.
constexpr size_t kChunkBytes = 256u << 10;
// What a line costs in the log budget besides its text (the record, the stream
// name, the message field).
constexpr size_t kLineOverhead = 64;
constexpr size_t kExecReadSize = 32768;

docker::TimePoint bound(int64_t unix) {
  return unix > 0 ? docker::TimePoint(std::chrono::seconds(unix)) : docker::TimePoint{};
}

int64_t unixNanos(docker::TimePoint t) {
  if (t == docker::TimePoint{}) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct PendingLines {
  std::mutex mu;
  std::condition_variable cv;  // wakes the flusher
  std::vector<docker::LogLine> lines;
  size_t bytes = 0;  // the budget cost of `lines`
  size_t held = 0;   // budget held by this stream; touched only through the budget
};

size_t lineCost(const docker::LogLine& l) {
  return l.Message.size() + l.Stream.size() + kLineOverhead;
}

// Hands the pending lines on in chunks; each chunk's share of the budget goes
// back once the session queue has taken it.
void flushLines(PendingLines& p, LogBudget& budget, const Context& sctx, Outbound& out,
                const std::string& requestID, const std::string& containerID) {
  std::vector<docker::LogLine> lines;
  {
    std::lock_guard<std::mutex> g(p.mu);
    lines.swap(p.lines);
    p.bytes = 0;
  }
  size_t i = 0;
  while (i < lines.size()) {
    AgentMessage m;
    auto* c = m.mutable_log_chunk();
    c->set_request_id(requestID);
    c->set_container_id(containerID);
    size_t size = 0, cost = 0;
    while (i < lines.size() &&
           (c->lines_size() == 0 || size + lines[i].Message.size() <= kChunkBytes)) {
      size += lines[i].Message.size();
      cost += lineCost(lines[i]);
      auto* l = c->add_lines();
      l->set_timestamp_unix_nano(unixNanos(lines[i].Time));
      l->set_stream(lines[i].Stream);
      l->set_message(std::move(lines[i].Message));
      ++i;
    }
    out.Put(sctx, std::move(m));
    budget.Release(p.held, cost);
  }
}

AgentMessage execFinal(const std::string& requestID, int64_t exitCode, const std::string& err) {
  AgentMessage m;
  auto* c = m.mutable_exec_output();
  c->set_request_id(requestID);
  c->set_done(true);
  c->set_exit_code(exitCode);
  c->set_error_message(err);
  return m;
}

void runLogStream(const Context& sctx, const Context& lctx, const CancelFunc& lcancel,
                  docker::Client& engine, const ::agent::v1::StreamLogsCommand& cmd, Outbound& out,
                  LogBudget& budget) {
  PendingLines p;
  // Half a stream's share pending wakes the flusher early: the reader then
  // rarely waits for its own lines to go out.
  const size_t wakeAt = LogBudget::kDefaultPerStream / 2;
  std::thread flusher([&] {
    while (!lctx.Done()) {
      bool any;
      {
        std::unique_lock<std::mutex> lk(p.mu);
        p.cv.wait_for(lk, 200ms, [&] { return p.bytes >= wakeAt; });
        any = !p.lines.empty();
      }
      if (any) flushLines(p, budget, sctx, out, cmd.request_id(), cmd.container_id());
    }
  });
  auto st = docker::StreamLogs(
      lctx, engine, cmd.container_id(), cmd.follow(), cmd.tail_lines(),
      [&](docker::LogLine l) {
        const size_t n = lineCost(l);
        if (!budget.Acquire(lctx, p.held, n)) return;  // ended: the read stops at once
        std::lock_guard<std::mutex> g(p.mu);
        p.bytes += n;
        p.lines.push_back(std::move(l));
        if (p.bytes >= wakeAt) p.cv.notify_all();
      },
      bound(cmd.since_unix()), bound(cmd.until_unix()));
  lcancel();
  flusher.join();
  flushLines(p, budget, sctx, out, cmd.request_id(), cmd.container_id());
  AgentMessage m;
  auto* c = m.mutable_log_chunk();
  c->set_request_id(cmd.request_id());
  c->set_container_id(cmd.container_id());
  c->set_done(true);
  if (!st && !st.error().Is(ErrCanceled) && !st.error().Is(ErrDeadlineExceeded))
    c->set_error_message(st.error().Message());
  out.Put(sctx, std::move(m));
}

// What the output loop needs of a terminal, container or host.
struct Terminal {
  std::function<Result<size_t>(char*, size_t)> read;
  std::function<Status(std::string_view)> write;
  std::function<void(const Context&, uint32_t, uint32_t)> resize;
  // The exit code once known; false when it cannot be had.
  std::function<bool(const Context&, int64_t&)> exitCode;
  std::function<void()> close;
  // Ends what still runs once the client has gone (empty: closing does).
  std::function<void(const Context&)> end = {};
};

// Whether host process `pid` belongs to container `id`: the engine's process
// numbers are ours only when it runs in our process namespace, which the
// process's cgroup naming the container shows.
bool processOfContainer(int64_t pid, const std::string& id) {
  if (pid <= 0 || id.size() < 12) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  for (int i = 0; i < 64 && std::getline(in, line); ++i)
    if (line.find(id) != std::string::npos) return true;
  return false;
}

// The engine sends no hangup when a terminal's client leaves, so the shell and
// whatever it started would run on in the container: end them, leaves first.
void endContainerExec(const Context& ctx, docker::Client& engine, const std::string& execID) {
  auto s = docker::inspectExec(ctx, engine, execID);
  if (!s || !s->Running || !processOfContainer(s->Pid, s->ContainerID)) return;
  auto pid = static_cast<pid_t>(s->Pid);
  hostexec::killChildren(pid);
  ::kill(pid, SIGKILL);
}

void pumpTerminal(const Context& sctx, const Context& xctx, const CancelFunc& xcancel,
                  const std::string& id, Terminal& t, Outbound& out,
                  const std::shared_ptr<InputQueue>& input) {
  std::thread pump([&] {
    while (auto in = input->Next(xctx)) {
      if (in->resize_cols() && in->resize_rows()) {
        t.resize(xctx, in->resize_cols(), in->resize_rows());  // an error is ignored
      } else if (!in->data().empty()) {
        if (!t.write(in->data())) return;
      }
    }
  });
  std::string readErr;
  std::vector<char> buf(kExecReadSize);
  for (;;) {
    auto n = t.read(buf.data(), buf.size());
    if (!n) {
      readErr = n.error().Message();
      break;
    }
    if (*n == 0) break;
    AgentMessage m;
    m.mutable_exec_output()->set_request_id(id);
    m.mutable_exec_output()->set_data(buf.data(), *n);
    out.Put(sctx, std::move(m));
  }
  bool stopped = xctx.Done();
  int64_t code = -1;
  bool known = false;
  if (stopped && t.end) {
    auto [ctx, cancel] = Context::WithTimeout(sctx, 5s);
    t.end(ctx);
    cancel();
  }
  {
    // Output ends a moment before the program is known to have ended.
    auto [ctx, cancel] = Context::WithTimeout(sctx, 5s);
    known = t.exitCode(ctx, code);
    cancel();
  }
  xcancel();  // ends the pump, and a write it is blocked in
  t.close();
  pump.join();
  std::string err = stopped ? "" : readErr;
  if (err.empty() && !known) err = "exit code unknown";
  out.Put(sctx, execFinal(id, known ? code : -1, err));
}

// The engine's frames of a command without a terminal: a header of 8 bytes
// (stream, three zeros, size big-endian), then that many bytes.
class FrameSplitter {
 public:
  // False for a stream that is not framed (reading stops).
  template <class Emit>
  bool Feed(std::string_view data, Emit&& emit) {
    while (!data.empty()) {
      if (left_ == 0) {
        size_t need = 8 - header_.size();
        header_.append(data.substr(0, need));
        data.remove_prefix(std::min(need, data.size()));
        if (header_.size() < 8) return true;
        stream_ = static_cast<unsigned char>(header_[0]);
        if (stream_ > 2) return false;
        left_ = (size_t(static_cast<unsigned char>(header_[4])) << 24) |
                (size_t(static_cast<unsigned char>(header_[5])) << 16) |
                (size_t(static_cast<unsigned char>(header_[6])) << 8) |
                size_t(static_cast<unsigned char>(header_[7]));
        header_.clear();
        continue;
      }
      size_t n = std::min(left_, data.size());
      emit(stream_ == 2, data.substr(0, n));
      data.remove_prefix(n);
      left_ -= n;
    }
    return true;
  }

 private:
  std::string header_;
  size_t left_ = 0;
  int stream_ = 1;
};

// A command fed on its standard input: no terminal, the input written and
// stdin closed, stdout and stderr handed on apart.
void runPipedExec(const Context& sctx, const Context& xctx, docker::Client& engine,
                  const ::agent::v1::ExecStartCommand& cmd, Outbound& out) {
  const std::string& id = cmd.request_id();
  std::vector<std::string> argv(cmd.cmd().begin(), cmd.cmd().end());
  auto s = docker::StartExec(xctx, engine, cmd.container_id(), argv, 0, 0, false);
  if (!s) {
    out.Put(sctx, execFinal(id, 0, s.error().Message()));
    return;
  }
  auto& e = **s;
  // A command that exits without reading all of it ends the write; its
  // output and exit code still tell what happened.
  if (auto w = e.Conn().Write(cmd.input()); w) (void)e.Conn().CloseWrite();
  FrameSplitter frames;
  std::string readErr;
  std::vector<char> buf(kExecReadSize);
  for (;;) {
    auto n = e.Conn().Read(buf.data(), buf.size());
    if (!n) {
      readErr = n.error().Message();
      break;
    }
    if (*n == 0) break;
    bool ok = frames.Feed(std::string_view(buf.data(), *n), [&](bool err, std::string_view d) {
      AgentMessage m;
      m.mutable_exec_output()->set_request_id(id);
      m.mutable_exec_output()->set_data(std::string(d));
      m.mutable_exec_output()->set_is_stderr(err);
      out.Put(sctx, std::move(m));
    });
    if (!ok) {
      readErr = "malformed output stream";
      break;
    }
  }
  bool stopped = xctx.Done();
  int64_t code = -1;
  bool known = false;
  if (stopped) {
    auto [ctx, cancel] = Context::WithTimeout(sctx, 5s);
    endContainerExec(ctx, engine, e.ID());
    cancel();
  }
  {
    auto [ctx, cancel] = Context::WithTimeout(sctx, 5s);
    while (!ctx.Done()) {
      auto r = e.ExitCode(ctx);
      if (!r) break;
      if (*r >= 0) {
        code = *r;
        known = true;
        break;
      }
      ctx.Wait(100ms);
    }
    cancel();
  }
  e.Conn().Close();
  std::string err = stopped ? "" : readErr;
  if (err.empty() && !known) err = "exit code unknown";
  out.Put(sctx, execFinal(id, known ? code : -1, err));
}

void runExec(const Context& sctx, const Context& xctx, const CancelFunc& xcancel,
             docker::Client* engine, const ::agent::v1::ExecStartCommand& cmd, Outbound& out,
             const std::shared_ptr<InputQueue>& input) {
  const std::string& id = cmd.request_id();
  std::vector<std::string> argv(cmd.cmd().begin(), cmd.cmd().end());
  if (cmd.host_shell()) {
    if (!cmd.container_id().empty()) {
      out.Put(sctx, execFinal(id, 0, "host terminal cannot target a container"));
      return;
    }
    auto s = hostexec::Session::Start(xctx, argv, cmd.cols(), cmd.rows());
    if (!s) {
      out.Put(sctx, execFinal(id, 0, s.error().Message()));
      return;
    }
    auto& h = **s;
    Terminal t{[&](char* b, size_t n) { return h.Read(b, n); },
               [&](std::string_view d) { return h.Write(d); },
               [&](const Context& c, uint32_t w, uint32_t r) { (void)h.Resize(c, w, r); },
               [&](const Context& c, int64_t& code) {
                 auto r = h.ExitCode(c);
                 if (r) code = *r;
                 return bool(r);
               },
               [&] { (void)h.Close(); }};
    pumpTerminal(sctx, xctx, xcancel, id, t, out, input);
    return;
  }
  if (cmd.container_id().empty() || !engine) {
    out.Put(sctx,
            execFinal(id, 0, "container terminal requires a container and an available runtime"));
    return;
  }
  if (cmd.has_input()) {
    runPipedExec(sctx, xctx, *engine, cmd, out);
    return;
  }
  auto s = docker::StartExec(xctx, *engine, cmd.container_id(), argv, cmd.cols(), cmd.rows());
  if (!s) {
    out.Put(sctx, execFinal(id, 0, s.error().Message()));
    return;
  }
  auto& e = **s;
  Terminal t{[&](char* b, size_t n) { return e.Conn().Read(b, n); },
             [&](std::string_view d) { return e.Conn().Write(d); },
             [&](const Context& c, uint32_t w, uint32_t r) { (void)e.Resize(c, w, r); },
             [&](const Context& c, int64_t& code) {
               // -1 while the engine still counts the command as running.
               while (!c.Done()) {
                 auto r = e.ExitCode(c);
                 if (!r) return false;
                 if (*r >= 0) {
                   code = *r;
                   return true;
                 }
                 c.Wait(100ms);
               }
               return false;
             },
             [&] { e.Conn().Close(); },
             [&](const Context& c) { endContainerExec(c, *engine, e.ID()); }};
  pumpTerminal(sctx, xctx, xcancel, id, t, out, input);
}

}  // namespace

bool handleEventsCommand(const HandlerArgs& a, const ControlMessage& msg) {
  if (msg.payload_case() != P::kListEvents) return false;
  const auto& c = msg.list_events();
  std::vector<docker::ContainerEvent> events;
  // A window that ends in the future is cut at the command's own deadline.
  auto st = docker::ListEvents(a.engineCtx, a.engine, c.container_id(), bound(c.since_unix()),
                               bound(c.until_unix()), events);
  AgentMessage m;
  auto* r = m.mutable_event_list_result();
  r->set_request_id(c.request_id());
  if (!st) r->set_error_message(st.error().Message());
  for (const auto& e : events) {
    auto* o = r->add_events();
    o->set_timestamp_unix(
        std::chrono::duration_cast<std::chrono::seconds>(e.Time.time_since_epoch()).count());
    o->set_type(e.Type);
    o->set_action(e.Action);
    o->set_container_id(e.ContainerID);
    o->set_container_name(e.ContainerName);
  }
  a.reply(std::move(m));
  return true;
}

bool startStream(const Context& sctx, const std::shared_ptr<docker::Client>& engine,
                 const ControlMessage& msg, const std::shared_ptr<Outbound>& out,
                 const std::shared_ptr<ActiveStreams>& streams,
                 const std::shared_ptr<LogBudget>& budget) {
  auto [xctx, xcancel] = Context::WithCancel(sctx);
  if (msg.payload_case() == P::kStreamLogs) {
    auto cmd = msg.stream_logs();
    bool ok =
        streams->Start(cmd.request_id(), xcancel, false,
                       [sctx, xctx = xctx, xcancel = xcancel, engine, cmd, out, budget](auto) {
                         runLogStream(sctx, xctx, xcancel, *engine, cmd, *out, *budget);
                         xcancel();
                       });
    if (!ok) xcancel();
    return ok;
  }
  auto cmd = msg.exec_start();
  bool ok = streams->Start(cmd.request_id(), xcancel, true,
                           [sctx, xctx = xctx, xcancel = xcancel, engine, cmd, out](auto q) {
                             runExec(sctx, xctx, xcancel, engine.get(), cmd, *out, q);
                             xcancel();
                           });
  if (!ok) xcancel();
  return ok;
}

}  // namespace vl::agent::stream
