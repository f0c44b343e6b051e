/*
 * Reads container logs and events from the engine and opens interactive exec sessions. For logs,
 * the container is inspected to learn whether it has a terminal, then the body is read in chunks
 * through LogDemuxer, which strips frame headers, joins partial lines per stream and hands each
 * parsed line to the callback. Events are decoded from a stream of JSON messages into the caller's
 * vector. An exec is created first and then started over an upgraded connection, which the session
 * owns, while its exit code and size go through separate requests by exec ID.
 */
#include "internal/agent/docker/streams.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/container_ops.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::agent::docker {

using nlohmann::json;

std::string tailText(int tail) {
  if (tail > 0) return std::to_string(tail);
  return tail < 0 ? "all" : "200";
}

// The fraction is padded to nine digits because it is read as a decimal: 1 s and 5 ns gives
// "1.000000005", where "1.5" would mean half a second.
std::string engineTime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
}

// The text before the first space is taken as the timestamp only if it parses. Otherwise the whole
// line is kept as the message with a zero time, so no text is lost.
LogLine parseLogLine(std::string_view line, std::string stream) {
  auto sp = line.find(' ');
  if (sp != std::string_view::npos && sp > 0) {
    if (auto t = vl::ParseRFC3339(std::string(line.substr(0, sp))))
      return {*t, std::move(stream), std::string(line.substr(sp + 1))};
  }
  return {TimePoint{}, std::move(stream), std::string(line)};
}

void LogDemuxer::emit(int s) {
  auto& p = pending_[s];
  std::string_view l = p.line;
  if (!l.empty() && l.back() == '\r' && !p.cut) l.remove_suffix(1);
  each_(parseLogLine(l, s == 0 ? "stdout" : "stderr"));
  p.line.clear();
  p.cut = false;
}

// Lines may span calls, so the unfinished part waits in the stream's own buffer: "ab" and then
// "c\nd" emits "abc" and keeps "d". Separate buffers stop interleaved stdout and stderr from
// mixing within a line.
void LogDemuxer::bytes(int s, std::string_view data) {
  auto& p = pending_[s];
  while (!data.empty()) {
    auto nl = data.find('\n');
    std::string_view part = data.substr(0, nl);
    if (!p.cut) {
      // Cannot underflow, since no more than the remaining room is ever appended. A line of
      // exactly kLogLineLimit bytes is not cut.
      size_t room = kLogLineLimit - p.line.size();
      p.line.append(part.substr(0, room));
      if (part.size() > room) {
        // Over the limit: hand on what fits, drop the rest of the line.
        emit(s);
        // Must follow emit, which clears the flag. While it is set, input is dropped up to the
        // next newline.
        p.cut = true;
      }
    }
    if (nl == std::string_view::npos) return;
    // The start of this line was already handed on, so the newline only ends the dropping;
    // emitting here would add an empty line.
    if (p.cut) {
      p.cut = false;
      p.line.clear();
    } else {
      emit(s);
    }
    data.remove_prefix(nl + 1);
  }
}

// Chunks may end anywhere, even inside a header or a frame, so the position is kept in members
// between calls. Without multiplexing everything counts as stdout.
bool LogDemuxer::Feed(std::string_view data) {
  if (!mux_) {
    bytes(0, data);
    return true;
  }
  while (!data.empty()) {
    if (frameLeft_ == 0) {
      // Collects the 8 header bytes across calls: if 3 arrived before, 5 are still needed. With
      // too few, the partial header waits for the next chunk.
      size_t need = 8 - header_.size();
      header_.append(data.substr(0, need));
      data.remove_prefix(std::min(need, data.size()));
      if (header_.size() < 8) return true;
      auto b = reinterpret_cast<const unsigned char*>(header_.data());
      if (b[0] > 2) return false;  // not a multiplexed stream
      frameStream_ = b[0] == 2 ? 1 : 0;
      // The payload length is big-endian: bytes 0, 0, 1, 4 give 260. A zero length simply leads to
      // the next header.
      frameLeft_ = (size_t(b[4]) << 24) | (size_t(b[5]) << 16) | (size_t(b[6]) << 8) | b[7];
      header_.clear();
      continue;
    }
    size_t take = std::min(frameLeft_, data.size());
    bytes(frameStream_, data.substr(0, take));
    frameLeft_ -= take;
    data.remove_prefix(take);
  }
  return true;
}

void LogDemuxer::Finish() {
  for (int s = 0; s < 2; ++s)
    if (!pending_[s].line.empty() && !pending_[s].cut) emit(s);
}

namespace {

// Only a failure to open the log or a status outside 2xx is an error; once reading has begun, the
// result is Ok however the stream ends.
Status readLogs(const Context& ctx, Client& c, std::string_view id, bool tty, bool follow, int tail,
                const LineFunc& each, TimePoint since, TimePoint until) {
  Request r;
  r.path = "/containers/" + EscapePathSegment(id) + "/logs";
  r.query = {{"stdout", "1"}, {"stderr", "1"}, {"timestamps", "1"}, {"tail", tailText(tail)}};
  if (follow) r.query.push_back({"follow", "1"});
  if (since != TimePoint{}) r.query.push_back({"since", engineTime(since)});
  if (until != TimePoint{}) r.query.push_back({"until", engineTime(until)});
  auto body = c.Open(ctx, r);
  if (!body) return Fail(body.error());
  if ((*body)->Status() < 200 || (*body)->Status() >= 300) {
    Response resp;
    resp.status = (*body)->Status();
    // The error body is read up to 1 MiB so that CheckStatus can work from the engine's answer.
    auto rest = (*body)->ReadAll(1u << 20);
    resp.body = rest ? *rest : "";
    return CheckStatus(resp);
  }
  LogDemuxer demux(!tty, each);
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = (*body)->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;  // the end, a failure and a cancel all end the log
    if (!demux.Feed({buf.data(), *n})) break;
  }
  demux.Finish();
  return Ok();
}

}  // namespace

Status StreamLogs(const Context& ctx, Client& c, std::string_view id, bool follow, int tail,
                  const LineFunc& each, TimePoint since, TimePoint until) {
  // A container with a terminal writes one plain stream instead of frames.
  auto in = GetJSON(ctx, c, "/containers/" + EscapePathSegment(id) + "/json");
  if (!in) return Fail(in.error());
  bool tty = (*in)["Config"].is_object() && (*in)["Config"].value("Tty", false);
  if (tail < 0 || (since == TimePoint{} && until == TimePoint{}))
    return readLogs(ctx, c, id, tty, follow, tail, each, since, until);
  // The engine takes its tail before it applies since and until, so a window in
  // the past comes back empty. The tail is taken here instead, after the window:
  // one pass counts the window's lines (up to now when it is open), the second
  // hands on all but the first ones. Counting instead of keeping the lines holds
  // memory flat whatever the window's size.
  if (tail == 0) tail = 200;
  // The counting pass needs a fixed end and does not follow, or it would never finish on a running
  // container.
  TimePoint counted_until = until != TimePoint{} ? until : std::chrono::system_clock::now();
  int64_t in_window = 0;
  if (auto st = readLogs(
          ctx, c, id, tty, false, -1, [&](LogLine) { ++in_window; }, since, counted_until);
      !st)
    return st;
  // 1000 lines in the window with a tail of 200 skips 800; 50 lines skip none.
  int64_t skip = std::max<int64_t>(0, in_window - tail);
  // Uses the caller's own follow and until, so lines written after the count are handed on in
  // addition to the tail.
  return readLogs(
      ctx, c, id, tty, follow, -1,
      [&](LogLine l) {
        if (skip > 0) {
          --skip;
          return;
        }
        each(std::move(l));
      },
      since, until);
}

Status ListEvents(const Context& ctx, Client& c, std::string_view id, TimePoint since,
                  TimePoint until, std::vector<ContainerEvent>& out) {
  // Without an end time the engine would keep the event stream open and wait for new events.
  if (until == TimePoint{}) until = std::chrono::system_clock::now();
  json filters = {{"type", {{"container", true}}}};
  if (!id.empty()) filters["container"] = {{std::string(id), true}};
  Request r;
  r.path = "/events";
  if (since != TimePoint{}) r.query.push_back({"since", engineTime(since)});
  r.query.push_back({"until", engineTime(until)});
  r.query.push_back({"filters", vl::json::Dump(filters)});
  auto body = c.Open(ctx, r);
  if (!body) return Fail(body.error());
  if ((*body)->Status() < 200 || (*body)->Status() >= 300) {
    Response resp;
    resp.status = (*body)->Status();
    auto rest = (*body)->ReadAll(1u << 20);
    resp.body = rest ? *rest : "";
    return CheckStatus(resp);
  }
  auto st = readJSONMessages(**body, [&](const json& e) {
    ContainerEvent ev;
    int64_t ns = e.value("timeNano", int64_t{0});
    // Falls back to whole seconds when the nanosecond field is absent or zero.
    if (ns == 0) ns = e.value("time", int64_t{0}) * 1'000'000'000;
    ev.Time =
        TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
    ev.Type = e.value("Type", "");
    ev.Action = e.value("Action", "");
    if (e.contains("Actor") && e["Actor"].is_object()) {
      ev.ContainerID = e["Actor"].value("ID", "");
      if (e["Actor"].contains("Attributes") && e["Actor"]["Attributes"].is_object())
        ev.ContainerName = e["Actor"]["Attributes"].value("name", "");
    }
    out.push_back(std::move(ev));
  });
  // An ended context takes precedence over the reader's own status. Events already in `out` stay
  // there.
  if (auto e = ctx.Err()) return Fail(*e);
  return st;
}

Result<int64_t> ExecSession::ExitCode(const Context& ctx) {
  auto j = GetJSON(ctx, c_, "/exec/" + EscapePathSegment(id_) + "/json");
  if (!j) return Fail(j.error());
  // Running still: the engine's 0 would claim a clean exit.
  if (j->value("Running", false)) return int64_t{-1};
  const auto& code = (*j)["ExitCode"];
  // Also -1 when the engine gives no number, so an unknown code is not mistaken for success.
  if (!code.is_number_integer()) return int64_t{-1};
  return code.get<int64_t>();
}

Status ExecSession::Resize(const Context& ctx, uint32_t cols, uint32_t rows) {
  return postOK(ctx, c_, "/exec/" + EscapePathSegment(id_) + "/resize",
                {{"h", std::to_string(rows)}, {"w", std::to_string(cols)}});
}

Result<std::unique_ptr<ExecSession>> StartExec(const Context& ctx, Client& c, std::string_view id,
                                               std::vector<std::string> cmd, uint32_t cols,
                                               uint32_t rows, bool tty) {
  if (cmd.empty()) cmd = {"/bin/sh"};
  Request cr;
  cr.method = "POST";
  cr.path = "/containers/" + EscapePathSegment(id) + "/exec";
  // Invalid UTF-8 in the command is replaced; the default handler would throw.
  cr.body = json{
      {"Cmd", cmd},
      {"Tty", tty},
      {"AttachStdin", true},
      {"AttachStdout", true},
      {"AttachStderr",
       true}}.dump(-1, ' ', false, json::error_handler_t::replace);
  cr.content_type = "application/json";
  auto created = c.Do(ctx, cr);
  if (!created) return Fail(created.error());
  if (auto st = CheckStatus(*created); !st) return Fail(st.error());
  auto doc = vl::json::Parse(created->body);
  if (!doc) return Fail(doc.error());
  std::string execID = doc->value("Id", "");
  Request sr;
  sr.method = "POST";
  sr.path = "/exec/" + EscapePathSegment(execID) + "/start";
  sr.body = vl::json::Dump(json{{"Detach", false}, {"Tty", tty}});
  sr.content_type = "application/json";
  auto conn = c.Upgrade(ctx, sr);
  if (!conn) return Fail(conn.error());
  // The session keeps a reference to the client for ExitCode and Resize, so the client must
  // outlive it.
  auto s = std::make_unique<ExecSession>(c, execID, std::move(*conn));
  // Sizing comes after the start, and its failure is ignored: the session is usable at the default
  // size.
  if (tty && cols > 0 && rows > 0) (void)s->Resize(ctx, cols, rows);
  return s;
}

}  // namespace vl::agent::docker
