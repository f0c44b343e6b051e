// One push webhook delivery end to end over HTTP: verification, three linked
// Compose files synced from git http-backend on 127.0.0.1 (a clone each), and
// the redeploy submissions of their automatic-deploy deployments (the gate
// itself stubbed to "dispatched"). Hosting services give up after about 10 s.
// Needs VL_TEST_DATABASE_URL (scripts/test-services).

#include <filesystem>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bench_db.h"
#include "internal/quorlane/api/router.h"
#include "internal/quorlane/auth/passwords.h"
#include "internal/quorlane/auth/token.h"
#include "internal/quorlane/httpserver/server.h"
#include "internal/quorlane/httpserver/testclient.h"
#include "internal/quorlane/store/store.h"
#include "internal/schema/testdb.h"
#include "internal/shared/crypto/cipher.h"
#include "internal/shared/gitsource/gitsource.h"
#include "internal/shared/gitsource/testsupport/git_http_host.h"
#include "internal/shared/text/ids.h"

namespace vl {
namespace {

namespace gs = gitsource;

// Builds a complete system inside one process and then times a GitLab-style push request posted to
// it over HTTP. Env's constructor works in dependency order: database, store, git repository on
// disk, git host, records that point at that host, then the HTTP server on a thread of its own.
// The benchmark function keeps one Env and sends the same stored body, path and token in each
// iteration, so setup stays out of the timed loop. A checked step that fails in setup throws. The
// destructor stops the server before the members it uses go away.
struct Env {
  gs::testsupport::TempDir tmp;
  std::optional<schema::TestDatabase> db;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<auth::Manager> manager;
  std::unique_ptr<gs::testsupport::GitHttpHost> host;
  std::unique_ptr<httpserver::Server> server;
  std::thread serving;
  std::string hook, secret, body;

  Env() {
    auto d = bench::MigratedDatabase();
    if (!d) throw std::runtime_error(d.error().Message());
    db.emplace(std::move(*d));
    auto s = store::Store::Open(Context::Background(), db->URL());
    if (!s) throw std::runtime_error(s.error().Message());
    st = std::move(*s);
    // The key exists only in this process, so anything encrypted under it can't be read by a later
    // run.
    auto cipher = crypto::NewCipher(RandomBytes(32));
    st->SetCipher(std::make_shared<const crypto::Cipher>(std::move(*cipher)));
    manager = std::make_unique<auth::Manager>("bench-secret", api::LiveUserLookup(*st));

    std::string root = tmp.path() + "/repos";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(tmp.path() + "/clones");
    gs::Settings gset;
    gset.allow_loopback_for_tests = true;
    gset.temp_dir = tmp.path() + "/clones";
    // This call takes no object, so the settings hold for the whole process. They have to be in
    // place before the first delivery makes a clone from the loopback git host.
    gs::SetSettings(gset);
    // A repository with some history and three Compose files.
    auto out = gs::testsupport::GitScript(tmp.path(), R"(
      git init -q -b main work && cd work
      for i in $(seq 1 200); do echo $i > file.txt; git add file.txt; git commit -qm "c$i"; done
      for n in a b c; do printf 'services:\n  %s:\n    image: nginx\n' $n > $n.yml; done
      git add . && git commit -qm files && git clone -q --bare . ../repos/app.git
    )");
    // The script leaves 201 commits on main: 200 that rewrite file.txt and one that adds a.yml,
    // b.yml and c.yml. The bare clone lands in repos/app.git, under the root the git host is given
    // next.
    if (!out) throw std::runtime_error(out.error().Message());
    auto h = gs::testsupport::GitHttpHost::Start({.project_root = root});
    if (!h) throw std::runtime_error(h.error().Message());
    host = std::move(*h);

    Context ctx = Context::Background();
    store::GitRepository repo;
    repo.Name = "app";
    repo.Provider = "gitlab";
    repo.URL = host->URL("app.git");
    repo.DefaultBranch = "main";
    // The token is stored with the repository and also kept in secret, because each delivery has
    // to present the same value in its X-Gitlab-Token header.
    repo.WebhookSecret = secret = RandomToken();
    auto repo_id = st->CreateGitRepository(ctx, repo, "");
    if (!repo_id) throw std::runtime_error(repo_id.error().Message());
    auto server_id = st->CreateServer(ctx, "host", "linux", "amd64", "1", "digest", std::nullopt);
    // The stored text says "image: old" while the linked file in the repository says nginx, so the
    // first delivery meets a difference. Later ones find the same commit again, since nothing
    // pushes to the repository.
    for (std::string n : {"a", "b", "c"}) {
      auto f = st->CreateComposeFile(ctx, n, "services:\n  x:\n    image: old\n", "");
      (void)st->SetComposeFileGitLink(ctx, *f, *repo_id, "main", n + ".yml");
      store::NewDeployment nd;
      nd.ComposeFileID = *f;
      nd.ServerID = *server_id;
      nd.AutoDeploy = true;
      (void)st->InsertDeployment(ctx, nd);
    }
    api::Deps deps{
        .log = log::Logger([](std::string_view) {}), .st = st.get(), .manager = manager.get()};
    deps.push_redeploy = [](const Context&, const store::Deployment&,
                            const std::string&) -> Result<std::string> {
      // Answers at once, so no redeploy is carried out and no agent has to exist for the "host"
      // server record.
      return std::string("dispatched");
    };
    server = std::make_unique<httpserver::Server>(httpserver::ServerOptions{.addr = "127.0.0.1:0"},
                                                  api::NewRouter(deps));
    // Listening comes before the thread starts. A failure here can still throw, whereas unwinding
    // past a joinable std::thread would end the program.
    if (auto l = server->Listen(); !l) throw std::runtime_error(l.error().Message());
    serving = std::thread([this] { (void)server->Serve(); });
    hook = "/api/webhooks/git/" + *repo_id;
    // The ref names main, the same branch the three files are linked to. The checkout_sha is a
    // fixed value and isn't taken from the repository made above.
    body =
        R"({"object_kind":"push","ref":"refs/heads/main","checkout_sha":"0123456789abcdef0123456789abcdef01234567"})";
  }
  ~Env() {
    // Serve occupies the thread, so the join has to follow the shutdown.
    server->Shutdown(std::chrono::milliseconds(500));
    serving.join();
  }
};

void BM_PushDelivery_ThreeLinkedFiles(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count. The
  // static Env is built on the first call and shared by the rest.
  static Env env;
  for (auto _ : state) {
    auto r = httpserver::testing::Fetch(env.server->Addr(), "POST", env.hook,
                                        {{"X-Gitlab-Event", "Push Hook"},
                                         {"X-Gitlab-Token", env.secret},
                                         {"Content-Type", "application/json"}},
                                        env.body);
    if (!r || r->status != 200) {
      state.SkipWithError(r ? r->body.c_str() : r.error().Message().c_str());
      return;
    }
  }
}
// The work is done on the server's threads, which the benchmark thread's CPU time would miss, so
// wall time is measured.
BENCHMARK(BM_PushDelivery_ThreeLinkedFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vl
