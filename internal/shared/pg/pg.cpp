#include "internal/shared/pg/pg.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace vl::pg {

namespace {

std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

Error brokenError(std::string message) {
  if (message.empty()) message = ErrConnectionBroken.Message();
  Error e(std::move(message));
  e.Also(ErrConnectionBroken);
  return e;
}

// The error of a failed statement, in the form "ERROR: text (SQLSTATE 23505)".
Error resultError(const PGresult* r) {
  PgError pe;
  pe.sqlstate = field(r, PG_DIAG_SQLSTATE);
  pe.severity = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (pe.severity.empty()) pe.severity = field(r, PG_DIAG_SEVERITY);
  pe.message = field(r, PG_DIAG_MESSAGE_PRIMARY);
  pe.detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  pe.hint = field(r, PG_DIAG_MESSAGE_HINT);
  pe.constraint = field(r, PG_DIAG_CONSTRAINT_NAME);
  pe.table = field(r, PG_DIAG_TABLE_NAME);
  pe.column = field(r, PG_DIAG_COLUMN_NAME);
  if (pe.sqlstate.empty() || pe.message.empty()) {
    // Made up by libpq itself (lost connection and the like): no server fields.
    return Error(trimmed(PQresultErrorMessage(r)));
  }
  Error e(fmt::format("{}: {} (SQLSTATE {})", pe.severity.empty() ? "ERROR" : pe.severity,
                      pe.message, pe.sqlstate));
  e.WithDetail(std::move(pe));
  return e;
}

Rows resultRows(const PGresult* r) {
  int nf = PQnfields(r);
  int nt = PQntuples(r);
  std::vector<std::string> cols;
  cols.reserve(nf);
  for (int c = 0; c < nf; ++c) cols.emplace_back(PQfname(r, c));
  std::vector<std::vector<std::optional<std::string>>> values;
  values.reserve(nt);
  for (int t = 0; t < nt; ++t) {
    auto& row = values.emplace_back();
    row.reserve(nf);
    for (int c = 0; c < nf; ++c) {
      if (PQgetisnull(r, t, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(r, t, c), PQgetlength(r, t, c)));
      }
    }
  }
  int64_t affected = 0;
  const char* ct = PQcmdTuples(const_cast<PGresult*>(r));
  if (ct && *ct) std::from_chars(ct, ct + std::strlen(ct), affected);
  const char* cs = PQcmdStatus(const_cast<PGresult*>(r));
  return Rows(std::move(cols), std::move(values), affected, cs ? cs : "");
}

// libpq checks the port only when it dials; a typo there should fail as a bad URL.
bool validPorts(std::string_view ports) {
  while (true) {
    auto comma = ports.find(',');
    std::string_view p = ports.substr(0, comma);
    if (!p.empty()) {
      int v = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      if (ec != std::errc() || end != p.data() + p.size() || v < 1 || v > 65535) return false;
    }
    if (comma == std::string_view::npos) return true;
    ports.remove_prefix(comma + 1);
  }
}

bool validScheme(std::string_view url) {
  return url.starts_with("postgres://") || url.starts_with("postgresql://") ||
         IsKeyValueConnString(url);
}

void ignoreNotice(void*, const char*) {}

enum class WaitResult { kReady, kDone, kError };

// Cancel requests on their way, each on a thread of its own: bounded as the
// address lookups are, so a database that takes connections and never
// answers cannot pile threads up. Past the bound the connection is closed
// instead, which ends the statement once the server notices.
std::atomic<int> g_pending_cancels{0};
// How long one cancel request may take, from dialling to the server's close.
constexpr auto kCancelTimeout = std::chrono::seconds(5);

// The start of libpq's PGcancel (libpq 15's internal header): the server's
// address and the backend's key. PQcancel waits for the server without a
// deadline, so the request is sent on a socket of our own; the layout is
// trusted only when it gives this connection's backend and address family.
struct CancelHead {
  struct {
    sockaddr_storage addr;
    socklen_t salen;
  } raddr;
  int be_pid;
  int be_key;
};

bool cancelHeadValid(const CancelHead& k, PGconn* conn) {
  if (k.be_pid == 0 || k.be_pid != PQbackendPID(conn)) return false;
  if (k.raddr.salen == 0 || k.raddr.salen > sizeof(k.raddr.addr)) return false;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(PQsocket(conn), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  return peer.ss_family == k.raddr.addr.ss_family;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// The protocol's CancelRequest: dial, send the 16 bytes, wait for the server
// to close; all within the timeout.
void sendCancel(const CancelHead& k, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = ::socket(k.raddr.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&k.raddr.addr), k.raddr.salen) == 0;
  if (!ok && (errno == EINPROGRESS || errno == EAGAIN)) ok = waitFd(fd, POLLOUT, deadline);
  if (ok) {
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (ok) {
    uint32_t packet[4] = {htonl(16), htonl(80877102), htonl(static_cast<uint32_t>(k.be_pid)),
                          htonl(static_cast<uint32_t>(k.be_key))};
    const char* p = reinterpret_cast<const char*>(packet);
    size_t left = sizeof packet;
    while (ok && left > 0) {
      ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
      if (n > 0) {
        p += n;
        left -= static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        ok = waitFd(fd, POLLOUT, deadline);
      } else {
        ok = false;
      }
    }
  }
  // The server closes once it has read the request.
  if (ok) waitFd(fd, POLLIN, deadline);
  ::close(fd);
}

constexpr std::string_view kNulText = "invalid statement parameter: text holds a NUL byte";

}  // namespace

int PendingCancels() {
  return g_pending_cancels.load();
}

bool IsKeyValueConnString(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  size_t key = i;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
  if (i == key) return false;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i < s.size() && s[i] == '=';
}

struct Conn::Impl {
  PGconn* conn = nullptr;
  int wake = -1;  // eventfd poked when the operation's context ends
  bool broken = false;
  // Statements prepared on this connection: text -> name.
  std::unordered_map<std::string, std::string> prepared;
  uint64_t preparedSeq = 0;  // never reused: a cancelled prepare may exist on the server

  enum class Mode { kSimple, kParams, kPrepare, kPrepared };

  Impl() { wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~Impl() {
    if (conn) PQfinish(conn);
    if (wake >= 0) ::close(wake);
  }

  CancelRegistration watch(const Context& ctx) {
    int fd = wake;
    return ctx.OnCancel([fd] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
  }
  void clearWake() {
    uint64_t v;
    while (::read(wake, &v, sizeof v) > 0) {
    }
  }

  // Waits until the socket is ready for `events` or ctx ends. kReady also
  // reports the events that were seen.
  WaitResult waitSocket(const Context& ctx, short events, short* seen = nullptr) {
    for (;;) {
      if (ctx.Done()) return WaitResult::kDone;
      int fd = PQsocket(conn);
      if (fd < 0) return WaitResult::kError;
      pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      int timeout = -1;
      if (auto rem = ctx.Remaining()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
        timeout = static_cast<int>(std::min<int64_t>(ms, 60'000));
      }
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return WaitResult::kError;
      }
      if (fds[0].revents) {
        if (seen) *seen = fds[0].revents;
        return WaitResult::kReady;
      }
      if (fds[1].revents) clearWake();
    }
  }

  Error connError() {
    std::string msg = trimmed(PQerrorMessage(conn));
    if (PQstatus(conn) == CONNECTION_BAD) {
      broken = true;
      return brokenError(msg);
    }
    return Error(msg.empty() ? "database client error" : msg);
  }

  // Sends what libpq has buffered; with a non-blocking connection a large
  // statement may take several rounds.
  Status flush(const Context& ctx, bool* cancelled) {
    for (;;) {
      int r = PQflush(conn);
      if (r == 0) return Ok();
      if (r < 0) return Fail(connError());
      short seen = 0;
      auto w = waitSocket(ctx, POLLIN | POLLOUT, &seen);
      if (w == WaitResult::kDone) {
        *cancelled = true;
        return Ok();
      }
      if (w == WaitResult::kError) return Fail(connError());
      if ((seen & POLLIN) && !PQconsumeInput(conn)) return Fail(connError());
    }
  }

  // Reads every result of the request in flight. Keeps the last rows and the
  // first error. *cancelled is set when ctx ended first (results then remain).
  Result<Rows> collect(const Context& ctx, bool* cancelled) {
    std::optional<Error> firstErr;
    Rows last;
    for (;;) {
      while (PQisBusy(conn)) {
        auto w = waitSocket(ctx, POLLIN);
        if (w == WaitResult::kDone) {
          *cancelled = true;
          return Fail(ctx.ErrOrCanceled());
        }
        if (w == WaitResult::kError || !PQconsumeInput(conn)) {
          firstErr = connError();
          broken = true;
          return Fail(*firstErr);
        }
      }
      PGresult* r = PQgetResult(conn);
      if (!r) break;
      switch (PQresultStatus(r)) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
          if (!firstErr) last = resultRows(r);
          break;
        case PGRES_EMPTY_QUERY:
          if (!firstErr) last = Rows();
          break;
        case PGRES_FATAL_ERROR:
          if (!firstErr) firstErr = resultError(r);
          break;
        default:
          // COPY and the like are not spoken here; the protocol state is unknown.
          if (!firstErr) firstErr = brokenError("unsupported result from database");
          PQclear(r);
          broken = true;
          return Fail(*firstErr);
      }
      PQclear(r);
    }
    if (PQstatus(conn) == CONNECTION_BAD) {
      broken = true;
      if (!firstErr)
        firstErr = brokenError(trimmed(PQerrorMessage(conn)));
      else
        firstErr->Also(ErrConnectionBroken);
    }
    if (firstErr) return Fail(*firstErr);
    return last;
  }

  // The statement in flight outlived its context. The caller gets its answer
  // now, not when the server gets round to it: the connection is given up (its
  // protocol state is unknown) and the server is asked to stop the statement
  // from a helper thread, since a cancel request blocks while the server does
  // not answer.
  Result<Rows> cancelRunning(const Context& ctx) {
    broken = true;
    PGcancel* c = g_pending_cancels.fetch_add(1) < kMaxPendingCancels ? PQgetCancel(conn) : nullptr;
    if (c) {
      CancelHead head{};
      bool own = false;
      if (cancelHeadValid(*reinterpret_cast<const CancelHead*>(c), conn)) {
        head = *reinterpret_cast<const CancelHead*>(c);
        own = true;
      }
      try {
        std::thread([c, head, own] {
          if (own) {
            sendCancel(head, kCancelTimeout);
          } else {
            char buf[256];
            PQcancel(c, buf, sizeof buf);
          }
          PQfreeCancel(c);
          g_pending_cancels.fetch_sub(1);
        }).detach();
        return Fail(ctx.ErrOrCanceled());
      } catch (const std::system_error&) {
        PQfreeCancel(c);
      }
    }
    // No cancel on its way (too many are, or no thread to spare): closing the
    // connection ends the statement too, once the server notices.
    g_pending_cancels.fetch_sub(1);
    PQfinish(conn);
    conn = nullptr;
    return Fail(ctx.ErrOrCanceled());
  }

  Result<Rows> run(const Context& ctx, Mode mode, std::string_view sql, const Params* params,
                   const std::string& name = {}, const std::vector<bool>* binary = nullptr) {
    if (!conn || broken) return Fail(brokenError(""));
    // libpq takes text as C strings: a NUL would silently end a value early
    // and the statement would run on what came before it.
    if (sql.find('\0') != std::string_view::npos) return Fail(Error(std::string(kNulText)));
    if (params) {
      for (size_t i = 0; i < params->size(); ++i) {
        const auto& p = (*params)[i];
        bool bin = binary && i < binary->size() && (*binary)[i];
        if (!bin && p && p->find('\0') != std::string::npos)
          return Fail(Error(std::string(kNulText)));
      }
    }
    if (ctx.Done()) return Fail(ctx.ErrOrCanceled());
    clearWake();
    auto reg = watch(ctx);
    std::string text(sql);
    int sent;
    if (mode == Mode::kSimple) {
      sent = PQsendQuery(conn, text.c_str());
    } else if (mode == Mode::kPrepare) {
      sent = PQsendPrepare(conn, name.c_str(), text.c_str(), static_cast<int>(params->size()),
                           nullptr);
    } else {
      std::vector<const char*> values;
      values.reserve(params->size());
      for (const auto& p : *params) values.push_back(p ? p->c_str() : nullptr);
      std::vector<int> lengths, formats;
      if (binary) {
        for (size_t i = 0; i < params->size(); ++i) {
          const auto& p = (*params)[i];
          lengths.push_back(p ? static_cast<int>(p->size()) : 0);
          formats.push_back(i < binary->size() && (*binary)[i] ? 1 : 0);
        }
      }
      const int* lens = binary ? lengths.data() : nullptr;
      const int* fmts = binary ? formats.data() : nullptr;
      sent = mode == Mode::kPrepared
                 ? PQsendQueryPrepared(conn, name.c_str(), static_cast<int>(values.size()),
                                       values.data(), lens, fmts, 0)
                 : PQsendQueryParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), lens, fmts, 0);
    }
    if (!sent) return Fail(connError());
    bool cancelled = false;
    if (auto st = flush(ctx, &cancelled); !st) {
      broken = true;
      return Fail(st.error());
    }
    Result<Rows> out = Fail(ctx.ErrOrCanceled());
    if (!cancelled) out = collect(ctx, &cancelled);
    reg.Release();
    if (cancelled) return cancelRunning(ctx);
    return out;
  }
};

Conn::Conn() = default;
Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<Conn> Conn::Connect(const Context& ctx, std::string_view url) {
  // The URL may hold a password: no message here repeats it.
  if (!validScheme(url))
    return Failf("invalid database URL: it must start with postgres:// or postgresql://");
  std::string u(url);
  char* perr = nullptr;
  PQconninfoOption* opts = PQconninfoParse(u.c_str(), &perr);
  if (!opts) {
    std::string msg = perr ? trimmed(perr) : "out of memory";
    if (perr) PQfreemem(perr);
    // libpq quotes pieces of a malformed key/value string, which may be a password.
    if (IsKeyValueConnString(url)) msg = "malformed key/value connection string";
    return Failf("invalid database URL: {}", msg);
  }
  std::vector<std::string> keys, vals;
  bool haveEncoding = false;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    keys.emplace_back(o->keyword);
    vals.emplace_back(o->val);
    if (keys.back() == "client_encoding") haveEncoding = true;
  }
  PQconninfoFree(opts);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == "port" && !validPorts(vals[i]))
      return Failf("invalid database URL: invalid port");
  }
  if (!haveEncoding) {
    keys.emplace_back("client_encoding");
    vals.emplace_back("UTF8");
  }
  std::vector<const char*> kp, vp;
  for (size_t i = 0; i < keys.size(); ++i) {
    kp.push_back(keys[i].c_str());
    vp.push_back(vals[i].c_str());
  }
  kp.push_back(nullptr);
  vp.push_back(nullptr);

  if (ctx.Done()) return Fail(ctx.ErrOrCanceled());
  auto impl = std::make_unique<Impl>();
  if (impl->wake < 0)
    return Failf("failed to connect to database: eventfd: {}", std::strerror(errno));
  impl->conn = PQconnectStartParams(kp.data(), vp.data(), 0);
  if (!impl->conn) return Failf("failed to connect to database: out of memory");
  if (PQstatus(impl->conn) == CONNECTION_BAD) {
    return Failf("failed to connect to database: {}", trimmed(PQerrorMessage(impl->conn)));
  }
  auto reg = impl->watch(ctx);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      return Failf("failed to connect to database: {}", trimmed(PQerrorMessage(impl->conn)));
    }
    auto w = impl->waitSocket(ctx, st == PGRES_POLLING_READING ? POLLIN : POLLOUT);
    if (w == WaitResult::kDone) return Fail(ctx.ErrOrCanceled());
    if (w == WaitResult::kError) {
      return Failf("failed to connect to database: {}", trimmed(PQerrorMessage(impl->conn)));
    }
    st = PQconnectPoll(impl->conn);
  }
  reg.Release();
  PQsetNoticeProcessor(impl->conn, ignoreNotice, nullptr);
  if (PQsetnonblocking(impl->conn, 1) != 0) {
    return Failf("failed to connect to database: {}", trimmed(PQerrorMessage(impl->conn)));
  }
  return Conn(std::move(impl));
}

Result<Rows> Conn::ExecParams(const Context& ctx, std::string_view sql, const Params& params) {
  if (!impl_) return Fail(brokenError(""));
  return impl_->run(ctx, Impl::Mode::kParams, sql, &params);
}

Result<Rows> Conn::ExecPreparedParams(const Context& ctx, std::string_view sql,
                                      const Params& params) {
  return ExecPreparedFormats(ctx, sql, params, {});
}

Result<Rows> Conn::ExecPreparedFormats(const Context& ctx, std::string_view sql,
                                       const Params& params, const std::vector<bool>& binary) {
  if (!impl_) return Fail(brokenError(""));
  const std::vector<bool>* bin = binary.empty() ? nullptr : &binary;
  auto it = impl_->prepared.find(std::string(sql));
  if (it == impl_->prepared.end()) {
    if (impl_->prepared.size() >= kMaxPrepared)
      return impl_->run(ctx, Impl::Mode::kParams, sql, &params, {}, bin);
    // Named statements outlive transactions, so a rolled-back one stays usable.
    std::string name = "vl_stmt_" + std::to_string(++impl_->preparedSeq);
    auto p = impl_->run(ctx, Impl::Mode::kPrepare, sql, &params, name, bin);
    if (!p) return Fail(p.error());
    it = impl_->prepared.emplace(std::string(sql), std::move(name)).first;
  }
  return impl_->run(ctx, Impl::Mode::kPrepared, sql, &params, it->second, bin);
}

BinaryArray::BinaryArray(Type t) : type_(t), body_(kHeaderBytes, '\0') {}

BinaryArray::BinaryArray(Type t, std::string room) : type_(t), body_(std::move(room)) {
  body_.assign(kHeaderBytes, '\0');
}

void BinaryArray::Reserve(size_t bytes) {
  body_.reserve(kHeaderBytes + bytes);
}

void BinaryArray::put32(uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  body_.append(b, 4);
}

void BinaryArray::put64(uint64_t v) {
  put32(static_cast<uint32_t>(v >> 32));
  put32(static_cast<uint32_t>(v));
}

void BinaryArray::Null() {
  put32(0xffffffffu);  // length -1
  nulls_ = true;
  ++n_;
}

void BinaryArray::Int8(int64_t v) {
  put32(8);
  put64(static_cast<uint64_t>(v));
  ++n_;
}

void BinaryArray::Float8(double v) {
  if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
  put32(8);
  put64(std::bit_cast<uint64_t>(v));
  ++n_;
}

void BinaryArray::Text(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) bad_ = true;
  put32(static_cast<uint32_t>(s.size()));
  body_.append(s);
  ++n_;
}

void BinaryArray::UUID(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  char out[16] = {};
  size_t k = 0;
  bool ok = s.size() == 36;
  for (size_t i = 0; ok && i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ok = s[i] == '-';
      continue;
    }
    int h = hex(s[i]);
    if (h < 0) {
      ok = false;
      break;
    }
    out[k / 2] = static_cast<char>(out[k / 2] | (k % 2 ? h : h << 4));
    ++k;
  }
  if (!ok) bad_ = true;
  put32(16);
  body_.append(out, 16);
  ++n_;
}

void BinaryArray::TimestampTz(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Microseconds since 2000-01-01 UTC. The text form's fraction is read as a
  // double and rounded with rint; n / 1e9 is the same double, so the same
  // microsecond comes out.
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  auto us = static_cast<int64_t>(std::rint(static_cast<double>(frac) / 1e9 * 1e6));
  constexpr int64_t kEpoch2000 = 946'684'800;
  put32(8);
  put64(static_cast<uint64_t>((sec - kEpoch2000) * 1'000'000 + us));
  ++n_;
}

std::string BinaryArray::Take() {
  auto p32 = [](char* at, uint32_t v) {
    at[0] = static_cast<char>(v >> 24);
    at[1] = static_cast<char>(v >> 16);
    at[2] = static_cast<char>(v >> 8);
    at[3] = static_cast<char>(v);
  };
  std::string out = std::exchange(body_, std::string(kHeaderBytes, '\0'));
  if (n_ == 0) {
    // An empty array has no dimensions.
    out.assign(12, '\0');
    p32(out.data() + 8, static_cast<uint32_t>(type_));
    return out;
  }
  // The header goes into the room left for it, so the elements are not copied.
  p32(out.data(), 1);
  p32(out.data() + 4, nulls_ ? 1 : 0);
  p32(out.data() + 8, static_cast<uint32_t>(type_));
  p32(out.data() + 12, static_cast<uint32_t>(n_));
  p32(out.data() + 16, 1);
  n_ = 0;
  nulls_ = false;
  return out;
}

Result<Rows> Conn::SimpleQuery(const Context& ctx, std::string_view sql) {
  if (!impl_) return Fail(brokenError(""));
  return impl_->run(ctx, Impl::Mode::kSimple, sql, nullptr);
}

Result<Tx> Conn::Begin(const Context& ctx) {
  auto r = SimpleQuery(ctx, "BEGIN");
  if (!r) return Fail(r.error());
  return Tx(this);
}

bool Conn::Broken() const {
  return !impl_ || !impl_->conn || impl_->broken || PQstatus(impl_->conn) != CONNECTION_OK;
}

bool Conn::Idle() const {
  return impl_ && impl_->conn && PQtransactionStatus(impl_->conn) == PQTRANS_IDLE;
}

Result<std::vector<Conn::Notification>> Conn::WaitNotifications(const Context& ctx, size_t max) {
  std::vector<Notification> out;
  if (!impl_ || !impl_->conn) return Fail(brokenError("connection closed"));
  auto take = [&] {
    while (out.size() < max) {
      PGnotify* n = PQnotifies(impl_->conn);
      if (!n) break;
      out.push_back({n->relname ? n->relname : "", n->extra ? n->extra : "", n->be_pid});
      PQfreemem(n);
    }
  };
  auto reg = impl_->watch(ctx);
  take();
  while (out.empty()) {
    auto w = impl_->waitSocket(ctx, POLLIN);
    if (w == WaitResult::kDone) return out;
    if (w == WaitResult::kError || !PQconsumeInput(impl_->conn) ||
        PQstatus(impl_->conn) == CONNECTION_BAD)
      return Fail(impl_->connError());
    take();
  }
  return out;
}

int Conn::Socket() const {
  return impl_ && impl_->conn ? PQsocket(impl_->conn) : -1;
}

bool Conn::SendSimple(std::string_view sql) {
  if (Broken()) return false;
  std::string text(sql);
  // A short statement on an idle connection fits the socket's buffer; one
  // that does not is not this call's business.
  if (!PQsendQuery(impl_->conn, text.c_str()) || PQflush(impl_->conn) != 0) {
    impl_->broken = true;
    return false;
  }
  return true;
}

Conn::Answer Conn::ReadAnswer() {
  if (Broken()) return Answer::kFailed;
  if (!PQconsumeInput(impl_->conn)) {
    impl_->broken = true;
    return Answer::kFailed;
  }
  bool ok = true;
  while (!PQisBusy(impl_->conn)) {
    PGresult* r = PQgetResult(impl_->conn);
    if (!r) return ok && PQstatus(impl_->conn) == CONNECTION_OK ? Answer::kOk : Answer::kFailed;
    auto st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY) ok = false;
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) impl_->broken = true;
    PQclear(r);
    if (impl_->broken) return Answer::kFailed;
  }
  return Answer::kPending;
}

int Conn::BackendPid() const {
  return impl_ && impl_->conn ? PQbackendPID(impl_->conn) : 0;
}

bool Conn::IsOpen() const {
  return impl_ && impl_->conn;
}

void Conn::Close() {
  impl_.reset();
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (conn_) (void)Rollback(Context::Background());
    conn_ = std::exchange(o.conn_, nullptr);
  }
  return *this;
}

Tx::~Tx() {
  if (!conn_) return;
  // The caller's context may be over already; undo under a short one of our own.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  (void)Rollback(ctx);
  cancel();
}

Status Tx::Commit(const Context& ctx) {
  if (!conn_) return Failf("transaction already finished");
  Conn* c = std::exchange(conn_, nullptr);
  auto r = c->SimpleQuery(ctx, "COMMIT");
  if (!r) return Fail(r.error());
  // The server answers COMMIT of an aborted transaction with ROLLBACK, not an error.
  if (r->Command() == "ROLLBACK") return Fail(ErrTxAborted);
  return Ok();
}

Status Tx::Rollback(const Context& ctx) {
  if (!conn_) return Ok();
  Conn* c = std::exchange(conn_, nullptr);
  if (!c->IsOpen() || c->Broken()) return Ok();
  auto r = c->SimpleQuery(ctx, "ROLLBACK");
  if (!r) return Fail(r.error());
  return Ok();
}

std::string SqlState(const Error& err) {
  const auto* pe = err.Detail<PgError>();
  return pe ? pe->sqlstate : "";
}

std::string ConstraintName(const Error& err) {
  const auto* pe = err.Detail<PgError>();
  return pe ? pe->constraint : "";
}

bool IsUniqueViolation(const Error& err) {
  return SqlState(err) == "23505";
}
bool IsForeignKeyViolation(const Error& err) {
  return SqlState(err) == "23503";
}
bool IsCheckViolation(const Error& err) {
  return SqlState(err) == "23514";
}
bool IsNotNullViolation(const Error& err) {
  return SqlState(err) == "23502";
}
bool IsUndefinedTable(const Error& err) {
  return SqlState(err) == "42P01";
}

Param ByteaParam(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<size_t> Rows::Column(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == name) return i;
  }
  return std::nullopt;
}

size_t Rows::MustColumn(std::string_view name) const {
  auto c = Column(name);
  if (!c) {
    fmt::print(stderr, "pg: statement yields no column \"{}\"\n", name);
    std::abort();
  }
  return *c;
}

std::optional<int64_t> Rows::Row::OptInt(size_t col) const {
  const auto& v = Value(col);
  if (!v) return std::nullopt;
  int64_t out = 0;
  std::from_chars(v->data(), v->data() + v->size(), out);
  return out;
}

std::optional<bool> Rows::Row::OptBool(size_t col) const {
  const auto& v = Value(col);
  if (!v) return std::nullopt;
  return *v == "t" || *v == "true";
}

std::optional<double> Rows::Row::OptDouble(size_t col) const {
  const auto& v = Value(col);
  if (!v) return std::nullopt;
  if (*v == "Infinity") return HUGE_VAL;
  if (*v == "-Infinity") return -HUGE_VAL;
  double out = 0;
  std::from_chars(v->data(), v->data() + v->size(), out);
  return out;
}

std::string Rows::Row::Bytes(size_t col) const {
  const auto& v = Value(col);
  if (!v) return "";
  std::string_view s = *v;
  if (!s.starts_with("\\x")) return std::string(s);
  s.remove_prefix(2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<char>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

}  // namespace vl::pg
