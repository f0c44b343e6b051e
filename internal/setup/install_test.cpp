// A whole installation in a temporary home folder: the real server and agent,
// started through the fake service manager, on the test engine and a
// PostgreSQL 15 cluster of the installer's own.
#include <fcntl.h>
#include <sys/file.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "internal/setup/host_fixture.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::setup {
namespace {

using testing::Machine;

std::string agentToken(const std::string& yaml) {
  auto at = yaml.find("\ntoken: ");
  if (at == std::string::npos) return "<none>";
  auto end = yaml.find('\n', at + 1);
  return yaml.substr(at + 8, end - at - 8);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::pair<std::string, std::string>> sequence(const std::vector<Event>& events) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : events) out.emplace_back(e.Component, e.Status);
  return out;
}

using P = std::pair<std::string, std::string>;

// What a first run of a local plan emits, in order.
const std::vector<P> kFirstRun = {
    {"APT", "Already available"},
    {"Container runtime", "Installing"},
    {"Container runtime", "Already available"},
    {"PostgreSQL", "Installing"},
    {"PostgreSQL", "Installed"},
    {"Control plane", "Installing"},
    {"Control plane", "Installed"},
    {"Agent", "Installing"},
    {"Agent", "Installed"},
    {"Start at login", "Installed"},
    {"Vantorelwick app", "Installing"},
    {"Vantorelwick app", "Installed"},
    {"Connection checks", "Installing"},
    {"Connection checks", "Passed"},
    {"", ""},
};

// A local plan with the real server and agent on the test engine, and the
// agent.yaml each (re)start of the agent found. Each test runs one
// installation of its own; the rerun's first one is its set-up.
class LocalInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_REQUIRE_NOT_ROOT();
    auto docker = testing::testDockerHost();
    VL_SKIP_UNLESS(docker, "VL_TEST_DOCKER_HOST is not set");
    m_.emplace();
    Machine& m = *m_;
    m.copyPayload("vl-quorlane", VL_QUORLANE_BIN);
    m.copyPayload("vl-agent", VL_AGENT_BIN);
    m.writeManifest();
    m.plan.Runtime = "existing-docker";
    m.plan.Socket = *docker;
    m.plan.Database = "install";
    m.plan.AdminEmail = "owner@example.com";
    m.plan.AdminPassword = "admin-password-of-the-plan";
  }

  // One run; what the services logged when it fails.
  void install(bool wsl) {
    Machine& m = *m_;
    const std::string data = m.plan.DataPath;
    auto e = m.engine();
    auto base = m.fake.hook();
    e->Run = [this, base, data](const Context& c, const std::string& program,
                                const std::vector<std::string>& args) {
      if (program == "/usr/bin/systemctl" && args.size() == 3 && args[1] == "restart" &&
          args[2] == "vantorelwick-setup-agent.service") {
        tokensAtStart_.push_back(agentToken(testing::slurp(data + "/agent.yaml")));
      }
      return base(c, program, args);
    };
    auto s = wsl ? InstallWSLBackend(*e, ctx_, m.plan) : Install(*e, ctx_, m.plan);
    ASSERT_TRUE(s) << s.error().Message() << "\n--- postgres.log\n"
                   << testing::slurp(data + "/postgres.log") << "\n--- quorlane.log\n"
                   << testing::slurp(data + "/quorlane.log") << "\n--- agent.log\n"
                   << testing::slurp(data + "/agent.log");
  }

  // A session of the local admin on the installed server.
  std::string localSession() {
    nlohmann::ordered_json session;
    EXPECT_TRUE(apiRequestBody(ctx_, m_->plan.APIURL, "/api/auth/local-session", "", std::nullopt,
                               &session));
    return session.value("token", "");
  }
  nlohmann::ordered_json servers(const std::string& token) {
    nlohmann::ordered_json out;
    EXPECT_TRUE(apiRequestBody(ctx_, m_->plan.APIURL, "/api/servers", token, std::nullopt, &out));
    return out;
  }

  const Context ctx_ = Context::Background();
  std::optional<Machine> m_;
  std::vector<std::string> tokensAtStart_;
};

TEST_F(LocalInstall, EnrollsTheAgentOnceAndKeepsSecretsOutOfItsRecords) {
  Machine& m = *m_;
  const std::string data = m.plan.DataPath;
  install(false);
  if (HasFatalFailure()) return;
  EXPECT_EQ(sequence(m.emitted), kFirstRun);
  EXPECT_TRUE(m.emitted.back().Done && m.emitted.back().OK);
  EXPECT_EQ(m.emitted.back().Message, "All mandatory checks passed");
  EXPECT_EQ(m.emitted[8].Version, "1.2.3");

  // checklist.json: the component events; setup.log: every event, one line each.
  auto checklist = nlohmann::ordered_json::parse(testing::slurp(data + "/checklist.json"));
  ASSERT_EQ(checklist.size(), m.emitted.size() - 1);
  EXPECT_EQ(checklist[4]["component"], "PostgreSQL");
  const std::string log = testing::slurp(data + "/setup.log");
  EXPECT_EQ(lines(log).size(), m.emitted.size());
  auto creds = nlohmann::ordered_json::parse(testing::slurp(data + "/credentials.json"));
  for (const auto& [key, secret] : creds.items()) {
    EXPECT_EQ(log.find(secret.get<std::string>()), std::string::npos) << key;
  }
  EXPECT_EQ(testing::slurp(data + "/plan.json").find(m.plan.AdminPassword), std::string::npos);
  EXPECT_EQ(testing::modeOf(data + "/setup.log"), 0600u);

  // Enrolled with a one-time token that is gone afterwards; the agent is online.
  ASSERT_EQ(tokensAtStart_.size(), 1u);
  EXPECT_EQ(tokensAtStart_[0].size(), 66u) << tokensAtStart_[0];  // 64 hex in quotes
  EXPECT_EQ(agentToken(testing::slurp(data + "/agent.yaml")), "\"\"");
  EXPECT_EQ(testing::modeOf(data + "/agent.yaml"), 0600u);
  const std::string token = localSession();
  auto list = servers(token);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["status"], "online");

  // The Windows session check against this backend.
  auto windows = m.engine();
  EXPECT_TRUE(VerifyWindowsSession(*windows, ctx_, token));
  {
    auto made = runProgram(
        ctx_, "/usr/bin/curl",
        {"-sS", "--fail", "--noproxy", "*", "-X", "POST", "-H", "Authorization: Bearer " + token,
         "-H", "Content-Type: application/json", "-d",
         R"({"email":"viewer@example.com","password":"viewer-password-123","role":"viewer"})",
         "http://127.0.0.1:8080/api/users"});
    ASSERT_TRUE(made.ok()) << made.output;
    nlohmann::ordered_json login;
    ASSERT_TRUE(apiRequestBody(ctx_, m.plan.APIURL, "/api/auth/login", "",
                               nlohmann::ordered_json{{"email", "viewer@example.com"},
                                                      {"password", "viewer-password-123"}},
                               &login));
    auto viewer = VerifyWindowsSession(*windows, ctx_, login["token"].get<std::string>());
    ASSERT_FALSE(viewer);
    EXPECT_EQ(viewer.error().Message(),
              "Windows connection is not an administrator session on this backend");
  }
  auto bad = VerifyWindowsSession(*windows, ctx_, std::string(64, 'a'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "control plane returned HTTP 401; check access settings and logs");
}

// A second run, as the WSL backend: the agent's identity stands, no token is
// asked for, the ports belong to our own services, and the desktop app is left
// to the Windows wizard.
TEST_F(LocalInstall, ARerunAsTheWSLBackendKeepsTheAgentsIdentity) {
  Machine& m = *m_;
  const std::string data = m.plan.DataPath;
  m.steps.Note("set-up: the first installation");
  install(false);
  if (HasFatalFailure()) return;
  ASSERT_EQ(tokensAtStart_.size(), 1u);
  const std::string token = localSession();
  ASSERT_EQ(servers(token).size(), 1u);
  const auto firstRun = m.emitted;
  m.emitted.clear();
  const size_t pkexecBefore = m.fake.count("/usr/bin/pkexec");
  testing::spit(m.dir / "wsl-owned", "Vantorelwick WSL v1\n");

  m.steps.Note("the rerun as the WSL backend");
  install(true);
  if (HasFatalFailure()) return;
  ASSERT_EQ(tokensAtStart_.size(), 2u);
  EXPECT_EQ(tokensAtStart_[1], "\"\"");
  EXPECT_EQ(m.emitted[4], (Event{.Component = "PostgreSQL",
                                 .Status = "Already available",
                                 .Message = "Verified",
                                 .Path = data + "/postgres",
                                 .Version = m.emitted[4].Version}));
  EXPECT_EQ(servers(token).size(), 1u);
  auto wslSequence = kFirstRun;
  wslSequence[4].second = "Already available";
  wslSequence.erase(wslSequence.begin() + 10, wslSequence.begin() + 12);
  wslSequence.insert(wslSequence.begin() + 10, P{"Windows desktop app", "Skipped"});
  EXPECT_EQ(sequence(m.emitted), wslSequence);
  EXPECT_EQ(m.fake.count("/usr/bin/pkexec"), pkexecBefore);  // sudo -n in the backend
  const size_t logged = lines(testing::slurp(data + "/setup.log")).size();
  EXPECT_EQ(logged, firstRun.size() + wslSequence.size());
}

TEST(Install, FailedStepEndsWithSummaryAndChecklist) {
  VL_REQUIRE_NOT_ROOT();
  Machine m;
  VL_SKIP_UNLESS(testing::testDockerHost(), "VL_TEST_DOCKER_HOST is not set");
  m.plan.Database = "existing";
  m.plan.DatabaseURL = "postgres://app:sekrit-pw@127.0.0.1:1/app?sslmode=disable";
  m.plan.AdminPassword = "sekrit-admin";
  // While another run holds the lock: refused at once, nothing logged.
  {
    const std::string lockDir = m.home + "/.cache/vantorel-wick-setup";
    std::filesystem::create_directories(lockDir);
    int lock = ::open((lockDir + "/setup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    auto busy = m.engine();
    auto refused = Install(*busy, Context::Background(), m.plan);
    ::close(lock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "another setup is already running");
    EXPECT_TRUE(m.emitted.empty());
    EXPECT_FALSE(std::filesystem::exists(m.plan.DataPath + "/setup.log"));
    EXPECT_FALSE(std::filesystem::exists(m.plan.DataPath + "/plan.json"));
  }
  auto e = m.engine();
  auto s = Install(*e, Context::Background(), m.plan);
  ASSERT_FALSE(s);
  ASSERT_GE(m.emitted.size(), 2u) << s.error().Message();
  const Event& summary = m.emitted.back();
  EXPECT_TRUE(summary.Component.empty() && summary.Done && !summary.OK);
  EXPECT_EQ(m.emitted[m.emitted.size() - 2].Component, "PostgreSQL");
  EXPECT_EQ(m.emitted[m.emitted.size() - 2].Status, "Failed");
  EXPECT_EQ(m.emitted[m.emitted.size() - 2].Path, "127.0.0.1:1/app");
  auto checklist =
      nlohmann::ordered_json::parse(testing::slurp(m.plan.DataPath + "/checklist.json"));
  EXPECT_EQ(checklist.back()["status"], "Failed");
  for (const std::string file : {"/setup.log", "/checklist.json"}) {
    const std::string text = testing::slurp(m.plan.DataPath + file);
    EXPECT_EQ(text.find("sekrit"), std::string::npos) << file << ": " << text;
  }
  // plan.json keeps the database choice (it binds the data folder), never the password.
  EXPECT_EQ(testing::slurp(m.plan.DataPath + "/plan.json").find("sekrit-admin"), std::string::npos);
  // The URL as `defaults` shows it (password masked) stands for the saved one.
  Plan shown = m.plan;
  shown.DatabaseURL = maskedDatabaseURL(m.plan.DatabaseURL);
  EXPECT_EQ(shown.DatabaseURL, "postgres://app:redacted@127.0.0.1:1/app?sslmode=disable");
  m.emitted.clear();
  auto masked = m.engine();
  auto rerun = Install(*masked, Context::Background(), shown);
  ASSERT_FALSE(rerun);
  ASSERT_GE(m.emitted.size(), 2u) << rerun.error().Message();
  EXPECT_EQ(m.emitted[m.emitted.size() - 2].Component, "PostgreSQL");

  // The same data folder cannot switch to an installed database.
  m.plan.Database = "install";
  m.emitted.clear();
  auto again = m.engine();
  auto switched = Install(*again, Context::Background(), m.plan);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().Message(),
            "an existing setup cannot switch database or server mode in the same data folder; "
            "keep its original choices");
  EXPECT_TRUE(m.emitted.empty());
}

TEST(Install, PlanChecksComeBeforeAnyWork) {
  VL_REQUIRE_NOT_ROOT();
  Machine m;
  m.plan.Mode = "remote";
  m.plan.APIURL = "http://127.0.0.1:9";
  m.plan.AppPath = m.home + "/Vantorelwick";
  auto e = m.engine();
  auto s = Install(*e, Context::Background(), m.plan);
  ASSERT_FALSE(s);
  ASSERT_EQ(m.emitted.size(), 1u);
  EXPECT_EQ(m.emitted[0], (Event{.Component = "Requirements",
                                 .Status = "Failed",
                                 .Message = "app location must end in vantorel-wick",
                                 .Done = true}));

  // The WSL backend takes only local plans, before any check.
  m.plan = DefaultLinuxPlan(m.home);
  m.plan.Mode = "remote";
  m.emitted.clear();
  auto wsl = m.engine();
  auto remoteWSL = InstallWSLBackend(*wsl, Context::Background(), m.plan);
  ASSERT_FALSE(remoteWSL);
  EXPECT_EQ(remoteWSL.error().Message(), "WSL backend setup requires a local Linux plan");
  EXPECT_TRUE(m.emitted.empty());
}

}  // namespace
}  // namespace vl::setup
