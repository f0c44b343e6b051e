// Container output through the agents: the live log stream (several
// containers merged), the one-shot download and the engine's events. Every
// log message leaves with the server's managed-database secrets masked.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/quorlane/api/containers/containers.h"
#include "internal/quorlane/api/containers/download_queue.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/httpserver/server.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/text/timefmt.h"
#include "internal/shared/workpool/workpool.h"

namespace vl::api {

namespace v1 = agent::v1;

namespace {

constexpr auto kDownloadLimit = std::chrono::seconds(30);
constexpr auto kEventsTimeout = std::chrono::seconds(15);
// A download holds no more than this in memory; a longer log is cut at its
// oldest lines and says so.
constexpr size_t kDownloadMaxLines = 50'000;
constexpr size_t kDownloadMaxBytes = 16u << 20;
// What one download may cost is sized from what it asks for: its tail's text
// at a bound per line (about 8 KiB, so that the default tail may hold the
// whole cap; never less than the agent's longest line), capped as above, the lines' records, and an
// agent chunk on its way. Downloads together hold at most the budget; past it they wait for their
// turn, in the order they came, without a thread (kDownloadWaiting of them, then refused at once),
// as long as their clients wait. One caller has at most kDownloadsPerCaller downloads granted or
// waiting.
constexpr size_t kDownloadMinText = (1u << 20) + (64u << 10);
constexpr size_t kDownloadLineRecord = 160;
constexpr size_t kDownloadChunk = 1u << 20;
constexpr size_t kDownloadBudget = 4 * (kDownloadMaxBytes + (8u << 20));
constexpr size_t kDownloadWaiting = 64;
constexpr size_t kDownloadsPerCaller = 4;
// Fetches that wait on agents at once; the others wait for a thread in turn.
constexpr size_t kDownloadFetchers = 32;
constexpr int kDownloadRetryAfterSeconds = 5;
// A download whose share was at least this hands its freed pages back.
constexpr size_t kDownloadTrimAfter = 8u << 20;
// The text a download is sent in, piece by piece.
constexpr size_t kDownloadPiece = 64u << 10;

// Without a tail of its own a chosen window brings its newest lines: for the
// stream as many as the app keeps in view, for the download all within its caps.
constexpr int64_t kStreamDefaultTail = 200;
constexpr int64_t kStreamWindowTail = 5'000;
constexpr int64_t kDownloadDefaultTail = 2'000;
constexpr int64_t kDownloadWindowTail = -1;

struct LogRange {
  int64_t tail = 0;
  int64_t since = 0;  // Unix seconds, 0 when unset
  int64_t until = 0;
};

std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t unixOrZero(std::optional<SysTime> t) {
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// tail, since, until in that order; answers 400 itself. Without a tail the
// default is `window_tail` when since or until is given, else `default_tail`.
std::optional<LogRange> parseLogRangeParams(const Request& r, Response& w, int64_t default_tail,
                                            int64_t window_tail) {
  LogRange out{default_tail, 0, 0};
  auto t = r.QueryValue("tail");
  if (!t.empty()) {
    auto v = parseInt(t);
    if (!v) {
      httpserver::Error(w, "invalid tail", 400);
      return std::nullopt;
    }
    out.tail = *v;
  }
  for (auto [name, field] : {std::pair{"since", &out.since}, std::pair{"until", &out.until}}) {
    auto v = r.QueryValue(name);
    if (v.empty()) continue;
    auto t = ParseRFC3339(v);
    if (!t) {
      httpserver::Error(w, std::string("invalid ") + name, 400);
      return std::nullopt;
    }
    *field = unixOrZero(*t);
  }
  if (t.empty() && (out.since != 0 || out.until != 0)) out.tail = window_tail;
  return out;
}

// RFC 3339 with up to nine fraction digits in the server's local time zone.
std::string localTime(int64_t unix_nano) {
  time_t secs = static_cast<time_t>(unix_nano / 1000000000);
  int64_t nanos = unix_nano % 1000000000;
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

nlohmann::ordered_json chunkJSON(const v1::LogChunk& c, const std::vector<std::string>& secrets) {
  nlohmann::ordered_json j;
  j["containerId"] = c.container_id();
  auto lines = nlohmann::ordered_json::array();
  for (const auto& l : c.lines()) {
    lines.push_back(ToJSON(LogLine{c.container_id(), l.timestamp_unix_nano(), l.stream(),
                                   vault::Redact(l.message(), secrets)}));
  }
  j["lines"] = std::move(lines);
  j["done"] = c.done();
  if (!c.error_message().empty()) j["error"] = c.error_message();
  return j;
}

// A stop that finds the queue full waits for room: a lost stop leaves the
// agent streaming to no one.
void stopAll(deploy::Dispatcher& d, const std::string& server,
             const std::vector<std::string>& ids) {
  for (const auto& id : ids) deploy::StopStream(d, server, id, deploy::kCommandQueueWait);
}

// The containers' chunks merged in arrival order: each open slot gives one
// chunk in turn until none has more.
struct LogsWatch {
  std::vector<deploy::Reservation<v1::LogChunk>> slots;
  std::vector<bool> open;
  size_t remaining = 0;
  std::shared_ptr<const std::vector<std::string>> secrets;

  void Drain(httpserver::LiveStream& ws) {
    for (bool any = true; any && remaining > 0;) {
      any = false;
      for (size_t i = 0; i < slots.size(); ++i) {
        if (!open[i]) continue;
        auto chunk = slots[i].TryNext();
        if (!chunk) continue;
        any = true;
        ws.Send(httpserver::EncodeJSON(chunkJSON(**chunk, *secrets)));
        if ((*chunk)->done()) {
          open[i] = false;
          --remaining;
        }
      }
    }
    // Writes are queued: after the last container's end the queue goes out
    // before the close frame.
    if (remaining == 0) ws.Close();
  }
};

Handler handleContainerLogsStream(const auth::Manager& manager, link::Link& link,
                                  SecretSource secrets_of, log::Logger log) {
  return [&manager, &link, secrets_of, log](Request& r, Response& w) {
    if (auto c = auth::AuthenticateRequest(manager, r, StreamToken(r)); !c) {
      auth::WriteAuthError(w, c.error());
      return;
    }
    std::string server(r.PathValue("id"));
    auto secrets = secrets_of(r.ctx, server);
    if (!secrets) {
      httpserver::Error(w, "failed to prepare log redaction", 500);
      return;
    }
    std::vector<std::string> containers{std::string(r.PathValue("containerId"))};
    std::string with = r.QueryValue("with");
    for (size_t start = 0; start <= with.size();) {
      size_t comma = with.find(',', start);
      if (comma == std::string::npos) comma = with.size();
      if (comma > start) containers.push_back(with.substr(start, comma - start));
      start = comma + 1;
    }
    bool follow = r.QueryValue("follow") != "false";
    auto range = parseLogRangeParams(r, w, kStreamDefaultTail, kStreamWindowTail);
    if (!range) return;

    std::vector<std::string> ids;
    std::vector<deploy::Reservation<v1::LogChunk>> slots;
    for (size_t i = 0; i < containers.size(); ++i) {
      ids.push_back(deploy::NewRequestID());
      slots.push_back(link.log_stream_relay.Subscribe(ids.back()));
    }
    // Many containers fill the queue faster than the session writes: wait for room.
    auto [sctx, scancel] = Context::WithTimeout(r.ctx, deploy::kCommandQueueWait);
    for (size_t i = 0; i < containers.size(); ++i) {
      v1::ControlMessage m;
      auto* c = m.mutable_stream_logs();
      c->set_request_id(ids[i]);
      c->set_server_id(server);
      c->set_container_id(containers[i]);
      c->set_follow(follow);
      c->set_tail_lines(static_cast<int32_t>(range->tail));
      c->set_since_unix(range->since);
      c->set_until_unix(range->until);
      if (auto s = link.dispatcher.Send(sctx, server, std::move(m)); !s) {
        scancel();
        stopAll(link.dispatcher, server, ids);
        WriteAgentCallError(w, s.error());
        return;
      }
    }
    scancel();
    auto opened = r.OpenStream();
    if (!opened) {
      stopAll(link.dispatcher, server, ids);
      log.Warn("failed to upgrade logs stream", {{"server_id", server}, {"error", opened.error()}});
      return;
    }
    std::shared_ptr<httpserver::LiveStream> ws = std::move(*opened);
    // A stream cut short is dropped at once.
    ws->DropOnShutdown();
    ws->OnEnd([&link, server, ids] { stopAll(link.dispatcher, server, ids); });
    auto watch = std::make_shared<LogsWatch>();
    watch->open.assign(slots.size(), true);
    watch->remaining = slots.size();
    watch->slots = std::move(slots);
    watch->secrets = std::make_shared<const std::vector<std::string>>(std::move(*secrets));
    for (auto& slot : watch->slots) ws->Watch(slot, [ws, watch] { watch->Drain(*ws); });
  };
}

// The memory a download of `tail` lines may hold: the text it keeps at most,
// and the whole share of the budget.
struct DownloadShare {
  size_t text = kDownloadMaxBytes;
  size_t total = 0;
};
DownloadShare downloadShare(int64_t tail) {
  constexpr size_t kLineBytes =
      (kDownloadMaxBytes + kDownloadDefaultTail - 1) / static_cast<size_t>(kDownloadDefaultTail);
  DownloadShare s;
  size_t lines = kDownloadMaxLines;
  if (tail > 0 && static_cast<size_t>(tail) < kDownloadMaxLines) {
    lines = static_cast<size_t>(tail);
    s.text = std::clamp(lines * kLineBytes, kDownloadMinText, kDownloadMaxBytes);
  }
  s.total = s.text + lines * kDownloadLineRecord + kDownloadChunk;
  return s;
}

// A finished download's lines, written out as the connection takes them; its
// share of the budget goes back when the answer is gone.
struct DownloadBody {
  std::shared_ptr<DownloadQueue::Grant> grant;
  std::deque<LogLine> lines;
  std::string pending;
  size_t offset = 0;
  ~DownloadBody() {
    lines.clear();
    std::string().swap(pending);
    // The lines are freed into the allocator's arenas, which would keep a
    // large download's pages.
    bool large = grant && grant->Bytes() >= kDownloadTrimAfter;
    grant.reset();
    if (large) ::malloc_trim(0);
  }
  size_t Pull(char* out, size_t n) {
    while (pending.size() - offset < n && !lines.empty()) {
      if (offset > 0) {
        pending.erase(0, offset);
        offset = 0;
      }
      const auto& l = lines.front();
      pending += l.TimestampUnixNano > 0 ? localTime(l.TimestampUnixNano) : "?";
      pending += " [";
      pending += l.Stream;
      pending += "] ";
      pending += l.Message;
      pending += '\n';
      lines.pop_front();
      if (pending.size() - offset >= kDownloadPiece) break;
    }
    size_t k = std::min(n, pending.size() - offset);
    std::copy_n(pending.data() + offset, k, out);
    offset += k;
    return k;
  }
};

// The downloads' budget, in turn, and the threads their fetches wait on.
struct Downloads {
  std::shared_ptr<DownloadQueue> queue;
  std::shared_ptr<workpool::Pool> fetchers;
};

// One suspended download request, answered once: by its fetch, by a refusal,
// or because its client left while it waited.
struct PendingDownload {
  Request& r;
  Response& w;
  std::function<void()> answer;
  std::atomic<bool> taken{false};  // by the grant or by the client's leaving
  std::mutex mu;
  CancelRegistration left;
  bool Take() { return !taken.exchange(true); }
};

void writeBusy(Response& w, int status, std::string_view text) {
  httpserver::WriteJSON(w, status, nlohmann::json{{"error", text}});
  w.headers.Set("Retry-After", std::to_string(kDownloadRetryAfterSeconds));
}

// On a fetch thread, with the share granted: the agent's lines, then the answer.
void fetchDownload(link::Link& link, const SecretSource& secrets_of, const LogRange& range,
                   const DownloadShare& share, std::shared_ptr<DownloadQueue::Grant> grant,
                   Request& r, Response& w) {
  std::string server(r.PathValue("id")), container(r.PathValue("containerId"));
  auto secrets = secrets_of(r.ctx, server);
  if (!secrets) {
    httpserver::WriteJSON(w, 500, nlohmann::json{{"error", "failed to prepare log redaction"}});
    return;
  }
  auto body = std::make_shared<DownloadBody>();
  body->grant = std::move(grant);
  auto logs = FetchContainerLogsCapped(r.ctx, link.dispatcher, link.log_stream_relay, server,
                                       container, range.tail, kDownloadLimit, range.since,
                                       range.until, *secrets, kDownloadMaxLines, share.text);
  if (!logs) {
    WriteAgentCallError(w, logs.error());
    return;
  }
  // The id comes from the path: only a safe set of characters reaches the header.
  std::string name;
  for (char c : container) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (ok) name += c;
  }
  if (logs->truncated)
    body->pending = fmt::format(
        "[cut at {} lines: earlier lines left out; a download holds at most {} lines and {} "
        "MiB]\n",
        logs->lines.size(), kDownloadMaxLines, share.text >> 20);
  body->lines = std::move(logs->lines);
  w.status = 200;
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.headers.Set("Content-Disposition", "attachment; filename=\"" + name + "-logs.txt\"");
  // Written out as the client reads, not first joined into one copy.
  w.body_stream = [body](char* out, size_t n) -> Result<size_t> { return body->Pull(out, n); };
}

// No handler thread waits for a download: the request is suspended until its
// share of the budget is had, and its fetch runs on a thread of the downloads'
// own, which it holds only while the agent sends.
Handler handleDownloadContainerLogs(link::Link& link, SecretSource secrets_of,
                                    Downloads downloads) {
  return [&link, secrets_of, downloads](Request& r, Response& w) {
    auto range = parseLogRangeParams(r, w, kDownloadDefaultTail, kDownloadWindowTail);
    if (!range) return;
    auto claims = auth::ClaimsFromContext(r);
    const std::string caller = claims ? claims->UserID : r.remote_addr;
    const DownloadShare share = downloadShare(range->tail);
    auto answer = httpserver::Suspend(r);
    if (!answer) {
      writeBusy(w, 503, "too many log downloads in progress; try again shortly");
      return;
    }
    // From here on the request is answered through `answer`, once.
    auto p =
        std::shared_ptr<PendingDownload>(new PendingDownload{.r = r, .w = w, .answer = answer});
    auto granted = [&link, secrets_of, downloads, range = *range, share,
                    p](std::shared_ptr<DownloadQueue::Grant> grant) {
      if (!p->Take()) return;  // the client left meanwhile; the share goes back
      {
        std::lock_guard<std::mutex> g(p->mu);
        p->left = CancelRegistration();
      }
      auto run = [&link, secrets_of, range, share, p, grant]() mutable {
        fetchDownload(link, secrets_of, range, share, std::move(grant), p->r, p->w);
        p->answer();
      };
      auto submitted = downloads.fetchers->TrySubmit(
          {.kind = "GET /api/servers/{id}/containers/{containerId}/logs/download",
           .run = run,
           .failed = [p](std::string_view) {
             p->w = Response();
             httpserver::WriteJSON(p->w, 500, nlohmann::json{{"error", "internal server error"}});
             p->answer();
           }});
      if (submitted == workpool::Pool::Submitted::kRefused) {
        writeBusy(p->w, 503, "too many log downloads in progress; try again shortly");
        p->answer();
      }
    };
    auto asked = downloads.queue->Ask(caller, share.total, granted);
    switch (asked.answer) {
      case DownloadQueue::Answer::kGranted:
        return;
      case DownloadQueue::Answer::kWaiting: {
        // A client that stops waiting (hangs up, or the server stops) gives
        // its place back.
        std::lock_guard<std::mutex> g(p->mu);
        if (p->taken.load()) return;  // granted already, on another thread
        p->left = r.ctx.OnCancel([queue = downloads.queue, p, ticket = asked.ticket] {
          if (!queue->Withdraw(ticket) || !p->Take()) return;
          writeBusy(p->w, 503, "too many log downloads in progress; try again shortly");
          p->answer();
        });
        return;
      }
      case DownloadQueue::Answer::kQueueFull:
        writeBusy(w, 503, "too many log downloads in progress; try again shortly");
        break;
      case DownloadQueue::Answer::kCallerFull:
        writeBusy(w, 429, "too many of your log downloads in progress; try again shortly");
        break;
    }
    answer();
  };
}

Handler handleListContainerEvents(link::Link& link) {
  return [&link](Request& r, Response& w) {
    auto range = parseLogRangeParams(r, w, 0, 0);
    if (!range) return;
    deploy::Command cmd(r.PathValue("id"));
    auto* c = cmd.Payload(&v1::ControlMessage::mutable_list_events);
    c->set_container_id(std::string(r.PathValue("containerId")));
    c->set_since_unix(range->since);
    c->set_until_unix(range->until);
    auto reply = InspectCall(r, w, link.dispatcher, link.event_list_waiter, std::move(cmd), true,
                             kEventsTimeout);
    if (!reply) return;
    const auto& res = *reply;
    if (!res.error_message().empty()) {
      httpserver::WriteJSON(w, 502, nlohmann::json{{"error", res.error_message()}});
      return;
    }
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : res.events()) {
      nlohmann::ordered_json j;
      j["timestampUnix"] = e.timestamp_unix();
      j["type"] = e.type();
      j["action"] = e.action();
      j["containerId"] = e.container_id();
      j["containerName"] = e.container_name();
      out.push_back(std::move(j));
    }
    httpserver::WriteJSON(w, 200, out);
  };
}

}  // namespace

PatternHandlers LogRoutes(const Deps& d) {
  if (!d.manager || !d.link) return {};
  const auth::Manager& manager = *d.manager;
  link::Link& link = *d.link;
  log::Logger log = d.log;
  SecretSource secrets = VaultSecretSource(d.vault, d.log);
  Downloads downloads{.queue = DownloadQueue::Make({.budget_bytes = kDownloadBudget,
                                                    .max_waiting = kDownloadWaiting,
                                                    .per_caller = kDownloadsPerCaller}),
                      .fetchers = workpool::Pool::Make({.name = "log downloads",
                                                        .max_threads = kDownloadFetchers,
                                                        .queue_cap = kDownloadWaiting,
                                                        .log = d.log})};
  return {
      {"GET /api/servers/{id}/containers/{containerId}/logs/stream",
       [&manager, &link, secrets, log] {
         return handleContainerLogsStream(manager, link, secrets, log);
       }},
      {"GET /api/servers/{id}/containers/{containerId}/logs/download",
       [&link, secrets, downloads] {
         return handleDownloadContainerLogs(link, secrets, downloads);
       }},
      {"GET /api/servers/{id}/containers/{containerId}/events",
       [&link] { return handleListContainerEvents(link); }},
  };
}

}  // namespace vl::api
