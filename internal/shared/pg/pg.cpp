/*
 * Runs statements on a libpq connection without ever blocking inside libpq's own waits: requests
 * are sent, flushed and read back in steps, and between steps the thread polls the socket together
 * with an eventfd that the context pokes when it ends. Conn's statement methods funnel into
 * Impl::run, which goes through flush and collect, or gives the connection up when the context
 * ends first. The broken flag is shared by all of these and is not cleared once set, so later
 * statements are refused. SendSimple and ReadAnswer bypass that path for callers with their own
 * event loop, and Tx sends its COMMIT or ROLLBACK through SimpleQuery.
 */
#include "internal/shared/pg/pg.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "internal/shared/pg/pg_internal.h"

namespace vl::pg {

using detail::brokenError;
using detail::resultError;
using detail::resultRows;
using detail::trimmed;

namespace {

// libpq checks the port only when it dials; a typo there should fail as a bad URL.
bool validPorts(std::string_view ports) {
  // Checks a comma-separated list, one port for each host. An empty entry is allowed and means the
  // default port: "5432,,70000" passes the first two entries and fails on the third.
  while (true) {
    auto comma = ports.find(',');
    std::string_view p = ports.substr(0, comma);
    if (!p.empty()) {
      int v = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      // The end check rejects trailing characters such as "5432x", which from_chars alone would
      // read as 5432.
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

// Replaces libpq's default processor, which prints notices to stderr.
void ignoreNotice(void*, const char*) {}

enum class WaitResult { kReady, kDone, kError };

constexpr std::string_view kNulText = "invalid statement parameter: text holds a NUL byte";

}  // namespace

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

  // The callback captures the descriptor by value and does nothing but write to it, so it may run
  // on another thread while this one sits in poll. The registration has to end before the eventfd
  // is closed.
  CancelRegistration watch(const Context& ctx) {
    int fd = wake;
    return ctx.OnCancel([fd] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
  }
  void clearWake() {
    uint64_t v;
    // One read resets an eventfd's counter to zero; the next fails with EAGAIN since the
    // descriptor is non-blocking, and that ends the loop.
    while (::read(wake, &v, sizeof v) > 0) {
    }
  }

  // Waits until the socket is ready for `events` or ctx ends. kReady also
  // reports the events that were seen.
  WaitResult waitSocket(const Context& ctx, short events, short* seen = nullptr) {
    for (;;) {
      // The context itself decides, not the eventfd: a timeout or a stale poke merely brings the
      // loop back here.
      if (ctx.Done()) return WaitResult::kDone;
      int fd = PQsocket(conn);
      if (fd < 0) return WaitResult::kError;
      pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      int timeout = -1;
      if (auto rem = ctx.Remaining()) {
        // Rounded up, so that 0.4 ms left becomes 1 and not 0, which would spin. The cap keeps the
        // value within an int; a longer wait just takes several rounds.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
        timeout = static_cast<int>(std::min<int64_t>(ms, 60'000));
      }
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return WaitResult::kError;
      }
      // Also true for POLLERR and POLLHUP, which poll reports unasked. The caller's next libpq
      // call then finds the failure and has the message for it.
      if (fds[0].revents) {
        if (seen) *seen = fds[0].revents;
        return WaitResult::kReady;
      }
      if (fds[1].revents) clearWake();
    }
  }

  // Sets broken only when libpq reports the connection itself as bad; other failures, such as a
  // refused call, leave it usable.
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
      // Input is watched as well: a server blocked on writing its answers stops reading, and then
      // neither side would get on unless we took its data in.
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
    // After an error the loop still reads to the end, since libpq accepts no new request until
    // PQgetResult has returned null. That is what leaves the connection usable after an ordinary
    // SQL error.
    std::optional<Error> firstErr;
    Rows last;
    for (;;) {
      // PQgetResult would block while libpq is busy, out of the context's reach, so it is called
      // only once a whole result is in.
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
    // A session the server ended can still deliver an error result first. That error is kept, and
    // the broken-connection mark is added to it.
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
    // When no cancel could be started, closing the connection is what remains. conn becomes null
    // so that the destructor does not finish it a second time and IsOpen turns false.
    if (!detail::startCancel(conn)) {
      PQfinish(conn);
      conn = nullptr;
    }
    return Fail(ctx.ErrOrCanceled());
  }

  // The one path for every mode: checks the input, sends, flushes, collects. params is null only
  // for kSimple; name matters only for the prepare modes. A binary list shorter than params leaves
  // the remaining ones as text.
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
    // Nothing has been sent yet, so ending here leaves the connection usable.
    if (ctx.Done()) return Fail(ctx.ErrOrCanceled());
    // Drops a poke left by an earlier operation, which would wake the first poll for nothing.
    clearWake();
    auto reg = watch(ctx);
    std::string text(sql);
    int sent;
    if (mode == Mode::kSimple) {
      sent = PQsendQuery(conn, text.c_str());
    } else if (mode == Mode::kPrepare) {
      // With no types given, the server infers them from the statement.
      sent = PQsendPrepare(conn, name.c_str(), text.c_str(), static_cast<int>(params->size()),
                           nullptr);
    } else {
      std::vector<const char*> values;
      values.reserve(params->size());
      // The pointers borrow from params, which outlives the call; a null pointer is SQL NULL.
      for (const auto& p : *params) values.push_back(p ? p->c_str() : nullptr);
      std::vector<int> lengths, formats;
      if (binary) {
        for (size_t i = 0; i < params->size(); ++i) {
          const auto& p = (*params)[i];
          // Binary values may hold NUL bytes, so libpq needs their lengths; for text parameters it
          // ignores them.
          lengths.push_back(p ? static_cast<int>(p->size()) : 0);
          formats.push_back(i < binary->size() && (*binary)[i] ? 1 : 0);
        }
      }
      const int* lens = binary ? lengths.data() : nullptr;
      const int* fmts = binary ? formats.data() : nullptr;
      // The final 0 asks for results in text form, whatever form the parameters have.
      sent = mode == Mode::kPrepared
                 ? PQsendQueryPrepared(conn, name.c_str(), static_cast<int>(values.size()),
                                       values.data(), lens, fmts, 0)
                 : PQsendQueryParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), lens, fmts, 0);
    }
    if (!sent) return Fail(connError());
    bool cancelled = false;
    if (auto st = flush(ctx, &cancelled); !st) {
      // Part of the request may already be on its way, so the protocol state is unknown even if
      // the socket still works.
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

namespace {
template <class... Args>
std::unexpected<Error> connectFailed(fmt::format_string<Args...> f, Args&&... args) {
  Error e("failed to connect to database: " + fmt::format(f, std::forward<Args>(args)...));
  // Marks the error so that callers can tell a failed connect from other errors by
  // ErrConnectFailed, whatever the text says.
  e.Also(ErrConnectFailed);
  return Fail(std::move(e));
}
}  // namespace

// Checks and copies the settings first, then drives libpq's non-blocking connect by hand so that
// ctx can end it at any step. On each early return the unique_ptr frees the half-open connection.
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
    // Settings the string does not give have no value here; left out, they get libpq's own
    // defaults when it connects.
    if (!o->val) continue;
    keys.emplace_back(o->keyword);
    vals.emplace_back(o->val);
    if (keys.back() == "client_encoding") haveEncoding = true;
  }
  PQconninfoFree(opts);
  // Done after the option list is freed, so that failing here leaks nothing.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == "port" && !validPorts(vals[i]))
      return Failf("invalid database URL: invalid port");
  }
  if (!haveEncoding) {
    keys.emplace_back("client_encoding");
    vals.emplace_back("UTF8");
  }
  // The pointers are taken only now that both lists are complete: a later push_back could move the
  // strings and leave them dangling.
  std::vector<const char*> kp, vp;
  for (size_t i = 0; i < keys.size(); ++i) {
    kp.push_back(keys[i].c_str());
    vp.push_back(vals[i].c_str());
  }
  kp.push_back(nullptr);
  vp.push_back(nullptr);

  if (ctx.Done()) return Fail(ctx.ErrOrCanceled());
  auto impl = std::make_unique<Impl>();
  if (impl->wake < 0) return connectFailed("eventfd: {}", std::strerror(errno));
  // The 0 turns off expansion of dbname, so a database name that looks like a connection string is
  // not parsed as one.
  impl->conn = PQconnectStartParams(kp.data(), vp.data(), 0);
  if (!impl->conn) return connectFailed("out of memory");
  if (PQstatus(impl->conn) == CONNECTION_BAD) {
    return connectFailed("{}", trimmed(PQerrorMessage(impl->conn)));
  }
  // Declared after impl, so an early return destroys the registration before impl closes the
  // eventfd.
  auto reg = impl->watch(ctx);
  // libpq asks callers to act at first as though PQconnectPoll had returned WRITING: wait until
  // the socket is writable, then poll.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      return connectFailed("{}", trimmed(PQerrorMessage(impl->conn)));
    }
    auto w = impl->waitSocket(ctx, st == PGRES_POLLING_READING ? POLLIN : POLLOUT);
    if (w == WaitResult::kDone) return Fail(ctx.ErrOrCanceled());
    if (w == WaitResult::kError) {
      return connectFailed("{}", trimmed(PQerrorMessage(impl->conn)));
    }
    st = PQconnectPoll(impl->conn);
  }
  reg.Release();
  PQsetNoticeProcessor(impl->conn, ignoreNotice, nullptr);
  // Without this PQflush would block until all is written, and the waits in flush would never come
  // into play.
  if (PQsetnonblocking(impl->conn, 1) != 0) {
    return connectFailed("{}", trimmed(PQerrorMessage(impl->conn)));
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

// Prepares a text on its first use and keeps its name under the exact SQL string, so texts that
// differ by one space are two statements. A first call therefore takes two round trips, later ones
// a single one.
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
    // params supply the parameter count here, and they go through the NUL check before anything is
    // prepared. Only a successful prepare is remembered; after a failure the next call tries again
    // under a new name.
    auto p = impl_->run(ctx, Impl::Mode::kPrepare, sql, &params, name, bin);
    if (!p) return Fail(p.error());
    it = impl_->prepared.emplace(std::string(sql), std::move(name)).first;
  }
  return impl_->run(ctx, Impl::Mode::kPrepared, sql, &params, it->second, bin);
}

Result<Rows> Conn::SimpleQuery(const Context& ctx, std::string_view sql) {
  if (!impl_) return Fail(brokenError(""));
  return impl_->run(ctx, Impl::Mode::kSimple, sql, nullptr);
}

Result<Tx> Conn::Begin(const Context& ctx, std::string_view settings) {
  if (settings.empty()) {
    auto r = SimpleQuery(ctx, "BEGIN");
    // A failed BEGIN opened nothing, so no Tx is made that would have to be rolled back.
    if (!r) return Fail(r.error());
    return Tx(this);
  }
  // A setting that fails leaves the block open and aborted: the Tx rolls it back.
  Tx tx(this);
  std::string text = "BEGIN; ";
  text.append(settings);
  auto r = SimpleQuery(ctx, text);
  // tx goes out of scope here and its destructor sends the ROLLBACK, unless the connection is
  // broken.
  if (!r) return Fail(r.error());
  return tx;
}

bool Conn::Broken() const {
  // A Conn that is default-made, moved from or closed counts as broken too.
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
  // Notifications may have arrived along with an earlier statement's answer and already sit in
  // libpq's queue; the socket would not become readable for those.
  take();
  // Readable data may be only part of a message or something other than a notification, so the
  // wait repeats until one is there.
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

// Call it each time the socket becomes readable, until it returns something other than kPending.
// The answer is complete only when PQgetResult gives null, not at the first result.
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
    // PQgetResult keeps returning the same COPY state until the copy is ended, so the loop would
    // not finish; the connection is given up instead.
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
    // The transaction held so far is undone before the other is taken over; it would otherwise
    // stay open with no owner.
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
  // Let go before sending, so that the destructor does not follow with a ROLLBACK whatever the
  // outcome. When COMMIT itself fails, for instance on a deferred constraint, the server has
  // already rolled back.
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
  // Nothing can be sent on such a connection; the server undoes the open transaction when the
  // session ends.
  if (!c->IsOpen() || c->Broken()) return Ok();
  auto r = c->SimpleQuery(ctx, "ROLLBACK");
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace vl::pg
