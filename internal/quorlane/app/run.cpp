#include "internal/quorlane/app/run.h"

#include <linux/close_range.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include "internal/quorlane/app/listener_share.h"
#include "internal/quorlane/app/shutdown_notes.h"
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
#include "internal/schema/applied.h"
#include "internal/schema/migrate.h"
#include "internal/schema/migrations.h"
#include "internal/shared/chan/channel.h"
#include "internal/shared/context/context.h"
#include "internal/shared/crypto/cipher.h"
#include "internal/shared/fdlimit/fdlimit.h"
#include "internal/shared/files/create.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/text/ids.h"

namespace vl::app {

namespace {

// How long a try for the sockets of this host's other control plane waits for
// its answer; between two tries of an address a takeover waits for, and how
// often it says so.
constexpr auto kShareWait = std::chrono::milliseconds(500);
constexpr auto kListenRetry = std::chrono::milliseconds(500);
constexpr auto kListenLogEvery = std::chrono::seconds(5);
constexpr auto kLapsePoll = std::chrono::milliseconds(200);

// Set in the environment of a process that starts again as a standby after
// it stopped serving (its lease lapsed or was lost): on taking over again it
// waits for its addresses rather than give up, as any takeover does.
constexpr const char* kRejoinedVar = "VL_QUORLANE_REJOINED";

// Ends this process's turn as the active control plane at once and runs the
// program again from the start, as a standby: everything it served (listeners,
// agent sessions, requests, database connections) goes with the old image, so
// nothing of it acts on after another process became active. The process id
// stays, for its service manager.
[[noreturn]] void rejoinAsStandby(const log::Logger& log, const std::vector<std::string>& args,
                                  std::string_view why) {
  log.Warn(
      "stopped serving: this process is no longer the active control plane; starting again as "
      "a standby",
      {{"reason", why}});
  std::fflush(stdout);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    if (!std::string_view(*e).starts_with(std::string(kRejoinedVar) + "="))
      env_text.emplace_back(*e);
  }
  env_text.push_back(std::string(kRejoinedVar) + "=1");
  std::vector<char*> env, argv{const_cast<char*>("vl-quorlane")};
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execve("/proc/self/exe", argv.data(), env.data());
  log.Error("failed to start again as a standby", {{"error", std::strerror(errno)}});
  std::fflush(stdout);
  std::_Exit(1);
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

// The server runs only on the schema this build's migrations bring a database
// to: an older one lacks what its statements need (they would fail request by
// request), a newer one may have moved what they use. The server never
// migrates; the operator runs vl-schema-apply of the matching release. Logs
// why and answers false when the database holds another schema.
bool schemaFits(const Context& ctx, const log::Logger& logger, const std::string& url) {
  const int64_t built = schema::EmbeddedSchemaVersion();
  auto applied = schema::ReadAppliedSchema(ctx, url);
  if (!applied) {
    if (applied.error().Is(schema::ErrNoSchema)) {
      logger.Error("failed to load access settings; run database migrations",
                   {{"error", applied.error()}});
    } else {
      logger.Error("failed to read the database schema version", {{"error", applied.error()}});
    }
    return false;
  }
  if (applied->dirty) {
    logger.Error(schema::ErrMigrationDirty.Message(), {{"database_version", applied->version}});
    return false;
  }
  if (applied->version < built) {
    logger.Error(
        fmt::format("database schema version {} is older than version {} that this server was "
                    "built for; stop the servers on this database and run vl-schema-apply of "
                    "this release against it",
                    applied->version, built));
    return false;
  }
  if (applied->version > built) {
    logger.Error(
        fmt::format("database schema version {} is newer than version {} that this server was "
                    "built for: the database was migrated by a newer release; run that release",
                    applied->version, built));
    return false;
  }
  return true;
}

class PortHolder final : public AgentService {
 public:
  explicit PortHolder(std::vector<int> fds) : fds_(std::move(fds)) {}
  ~PortHolder() override {
    for (int fd : fds_) close(fd);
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
  std::vector<int> ListeningSockets() const override { return fds_; }

 private:
  std::vector<int> fds_;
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

  // 3. Logger. What a stop cuts short is said once, at its end.
  ShutdownNotes shutdown_notes(log::FdSink(STDOUT_FILENO));
  log::Logger logger(shutdown_notes.Sink());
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
  if (!schemaFits(ctx, logger, cfg.database_url)) return 1;

  // One active control plane per database: a standby waits here, before it writes
  // anything, sweeps, schedules or listens, until the active one is gone (or its
  // lease has run out). Meanwhile it takes the listening sockets of an active
  // process on this host with the same addresses, to accept on them once it
  // takes over, whatever the old process does.
  const char* rejoined_var = opts.getenv ? opts.getenv(kRejoinedVar) : nullptr;
  const bool rejoined = rejoined_var && std::string_view(rejoined_var) == "1";
  ListenerShare share(logger, cfg.http_addr, cfg.grpc_addr);
  ActiveLock::Options lock_opts;
  lock_opts.while_standby = [&share] { share.Obtain(kShareWait); };
  auto active = ActiveLock::Acquire(ctx, logger, cfg.database_url, lock_opts);
  if (!active) {
    // Only a stop ends the wait: the schema, lease table included, was checked above.
    logger.Info("shutting down");
    st->Close();
    release_signals();
    return 0;
  }
  ActiveLock& lock = **active;
  // A process that took over (or comes back after it stopped serving) waits
  // for its addresses: the one before it may still hold them.
  const bool takeover = rejoined || lock.WaitedAsStandby();
  // The schema may have changed while this process waited its turn.
  if (lock.WaitedAsStandby() && !schemaFits(ctx, logger, cfg.database_url)) return 1;
  // Claims are made in this term only, and nothing reaches the database once
  // the lease has lapsed, whatever thread gets to run first after a stop.
  st->SetFencing(lock.Epoch(), [&lock] { return lock.Acting(); });
  const auto acting = [&lock] { return lock.Acting(); };
  // The lease is renewed from now on (until the store closes). While it has
  // lapsed (the database is away) this process does nothing: no statement, no
  // new connection; it acts again once it holds its lock in the same term.
  // When another process has become active meanwhile, this one stops serving
  // at once and waits as a standby again; never during a shutdown, which ends
  // by itself.
  std::atomic<bool> stopping{false};
  std::atomic<bool> rejoining{false};
  auto rejoin = [&](std::string_view why) {
    if (ctx.Done() || stopping.load() || rejoining.exchange(true)) return;
    rejoinAsStandby(logger, args, why);
  };
  auto [lease_ctx, end_lease] = Context::WithCancel(Context::Background());
  std::thread lock_holder([&, c = lease_ctx] {
    if (auto lost = lock.Hold(c)) rejoin(lost->Message());
  });
  std::thread lapse_watch([&, c = lease_ctx] {
    while (lock.WaitLapse(c)) {
      logger.Warn(
          "stopped acting: the active lease could not be renewed in time; acting again once it "
          "is");
      while (!lock.Acting() && !c.Wait(kLapsePoll)) {
      }
      if (lock.Acting()) logger.Info("acting again as the active control plane");
    }
  });
  auto endLease = [&, end = end_lease] {
    stopping = true;
    end();
    if (lock_holder.joinable()) lock_holder.join();
    if (lapse_watch.joinable()) lapse_watch.join();
  };
  // Also on the ways out of a failed start-up step below.
  ScopeExit lease_ended(endLease);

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

  // 12. Agent listener: the sockets of this host's other control plane when it
  // handed them over, else bound here. A takeover tries again until it has them.
  std::vector<int> agent_fds;
  bool shared_sockets = false;
  for (auto next_log = std::chrono::steady_clock::now();;) {
    if (share.Obtain(kShareWait)) agent_fds = share.GRPC();
    if (!agent_fds.empty()) {
      shared_sockets = true;
      break;
    }
    std::string why = fdlimit::ListenAll(cfg.grpc_addr, agent_fds);
    if (why.empty()) break;
    std::string err = fmt::format("listen tcp {}: bind: {}", cfg.grpc_addr, why);
    if (!takeover) {
      logger.Error("failed to listen", {{"addr", cfg.grpc_addr}, {"error", err}});
      return 1;
    }
    if (std::chrono::steady_clock::now() >= next_log) {
      logger.Warn("failed to listen; trying again", {{"addr", cfg.grpc_addr}, {"error", err}});
      next_log = std::chrono::steady_clock::now() + kListenLogEvery;
    }
    if (ctx.Wait(kListenRetry)) {
      logger.Info("shutting down");
      endLease();
      st->Close();
      release_signals();
      return 0;
    }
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
    auto made = opts.agent_service({.log = logger,
                                    .st = *st,
                                    .link = *link,
                                    .addr = cfg.grpc_addr,
                                    .tls_cert = cfg.tls_cert,
                                    .tls_key = cfg.tls_key,
                                    .listen_fds = std::move(agent_fds),
                                    .may_accept = acting});
    if (!made) {
      logger.Error("failed to listen", {{"addr", cfg.grpc_addr}, {"error", made.error()}});
      return 1;
    }
    agent = std::move(*made);
  } else {
    logger.Warn("the agent service is not part of this build; agents cannot connect",
                {{"addr", cfg.grpc_addr}});
    agent = std::make_unique<PortHolder>(std::move(agent_fds));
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
                           .log = logger,
                           .may_accept = acting},
                          api::NewRouter(deps));

  // 20. Error channel of the two server tasks.
  Channel<Error> errors(3);

  // 21. Tasks.
  std::thread agent_task([&] {
    if (opts.agent_service) logger.Info("agent gRPC service listening", {{"addr", cfg.grpc_addr}});
    auto s = agent->Serve();
    errors.TryPush(s ? Error("agent service stopped") : s.error());
  });
  std::thread rest_task([&] {
    logger.Info("REST API listening", {{"addr", cfg.http_addr}});
    auto listen = [&]() -> Status {
      if (shared_sockets) {
        auto fds = share.HTTP();
        if (!fds.empty()) {
          for (size_t i = 1; i < fds.size(); ++i) close(fds[i]);
          return rest.Adopt(fds[0]);
        }
      }
      return rest.Listen();
    };
    auto s = listen();
    for (auto next_log = std::chrono::steady_clock::now(); !s && takeover;) {
      if (std::chrono::steady_clock::now() >= next_log) {
        logger.Warn("failed to listen; trying again",
                    {{"addr", cfg.http_addr}, {"error", s.error()}});
        next_log = std::chrono::steady_clock::now() + kListenLogEvery;
      }
      if (ctx.Wait(kListenRetry)) return;  // shutting down before it ever listened
      s = listen();
    }
    if (s) {
      // From now on a standby of this host takes these sockets.
      share.Offer({rest.ListeningSocket()}, agent->ListeningSockets());
      s = rest.Serve();
    }
    errors.TryPush(s ? Error("http: Server closed") : s.error());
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
  shutdown_notes.Begin();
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
  shutdown_notes.Report(logger);
  if (abandoned > 0) {
    // Their handlers still run on the objects below: tearing those down under
    // them could crash the process on its way out, so it ends here.
    std::fflush(stdout);
    std::_Exit(0);
  }
  // Builds in progress stay as they are; the next start-up sweep ends them.
  rollout_builds.Shutdown();
  endLease();
  st->Close();
  active->reset();
  release_signals();
  return 0;
}

}  // namespace vl::app
