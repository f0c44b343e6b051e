#include "internal/shared/pg/pg.h"

#include "internal/shared/pg/stall_testing.h"
#include "internal/shared/testsupport/skip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

namespace vl::pg {
namespace {

using namespace std::chrono_literals;

// The superuser URL of the test PostgreSQL; a missing one fails under CI and
// skips elsewhere.
#define REQUIRE_DATABASE_URL(var)                                                \
  const char* var##_env = std::getenv("VL_TEST_DATABASE_URL");                   \
  VL_SKIP_UNLESS(var##_env != nullptr && *var##_env != 0,                        \
                 "VL_TEST_DATABASE_URL is not set; no PostgreSQL to test with"); \
  const std::string var = var##_env

Conn mustConnect(const std::string& url) {
  auto c = Conn::Connect(Context::Background(), url);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : Conn();
}

TEST(ConnectTest, MalformedURLsFailWithoutDialling) {
  struct Case {
    const char* url;
    const char* want;
  };
  for (const Case& c : {
           Case{"mysql://u:secret@h/db",
                "invalid database URL: it must start with postgres:// or postgresql://"},
           Case{"", "invalid database URL: it must start with postgres:// or postgresql://"},
           Case{"postgres://u:secret@127.0.0.1:notaport/db", "invalid database URL"},
           Case{"postgres://u:secret@127.0.0.1/db?bogus=1", "invalid database URL"},
       }) {
    auto r = Conn::Connect(Context::Background(), c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << r.error().Message();
  }
}

TEST(ConnectTest, RefusedPortFails) {
  // A port nothing listens on: bind one, note it, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  auto r = Conn::Connect(
      Context::Background(),
      fmt::format("postgres://postgres@127.0.0.1:{}/postgres?sslmode=disable", ntohs(a.sin_port)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to connect to database: "))
      << r.error().Message();
  EXPECT_TRUE(r.error().Is(ErrConnectFailed));
}

TEST(ConnectTest, CancelWhileServerNeverAnswers) {
  // A listener that accepts (in the kernel) but never speaks: the startup
  // handshake hangs until the context ends.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r = Conn::Connect(
      ctx,
      fmt::format("postgres://postgres@127.0.0.1:{}/postgres?sslmode=disable", ntohs(a.sin_port)));
  t.join();
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
}

TEST(ExecTest, ParametersAndTypedReads) {
  REQUIRE_DATABASE_URL(url);
  Conn c = mustConnect(url);
  const auto ctx = Context::Background();
  ASSERT_TRUE(c.SimpleQuery(
      ctx, "CREATE TEMP TABLE t (id int PRIMARY KEY, name text, ok bool, x float8, b bytea)"));
  std::string bin("\x00\xff\x10z", 4);
  auto ins = c.Exec(ctx, "INSERT INTO t VALUES ($1, $2, $3, $4, $5), ($6, $7, $8, $9, $10)", 1,
                    "grüße 'q' \"d\"", true, 0.1, ByteaParam(bin), int64_t{2}, std::nullopt,
                    std::optional<bool>{}, std::optional<double>{}, std::optional<std::string>{});
  ASSERT_TRUE(ins) << ins.error().Message();
  EXPECT_EQ(ins->Affected(), 2);
  EXPECT_EQ(ins->Command(), "INSERT 0 2");

  auto rows = c.Exec(ctx, "SELECT id, name, ok, x, b FROM t ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"id", "name", "ok", "x", "b"}));
  auto r0 = (*rows)[0];
  EXPECT_EQ(r0.Int("id"), 1);
  EXPECT_EQ(r0.Text("name"), "grüße 'q' \"d\"");
  EXPECT_TRUE(r0.Bool("ok"));
  EXPECT_EQ(r0.Double("x"), 0.1);
  EXPECT_EQ(r0.Bytes("b"), bin);
  auto r1 = (*rows)[1];
  for (size_t col = 1; col < 5; ++col) EXPECT_TRUE(r1.IsNull(col)) << col;
  EXPECT_FALSE(r1.OptBool("ok").has_value());
  EXPECT_FALSE(r1.OptInt(1).has_value());

  // A value is data, never SQL.
  auto inj = c.Exec(ctx, "SELECT count(*) FROM t WHERE name = $1", "x' OR '1'='1");
  ASSERT_TRUE(inj);
  EXPECT_EQ((*inj)[0].Int(0), 0);
}

TEST(ExecTest, PreparedStatementsAnswerLikeUnpreparedOnes) {
  REQUIRE_DATABASE_URL(url);
  Conn c = mustConnect(url);
  auto ctx = Context::Background();
  for (int i = 0; i < 3; ++i) {
    auto r = c.ExecPrepared(ctx, "SELECT $1::int + 1, $2::text", i, std::nullopt);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)[0].Int(0), i + 1);
    EXPECT_TRUE((*r)[0].IsNull(1));
  }
  // A statement that does not parse fails like an unprepared one, and nothing is kept.
  auto bad = c.ExecPrepared(ctx, "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(SqlState(bad.error()), "42601");
  EXPECT_FALSE(c.ExecPrepared(ctx, "SELEC 1"));
  // Prepared inside a transaction that rolls back: still usable afterwards.
  {
    auto tx = c.Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.ExecPrepared(ctx, "SELECT 42"));
    ASSERT_TRUE(tx->Rollback(ctx));
  }
  auto again = c.ExecPrepared(ctx, "SELECT 42");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)[0].Int(0), 42);
  // More texts than are kept prepared: the rest run unprepared.
  for (size_t i = 0; i < Conn::kMaxPrepared + 5; ++i) {
    auto r = c.ExecPrepared(ctx, fmt::format("SELECT {} + $1::int", i), 1);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)[0].Int(0), static_cast<int64_t>(i) + 1);
  }
}

// Binary arrays as PostgreSQL reads them back: empty ones, NULLs, every
// element type, and a builder used again after Take.
TEST(ExecTest, BinaryArraysReadBackAsBuilt) {
  REQUIRE_DATABASE_URL(url);
  Conn c = mustConnect(url);
  auto ctx = Context::Background();
  using B = BinaryArray;
  auto readBack = [&](B& a, std::string_view type) -> std::string {
    auto r =
        c.ExecPreparedFormats(ctx, fmt::format("SELECT $1::{}[]::text", type), {a.Take()}, {true});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? (*r)[0].Text(0) : "";
  };
  B ints(B::Type::kInt8);
  EXPECT_EQ(readBack(ints, "int8"), "{}");
  ints.Reserve(64);
  ints.Int8(-7);
  ints.Null();
  ints.Int8(int64_t{1} << 40);
  EXPECT_EQ(readBack(ints, "int8"), "{-7,NULL,1099511627776}");
  // Used again after Take, the builder starts a fresh array.
  ints.Int8(3);
  EXPECT_EQ(readBack(ints, "int8"), "{3}");
  EXPECT_EQ(readBack(ints, "int8"), "{}");

  B texts(B::Type::kText);
  texts.Text("plain");
  texts.Text("with \"quote\", comma");
  texts.Text("");
  EXPECT_EQ(readBack(texts, "text"), R"({plain,"with \"quote\", comma",""})");

  B floats(B::Type::kFloat8);
  floats.Float8(1.5);
  floats.Float8(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(readBack(floats, "float8"), "{1.5,NaN}");

  B times(B::Type::kTimestampTz);
  times.TimestampTz(
      std::chrono::system_clock::time_point(std::chrono::microseconds(946684800123456)));
  auto r = c.ExecPreparedFormats(ctx,
                                 "SELECT to_char(($1::timestamptz[])[1] AT TIME ZONE 'UTC', "
                                 "'YYYY-MM-DD HH24:MI:SS.US')",
                                 {times.Take()}, {true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0].Text(0), "2000-01-01 00:00:00.123456");
}

TEST(ExecTest, ServerErrorsCarrySqlState) {
  REQUIRE_DATABASE_URL(url);
  Conn c = mustConnect(url);
  const auto ctx = Context::Background();
  ASSERT_TRUE(c.SimpleQuery(ctx,
                            "CREATE TEMP TABLE p (id int PRIMARY KEY);"
                            "CREATE TEMP TABLE ch (pid int REFERENCES p(id), n int CONSTRAINT "
                            "n_pos CHECK (n > 0) NOT NULL);"
                            "INSERT INTO p VALUES (1);"));
  struct Case {
    const char* sql;
    const char* state;
    bool (*is)(const Error&);
    const char* constraint;
  };
  for (const Case& k : {
           Case{"INSERT INTO p VALUES (1)", "23505", IsUniqueViolation, "p_pkey"},
           Case{"INSERT INTO ch VALUES (2, 1)", "23503", IsForeignKeyViolation, "ch_pid_fkey"},
           Case{"INSERT INTO ch VALUES (1, 0)", "23514", IsCheckViolation, "n_pos"},
           Case{"INSERT INTO ch VALUES (1, NULL)", "23502", IsNotNullViolation, ""},
           Case{"SELECT * FROM nowhere", "42P01", IsUndefinedTable, ""},
       }) {
    auto r = c.Exec(ctx, k.sql);
    ASSERT_FALSE(r) << k.sql;
    EXPECT_EQ(SqlState(r.error()), k.state) << r.error().Message();
    EXPECT_TRUE(k.is(r.error())) << k.sql;
    EXPECT_EQ(ConstraintName(r.error()), k.constraint) << k.sql;
    EXPECT_TRUE(r.error().Message().starts_with("ERROR: ")) << r.error().Message();
    EXPECT_TRUE(r.error().Message().ends_with(fmt::format("(SQLSTATE {})", k.state)))
        << r.error().Message();
    EXPECT_FALSE(c.Broken());
  }
  // The detail survives wrapping.
  auto r = c.Exec(ctx, "INSERT INTO p VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsUniqueViolation(Wrap(r.error(), "outer")));
  EXPECT_EQ(SqlState(Error("plain")), "");
}

TEST(ExecTest, SimpleQueryRunsScriptsAsOneRequest) {
  REQUIRE_DATABASE_URL(url);
  Conn c = mustConnect(url);
  const auto ctx = Context::Background();
  auto r = c.SimpleQuery(ctx,
                         "-- a comment\nCREATE TEMP TABLE s (v text);\n"
                         "INSERT INTO s VALUES ('a;b'); -- semicolon in a literal\n"
                         "SELECT v FROM s;");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Text(0), "a;b");
  // Parameterised statements take only one statement.
  EXPECT_FALSE(c.Exec(ctx, "SELECT 1; SELECT 2"));
  // A failing statement fails the whole implicit transaction of the request.
  auto bad = c.SimpleQuery(ctx, "INSERT INTO s VALUES ('x'); SELECT 1/0;");
  ASSERT_FALSE(bad);
  EXPECT_EQ(SqlState(bad.error()), "22012");
  auto n = c.Exec(ctx, "SELECT count(*) FROM s");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)[0].Int(0), 1);
  EXPECT_TRUE(c.Idle());
}

TEST(TxTest, CommitRollbackAndAbortedCommit) {
  REQUIRE_DATABASE_URL(url);
  Conn c = mustConnect(url);
  const auto ctx = Context::Background();
  ASSERT_TRUE(c.SimpleQuery(ctx, "CREATE TEMP TABLE x (v int UNIQUE)"));
  auto count = [&] {
    auto r = c.Exec(ctx, "SELECT count(*) FROM x");
    return r ? (*r)[0].Int(0) : -1;
  };
  {
    auto tx = c.Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.Exec(ctx, "INSERT INTO x VALUES ($1)", 1));
    EXPECT_FALSE(c.Idle());
    ASSERT_TRUE(tx->Commit(ctx));
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = c.Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.Exec(ctx, "INSERT INTO x VALUES ($1)", 2));
    // Dropped without commit: rolled back.
  }
  EXPECT_TRUE(c.Idle());
  EXPECT_EQ(count(), 1);
  {
    auto tx = c.Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.Exec(ctx, "INSERT INTO x VALUES ($1)", 3));
    EXPECT_FALSE(c.Exec(ctx, "INSERT INTO x VALUES ($1)", 1));
    auto st = tx->Commit(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrTxAborted));
  }
  EXPECT_TRUE(c.Idle());
  EXPECT_EQ(count(), 1);
}

// Settings sent with the BEGIN hold for that transaction only; one that fails
// fails the Begin and leaves the connection out of any transaction.
TEST(TxTest, SettingsSentWithTheBeginHoldForItsTransactionOnly) {
  REQUIRE_DATABASE_URL(url);
  Conn c = mustConnect(url);
  const auto ctx = Context::Background();
  auto setting = [&] {
    auto r = c.Exec(ctx, "SELECT current_setting('vl.test_setting', true)");
    return r ? (*r)[0].Value(0).value_or("<null>") : std::string("<failed>");
  };
  {
    auto tx = c.Begin(ctx, "SET LOCAL vl.test_setting = 'on'; SET LOCAL work_mem = '8MB'");
    ASSERT_TRUE(tx) << tx.error().Message();
    EXPECT_EQ(setting(), "on");
    ASSERT_TRUE(tx->Commit(ctx));
  }
  EXPECT_TRUE(c.Idle());
  const std::string after = setting();
  EXPECT_TRUE(after.empty() || after == "<null>") << after;
  {
    auto tx = c.Begin(ctx, "SET LOCAL no_such_setting = 1");
    ASSERT_FALSE(tx);
  }
  EXPECT_TRUE(c.Idle());
  EXPECT_EQ(setting(), after);
}

TEST(CancelTest, RunningStatementEndsWithContext) {
  REQUIRE_DATABASE_URL(url);
  Conn watcher = mustConnect(url);
  struct Case {
    const char* name;
    bool deadline;
    const Error* want;
  };
  for (const Case& k :
       {Case{"cancel", false, &ErrCanceled}, Case{"deadline", true, &ErrDeadlineExceeded}}) {
    // Connected before the clock starts: on a loaded machine the connect alone can take
    // longer than the deadline, which then ends the call before anything is sent.
    Conn c = mustConnect(url);
    const int pid = c.BackendPid();
    std::pair<Context, CancelFunc> cc = k.deadline
                                            ? Context::WithTimeout(Context::Background(), 200ms)
                                            : Context::WithCancel(Context::Background());
    std::thread t;
    if (!k.deadline) {
      t = std::thread([cancel = cc.second] {
        std::this_thread::sleep_for(200ms);
        cancel();
      });
    }
    auto start = Clock::now();
    auto r = c.Exec(cc.first, "SELECT pg_sleep(60)");
    auto took = Clock::now() - start;
    if (t.joinable()) t.join();
    cc.second();
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(r.error().Is(*k.want)) << k.name << ": " << r.error().Message();
    EXPECT_LT(took, 30s) << k.name;
    // The caller does not wait for the server: the connection is given up,
    // and the server is told to stop the statement.
    EXPECT_TRUE(c.Broken()) << k.name;
    bool stopped = false;
    for (int i = 0; i < 200 && !stopped; ++i) {
      auto rows = watcher.Exec(Context::Background(),
                               "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = "
                               "'active'",
                               pid);
      ASSERT_TRUE(rows) << rows.error().Message();
      stopped = (*rows)[0].Int(0) == 0;
      if (!stopped) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(stopped) << k.name;
  }
  Conn c = mustConnect(url);
  // An already finished context sends nothing.
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = c.Exec(done, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

TEST(CancelTest, AStalledServerNeverHoldsACallerPastItsDeadline) {
  REQUIRE_DATABASE_URL(url);
  VL_SKIP_UNLESS(geteuid() == 0, "needs root to stop the database server");
  Conn c = mustConnect(url);
  Conn probe = mustConnect(url);
  auto result = [&] {
    auto stalled = std::make_unique<testing::StalledServer>(probe);
    EXPECT_TRUE(stalled->ok());
    // The statement, the cancel request and a new connection all meet a server
    // that takes the bytes and never answers.
    auto pending = std::async(std::launch::async, [&] {
      auto [ctx, stop] = Context::WithTimeout(Context::Background(), 300ms);
      auto r = c.Exec(ctx, "SELECT 1");
      auto dialled = Conn::Connect(ctx, url);
      stop();
      return std::make_pair(
          r.has_value() ? std::string("answered") : r.error().Message(),
          dialled.has_value() ? std::string("answered") : dialled.error().Message());
    });
    // Far beyond the deadline: only a wait that ignores it gets here.
    bool returned = pending.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "a database wait outlived its context";
    stalled.reset();
    return pending.get();
  }();
  EXPECT_EQ(result.first, ErrDeadlineExceeded.Message());
  EXPECT_EQ(result.second, ErrDeadlineExceeded.Message());
  EXPECT_TRUE(c.Broken());
}

TEST(CancelTest, CancelsSentToAStalledServerAreBoundedInNumberAndInTime) {
  REQUIRE_DATABASE_URL(url);
  VL_SKIP_UNLESS(geteuid() == 0, "needs root to stop the database server");
  constexpr int kConns = kMaxPendingCancels + 8;
  // Cancels of earlier tests end first (each within its own timeout).
  for (int i = 0; i < 600 && PendingCancels() != 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(PendingCancels(), 0);
  std::vector<Conn> conns;
  for (int i = 0; i < kConns; ++i) conns.push_back(mustConnect(url));
  Conn probe = mustConnect(url);
  auto stalled = std::make_unique<testing::StalledServer>(probe);
  ASSERT_TRUE(stalled->ok());
  std::vector<std::thread> callers;
  for (auto& c : conns) {
    callers.emplace_back([&c] {
      auto [ctx, stop] = Context::WithTimeout(Context::Background(), 300ms);
      (void)c.Exec(ctx, "SELECT 1");
      stop();
    });
  }
  for (auto& t : callers) t.join();
  // The bound holds however many statements time out; past it the
  // connection is closed instead of a cancel sent.
  int closed = 0;
  for (auto& c : conns) closed += c.IsOpen() ? 0 : 1;
  EXPECT_EQ(PendingCancels(), kMaxPendingCancels);
  EXPECT_EQ(closed, kConns - kMaxPendingCancels);
  // Each cancel gives up by itself while the server is still stopped.
  bool ended = false;
  for (int i = 0; i < 1200 && !ended; ++i) {
    ended = PendingCancels() == 0;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << PendingCancels() << " cancels still wait for a stopped server";
  stalled.reset();
  // The server answers again, and cancels go out as before.
  Conn again = mustConnect(url);
  auto [ctx, stop] = Context::WithTimeout(Context::Background(), 200ms);
  auto r = again.Exec(ctx, "SELECT pg_sleep(60)");
  stop();
  EXPECT_FALSE(r);
  EXPECT_TRUE(again.IsOpen());
}

TEST(ExecTest, TextWithANulIsRefusedNotCutShort) {
  REQUIRE_DATABASE_URL(url);
  Conn c = mustConnect(url);
  auto r = c.Exec(Context::Background(), "SELECT $1::text", std::string("admin@x\0@evil.com", 17));
  ASSERT_FALSE(r) << "the value would have reached the server as \"admin@x\"";
  EXPECT_EQ(r.error().Message(), "invalid statement parameter: text holds a NUL byte");
  EXPECT_FALSE(c.Broken());
  EXPECT_TRUE(c.Exec(Context::Background(), "SELECT 1"));
}

TEST(ConnTest, TerminatedBackendMarksConnectionBroken) {
  REQUIRE_DATABASE_URL(url);
  Conn victim = mustConnect(url);
  Conn killer = mustConnect(url);
  const auto ctx = Context::Background();
  int pid = victim.BackendPid();
  ASSERT_GT(pid, 0);
  auto k = killer.Exec(ctx, "SELECT pg_terminate_backend($1)", pid);
  ASSERT_TRUE(k) << k.error().Message();
  // Termination is asynchronous: wait until the backend is gone.
  for (int i = 0; i < 100; ++i) {
    auto r = killer.Exec(ctx, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", pid);
    if (r && (*r)[0].Int(0) == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  auto r = victim.Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(victim.Broken());
  EXPECT_TRUE(victim.Exec(ctx, "SELECT 1").error().Is(ErrConnectionBroken));
  EXPECT_FALSE(killer.Broken());
}

}  // namespace
}  // namespace vl::pg
