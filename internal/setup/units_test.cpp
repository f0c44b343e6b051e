/*
 * Compares the generated unit text with exact expected strings, then runs Engine::jobLinux against
 * a temporary home folder. The JobLinux fixture swaps in a recording command runner and a unit
 * folder below that home, so these tests start no systemctl, getent or pkexec. Each of them sets
 * up the plan and, where needed, files or canned answers, calls jobLinux, and then checks the
 * recorded command lines in order or the files left behind. The refusal tests also require that no
 * command was recorded.
 */
#include "internal/setup/units.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/setup/engine.h"
#include "internal/setup/setup_testutil.h"

namespace vl::setup {
namespace {

using testing::modeOf;
using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(SystemdQuote, EscapesEverythingThatCouldBreakTheLine) {
  struct Case {
    std::string in, want;
  };
  // "%" comes out doubled but "$HOME" unchanged: quoting alone leaves dollar signs as they are,
  // and the doubling to "$$" shows up only in the ExecStart line of the golden text below.
  for (const Case& c : std::vector<Case>{
           {"", "\"\""},
           {"plain", "\"plain\""},
           {"a b", "\"a b\""},
           {"back\\slash", "\"back\\\\slash\""},
           {"say \"hi\"", "\"say \\\"hi\\\"\""},
           {"100%", "\"100%%\""},
           {"two\nlines\r", "\"two\\nlines\\r\""},
           {"$HOME", "\"$HOME\""},
       }) {
    EXPECT_EQ(systemdQuote(c.in), c.want) << c.in;
  }
}

TEST(SystemdUnit, UserUnitGolden) {
  // The keys are listed out of order here, while the expected text has ADMIN_EMAIL first and
  // PUBLIC_URL last, the order in which std::map iterates.
  std::map<std::string, std::string> env = {
      {"PUBLIC_URL", "http://localhost:8080"},
      {"ADMIN_PASSWORD", "pa\"ss"},
      {"ADMIN_EMAIL", "admin@localhost"},
      {"BACKUP_DIR", "/home/ana/50%/setup/backups"},
  };
  std::string got = systemdUnit(
      "quorlane",
      {"/home/ana/50%/setup/bin/vl-quorlane", "--http-addr=127.0.0.1:8080", "--price=$5", ""}, env,
      "/home/ana/50%/setup", false, "");
  // WorkingDirectory and the log paths stand without quotes, yet "50%" still becomes "50%%",
  // because systemd expands "%" specifiers there too. In ExecStart "$5" becomes "$$5", since
  // systemd would otherwise substitute a variable, and the empty last argument survives as ""
  // instead of vanishing.
  EXPECT_EQ(got,
            "[Unit]\n"
            "Description=Vantorelwick quorlane\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "WorkingDirectory=/home/ana/50%%/setup\n"
            "ExecStart=\"/home/ana/50%%/setup/bin/vl-quorlane\" \"--http-addr=127.0.0.1:8080\" "
            "\"--price=$$5\" \"\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "Environment=\"ADMIN_EMAIL=admin@localhost\"\n"
            "Environment=\"ADMIN_PASSWORD=pa\\\"ss\"\n"
            "Environment=\"BACKUP_DIR=/home/ana/50%%/setup/backups\"\n"
            "Environment=\"PUBLIC_URL=http://localhost:8080\"\n"
            "StandardOutput=append:/home/ana/50%%/setup/quorlane.log\n"
            "StandardError=append:/home/ana/50%%/setup/quorlane.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(SystemdUnit, SystemUnitGolden) {
  // A user name adds the User line and switches WantedBy to multi-user.target, the docker flag
  // adds SupplementaryGroups, and an empty environment leaves no Environment line at all.
  EXPECT_EQ(
      systemdUnit("agent", {"/d/bin/vl-agent", "--config=/d/agent.yaml"}, {}, "/d", true, "ana"),
      "[Unit]\n"
      "Description=Vantorelwick agent\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=ana\n"
      "SupplementaryGroups=docker\n"
      "WorkingDirectory=/d\n"
      "ExecStart=\"/d/bin/vl-agent\" \"--config=/d/agent.yaml\"\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "StandardOutput=append:/d/agent.log\n"
      "StandardError=append:/d/agent.log\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n");
}

// Records every program the engine would run and answers from a table.
struct FakeSystem {
  std::vector<std::string> calls;
  std::map<std::string, CommandOutput> answers;  // by the joined command line

  // The returned function holds a pointer to this object, so the FakeSystem has to outlive each
  // engine that uses it and must not be moved.
  RunFunc run() {
    return
        [this](const Context&, const std::string& program, const std::vector<std::string>& args) {
          std::string line = program;
          // Arguments are joined with single spaces and no quoting, so a key in `answers` must
          // match this text exactly, and an argument with a space in it looks like two.
          for (const auto& a : args) line += " " + a;
          calls.push_back(line);
          // A command without an entry succeeds with empty output, so a test lists only the
          // answers that should differ from that.
          if (auto it = answers.find(line); it != answers.end()) return it->second;
          return CommandOutput{"", Ok()};
        };
  }
};

// Gives an empty string when the user id has no passwd entry.
std::string currentUser() {
  passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "";
}

// Member order matters: `home` comes first because the HOME override, the data path and the plan
// are built from it, and `sys` precedes `engine` so that it is destroyed after the engine whose
// runner points to it.
class JobLinux : public ::testing::Test {
 protected:
  TempDir home;
  testing::ScopedEnv homeEnv{"HOME", home.path()};
  // The "%" in the folder name sends each unit written for this folder through the escaping, where
  // the path reads "50%%data".
  std::string data = home / "50%data";
  FakeSystem sys;
  Engine engine;
  Plan plan = DefaultLinuxPlan(home.path());

  void SetUp() override {
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    plan.DataPath = data;
    engine.Run = sys.run();
    // Keeps the system unit path inside the temporary home, so the expected pkexec command names a
    // path there and not the real systemd folder.
    engine.systemUnitDir = home / "etc-systemd-system";
  }
};

TEST_F(JobLinux, UserUnitWrittenReloadedAndRestarted) {
  // With a umask of 0 nothing is masked off, so the 0600 and 0700 checked below come from the
  // engine and not from the environment of the test run.
  testing::ScopedUmask um(0);
  plan.Runtime = "existing-docker";
  plan.Socket = "unix:///run/docker.sock";
  plan.AutoStart = false;
  // The lookup of the docker group fails here, and the agent is expected as a user unit without
  // the User and SupplementaryGroups lines.
  sys.answers["/usr/bin/getent group docker"] = {"", Fail(Error("getent failed: exit status 2"))};

  auto st = engine.jobLinux(Context::Background(), "agent",
                            {"/x/vl-agent", "--config=/x/agent.yaml"}, {}, plan);
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  const std::string unitDir = home / ".config/systemd/user";
  const std::string unit = unitDir + "/vantorelwick-setup-agent.service";
  const std::string want =
      systemdUnit("agent", {"/x/vl-agent", "--config=/x/agent.yaml"}, {}, data, false, "");
  // The same text is written twice: to the folder systemd reads and as a copy in the data folder.
  EXPECT_EQ(slurp(unit), want);
  EXPECT_EQ(slurp(data + "/agent.service"), want);
  EXPECT_EQ(want.find("User="), std::string::npos);
  EXPECT_NE(want.find("WantedBy=default.target\n"), std::string::npos);
  EXPECT_EQ(modeOf(unit), 0600u);
  EXPECT_EQ(modeOf(unitDir), 0700u);
  EXPECT_EQ(modeOf(data + "/agent.service"), 0600u);
  // Disabled, yet restarted: the service runs now.
  EXPECT_EQ(sys.calls, (std::vector<std::string>{
                           "/usr/bin/getent group docker",
                           "/usr/bin/systemctl --user daemon-reload",
                           "/usr/bin/systemctl --user disable vantorelwick-setup-agent.service",
                           "/usr/bin/systemctl --user restart vantorelwick-setup-agent.service",
                       }));

  // A re-run with the same data folder ("%" doubled in the unit) is accepted.
  sys.calls.clear();
  // The arguments differ from the first run, so acceptance depends on the data folder and not on
  // identical unit text. All four commands run again.
  ASSERT_TRUE(
      engine.jobLinux(Context::Background(), "agent", {"/x/vl-agent"}, {}, plan).has_value());
  EXPECT_EQ(sys.calls.size(), 4u);
}

TEST_F(JobLinux, AgentOnDockersSystemSocketGetsASystemUnit) {
  plan.Runtime = "install-docker";
  plan.Socket = "unix:///somewhere/else.sock";  // installing Docker means its system socket
  auto st = engine.jobLinux(Context::Background(), "agent", {"/x/vl-agent"}, {}, plan);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const std::string unit = engine.systemUnitDir + "/vantorelwick-setup-agent.service";
  // The copy in the data folder is the source of the privileged install, so it has to be written
  // first. The reload must follow the install and precede enable and restart, or systemd would
  // still work from its old view of the unit.
  EXPECT_EQ(sys.calls,
            (std::vector<std::string>{
                "/usr/bin/getent group docker",
                "/usr/bin/pkexec /usr/bin/install -m 0644 " + data + "/agent.service " + unit,
                "/usr/bin/pkexec /usr/bin/systemctl daemon-reload",
                "/usr/bin/pkexec /usr/bin/systemctl enable vantorelwick-setup-agent.service",
                "/usr/bin/pkexec /usr/bin/systemctl restart vantorelwick-setup-agent.service",
            }));
  const std::string copy = slurp(data + "/agent.service");
  // The unit runs as the account that called the engine, although root installs it.
  EXPECT_EQ(copy, systemdUnit("agent", {"/x/vl-agent"}, {}, data, true, currentUser()));
  EXPECT_NE(copy.find("User=" + currentUser() + "\nSupplementaryGroups=docker\n"),
            std::string::npos);
}

TEST_F(JobLinux, OtherServicesAreUserUnitsWithoutAsking) {
  plan.Runtime = "install-docker";
  ASSERT_TRUE(engine.jobLinux(Context::Background(), "postgres", {"/pg"}, {}, plan).has_value());
  ASSERT_FALSE(sys.calls.empty());
  // Even with install-docker, a service other than the agent skips the group lookup: the first
  // command is already the reload of the user's systemd.
  EXPECT_EQ(sys.calls.front(), "/usr/bin/systemctl --user daemon-reload");
}

TEST_F(JobLinux, UnitOfAnotherDataFolderIsRefused) {
  const std::string unitDir = home / ".config/systemd/user";
  std::filesystem::create_directories(unitDir);
  // Plants a unit with the same name whose WorkingDirectory is another folder. The refusal has to
  // come before any command and before the copy in the data folder is written.
  spit(unitDir + "/vantorelwick-setup-quorlane.service",
       systemdUnit("quorlane", {"/q"}, {}, home / "other", false, ""));
  auto st = engine.jobLinux(Context::Background(), "quorlane", {"/q"}, {}, plan);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "an existing setup uses a different data folder");
  EXPECT_TRUE(sys.calls.empty());
  EXPECT_EQ(slurp(data + "/quorlane.service"), "<missing>");
}

TEST_F(JobLinux, FirstFailureEndsTheOperation) {
  // The error passes through unchanged, without the command's output, and neither enable nor
  // restart follows.
  sys.answers["/usr/bin/systemctl --user daemon-reload"] = {
      "Failed to connect to bus\n", Fail(Error("systemctl failed: exit status 1"))};
  auto st = engine.jobLinux(Context::Background(), "quorlane", {"/q"}, {}, plan);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "systemctl failed: exit status 1");
  EXPECT_EQ(sys.calls, std::vector<std::string>{"/usr/bin/systemctl --user daemon-reload"});
  // The steps before it stay done.
  EXPECT_NE(slurp(home / ".config/systemd/user/vantorelwick-setup-quorlane.service"), "<missing>");
}

TEST_F(JobLinux, SymlinkedUnitFolderIsRefused) {
  std::filesystem::create_directories(home / "elsewhere");
  // The link sits two levels above the unit folder and points to a real directory. It is still
  // refused, and the message names the link itself rather than the folder below it.
  ASSERT_EQ(::symlink((home / "elsewhere").c_str(), (home / ".config").c_str()), 0);
  auto st = engine.jobLinux(Context::Background(), "quorlane", {"/q"}, {}, plan);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "directory must not be a symlink or file: " + (home / ".config"));
  EXPECT_TRUE(sys.calls.empty());
}

}  // namespace
}  // namespace vl::setup
