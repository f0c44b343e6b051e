/*
 * Runs the preflight in WSL mode on a prepared Machine, changing one thing per case and comparing
 * the exact error message. Each case gets a fresh Machine and engine, then its own change, and for
 * the port cases a real listener on 8080. A separate test covers the refusal of an empty session
 * token.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/setup/host_fixture.h"

namespace vl::setup {
namespace {

using testing::Machine;

TEST(PreflightWSL, ChecksInOrder) {
  VL_REQUIRE_NOT_ROOT();
  // `arrange` runs after the engine has been built and may change both it and the machine. An
  // empty `want` means the preflight must succeed.
  struct Case {
    std::string name;
    std::function<void(Machine&, Engine&)> arrange;
    std::string want;
  };
  std::vector<Case> cases = {
      {"prepared distribution", [](Machine&, Engine&) {}, ""},
      {"the app is not needed",
       [](Machine& m, Engine&) {
         // The manifest is written anew after the removal, so it no longer lists the app.
         m.files.erase("app/Vantorelwick");
         m.writeManifest();
       },
       ""},
      {"root", [](Machine&, Engine& e) { e.host.effectiveUser = [] { return uid_t{0}; }; },
       "run the backend helper as vantorwick, not root"},
      {"no marker", [](Machine& m, Engine&) { ::unlink((m.dir / "wsl-owned").c_str()); },
       "this WSL distribution is not owned by Vantorelwick setup"},
      {"marker of another version",
       [](Machine& m, Engine&) { testing::spit(m.dir / "wsl-owned", "Vantorelwick WSL v2\n"); },
       "this WSL distribution is not owned by Vantorelwick setup"},
      {"another release",
       [](Machine& m, Engine&) { m.setRelease("ID=ubuntu\nVERSION_ID=22.04\n"); },
       "the dedicated WSL backend requires Ubuntu 24.04"},
      {"foreign data",
       [](Machine& m, Engine&) {
         std::filesystem::create_directories(m.plan.DataPath);
         testing::spit(m.plan.DataPath + "/x", "x");
       },
       "existing data is not owned by setup"},
      {"no payload agent",
       [](Machine& m, Engine&) {
         m.files.erase("vl-agent");
         m.writeManifest();
       },
       "payload manifest is missing vl-agent"},
      {"no user services", [](Machine& m, Engine&) { m.fake.userSession = false; },
       "WSL systemd user services are unavailable; restart the dedicated distribution and retry"},
      {"short of disk space",
       [](Machine&, Engine& e) {
         // One byte below the limit, 2147483647, which is the largest value still refused.
         e.host.freeSpace = [](const std::string&) -> Result<uint64_t> { return (2ull << 30) - 1; };
       },
       "WSL backend needs at least 2 GB free disk space"},
      {"our unit copy naming another data folder",
       [](Machine& m, Engine& e) {
         // The data folder must be marked as setup's own before jobLinux fills it, or the run
         // would end at the foreign data check and never reach the ports.
         ASSERT_TRUE(prepareRoot(m.plan.DataPath));
         auto s = e.jobLinux(Context::Background(), "quorlane", {"/bin/sleep", "600"}, {}, m.plan);
         ASSERT_TRUE(s);
         // Another listener on 8080, and the copy rewritten for another folder.
         testing::spit(m.plan.DataPath + "/quorlane.service", "[Service]\nWorkingDirectory=/x\n");
       },
       "port 8080 belongs to another service"},
      {"our unit copy, another process on the port",
       [](Machine& m, Engine& e) {
         // Here the unit copy names the right data folder, so the refusal comes from the listener,
         // which is held by the test process and not by the service.
         ASSERT_TRUE(prepareRoot(m.plan.DataPath));
         auto s = e.jobLinux(Context::Background(), "quorlane", {"/bin/sleep", "600"}, {}, m.plan);
         ASSERT_TRUE(s);
       },
       "cannot verify ownership of port 8080"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Written before `arrange`, so that a case can delete or overwrite it.
    testing::spit(m.dir / "wsl-owned", "Vantorelwick WSL v1\n");
    // Without a Docker host to test against, the plan switches to a runtime for which the
    // preflight skips the socket check.
    if (!testing::testDockerHost()) m.plan.Runtime = "install-docker";
    auto e = m.engine();
    e->wslBackend = true;
    c.arrange(m, *e);
    // A failed ASSERT inside the lambda leaves only the lambda, so the test itself has to stop
    // here.
    if (::testing::Test::HasFatalFailure()) return;
    // The port cases need the port taken by someone else than the service.
    std::optional<int> held;
    // The listener depends on the wording of the case name: a port case renamed without this
    // prefix would run with the port free.
    if (c.name.starts_with("our unit copy")) {
      held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(8080);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(*held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(*held, 1), 0);
    }
    auto s = Preflight(*e, Context::Background(), m.plan);
    // Closed before the checks, because a failing ASSERT returns from the test and would leave the
    // socket open.
    if (held) ::close(*held);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
}

TEST(VerifyWindowsSession, NeedsAToken) {
  Engine e;
  // A bare engine is enough, since the empty token is refused before any request is made.
  auto s = VerifyWindowsSession(e, Context::Background(), "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "a Windows-side session token is required");
}

}  // namespace
}  // namespace vl::setup
