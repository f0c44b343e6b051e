/*
 * Checks the setup file helpers, the masking of secrets and the engine's events, commands and
 * waits. The file tests work in temporary folders and look at modes and leftover entries as well
 * as at results. The engine tests gather emitted events or hooked calls in local vectors and
 * compare them with the expected sequence. Commands run as real child processes, except in the
 * hook test, where the Run hook records the call instead. The wait test shortens the engine's
 * interval and time-out so that it finishes quickly.
 */
#include "internal/setup/engine.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/setup/setup_testutil.h"

namespace vl::setup {
namespace {

using testing::modeOf;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Sorted because a directory iterator promises no order, and the tests compare whole lists.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, ExactModesWhateverTheUmask) {
  // Under umask 077 a plain create with 0666 would give 0600, so the exact modes below cannot come
  // from the creation mode alone.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    testing::ScopedUmask um(mask);
    for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0700}, mode_t{0666}}) {
      TempDir dir;
      const std::string path = dir / "file";
      // Longer than the new content, so overwriting in place without truncating would leave a tail
      // and fail the comparison.
      spit(path, "old content that is longer");
      ASSERT_TRUE(atomicWrite(path, "new", mode).has_value());
      EXPECT_EQ(slurp(path), "new");
      EXPECT_EQ(modeOf(path), mode) << std::oct << "umask " << mask << " mode " << mode;
      // Nothing but the file itself is left behind.
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file"});
    }
  }
}

TEST(AtomicWrite, FailureLeavesNoTemporaryFile) {
  TempDir dir;
  auto missing = atomicWrite(dir / "nope/file", "x", 0600);
  ASSERT_FALSE(missing.has_value());
  // The parent folder does not exist; the system's reason has to appear in the message, in lower
  // case.
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos)
      << missing.error().Message();
  // Renaming over a folder fails after the temporary file was written.
  ASSERT_EQ(::mkdir((dir / "target").c_str(), 0700), 0);
  spit(dir / "target/inside", "keep");
  auto overDir = atomicWrite(dir / "target", "x", 0600);
  ASSERT_FALSE(overDir.has_value());
  // A temporary file left beside the target would show up here as a second entry.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});

  ASSERT_TRUE(writeJSON(dir / "v.json", {{"a", 1}, {"b", "<"}}).has_value());
  // Pins the format to the byte: two-space indent, no line feed at the end, and "<" written as an
  // escape.
  EXPECT_EQ(slurp(dir / "v.json"), "{\n  \"a\": 1,\n  \"b\": \"\\u003c\"\n}");
  EXPECT_EQ(modeOf(dir / "v.json"), 0600u);
}

TEST(SafeDirectory, RefusesSymlinksAndFilesOnTheWay) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  spit(dir / "file", "x");

  // Path elements that do not exist yet are no reason to refuse.
  EXPECT_TRUE(safeDirectory(dir / "real/missing/deeper").has_value());
  EXPECT_TRUE(safeDirectory(dir / "real").has_value());

  // The offender is the path element the error must name, which can be a parent of the path asked
  // for: link/a/b is refused because of link.
  struct Case {
    std::string path;
    std::string offender;
  };
  for (const Case& c : {Case{dir / "link", dir / "link"}, Case{dir / "link/a/b", dir / "link"},
                        Case{dir / "file", dir / "file"}}) {
    auto st = safeDirectory(c.path);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().Message(), "directory must not be a symlink or file: " + c.offender);
  }
  // A look-up below a file is an error of its own.
  auto below = safeDirectory(dir / "file/x");
  // Here lstat itself fails on file/x, so the message carries the system's reason instead of the
  // symlink-or-file wording.
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().Message(), "lstat " + (dir / "file/x") + ": not a directory");
}

TEST(PrepareRoot, TakesOnlyEmptyOrMarkedFolders) {
  // With no umask bits set, the modes checked below come from prepareRoot, and mkdir's 0755
  // further down is exact.
  testing::ScopedUmask um(0);
  TempDir dir;
  const std::string data = dir / "a/b/setup";
  ASSERT_TRUE(prepareRoot(data).has_value());
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(slurp(data + "/.vtlw-setup"), "Vantorelwick setup v1\n");
  EXPECT_EQ(modeOf(data + "/.vtlw-setup"), 0600u);
  // Marked and holding files: taken again.
  spit(data + "/plan.json", "{}");
  ::chmod(data.c_str(), 0755);
  ASSERT_TRUE(prepareRoot(data).has_value());
  // The second call accepts the folder by its marker and also tightens the 0755 set just above
  // back to 0700.
  EXPECT_EQ(modeOf(data), 0700u);

  const std::string foreignText =
      "data folder contains existing files not owned by setup; choose an empty folder";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;
  };
  const std::vector<Case> cases = {
      {"unrelated file", [](const std::string& d) { spit(d + "/notes.txt", "mine"); }},
      {"marker without line feed",
       [](const std::string& d) {
         // Just the final line feed is missing, so the marker has to match to the byte, not merely
         // look similar.
         spit(d + "/.vtlw-setup", "Vantorelwick setup v1");
         spit(d + "/x", "");
       }},
      {"marker with another version",
       [](const std::string& d) { spit(d + "/.vtlw-setup", "Vantorelwick setup v2\n"); }},
      {"marker as a symbolic link",
       [&dir](const std::string& d) {
         // The link's target holds the right marker text, so the refusal must come from the link
         // and not from the content.
         spit(dir / "elsewhere", "Vantorelwick setup v1\n");
         ::symlink((dir / "elsewhere").c_str(), (d + "/.vtlw-setup").c_str());
       }},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string folder = d / "setup";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    c.arrange(folder);
    // Taken before the call, to show that a refusal adds or removes nothing; the mode check below
    // shows that the folder's 0755 is left alone too.
    auto before = entries(folder);
    auto st = prepareRoot(folder);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), foreignText) << c.name;
    EXPECT_EQ(entries(folder), before) << c.name;
    EXPECT_EQ(modeOf(folder), 0755u) << c.name;
  }

  // The link leads to an empty folder, which would be accepted under its own path; it is refused
  // for being a link.
  TempDir l;
  ASSERT_EQ(::mkdir((l / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((l / "real").c_str(), (l / "setup").c_str()), 0);
  auto linked = prepareRoot(l / "setup");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Message(), "directory must not be a symlink or file: " + (l / "setup"));
}

TEST(SafeError, MasksEverySecretThePlanHolds) {
  Plan p;
  p.AdminPassword = "hunter2";
  // %40 stands for @, so the decoded password p@ss does not occur in the URL and needs a mask of
  // its own.
  p.DatabaseURL = "postgres://vl:p%40ss@db:5432/vl?sslmode=disable";
  struct Case {
    std::string in, want;
  };
  // In the second case the URL and the password inside it are both masks. The URL is longer and
  // matches first, so it goes as a whole and no "[redacted]" appears within it.
  const std::vector<Case> cases = {
      {"hunter2 hunter2, again hunter2", "[redacted] [redacted], again [redacted]"},
      {"connect postgres://vl:p%40ss@db:5432/vl?sslmode=disable: refused",
       "connect [database connection]: refused"},
      {"password p@ss rejected (raw p%40ss)", "password [redacted] rejected (raw [redacted])"},
      {"nothing secret", "nothing secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeError(Error(c.in), p), c.want);
  // An empty plan gives empty secrets, which must match nothing; the text comes back unchanged.
  EXPECT_EQ(safeError(Error("hunter2 at postgres://x"), Plan{}), "hunter2 at postgres://x");
  // A database password equal to the administrator's is masked either way.
  Plan same;
  // Both passwords are "pw", which puts the same secret in the list twice. The URL still goes
  // first as a whole, and the lone "pw" at the end is replaced once.
  same.AdminPassword = "pw";
  same.DatabaseURL = "postgres://u:pw@h/d";
  EXPECT_EQ(safeError(Error("a postgres://u:pw@h/d b pw"), same),
            "a [database connection] b [redacted]");
}

TEST(SafeError, TheRunsOwnSecretsNeverShow) {
  Engine e;
  std::vector<Event> emitted;
  e.Emit = [&](const Event& ev) { emitted.push_back(ev); };
  const std::string jwt(64, 'a');
  e.addSecret(jwt);
  e.addDatabaseURL("postgres://vantorelwick:" + std::string(64, 'b') +
                   "@127.0.0.1:55433/vantorelwick");
  Plan plan;
  // This password is known to the plan but not to the engine, so step has to mask it before the
  // message reaches event.
  plan.AdminPassword = "adminpw";
  auto failed = e.step(
      "Control plane", "/bin",
      [&] {
        return Result<StepResult>(std::unexpected(
            Error("env JWT_SECRET=" + jwt +
                  " DATABASE_URL=postgres://vantorelwick:" + std::string(64, 'b') +
                  "@127.0.0.1:55433/vantorelwick pw " + std::string(64, 'b') + " adminpw")));
      },
      plan);
  ASSERT_FALSE(failed.has_value());
  // One event for "Installing" and one for "Failed"; the masked error is in the second.
  ASSERT_EQ(emitted.size(), 2u);
  // The 64 b's occur twice: inside the URL, where the longer mask covers them, and alone after
  // "pw", where the password's own mask applies.
  EXPECT_EQ(
      emitted[1].Message,
      "env JWT_SECRET=[redacted] DATABASE_URL=[database connection] pw [redacted] [redacted]");
  // Any event, not only a step's failure.
  e.event({.Component = "Agent", .Status = "Installed", .Message = "token " + jwt});
  EXPECT_EQ(emitted.back().Message, "token [redacted]");
  // The recorded copy is masked like the emitted one, since event replaces the text before it does
  // either.
  EXPECT_EQ(e.events().back().Message, "token [redacted]");
  // The plan is empty, so the replacement can come only from the secrets added to the engine.
  EXPECT_EQ(e.mask("x " + jwt, Plan{}), "x [redacted]");
}

TEST(EngineEvents, RecordLogAndEmitInOrder) {
  TempDir dir;
  Engine e;
  std::vector<Event> emitted;
  e.Emit = [&](const Event& ev) { emitted.push_back(ev); };
  ASSERT_TRUE(e.openLog(dir / "setup.log").has_value());
  EXPECT_EQ(modeOf(dir / "setup.log"), 0600u);

  Plan plan;
  plan.AdminPassword = "topsecret";
  auto ok = e.step(
      "Agent", "/bin",
      [] {
        return Result<StepResult>(StepResult{"Installed", "1.0"});
      },
      plan);
  ASSERT_TRUE(ok.has_value());
  auto bad = e.step(
      "Control plane", "/srv",
      [] { return Result<StepResult>(std::unexpected(Error("login topsecret refused"))); }, plan);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "login topsecret refused");  // the caller masks what it shows
  // Without a component this event is logged and emitted but not kept in events().
  e.event({.Message = "summary", .Done = true});
  e.closeLog();

  std::vector<Event> want = {
      {.Component = "Agent", .Status = "Installing", .Path = "/bin"},
      {.Component = "Agent",
       .Status = "Installed",
       .Message = "Verified",
       .Path = "/bin",
       .Version = "1.0"},
      {.Component = "Control plane", .Status = "Installing", .Path = "/srv"},
      {.Component = "Control plane",
       .Status = "Failed",
       .Message = "login [redacted] refused",
       .Path = "/srv"},
      {.Message = "summary", .Done = true},
  };
  EXPECT_EQ(emitted, want);
  // The summary has no component and is not one of the run's component events.
  EXPECT_EQ(e.events(), std::vector<Event>(want.begin(), want.end() - 1));
  std::string log;
  // writeLine adds nothing of its own, so the log must equal the encoded events joined in order,
  // line ends included.
  for (const auto& ev : want) log += encodeEventLine(ev);
  EXPECT_EQ(slurp(dir / "setup.log"), log);
}

TEST(EngineCommand, RunsProgramsDirectly) {
  Engine e;
  auto ctx = Context::Background();

  auto both = e.command(ctx, "/bin/sh", {"-c", "echo out; echo err >&2; echo '  '"});
  ASSERT_TRUE(both.ok()) << both.status.error().Message();
  // The raw output ends in a line of two blanks; trimming removes it along with the line feeds
  // around it, but keeps the one between the two words.
  EXPECT_EQ(both.output, "out\nerr");

  // Only standard error and a non-zero status: the text untrimmed, the program's
  // last path element in the error.
  auto failed = e.command(ctx, "/bin/sh", {"-c", "echo 'went wrong' >&2; exit 2"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.output, "went wrong\n");
  EXPECT_EQ(failed.status.error().Message(), "sh failed: exit status 2");

  auto env = e.command(
      ctx, "/bin/sh",
      {"-c",
       "echo "
       "\"$PATH|$HOMEBREW_NO_AUTO_UPDATE$HOMEBREW_NO_ENV_HINTS$HOMEBREW_NO_INSTALL_UPGRADE\""});
  ASSERT_TRUE(env.ok());
  // The 111 is the three Homebrew variables, each set to 1, printed without separators.
  EXPECT_EQ(env.output, "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin|111");

  // Arguments reach the program as they are: no shell in between.
  auto literal = e.command(ctx, "/bin/echo", {"$HOME", "a;b", "*"});
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(literal.output, "$HOME a;b *");

  auto missing = e.command(ctx, "/nonexistent/tool", {});
  ASSERT_FALSE(missing.ok());
  // Just the prefix is checked; what follows is the reason the program could not be started.
  EXPECT_TRUE(missing.status.error().Message().starts_with("tool failed: "))
      << missing.status.error().Message();
}

TEST(EngineCommand, CancelKillsTheRunningChild) {
  TempDir dir;
  Engine e;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Runs beside the command, which blocks this thread until the child ends. The polling gives up
  // after 500 rounds of 10 ms, about 5 s, and cancels anyway, so a child that never wrote its pid
  // cannot hang the test.
  std::thread canceller([&] {
    // Cancel once the child is surely running: it writes its pid first.
    for (int i = 0; i < 500 && slurp(dir / "pid") == "<missing>"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  // exec replaces the shell by sleep under the same pid, so the number in the file belongs to the
  // process that would otherwise last 600 s.
  auto r = e.command(ctx, "/bin/sh", {"-c", "echo $$ > " + (dir / "pid") + "; exec sleep 600"});
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().Message(), "sh failed: signal: killed");
  // The message alone does not tell a cancelled run from a program killed by someone else; the
  // attached context error does.
  EXPECT_TRUE(r.status.error().Is(ErrCanceled));
  int pid = std::stoi(slurp(dir / "pid"));
  // Signal 0 sends nothing and just asks whether the pid exists. A killed child that nobody waited
  // for would still exist, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "child " << pid << " still alive";
}

TEST(EngineCommand, RunHookAndElevation) {
  struct Call {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  Engine e;
  // Stands in for process execution, so none of the programs named below is started and no rights
  // are needed.
  e.Run = [&](const Context&, const std::string& program, const std::vector<std::string>& args) {
    calls.push_back({program, args});
    return CommandOutput{"done", Ok()};
  };
  auto ctx = Context::Background();
  EXPECT_EQ(e.privileged(ctx, "/usr/bin/apt-get", {"update"}).output, "done");
  e.wslBackend = true;
  e.privileged(ctx, "/usr/bin/systemctl", {"start", "docker.service"});
  e.command(ctx, "/usr/bin/true", {});
  // The hook sees the final command line: elevation puts pkexec, or sudo with -n, in the program's
  // place and moves the program into the arguments. The plain command arrives unchanged.
  EXPECT_EQ(calls, (std::vector<Call>{
                       {"/usr/bin/pkexec", {"/usr/bin/apt-get", "update"}},
                       {"/usr/bin/sudo", {"-n", "/usr/bin/systemctl", "start", "docker.service"}},
                       {"/usr/bin/true", {}},
                   }));
}

TEST(EngineWaitFor, RetriesUntilSuccessTimeoutOrCancel) {
  Engine e;
  e.waitInterval = std::chrono::milliseconds(5);
  e.waitTimeout = std::chrono::milliseconds(200);
  auto ctx = Context::Background();

  int calls = 0;
  auto third = e.waitFor(ctx, [&]() -> Status {
    // Two failures and a success on the third call need about 10 ms of waiting, well inside the
    // 200 ms time-out.
    if (++calls < 3) return Fail(Error("not yet"));
    return Ok();
  });
  EXPECT_TRUE(third.has_value());
  EXPECT_EQ(calls, 3);

  calls = 0;
  // Each failure carries its number, so the comparison below proves that the error returned is the
  // one from the last probe.
  auto never = e.waitFor(ctx, [&]() -> Status { return Failf("attempt {}", ++calls); });
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().Message(), fmt::format("attempt {}", calls));
  EXPECT_GT(calls, 1);

  // With an hour to go, the time-out cannot be what ends the next wait.
  e.waitTimeout = std::chrono::hours(1);
  auto [cctx, cancel] = Context::WithCancel(Context::Background());
  auto cancelled = e.waitFor(cctx, [&]() -> Status {
    // Cancelled during the first probe: the probe's own "down" must give way to the context's
    // error.
    cancel();
    return Fail(Error("down"));
  });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
}

TEST(RandomSecret, SixtyFourLowerHex) {
  auto a = randomSecret();
  auto b = randomSecret();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 64u);
  // Lists lower-case digits only, so a capital A to F would be found and fail the test.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // 64 hex digits hold 256 bits, so two random secrets do not coincide by chance in practice.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vl::setup
