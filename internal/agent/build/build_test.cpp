// Builds from a Git remote served over smart HTTP, against the test engine.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/build/build.h"
#include "internal/agent/docker/images.h"
#include "internal/agent/docker/testing_engine.h"
#include "internal/shared/gitsource/testsupport/git_http_host.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/text/ids.h"

namespace vl::agent::build {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
namespace gt = gitsource::testsupport;

const Context& bg() {
  static Context c = Context::Background();
  return c;
}

struct BuildTest : ::testing::Test {
  gt::TempDir tmp;
  std::unique_ptr<gt::GitHttpHost> host;
  std::shared_ptr<docker::Client> engine;
  std::string url, mainHead, first, outsideOnly;
  std::vector<std::string> tags;
  std::string log;
  std::vector<std::string> phases;

  void SetUp() override {
    const char* h = std::getenv("VL_TEST_DOCKER_HOST");
    VL_SKIP_UNLESS(h && *h, "VL_TEST_DOCKER_HOST is not set; no container engine to test with");
    engine = *docker::NewClientForRuntime("docker", h);
    // main: first -> second (changes only docs/, outside the app context)
    //       -> third (changes app/); tag v1 at first; branch old at first.
    // A file of this run's own in the context: the engine's build cache
    // outlives test runs, and a cached RUN step would print nothing.
    auto out = gt::GitScript(tmp.path(), R"(
      git init -q -b main work && cd work
      mkdir -p app docs && printf 'FROM busybox:latest\nARG GREETING\nCOPY . /app\nRUN cat /app/msg\n' > app/Dockerfile
      echo )" + vl::RandomHex(8) + R"( > app/run-id
      echo hello > app/msg && echo doc > docs/readme && printf 'skip\n' > app/.dockerignore && echo x > app/skip
      git add . && git commit -qm first && git tag v1 && git branch old
      echo doc2 > docs/readme && git commit -qam second
      echo hello2 > app/msg && git commit -qam third
      git clone -q --bare . ../repos/app.git
      printf '%s %s %s\n' $(git rev-parse main main~2 main~1)
    )");
    ASSERT_TRUE(out) << out.error().Message();
    std::istringstream in(*out);
    in >> mainHead >> first >> outsideOnly;
    gt::GitHttpHostOptions o;
    o.project_root = tmp.path() + "/repos";
    auto hh = gt::GitHttpHost::Start(o);
    ASSERT_TRUE(hh) << hh.error().Message();
    host = std::move(*hh);
    url = host->URL("app.git");
  }
  void TearDown() override {
    if (!engine) return;
    for (const auto& t : tags) (void)docker::RemoveImage(bg(), *engine, t, true);
  }

  ::agent::v1::BuildImageCommand cmd(const std::string& ref, const std::string& commit) {
    ::agent::v1::BuildImageCommand c;
    c.set_image_tag("vl-build-test/" + vl::RandomHex(4) + ":" + vl::RandomHex(4));
    tags.push_back(c.image_tag());
    c.set_repo_url(url);
    c.set_git_ref(ref);
    c.set_git_commit(commit);
    c.set_context_path("app");
    c.set_settings_key("settings-" + vl::RandomHex(4));
    (*c.mutable_build_args())["GREETING"] = "hi";
    return c;
  }
  vl::Result<Result> run(const ::agent::v1::BuildImageCommand& c, Seams seams = {}) {
    log.clear();
    phases.clear();
    return build::Run(
        bg(), *engine, c, "docker", tmp.path() + "/builds", 0,
        [&](::agent::v1::BuildPhase p, const std::string& m) {
          phases.push_back(std::to_string(p) + " " + m);
        },
        [&](std::string_view s) { log.append(s); }, seams);
  }
};

TEST_F(BuildTest, BranchTagReuseAndErrors) {
  // A branch at its tip through the classic builder.
  auto c = cmd("main", "");
  auto r = run(c);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << log;
  EXPECT_FALSE(r->Reused);
  EXPECT_THAT(log,
              HasSubstr("Buildx is unavailable on this server; using Docker's classic builder."));
  EXPECT_THAT(log, HasSubstr("hello2"));  // the RUN step's output
  EXPECT_EQ(phases.size(), 2u);
  auto insp = docker::InspectImage(bg(), *engine, c.image_tag());
  ASSERT_TRUE(insp.Found);
  EXPECT_EQ(insp.Labels["vantorelwick.content-key"].size(), 64u);
  EXPECT_TRUE(fs::is_empty(tmp.path() + "/builds"));  // the scratch directory is gone

  // The same tag again: reused without a clone.
  r = run(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Reused);
  EXPECT_TRUE(phases.empty());
  EXPECT_THAT(log, HasSubstr("already exists on this server"));

  // A tag: the branch try finds nothing, the tag try builds the first commit.
  auto t = cmd("v1", "");
  r = run(t);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(log, HasSubstr("hello\n"));

  // The commit that only changed files outside the context, with the same
  // settings: served by tagging the image built from the first commit.
  auto same = cmd("main", outsideOnly);
  same.set_settings_key(t.settings_key());
  r = run(same);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Reused);
  EXPECT_THAT(log, HasSubstr("Nothing in the build context or build settings changed"));
  EXPECT_EQ(phases.size(), 1u);  // cloning only
  EXPECT_TRUE(docker::InspectImage(bg(), *engine, same.image_tag()).Found);

  struct Case {
    std::string ref, commit, want;
  };
  for (const auto& k : std::vector<Case>{
           {"nope", "", "branch or tag \"nope\" not found in the repository"},
           {"main", mainHead.substr(0, 7), "invalid commit \"" + mainHead.substr(0, 7) + "\""},
           {"old", mainHead, "commit " + mainHead.substr(0, 7) + " not found on old"},
       }) {
    auto e = run(cmd(k.ref, k.commit));
    ASSERT_FALSE(e) << k.ref;
    EXPECT_EQ(e.error().Message(), k.want);
  }
  auto bad = cmd("main", "");
  bad.set_context_path("missing");
  EXPECT_EQ(run(bad).error().Message(), "build context: \"missing\" not found in the repository");
}

TEST_F(BuildTest, DiskSpaceAndTimeout) {
  auto c = cmd("main", "");
  Seams low{[](const std::string&) -> vl::Result<uint64_t> { return (uint64_t{1} << 30) - 1; }};
  auto r = run(c, low);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "only 1023 MB of disk space free on this server — at least 1024 MB is needed to build");
  EXPECT_TRUE(phases.empty());
  Seams enough{[](const std::string&) -> vl::Result<uint64_t> { return uint64_t{1} << 30; }};
  c.set_timeout_seconds(1);
  // The remote stalls: the deadline passes during the clone.
  host->SetMode(gt::GitHttpHost::Mode::Stall);
  r = run(c, enough);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "build timed out after 1s");
}

TEST_F(BuildTest, BuildxThroughTheDockerProgram) {
  // A docker program that records its argv and the build argument's value in
  // its environment, and "loads" the image by tagging busybox.
  const std::string bin = tmp.path() + "/bin";
  fs::create_directories(bin);
  {
    std::ofstream f(bin + "/docker");
    f << "#!/bin/sh\n"
         "if [ \"$1\" = buildx ]; then exit 0; fi\n"
         "printf '%s\\n' \"$@\" > "
      << tmp.path()
      << "/argv\n"
         "echo \"GREETING=$GREETING\" > "
      << tmp.path()
      << "/env\n"
         "echo step one\n"
         "while [ \"$1\" != --tag ]; do shift; done\n"
         "/usr/local/bin/docker --host \"$VL_HOST\" tag busybox:latest \"$2\"\n";
  }
  fs::permissions(bin + "/docker", fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  setenv("VL_HOST", engine->Host().c_str(), 1);
  ScopeExit restore([oldPath] { setenv("PATH", oldPath.c_str(), 1); });

  auto c = cmd("main", "");
  c.set_target("final");
  auto r = run(c);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << log;
  EXPECT_THAT(log, HasSubstr("step one"));
  std::ifstream a(tmp.path() + "/argv"), e(tmp.path() + "/env");
  std::stringstream as, es;
  as << a.rdbuf();
  es << e.rdbuf();
  EXPECT_EQ(es.str(), "GREETING=hi\n");
  std::string argv = as.str();
  EXPECT_THAT(argv, HasSubstr("buildx\nbuild\n--load\n--progress=plain\n--tag\n" + c.image_tag()));
  EXPECT_THAT(
      argv,
      HasSubstr("--target\nfinal\n--build-arg\nGREETING\n--label\nvantorelwick.content-key="));
  EXPECT_THAT(argv, ::testing::Not(HasSubstr("hi\n")));  // the value stays off the command line

  auto bad = cmd("main", "");
  (*bad.mutable_build_args())["1BAD"] = "x";
  EXPECT_EQ(run(bad).error().Message(), "invalid build argument name \"1BAD\"");
}

}  // namespace
}  // namespace vl::agent::build
