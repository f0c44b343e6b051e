// PostgreSQL's own programs in a managed database's container, over execs.
#include <algorithm>
#include <thread>

#include "internal/agent/docker/backup.h"
#include "internal/agent/docker/helpers.h"
#include "internal/shared/scope/scope_exit.h"

namespace vl::agent::docker {

namespace {

// Must match the name the database container was created under, since the execs below find it by
// this name alone.
std::string dbContainer(const std::string& deploymentID) {
  return "vl-" + deploymentID + "-db";
}

// pg_dump's standard output, read from the exec by a thread of its own.
class DumpStream final : public ArchiveStream {
 public:
  // State shared by the reading thread and the consumer, all of it guarded by mu. The single
  // condition variable serves both directions: data or the end for the consumer, free space or
  // readerGone for the thread, so each change is announced with notify_all.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string buf;
    bool done = false, readerGone = false;
    std::optional<Error> err;
  };

  // The exec moves into the thread, which owns the connection from then on; conn_ is taken first,
  // while ex still holds it. The client is kept as a bare pointer and must outlive the stream.
  DumpStream(Client& c, AttachedExec ex, const Context& ctx)
      : s_(std::make_shared<Shared>()), conn_(ex.Conn.get()) {
    auto s = s_;
    Client* cp = &c;
    thread_ = std::thread([s, cp, ex = std::move(ex), ctx]() mutable {
      std::optional<Error> err;
      FrameDemuxer demux([&](int stream, std::string_view d) -> Status {
        if (stream != 1) return Ok();  // standard error is not kept
        std::unique_lock<std::mutex> lk(s->mu);
        while (!d.empty()) {
          // Blocks while the buffer is full, which also stops reading from the connection, so a
          // slow consumer slows pg_dump down instead of growing memory.
          s->cv.wait(lk, [&] { return s->readerGone || s->buf.size() < kCap; });
          if (s->readerGone) return Fail(Error("io: read/write on closed pipe"));
          // A frame may be larger than the space left and then goes in by pieces. With 262,000
          // bytes buffered, a 1,000-byte frame adds 144, waits for the consumer, then adds the
          // remaining 856 as room appears.
          size_t k = std::min(d.size(), kCap - s->buf.size());
          s->buf.append(d.substr(0, k));
          d.remove_prefix(k);
          s->cv.notify_all();
        }
        return Ok();
      });
      std::vector<char> heapBuf(65536);  // off the small thread stack
      char* const buf = heapBuf.data();
      for (;;) {
        auto n = ex.Conn->Read(buf, heapBuf.size());
        if (!n) {
          err = n.error();
          break;
        }
        if (*n == 0) break;
        if (auto st = demux.Feed(std::string_view(buf, *n)); !st) {
          err = st.error();
          break;
        }
      }
      // The connection ending in the middle of a frame means the dump was cut short, even though
      // the read itself reported a normal end.
      if (!err && !demux.Clean()) err = Error("unexpected EOF");
      // The exit status is asked for only after the output ended cleanly, so an earlier read error
      // is not overwritten. Without this check a pg_dump that failed partway would look like a
      // complete, shorter archive.
      if (!err) {
        auto state = finishedExec(ctx, *cp, ex.ID);
        if (!state) {
          err = state.error();
        } else if (state->ExitCode != 0) {
          err = Errorf("pg_dump exited with status {}", state->ExitCode);
        }
      }
      {
        // Published last, after the exit status is known: the consumer cannot see the end of the
        // stream before it can see the error that goes with it.
        std::lock_guard<std::mutex> g(s->mu);
        s->done = true;
        s->err = err;
        s->cv.notify_all();
      }
      ex.Conn->Close();
    });
  }
  // Destroying a std::thread that is still joinable terminates the process, so the destructor has
  // to go through Close.
  ~DumpStream() override { (void)Close(); }

  Result<size_t> Read(char* out, size_t n) override {
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->buf.empty() || s_->done; });
    // Buffered bytes are handed out before any error, and the error comes only once the buffer is
    // empty. A return of 0 therefore means that the whole dump was delivered and pg_dump exited
    // with 0, provided n is not 0.
    if (s_->buf.empty()) {
      if (s_->err) return Fail(*s_->err);
      return 0;
    }
    size_t k = std::min(n, s_->buf.size());
    std::copy_n(s_->buf.data(), k, out);
    s_->buf.erase(0, k);
    s_->cv.notify_all();
    return k;
  }
  Status Close() override {
    // A second Close, such as the destructor's after an explicit one, finds the thread already
    // joined and does nothing.
    if (!thread_.joinable()) return Ok();
    {
      std::lock_guard<std::mutex> g(s_->mu);
      // Frees a thread waiting for buffer space. One blocked in a connection read is freed by
      // closing the connection, which is done under the lock and only while done is unset, since
      // the thread may destroy the connection soon after setting it.
      s_->readerGone = true;
      s_->cv.notify_all();
      // A reader that gives up early ends the dump's connection.
      if (!s_->done) conn_->Close();
    }
    thread_.join();
    return Ok();
  }

 private:
  // Upper bound in bytes on the dump data held between the thread and the consumer.
  static constexpr size_t kCap = 256 * 1024;
  std::shared_ptr<Shared> s_;
  UpgradedConn* conn_;  // owned by the thread's exec; valid until it is joined
  std::thread thread_;
};

}  // namespace

// Accepts ASCII letters, digits and underscores, not starting with a digit, up to 63 bytes, the
// longest name PostgreSQL keeps by default. "db_1" passes; "1db", "my-db" and the empty string do
// not. The callers rely on this: such a name cannot contain a quote or be read as a command-line
// option.
bool validPostgresIdentifier(const std::string& s) {
  auto lead = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (s.empty() || s.size() > 63 || !lead(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return lead(c) || (c >= '0' && c <= '9'); });
}

// Doubles each single quote, so the password a'b for role app gives ALTER ROLE "app" WITH PASSWORD
// 'a''b'. The role goes in unescaped and must have passed validPostgresIdentifier; backslashes are
// left alone, which is right only with standard_conforming_strings on.
std::string passwordStatement(const std::string& role, const std::string& password) {
  std::string quoted;
  for (char ch : password) {
    quoted += ch;
    if (ch == '\'') quoted += '\'';
  }
  return fmt::format("ALTER ROLE \"{}\" WITH PASSWORD '{}'", role, quoted);
}

// Success here means only that the exec was started. A failure of pg_dump itself reaches the
// caller through the stream's Read, so the archive must be read to its end before it is relied on.
Result<std::unique_ptr<ArchiveStream>> DumpPostgres(const Context& ctx, Client& c,
                                                    const std::string& deploymentID,
                                                    const std::string& role,
                                                    const std::string& database) {
  if (!validPostgresIdentifier(role) || !validPostgresIdentifier(database))
    return Fail(Error("invalid PostgreSQL dump identifiers"));
  auto ex = attachExec(ctx, c, dbContainer(deploymentID),
                       {"pg_dump", "-Fc", "--no-owner", "--no-acl", "-U", role, "-d", database},
                       false, true, true);
  if (!ex) return Fail(ex.error());
  return std::unique_ptr<ArchiveStream>(new DumpStream(c, std::move(*ex), ctx));
}

// Feeds the archive to pg_restore, then polls for its exit status. Because of --single-transaction
// and --exit-on-error, the first failing statement rolls the whole restore back.
Status RestorePostgresLogical(const Context& ctx, Client& c, const std::string& deploymentID,
                              const std::string& role, const std::string& database,
                              const ReadFunc& archive) {
  if (!validPostgresIdentifier(role) || !validPostgresIdentifier(database))
    return Fail(Error("invalid PostgreSQL restore identifiers"));
  auto ex = attachExec(ctx, c, dbContainer(deploymentID),
                       {"pg_restore", "--clean", "--if-exists", "--no-owner", "--no-acl",
                        "--exit-on-error", "--single-transaction", "-U", role, "-d", database},
                       true, false, false);
  if (!ex) return Fail(ex.error());
  // Closes the connection on every way out, including a failed archive read in the middle of the
  // transfer.
  ScopeExit closer([c = ex->Conn.get()] { c->Close(); });
  std::vector<char> heapBuf(65536);  // off the small thread stack
  char* const buf = heapBuf.data();
  for (;;) {
    auto n = archive(buf, heapBuf.size());
    if (!n) return Fail(Wrap(n.error(), "streaming PostgreSQL archive failed"));
    if (*n == 0) break;
    if (auto st = ex->Conn->Write(std::string_view(buf, *n)); !st)
      return Fail(Wrap(st.error(), "streaming PostgreSQL archive failed"));
  }
  // Half-closes the connection so that pg_restore sees the end of its input; without it the
  // program would keep waiting for more and the loop below would not end.
  if (auto st = ex->Conn->CloseWrite(); !st)
    return Fail(Wrap(st.error(), "closing PostgreSQL archive stream failed"));
  // No output is read here, so the end of the program is found by asking for its state every 250
  // ms, until it stops or the context is cancelled.
  for (;;) {
    auto state = inspectExec(ctx, c, ex->ID);
    if (!state) return Fail(state.error());
    if (!state->Running) {
      if (state->ExitCode != 0) return Failf("pg_restore exited with status {}", state->ExitCode);
      return Ok();
    }
    if (ctx.Wait(std::chrono::milliseconds(250))) return Fail(ctx.ErrOrCanceled());
  }
}

// Sends the statement over psql's standard input, so the password does not appear among the
// process's arguments.
Status SyncPostgresPassword(const Context& ctx, Client& c, const std::string& deploymentID,
                            const std::string& role, const std::string& database,
                            const std::string& password) {
  if (!validPostgresIdentifier(role) || !validPostgresIdentifier(database) || password.empty())
    return Fail(Error("invalid PostgreSQL refresh credential"));
  // standard_conforming_strings keeps a backslash in the password literal as
  // itself, whatever the server's setting.
  const std::string input =
      "SET standard_conforming_strings = on;\n" + passwordStatement(role, password) + ";\n";
  // ON_ERROR_STOP makes psql exit with a non-zero status when a statement fails; by default it
  // would carry on and exit with 0, hiding a refused change. -X skips any psqlrc file.
  auto ex = attachExec(ctx, c, dbContainer(deploymentID),
                       {"psql", "-X", "-v", "ON_ERROR_STOP=1", "-U", role, "-d", database}, true,
                       true, true);
  if (!ex) return Fail(Wrap(ex.error(), "could not start PostgreSQL credential sync"));
  ScopeExit closer([c = ex->Conn.get()] { c->Close(); });
  if (auto st = ex->Conn->Write(input); !st)
    return Fail(Wrap(st.error(), "could not start PostgreSQL credential sync"));
  if (auto st = ex->Conn->CloseWrite(); !st)
    return Fail(Wrap(st.error(), "could not start PostgreSQL credential sync"));
  std::vector<char> heapBuf(16384);  // off the small thread stack
  char* const buf = heapBuf.data();
  // The output is discarded, but reading it to the end tells when psql is done, before its exit
  // status is asked for.
  for (;;) {
    auto n = ex->Conn->Read(buf, heapBuf.size());
    if (!n) return Fail(Wrap(n.error(), "PostgreSQL credential sync output failed"));
    if (*n == 0) break;
  }
  auto state = finishedExec(ctx, c, ex->ID);
  if (!state) return Fail(Wrap(state.error(), "could not inspect PostgreSQL credential sync"));
  if (state->ExitCode != 0) return Fail(Error("PostgreSQL rejected the target credential"));
  return Ok();
}

}  // namespace vl::agent::docker
