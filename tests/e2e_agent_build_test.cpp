// Image builds in the real vl-agent program (its small thread stacks, its start-up)
// on the test engine, from a Git remote served over smart HTTP; the control plane
// is the scripted one, which speaks the real gRPC protocol.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/stream/fake_control_plane.h"
#include "internal/shared/gitsource/testsupport/git_http_host.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/text/ids.h"
#include "tests/support/system_fixture.h"

namespace vl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace gt = gitsource::testsupport;
using agent::stream::testing::FakeControlPlane;
using agent::stream::testing::Received;
using ::agent::v1::BuildStatus;
using ::testing::HasSubstr;

bool finalPhase(::agent::v1::BuildPhase p) {
  return p == ::agent::v1::BUILD_PHASE_SUCCEEDED || p == ::agent::v1::BUILD_PHASE_FAILED ||
         p == ::agent::v1::BUILD_PHASE_CANCELLED;
}

struct AgentBuildTest : ::testing::Test {
  gt::TempDir tmp;
  std::unique_ptr<gt::GitHttpHost> git;
  FakeControlPlane cp;
  std::optional<systemtest::BackgroundProcess> agent;
  std::string host, buildDir;
  std::vector<std::string> tags;

  void SetUp() override {
    const char* h = std::getenv("VL_TEST_DOCKER_HOST");
    VL_SKIP_UNLESS(h && *h, "VL_TEST_DOCKER_HOST is not set; no container engine to test with");
    host = h;
    buildDir = tmp.path() + "/agent/builds";
    cp.AddToken("tok");
  }
  void TearDown() override {
    agent.reset();
    for (const auto& t : tags) (void)systemtest::RunDocker(host, {"rmi", "-f", t});
  }

  void serve(const std::string& script) {
    auto out = gt::GitScript(tmp.path(), script);
    ASSERT_TRUE(out) << out.error().Message();
    gt::GitHttpHostOptions o;
    o.project_root = tmp.path() + "/repos";
    auto g = gt::GitHttpHost::Start(o);
    ASSERT_TRUE(g) << g.error().Message();
    git = std::move(*g);
  }

  void startAgent() {
    fs::create_directories(tmp.path() + "/agent");
    ::chmod((tmp.path() + "/agent").c_str(), 0700);
    ProcessOptions o;
    o.argv = {VL_AGENT_BIN,
              "--server=" + cp.Addr(),
              "--token=tok",
              "--state-path=" + tmp.path() + "/agent/state.json",
              "--container-host=" + host,
              "--allow-builds",
              "--build-dir=" + buildDir};
    agent.emplace("vl-agent", o);
  }

  ::agent::v1::ControlMessage build(const std::string& id, const std::string& contextPath) {
    ::agent::v1::ControlMessage m;
    auto* b = m.mutable_build_image();
    b->set_build_id(id);
    b->set_image_tag("vl-agent-build-e2e/" + vl::RandomHex(4) + ":" + vl::RandomHex(4));
    tags.push_back(b->image_tag());
    b->set_repo_url(git->URL("app.git"));
    b->set_git_ref("main");
    b->set_context_path(contextPath);
    b->set_no_cache(true);
    return m;
  }

  // The build's status messages once its final one arrived.
  std::vector<BuildStatus> waitFinal(const std::string& id) {
    bool done = cp.WaitFor(
        [&](const std::vector<Received>& all) {
          for (const auto& r : all)
            if (r.msg.has_build_status() && r.msg.build_status().build_id() == id &&
                finalPhase(r.msg.build_status().phase()))
              return true;
          return false;
        },
        180s);
    EXPECT_TRUE(done) << agent->Log();
    std::vector<BuildStatus> out;
    for (const auto& r : cp.Messages())
      if (r.msg.has_build_status() && r.msg.build_status().build_id() == id)
        out.push_back(r.msg.build_status());
    return out;
  }
};

// The repository root as the context: its .git folder and a tree 64 folders deep
// with long names, a .dockerignore with an exception line (which makes the walk
// enter ignored folders), and the clone of a build that never finished.
TEST_F(AgentBuildTest, DeepRepositoryRootBuildsAndLeftoversGo) {
  const std::string leaf = vl::RandomHex(8);
  std::string deep;
  for (int i = 0; i < 64; ++i)
    deep +=
        fmt::format("{}level-{:02}-with-a-rather-long-folder-name-for-the-walk", i ? "/" : "", i);
  ASSERT_NO_FATAL_FAILURE(serve(
      "git init -q -b main work && cd work\n"
      "mkdir -p '" +
      deep + "' && echo " + leaf + " > '" + deep + "/leaf.txt'\n" +
      "printf 'FROM busybox:latest\\nCOPY . /ctx\\nRUN cat /ctx/" + deep +
      "/leaf.txt && test -f /ctx/.git/HEAD && test -d /ctx/.git/refs/heads && echo git folder "
      "sent && test ! -e /ctx/skip.log && cat /ctx/keep.log\\n' > Dockerfile\n"
      "printf '*.log\\n!keep.log\\n' > .dockerignore\n"
      "echo left-out > skip.log && echo kept > keep.log\n"
      "git add -A && git commit -qm deep\n"
      "git clone -q --bare . ../repos/app.git\n"));
  // What a build cut off by a crash leaves behind.
  fs::create_directories(buildDir + "/build-a1b2c3/src/.git");
  std::ofstream(buildDir + "/build-a1b2c3/src/.git/HEAD") << "ref: refs/heads/main\n";
  ::chmod(buildDir.c_str(), 0700);

  cp.SendOnConnect(build("deep", "."));
  startAgent();
  auto got = waitFinal("deep");
  ASSERT_FALSE(got.empty()) << agent->Log();
  std::string log;
  for (const auto& s : got) log += s.log();
  EXPECT_EQ(got.back().phase(), ::agent::v1::BUILD_PHASE_SUCCEEDED) << got.back().message() << "\n"
                                                                    << log << agent->Log();
  EXPECT_THAT(log, HasSubstr(leaf));
  EXPECT_THAT(log, HasSubstr("git folder sent"));
  EXPECT_THAT(log, HasSubstr("kept"));
  EXPECT_FALSE(agent->Exited()) << agent->Log();
  EXPECT_THAT(agent->Log(), HasSubstr("msg=\"removed leftovers of earlier builds\""));
  // The stale clone went at start-up, this build's scratch tree when it ended.
  EXPECT_TRUE(fs::is_empty(buildDir)) << agent->Log();
}

// A build folder another local account could have prepared: a link to a folder
// of its choosing (once made root change the mode of its target), or a folder it
// owns (where it could swap the checkout between clone and archive). The build is
// refused with the reason and nothing behind the link is changed.
TEST_F(AgentBuildTest, UnsafeBuildFoldersAreRefused) {
  ASSERT_NO_FATAL_FAILURE(
      serve("git init -q -b main work && cd work\n"
            "printf 'FROM busybox:latest\\n' > Dockerfile\n"
            "git add -A && git commit -qm one\n"
            "git clone -q --bare . ../repos/app.git\n"));
  const std::string target = tmp.path() + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  const std::string link = tmp.path() + "/link", foreign = tmp.path() + "/foreign";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  VL_SKIP_UNLESS(::geteuid() == 0, "a folder of another user needs root to make");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  struct Case {
    std::string dir, why;
  } cases[] = {{link, "it is a symbolic link"}, {foreign, "not by the agent's user"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    buildDir = c.dir;
    const std::string id = "unsafe-" + std::to_string(++n);
    cp.SendOnConnect(build(id, "."));
    startAgent();
    auto got = waitFinal(id);
    ASSERT_FALSE(got.empty()) << agent->Log();
    EXPECT_EQ(got.back().phase(), ::agent::v1::BUILD_PHASE_FAILED);
    EXPECT_THAT(got.back().message(),
                HasSubstr("failed to create build directory: \"" + c.dir + "\" can't be used: "));
    EXPECT_THAT(got.back().message(), HasSubstr(c.why));
    agent.reset();
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::is_empty(target));
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(fs::is_empty(foreign));
}

}  // namespace
}  // namespace vl::e2e
