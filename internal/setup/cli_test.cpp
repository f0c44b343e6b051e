/*
 * Drives runCommandLine in process, with string streams in place of the standard ones, and
 * compares status, output and error text. The fixture points HOME at a temporary folder and starts
 * with no operations set, so a test sees the fallbacks until it fills in one of its own.
 * Operations set in a test stay for its later runs, which is why the fallback cases come first.
 * The expected texts are written out in full where the exact lines matter to whoever reads them.
 * The last test supplies its own context to cancel a run from another thread.
 */
#include "internal/setup/cli.h"

#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/setup/gojson.h"
#include "internal/setup/setup_testutil.h"

namespace vl::setup {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

// Shared by the tests below; gtest makes a new object for each, so neither HOME nor the operations
// carry over.
class CommandLine : public ::testing::Test {
 protected:
  testing::TempDir home;
  // Must stay below home: members are initialised in order of declaration, and this one reads the
  // folder's path.
  testing::ScopedEnv homeEnv{"HOME", home.path()};
  Operations ops;

  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    // The null factory makes runCommandLine create its own cancellable context.
    int status = runCommandLine(args, in, out, err, ops, nullptr);
    return {status, out.str(), err.str()};
  }

  Plan validPlan() const { return DefaultLinuxPlan(home.path()); }
  std::string planText(const Plan& p) const { return encodeJSON(toJSON(p)); }
};

TEST_F(CommandLine, UsageErrors) {
  const std::string usage =
      "usage: vl-setup-helper defaults | preflight/install/open PAYLOAD (JSON plan on stdin)\n";
  // None of these fits a command: too few or too many arguments, or a known word with the wrong
  // number of them.
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"install"},
                                                                {"socket-version"},
                                                                {"socket-version", "a", "b"},
                                                                {"install", "/p", "extra"},
                                                                {"verify-windows", "x", "y"}}) {
    // A valid plan is supplied so that the argument count is the only thing wrong.
    auto o = run(args, planText(validPlan()));
    EXPECT_EQ(o.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(o.err, usage);
    EXPECT_EQ(o.out, "");
  }
  // With two arguments the plan is read before the operation word is looked at.
  for (const char* word : {"uninstall", "defaults", "verify-windows"}) {
    // "defaults" and "verify-windows" are known only as a single argument; with a second one they
    // fall through to the plan operations, where neither exists.
    auto unknown = run({word, "/p"}, planText(validPlan()));
    EXPECT_EQ(unknown.status, 2) << word;
    EXPECT_EQ(unknown.err, "unknown operation\n") << word;
  }
  // Both the word and the plan are wrong, and the plan is the one reported.
  auto undecodable = run({"uninstall", "/p"}, "{not json");
  EXPECT_EQ(undecodable.status, 2);
  EXPECT_EQ(undecodable.err, "invalid setup plan\n");
  // Well-formed JSON with a text where a number belongs counts as an undecodable plan, not as a
  // failed check.
  auto wrongType = run({"install", "/p"}, R"({"cpus":"two"})");
  EXPECT_EQ(wrongType.status, 2);
  EXPECT_EQ(wrongType.err, "invalid setup plan\n");
  EXPECT_EQ(wrongType.out, "");
}

TEST_F(CommandLine, DefaultsPrintTheSuggestedPlan) {
  // The input is not touched by this command, so its content cannot matter.
  auto o = run({"defaults"}, "ignored, not even JSON");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, planText(validPlan()) + "\n");
  EXPECT_EQ(o.err, "");

  ops.SuggestedPlan = [](const Context&, const std::string& h) {
    Plan p = DefaultLinuxPlan(h);
    p.Runtime = "existing-docker";
    return p;
  };
  EXPECT_NE(run({"defaults"}).out.find(R"("runtime":"existing-docker")"), std::string::npos);

  // Hides the fixture's HOME until the end of the test. The operation set above is not reached,
  // because the home folder is resolved first.
  testing::ScopedEnv noHome("HOME", std::nullopt);
  auto homeless = run({"defaults"});
  EXPECT_EQ(homeless.status, 1);
  EXPECT_EQ(homeless.err, "$HOME is not defined\n");
  EXPECT_EQ(homeless.out, "");
}

TEST_F(CommandLine, SocketVersionIsAnsweredBeforeTheHomeFolder) {
  // With no HOME at all, the answers below prove that this command does not depend on it.
  testing::ScopedEnv noHome("HOME", std::nullopt);
  auto bad = run({"socket-version", "/var/run/docker.sock"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "an absolute unix:// socket is required\n");

  std::string seen;
  ops.VerifyRuntimeSocket = [&](const Context&, const std::string& s) -> Result<std::string> {
    seen = s;
    return std::string("27.3.1");
  };
  auto ok = run({"socket-version", "unix:///run/docker.sock"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "27.3.1\n");
  EXPECT_EQ(seen, "unix:///run/docker.sock");
}

TEST_F(CommandLine, VerifyWindows) {
  // Input that is not JSON gives status 2 and not a word on either stream.
  auto undecodable = run({"verify-windows"}, "token=abc");
  EXPECT_EQ(undecodable.status, 2);
  EXPECT_EQ(undecodable.out + undecodable.err, "");
  EXPECT_EQ(run({"verify-windows"}, R"({"token":5})").status, 2);

  // An empty token is decodable, so the refusal comes from the check, with status 1 and a message.
  auto empty = run({"verify-windows"}, R"({"token":""})");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "a Windows-side session token is required\n");

  std::string seen;
  ops.VerifyWindowsSession = [&](Engine&, const Context&, const std::string& token) -> Status {
    seen = token;
    if (token == "viewer")
      return Fail(Error("Windows connection is not an administrator session on this backend"));
    return Ok();
  };
  // Covers two things at once: the key is matched in capitals, and text after the first JSON value
  // is ignored.
  auto ok = run({"verify-windows"}, R"({"TOKEN":"abc"} trailing)");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "Windows connection verified against the WSL backend\n");
  EXPECT_EQ(seen, "abc");
  auto viewer = run({"verify-windows"}, R"({"token":"viewer"})");
  EXPECT_EQ(viewer.status, 1);
  EXPECT_EQ(viewer.err, "Windows connection is not an administrator session on this backend\n");
}

TEST_F(CommandLine, PreflightWritesExactlyOneResultEvent) {
  Plan bad = validPlan();
  // Same machine and port, but local mode accepts only the spelling with localhost.
  bad.APIURL = "http://127.0.0.1:8080";
  auto invalid = run({"preflight", "/p"}, planText(bad));
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(
      invalid.out,
      "{\"component\":\"Preflight\",\"status\":\"Failed\",\"message\":\"local setup uses "
      "http://localhost:8080; choose existing-server mode for another address\",\"done\":true}\n");
  EXPECT_EQ(invalid.err, "");
  // A one-letter password is not "found" inside the installer's own wording.
  for (const char* op : {"preflight", "install"}) {
    Plan shortSecret = bad;
    // The letter occurs many times in the message, so masking it there would leave the text
    // unreadable. The plan is still the bad one, which keeps the validation text as the result.
    shortSecret.AdminPassword = "e";
    shortSecret.Database = "existing";
    shortSecret.DatabaseURL = "postgres://vl:s@db/vl";
    auto shown = run({op, "/p"}, planText(shortSecret));
    EXPECT_EQ(shown.status, 1);
    EXPECT_NE(
        shown.out.find("\"local setup uses http://localhost:8080; choose existing-server mode "
                       "for another address\""),
        std::string::npos)
        << shown.out;
    // For "install" the output has two lines, one from the fallback and one from the command line,
    // and neither may be masked.
    EXPECT_EQ(shown.out.find("[redacted]"), std::string::npos) << shown.out;
  }

  ops.Preflight = [](Engine&, const Context&, const Plan&) { return Ok(); };
  auto passed = run({"preflight", "/p"}, planText(validPlan()));
  EXPECT_EQ(passed.status, 0);
  EXPECT_EQ(passed.out,
            "{\"component\":\"Preflight\",\"status\":\"Passed\",\"done\":true,\"ok\":true}\n");

  // An error raised by an operation may quote a secret, unlike the fixed validation texts, so here
  // the password has to be replaced.
  ops.Preflight = [](Engine&, const Context&, const Plan&) {
    return Status(Fail(Error("control plane said: wrong password sw0rdfish")));
  };
  Plan withPassword = validPlan();
  withPassword.AdminPassword = "sw0rdfish";
  auto masked = run({"preflight", "/p"}, planText(withPassword));
  EXPECT_EQ(masked.status, 1);
  EXPECT_NE(masked.out.find("wrong password [redacted]"), std::string::npos) << masked.out;
}

TEST_F(CommandLine, InstallWithoutTheOperationStillChecksThePlan) {
  Plan bad = validPlan();
  // The home folder itself is not inside the home folder, so the plan is refused.
  bad.DataPath = home.path();
  // Two lines carry the same message: the fallback reports "Requirements" and the command line
  // adds "Setup".
  auto o = run({"install", "payload"}, planText(bad));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(
      o.out,
      "{\"component\":\"Requirements\",\"status\":\"Failed\",\"message\":\"choose an app data "
      "folder inside your home directory\",\"done\":true}\n"
      "{\"component\":\"Setup\",\"status\":\"Failed\",\"message\":\"choose an app data folder "
      "inside your home directory\",\"done\":true}\n");

  // The mode is refused before the shared plan checks run, so there is only the one "Setup" line.
  Plan remote = validPlan();
  remote.Mode = "remote";
  auto wsl = run({"install-wsl", "payload"}, planText(remote));
  EXPECT_EQ(wsl.status, 1);
  EXPECT_EQ(
      wsl.out,
      "{\"component\":\"Setup\",\"status\":\"Failed\",\"message\":\"WSL backend setup requires a "
      "local Linux plan\",\"done\":true}\n");

  // The plan is valid this time, so the fallback gets past its checks to the answer that the
  // operation is missing.
  auto valid = run({"open", "payload"}, planText(validPlan()));
  EXPECT_EQ(valid.status, 1);
  EXPECT_EQ(valid.out,
            "{\"component\":\"Setup\",\"status\":\"Failed\",\"message\":\"opening the app is not "
            "available in this build of vl-setup-helper\",\"done\":true}\n");
}

TEST_F(CommandLine, OperationsGetThePlanEngineAndMaskedFailure) {
  Plan submitted = validPlan();
  submitted.AdminPassword = "pa55";
  submitted.Database = "existing";
  submitted.DatabaseURL = "postgres://vl:dbpw@db/vl";
  std::string payload;
  Plan received;
  ops.Install = [&](Engine& e, const Context&, const Plan& p) -> Status {
    payload = e.Payload;
    received = p;
    EXPECT_FALSE(e.wslBackend);
    // Has no Done mark, and the expected line below has no "done" key: fields left at their
    // default are not written.
    e.event({.Component = "APT",
             .Status = "Already available",
             .Message = "Only missing packages are installed"});
    return Fail(Error("pa55 rejected by postgres://vl:dbpw@db/vl"));
  };
  // The relative payload ends in a slash, which must be gone from the absolute path the operation
  // sees. The second JSON value must not change the plan.
  auto o = run({"install", "rel/payload/"}, planText(submitted) + "\n{\"mode\":\"remote\"}");
  EXPECT_EQ(o.status, 1);
  // The operation gets the secrets unchanged; masking applies to what is written out.
  EXPECT_EQ(received, submitted);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(payload, std::string(cwd) + "/rel/payload");
  // The password becomes "[redacted]", while the connection address is replaced as a whole by a
  // label of its own.
  EXPECT_EQ(o.out,
            "{\"component\":\"APT\",\"status\":\"Already available\",\"message\":\"Only missing "
            "packages are installed\"}\n"
            "{\"component\":\"Setup\",\"status\":\"Failed\",\"message\":\"[redacted] rejected by "
            "[database connection]\",\"done\":true}\n");

  ops.Open = [](Engine&, const Context&, const Plan&) { return Ok(); };
  // A successful operation that sends no events leaves both streams empty; only the status reports
  // it.
  auto opened = run({"open", "/p"}, planText(validPlan()));
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(opened.out + opened.err, "");
}

TEST_F(CommandLine, CancelKillsTheChildAndTheFailureIsStillReported) {
  testing::TempDir dir;
  ops.Install = [&](Engine& e, const Context& ctx, const Plan&) -> Status {
    // The file shows that the child is running. exec then replaces the shell with sleep, so the
    // signal hits the sleeping process itself and no grandchild is left behind; the message still
    // names the program that was started, sh.
    auto r = e.command(ctx, "/bin/sh", {"-c", "touch " + (dir / "started") + "; exec sleep 600"});
    return r.status;
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread signaller([&, c = cancel] {
    // Waits for the child's file so that the cancel cannot come before there is a child to kill.
    // "<missing>" is what slurp gives while the file is absent.
    while (testing::slurp(dir / "started") == "<missing>") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    c();  // what SIGTERM does through the signal context
  });
  std::istringstream in(planText(validPlan()));
  std::ostringstream out, err;
  // The factory hands over the test's own context, so the cancel called in the other thread
  // reaches the running operation.
  int status = runCommandLine({"install", "/p"}, in, out, err, ops, [ctx, cancel] {
    return std::pair{ctx, cancel};
  });
  // A thread must be joined before its object is destroyed, or the program is terminated.
  signaller.join();
  EXPECT_EQ(status, 1);
  // The closing event is written although the context is already cancelled, so a reader still
  // learns how the run ended.
  EXPECT_EQ(out.str(),
            "{\"component\":\"Setup\",\"status\":\"Failed\",\"message\":\"sh failed: signal: "
            "killed\",\"done\":true}\n");
}

}  // namespace
}  // namespace vl::setup
