#include "internal/quorlane/app/run.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/quorlane/ai/anthropic.h"
#include "internal/quorlane/api/fleet/catalog.h"
#include "internal/quorlane/api/router.h"
#include "internal/quorlane/app/active_lock.h"
#include "internal/quorlane/app/allocator.h"
#include "internal/quorlane/auth/passwords.h"
#include "internal/quorlane/auth/seed.h"
#include "internal/quorlane/auth/token.h"
#include "internal/quorlane/backup/blobstore.h"
#include "internal/quorlane/dbops/dbops.h"
#include "internal/quorlane/engine/database_migration.h"
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/engine/rollout_builds.h"
#include "internal/quorlane/grpcserver/event_engine.h"
#include "internal/quorlane/grpcserver/server.h"
#include "internal/quorlane/httpserver/server.h"
#include "internal/quorlane/insights/evaluator.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/registryclient/registryclient.h"
#include "internal/quorlane/schedule/database_scheduler.h"
#include "internal/quorlane/schedule/scheduler.h"
#include "internal/quorlane/store/store.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/chan/channel.h"
#include "internal/shared/context/context.h"
#include "internal/shared/crypto/cipher.h"
#include "internal/shared/files/create.h"
#include "internal/shared/text/ids.h"

namespace vl::app {

namespace {

// A bound TCP listener on `addr`, to check the address (and, without an agent
// service, to hold the port).
Result<int> listenTCP(const std::string& addr) {
  auto hp = httpserver::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(), &hints,
                       &res);
  if (rc != 0) return Failf("listen tcp {}: {}", addr, gai_strerror(rc));
  int fd = -1;
  std::string err = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 128) == 0) break;
    err = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return Failf("listen tcp {}: bind: {}", addr, err);
  return fd;
}

Status checkKeyPair(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Failf("tls: cannot create context");
  bool ok = SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  SSL_CTX_free(ctx);
  if (!ok) return Failf("tls: failed to load the key pair from {} and {}", cert, key);
  return Ok();
}

// Deletes old samples once an hour, the first pass an hour after start.
void pruneMetricsLoop(const Context& ctx, const log::Logger& logger, store::Store& st) {
  while (!ctx.Wait(std::chrono::hours(1))) {
    auto now = std::chrono::system_clock::now();
    auto cutoff = now - std::chrono::hours(24);
    if (auto s = st.PruneMetricSamplesOlderThan(ctx, cutoff); !s)
      logger.Error("failed to prune old metric samples", {{"error", s.error()}});
    if (auto s = st.PruneContainerMetricSamplesOlderThan(ctx, cutoff); !s)
      logger.Error("failed to prune old container metric samples", {{"error", s.error()}});
    // The rollups serve only the alert evaluator's 3-hour window.
    if (auto s = st.PruneContainerMetricRollupsOlderThan(ctx, now - std::chrono::hours(4)); !s)
      logger.Error("failed to prune old container metric rollups", {{"error", s.error()}});
    if (auto s = st.PruneResolvedContainerAlertsOlderThan(ctx, now - std::chrono::days(30)); !s)
      logger.Error("failed to prune resolved container alerts", {{"error", s.error()}});
  }
}

class PortHolder final : public AgentService {
 public:
  explicit PortHolder(int fd) : fd_(fd) {}
  ~PortHolder() override {
    if (fd_ >= 0) close(fd_);
  }
  Status Serve() override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return stopped_; });
    return Ok();
  }
  void Stop(std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace

int Main(const std::vector<std::string>& args, const RunOptions& opts) {
  TuneAllocator();
  grpcserver::SkipLockOrderChecks();
  grpcserver::BoundEventEngineThreads();

  // 1. Flags.
  auto parsed = ParseConfig(args, opts.getenv);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().Message().c_str());
    auto help = ParseConfig({"-h"}, opts.getenv);
    std::fputs(help ? help->usage.c_str() : "", stderr);
    return 2;
  }
  if (parsed->help) {
    std::fputs(parsed->usage.c_str(), stderr);
    return 0;
  }
  const Config& cfg = parsed->config;

  // 2. Listener check.
  if (auto st = ValidateListeners(cfg.grpc_addr, cfg.http_addr, cfg.tls_cert, cfg.tls_key); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 2;
  }

  // 3. Logger.
  log::Logger logger;
  logger.Info("starting vantorelwick-quorlane",
              {{"version", fmt::format("{} ({}, {})", kVersion, kCommit, kBuildDate)}});

  // 4. Shutdown context.
  auto [ctx, release_signals] = SignalContext(Context::Background(), {SIGINT, SIGTERM});

  // 5. Store.
  auto opened = store::Store::Open(ctx, cfg.database_url);
  if (!opened) {
    logger.Error("failed to connect to database", {{"error", opened.error()}});
    return 1;
  }
  std::unique_ptr<store::Store> st = std::move(*opened);

  // One active control plane per database: a standby waits here, before it writes
  // anything, sweeps, schedules or listens, until the active one is gone.
  auto active = ActiveLock::Acquire(ctx, logger, cfg.database_url);
  if (!active) {
    logger.Info("shutting down");
    st->Close();
    release_signals();
    return 0;
  }

  // 6. Session-token secret: the configured text, or a fresh hex token whose
  // characters (not their decoded bytes) are the key.
  std::string secret = cfg.jwt_secret;
  if (secret.empty()) {
    auto t = auth::RandomToken();
    if (!t) {
      logger.Error("failed to generate JWT secret", {{"error", t.error()}});
      return 1;
    }
    secret = *t;
    logger.Warn(
        "no JWT_SECRET set, generated a random one for this process — existing sessions will be "
        "invalidated "
        "on every restart; set JWT_SECRET for a stable one");
  }

  // 7. Token authority with the live user look-up, its answers kept while no
  // write may have changed the users.
  auth::Manager manager(secret, api::KeptUserLookup(*st));

  // 8. Dashboard origins.
  if (auto s = manager.SetDashboardOrigins(SplitList(cfg.dashboard_origins)); !s) {
    logger.Error("invalid -dashboard-origins", {{"error", s.error()}});
    return 2;
  }

  // 9. Local access.
  bool loopback = IsLoopbackListener(cfg.http_addr);
  auto require = st->RequireLocalLogin(ctx);
  if (!require) {
    logger.Error("failed to load access settings; run database migrations",
                 {{"error", require.error()}});
    return 1;
  }
  manager.SetLocalSessionsAllowed(loopback && !*require);

  // 10. First admin.
  if (auto s = auth::SeedAdmin(ctx, logger, *st, cfg.admin_email, cfg.admin_password,
                               auth::AdminPasswordFilePath(cfg.vault_key_file));
      !s) {
    logger.Error("failed to seed admin user", {{"error", s.error()}});
    return 1;
  }

  // 11. Stack catalog.
  if (auto s = api::SeedCatalog(ctx, logger, *st); !s) {
    logger.Error("failed to seed catalog", {{"error", s.error()}});
    return 1;
  }

  // 12. Agent listener.
  auto agent_fd = listenTCP(cfg.grpc_addr);
  if (!agent_fd) {
    logger.Error("failed to listen", {{"addr", cfg.grpc_addr}, {"error", agent_fd.error()}});
    return 1;
  }

  // 13. Agent link objects.
  auto link = std::make_unique<Link>();

  // 14. Vault.
  const char* vault_env = opts.getenv ? opts.getenv("VAULT_KEY") : nullptr;
  auto key = crypto::LoadKey(vault_env ? vault_env : "", cfg.vault_key_file);
  if (!key) {
    logger.Error("failed to load vault key", {{"error", key.error()}});
    return 1;
  }
  if (key->created) {
    logger.Warn(
        "generated a new credential vault key — back this file up; stored database credentials "
        "cannot be "
        "decrypted without it",
        {{"file", cfg.vault_key_file}});
  }
  auto cipher = crypto::NewCipher(key->key);
  if (!cipher) {
    logger.Error("failed to initialize vault", {{"error", cipher.error()}});
    return 1;
  }
  auto shared_cipher = std::make_shared<const crypto::Cipher>(std::move(*cipher));
  st->SetCipher(shared_cipher);
  vault::Vault vlt(*st, shared_cipher);
  link->dispatcher.SetEnvResolver(vlt.EnvResolver());

  // 16. Backup storage, absolute so that archives stay found wherever the
  // server is started from.
  if (cfg.backup_max_upload_mb <= 0) {
    logger.Error("invalid backup-max-upload-mb", {{"value", cfg.backup_max_upload_mb}});
    return 1;
  }
  auto blobs = backup::BlobStore::Make(
      cfg.backup_dir, {.max_bytes = static_cast<uint64_t>(cfg.backup_max_upload_mb) << 20});
  if (!blobs) {
    logger.Error("failed to initialize backup storage",
                 {{"dir", cfg.backup_dir}, {"error", blobs.error()}});
    return 1;
  }

  // 17. Certificate and key.
  if (!cfg.tls_cert.empty()) {
    if (auto s = checkKeyPair(cfg.tls_cert, cfg.tls_key); !s) {
      logger.Error("failed to load TLS certificate", {{"error", s.error()}});
      return 1;
    }
  }

  // 18. Agent service.
  std::unique_ptr<AgentService> agent;
  if (opts.agent_service) {
    close(*agent_fd);  // the service binds the port itself
    auto made = opts.agent_service({.log = logger,
                                    .st = *st,
                                    .link = *link,
                                    .addr = cfg.grpc_addr,
                                    .tls_cert = cfg.tls_cert,
                                    .tls_key = cfg.tls_key});
    if (!made) {
      logger.Error("failed to listen", {{"addr", cfg.grpc_addr}, {"error", made.error()}});
      return 1;
    }
    agent = std::move(*made);
  } else {
    logger.Warn("the agent service is not part of this build; agents cannot connect",
                {{"addr", cfg.grpc_addr}});
    agent = std::make_unique<PortHolder>(*agent_fd);
  }

  // The deployment engine: one for the routes, and the governance worker
  // builds its own on the same objects.
  // Image builds of rollouts run as tasks of their own; they end (and are
  // waited for) before the engine's objects go away.
  engine::GitRolloutBuilds rollout_builds(logger);
  const engine::DeployerDeps engine_deps = [&] {
    auto d = engine::DeployerDepsFromLink(logger, *st, *link, cfg.public_url);
    d.rollout_builds = &rollout_builds;
    d.database_migration = engine::DatabaseMigrationExecutor(link->exec_stream_relay);
    return d;
  }();
  engine::Deployer deployer(engine_deps);
  // Nothing resumes the builds of a rollout the previous run left behind.
  engine::SweepInterruptedBuilds(ctx, deployer);
  deployer.FailInterruptedRollouts(ctx);
  deployer.FailInterruptedBackups(ctx);
  // The registry client (stateless; lives as long as the router).
  registryclient::Client registry;
  // Log analysis by the language model, only with ANTHROPIC_API_KEY set.
  std::unique_ptr<ai::Client> ai_client = ai::New(opts.getenv);

  // 19. Router and REST server.
  api::Deps deps{.log = logger,
                 .st = st.get(),
                 .manager = &manager,
                 .dispatcher = &link->dispatcher,
                 .server_events = &link->server_events,
                 .build_bus = &link->build_bus,
                 .link = link.get(),
                 .vault = &vlt,
                 .public_url = cfg.public_url,
                 .loopback_listener = loopback,
                 .deployer = &deployer};
  deps.registry = &registry;
  deps.ai = ai_client.get();
  deps.blobs = blobs->get();
  httpserver::Server rest({.addr = cfg.http_addr,
                           .tls_cert_file = cfg.tls_cert,
                           .tls_key_file = cfg.tls_key,
                           .runs_inline = api::RunsInline,
                           .log = logger},
                          api::NewRouter(deps));

  // 20. Error channel of the two server tasks and the active lock.
  Channel<Error> errors(3);

  // 21. Tasks.
  std::thread agent_task([&] {
    if (opts.agent_service) logger.Info("agent gRPC service listening", {{"addr", cfg.grpc_addr}});
    auto s = agent->Serve();
    errors.TryPush(s ? Error("agent service stopped") : s.error());
  });
  std::thread rest_task([&] {
    logger.Info("REST API listening", {{"addr", cfg.http_addr}});
    auto s = rest.Listen();
    if (s) s = rest.Serve();
    errors.TryPush(s ? Error("http: Server closed") : s.error());
  });
  // Another process that became active while the lock's connection was down has
  // the database now: this one stops at once rather than undo its work.
  std::thread lock_holder([&, c = ctx] {
    if (auto lost = (*active)->Hold(c)) errors.TryPush(*lost);
  });
  std::thread retention([&, c = ctx] { pruneMetricsLoop(c, logger, *st); });
  // Stops with the shutdown context; its passes check it between requests.
  std::thread governance([&, c = ctx] { engine::RunGovernanceWorker(c, engine_deps); });

  // Container schedules: fired through the agents until shutdown; a firing
  // schedule's wait ends with the shutdown context.
  schedule::Scheduler scheduler(logger, *st, link->dispatcher, link->op_waiter);
  std::thread schedules([&, c = ctx] { scheduler.Run(c); });
  // Managed databases: clones, scheduled backups, temporary users, retention,
  // and PostgreSQL sampling on a task of its own.
  dbops::Ops db_ops(logger, *st, vlt, link->dispatcher, link->exec_stream_relay);
  schedule::DatabaseScheduler db_scheduler({.log = logger,
                                            .st = st.get(),
                                            .dispatcher = &link->dispatcher,
                                            .ops = &db_ops,
                                            .blobs = blobs->get(),
                                            .publicURL = cfg.public_url,
                                            .vault = &vlt});
  std::thread db_schedules([&, c = ctx] { db_scheduler.Run(c); });
  // Container alerts: one pass a minute until shutdown, which also cancels a
  // pass in progress.
  insights::Evaluator evaluator(logger, *st);
  std::thread evaluation([&, c = ctx] { evaluator.Run(c); });
  std::thread trimming([c = ctx] { ReturnFreedMemory(c); });

  // 22. Serve until a signal or a server failure.
  auto failed = errors.Pop(ctx);
  if (failed) {
    logger.Error("server stopped", {{"error", *failed}});
    std::fflush(stdout);
    std::_Exit(1);
  }

  logger.Info("shutting down");
  // No wait on an agent outlasts the stop: handlers and workers waiting for a
  // reply (a push can wait 30 minutes) give up now rather than hold the joins.
  link->dispatcher.BeginShutdown();
  // Both servers wind down side by side, so the whole stop takes one grace period.
  std::thread agent_stop([&] { agent->Stop(opts.shutdown_grace); });
  size_t abandoned = rest.Shutdown(opts.shutdown_grace);
  agent_stop.join();
  agent_task.join();
  rest_task.join();
  retention.join();
  governance.join();
  schedules.join();
  db_schedules.join();
  evaluation.join();
  trimming.join();
  lock_holder.join();
  if (abandoned > 0) {
    // Their handlers still run on the objects below: tearing those down under
    // them could crash the process on its way out, so it ends here.
    std::fflush(stdout);
    std::_Exit(0);
  }
  // Builds in progress stay as they are; the next start-up sweep ends them.
  rollout_builds.Shutdown();
  st->Close();
  active->reset();
  release_signals();
  return 0;
}

}  // namespace vl::app
