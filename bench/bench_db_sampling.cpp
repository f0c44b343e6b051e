// The database scheduler's PostgreSQL sampling over 200 running databases
// (10 servers of 20) whose scripted agents answer each reading after 100 ms,
// through the real agent service and a real PostgreSQL store:
//   1. one sampling pass, all answering (goal: 8 s at most);
//   2. the scheduler running with 10 % of the databases silent (each reading
//      waits out its 30 s time-out): when the other passes' ticks come while
//      that sampling pass is still running (goal: every 30 s).
// Prints one line per figure. Needs VL_TEST_DATABASE_URL (a superuser URL);
// makes its own database.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/agent.pb.h"
#include "bench/bench_db.h"
#include "internal/quorlane/backup/blobstore.h"
#include "internal/quorlane/dbops/dbops.h"
#include "internal/quorlane/grpcserver/scripted_agent.h"
#include "internal/quorlane/grpcserver/server.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/schedule/database_scheduler.h"
#include "internal/quorlane/statusrec/recorder.h"
#include "internal/quorlane/store/store.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/schema/testdb.h"
#include "internal/shared/crypto/cipher.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/timefmt.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using vl::grpcserver::testing::ScriptedAgent;

// Runs the control plane's store, agent service and database scheduler in one process, with ten
// scripted agents connected to it over loopback. A reading leaves through the dispatcher as an
// exec request; answer() receives it on the agent's side and queues the reply on Delayed, which
// sends it back 100 ms later. Bench owns the parts and the counters that the agents' handlers and
// the delay thread share under its mutex. main() needs the order it has: store and service first,
// then agents and database rows, then the scheduler, because the later parts take pointers or ids
// from the earlier ones.
constexpr int kServers = 10;
constexpr int kPerServer = 20;
constexpr auto kAnswerAfter = 100ms;

// Replies sent after a delay from one thread, so a slow database never holds
// up the agent's reader.
class Delayed {
 public:
  Delayed() : t_([this] { loop(); }) {}
  // Setting stop_ under the mutex keeps loop() from missing it between its test and its wait.
  // Replies still queued are dropped, not sent.
  ~Delayed() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  // Can be called from several threads. The due time is taken under the lock, so with equal delays
  // the entries are appended in due order, which is what lets loop() look at the front alone.
  void After(Steady::duration d, std::function<void()> fn) {
    {
      std::lock_guard g(mu_);
      q_.push_back({Steady::now() + d, std::move(fn)});
    }
    cv_.notify_all();
  }

 private:
  // Goes back to the top after every wait, so a spurious wake-up, a new entry and a stop are all
  // handled by the same tests.
  void loop() {
    std::unique_lock l(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      // Every delay is the same, so the queue is in due order.
      if (Steady::now() < q_.front().first) {
        cv_.wait_until(l, q_.front().first);
        continue;
      }
      // The entry is taken off the queue and the mutex released before the call, so a slow send
      // does not block After(), and a callback that itself calls After() does not deadlock.
      auto fn = std::move(q_.front().second);
      q_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Steady::time_point, std::function<void()>>> q_;
  bool stop_ = false;
  // Declared last: the thread starts in the constructor and uses the members above, which must be
  // constructed by then.
  std::thread t_;
};

// `mu` guards silent, inFlight and peak, which the agents' handlers and the delay thread touch.
// The vault, recorder and ops are built on references to the store, so the store has to stay in
// place for as long as they are used.
struct Bench {
  std::optional<vl::schema::TestDatabase> db;
  std::unique_ptr<vl::store::Store> st;
  vl::link::Link link;
  std::unique_ptr<vl::statusrec::Recorder> recorder;
  std::unique_ptr<vl::grpcserver::Server> service;
  std::unique_ptr<vl::vault::Vault> vault;
  std::unique_ptr<vl::dbops::Ops> ops;
  std::shared_ptr<const vl::backup::BlobStore> blobs;
  std::vector<std::unique_ptr<ScriptedAgent>> agents;
  Delayed delayed;
  std::mutex mu;
  std::set<std::string> silent;  // containers that never answer
  // Readings accepted but not yet answered, and the highest such number. Silent containers are not
  // counted, and peak is never reset, so a later round prints the highest value so far.
  int inFlight = 0, peak = 0;
};

// Discards every line, which keeps log output out of the printed figures.
vl::log::Logger quiet() {
  return vl::log::Logger([](std::string_view) {});
}

// The agents' message handler. It reacts to exec requests alone; for a silent container it returns
// without queuing anything, which leaves the caller to run into its time-out.
void answer(Bench& b, const agent::v1::ControlMessage& m, ScriptedAgent& a) {
  if (!m.has_exec_start()) return;
  const auto& e = m.exec_start();
  {
    std::lock_guard g(b.mu);
    if (b.silent.count(e.container_id())) return;
    b.peak = std::max(b.peak, ++b.inFlight);
  }
  // Runs later on the delay thread, so the request id is copied out of the message, while the
  // bench and the agent are held by reference and must outlive the queue.
  b.delayed.After(kAnswerAfter, [&b, &a, id = e.request_id()] {
    agent::v1::AgentMessage reply;
    auto* c = reply.mutable_exec_output();
    c->set_request_id(id);
    c->set_data("{\"sampledAt\": \"" + vl::FormatRFC3339(std::chrono::system_clock::now()) +
                "\", \"databaseBytes\": 7700000, \"connectionCount\": 3}\n");
    a.Send(reply);
    // Clearing the message invalidates the pointer to its exec output, so it is fetched again. The
    // second message carries no data, only the mark that the output is complete.
    reply.Clear();
    c = reply.mutable_exec_output();
    c->set_request_id(id);
    c->set_done(true);
    a.Send(reply);
    // Locked only after both sends, so a reading counts as in flight until its reply has gone out
    // and the mutex is not held while sending.
    std::lock_guard g(b.mu);
    --b.inFlight;
  });
}

// Adds up the stored samples of all instances. Returns -1 when the instances cannot be listed; an
// instance whose samples cannot be read adds nothing.
int64_t countSamples(Bench& b) {
  int64_t n = 0;
  auto list = b.st->ListDatabaseInstances(vl::Context::Background());
  if (!list) return -1;
  for (const auto& i : *list) {
    // A default time point is the system clock's epoch, 1970, so no sample of this run lies before
    // it.
    auto s = b.st->ListDatabaseMetricSamples(vl::Context::Background(), i.ID,
                                             std::chrono::system_clock::time_point{});
    if (s) n += static_cast<int64_t>(s->size());
  }
  return n;
}

// Returns the exit status, so that main() can report and leave in one statement.
int fail(const std::string& what) {
  std::fprintf(stderr, "bench_db_sampling: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  auto db = vl::bench::MigratedDatabase();
  if (!db) return fail(db.error().Message());
  auto& b = *new Bench;  // left to the process's end: agents and threads refer to it
  b.db.emplace(std::move(*db));
  auto ctx = vl::Context::Background();
  auto st = vl::store::Store::Open(ctx, b.db->URL());
  if (!st) return fail(st.error().Message());
  b.st = std::move(*st);
  auto cipher = vl::crypto::NewCipher(vl::RandomBytes(32));
  if (!cipher) return fail(cipher.error().Message());
  // The store and the vault hold the same cipher, with a random key made for this run.
  auto shared = std::make_shared<const vl::crypto::Cipher>(std::move(*cipher));
  b.st->SetCipher(shared);
  b.vault = std::make_unique<vl::vault::Vault>(*b.st, shared);
  b.recorder = std::make_unique<vl::statusrec::Recorder>(
      *b.st, b.link.deployment_events, b.link.build_bus, quiet(), &b.link.rollout_slots);
  // The service gets the same link objects that the ops and the scheduler are given below. Replies
  // arriving from the agents therefore reach the relay on which the ops wait; separate instances
  // would leave each reading unanswered.
  vl::grpcserver::Links links{.store = b.st.get(),
                              .dispatcher = &b.link.dispatcher,
                              .serverEvents = &b.link.server_events,
                              .inspectWaiter = &b.link.inspect_waiter,
                              .opWaiter = &b.link.op_waiter,
                              .imageListWaiter = &b.link.image_list_waiter,
                              .imageDetailWaiter = &b.link.image_detail_waiter,
                              .imageOpWaiter = &b.link.image_op_waiter,
                              .logStreamRelay = &b.link.log_stream_relay,
                              .eventListWaiter = &b.link.event_list_waiter,
                              .execStreamRelay = &b.link.exec_stream_relay,
                              .networkListWaiter = &b.link.network_list_waiter,
                              .networkOpWaiter = &b.link.network_op_waiter,
                              .volumeListWaiter = &b.link.volume_list_waiter,
                              .volumeDetailWaiter = &b.link.volume_detail_waiter,
                              .volumeOpWaiter = &b.link.volume_op_waiter,
                              .volumeFileWaiter = &b.link.volume_file_waiter,
                              .buildBus = &b.link.build_bus,
                              .recorder = b.recorder.get()};
  // Port 0 lets the system choose a free port, so the real one can be asked for only after Start.
  b.service = std::make_unique<vl::grpcserver::Server>(
      links, quiet(), vl::grpcserver::Options{.address = "127.0.0.1:0", .workers = 4});
  if (auto s = b.service->Start(); !s) return fail(s.error().Message());
  const std::string target = "127.0.0.1:" + std::to_string(b.service->Port());

  std::vector<std::string> containers;
  for (int s = 0; s < kServers; ++s) {
    // The agent presents the token itself, while the server's row is given only its SHA-256
    // digest.
    const std::string cred = vl::RandomToken();
    auto id = b.st->CreateServer(ctx, "sampled-" + std::to_string(s), "linux", "amd64", "1.0",
                                 vl::Sha256Hex(cred), std::nullopt);
    if (!id) return fail(id.error().Message());
    auto a = ScriptedAgent::Connect(target, *id, cred,
                                    [&b](const auto& m, ScriptedAgent& ag) { answer(b, m, ag); });
    if (!a) return fail(a.error().Message());
    b.agents.push_back(std::move(*a));
    // Polls for up to 10 s (2,000 times 5 ms) until the dispatcher knows the agent, since the
    // connection is registered on another thread.
    for (int i = 0; i < 2000 && !b.link.dispatcher.IsConnected(*id); ++i)
      std::this_thread::sleep_for(5ms);
    for (int d = 0; d < kPerServer; ++d) {
      const std::string name = "pg-" + std::to_string(s) + "-" + std::to_string(d);
      // The rows are made in the order of their references: the deployment needs the file's id,
      // and the instance needs the deployment's.
      auto file = b.st->CreateComposeFile(ctx, "db-" + name,
                                          "services:\n  db:\n    image: postgres:15\n", "");
      if (!file) return fail(file.error().Message());
      auto dep = b.st->InsertDeployment(
          ctx, {.ComposeFileID = *file, .ServerID = *id, .Phase = "running"});
      if (!dep) return fail(dep.error().Message());
      auto inst = b.st->InsertDatabaseInstance(ctx, {.Name = name,
                                                     .Engine = "postgresql",
                                                     .Version = "15",
                                                     .DeploymentID = *dep,
                                                     .ServerID = *id,
                                                     .PrimaryService = "db",
                                                     .DatabaseName = "app",
                                                     .AdminUsername = "app",
                                                     .Port = 5432,
                                                     .Access = "local",
                                                     .Profile = "development",
                                                     .StorageGB = 1,
                                                     .MemoryMB = 256,
                                                     .CPUs = 1});
      if (!inst) return fail(inst.error().Message());
      // Must equal the container id that an exec request carries, because answer() looks it up in
      // `silent`. It is made of the deployment's id and the Compose service name, "db".
      containers.push_back("vl-" + *dep + "-db");
    }
  }
  b.ops = std::make_unique<vl::dbops::Ops>(quiet(), *b.st, *b.vault, b.link.dispatcher,
                                           b.link.exec_stream_relay);
  // The random suffix keeps runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("vl-bench-sampling-" + vl::RandomHex(6));
  auto blobs =
      vl::backup::BlobStore::Make(dir.string(), {.max_bytes = 1 << 20, .reserve_bytes = 0});
  if (!blobs) return fail(blobs.error().Message());
  b.blobs = *blobs;

  // Declared before the scheduler, whose clock callback refers to both, so that they outlive it.
  // The mutex is needed because the callback can run on the scheduler's thread while main() uses
  // the list.
  std::mutex tick_mu;
  std::vector<Steady::time_point> ticks;
  const auto start = Steady::now();
  vl::schedule::DatabaseScheduler sched({.log = quiet(),
                                         .st = b.st.get(),
                                         .dispatcher = &b.link.dispatcher,
                                         .ops = b.ops.get(),
                                         .blobs = b.blobs.get(),
                                         .publicURL = "https://cp.example",
                                         .vault = b.vault.get(),
                                         .now = [&] {
                                           // Each tick asks the clock first thing;
                                           // calls a second apart are one tick.
                                           auto t = Steady::now();
                                           std::lock_guard g(tick_mu);
                                           // The comparison is with the first call of the latest
                                           // tick, not with the latest call. Calls at 0, 0.4 and
                                           // 30 s give ticks at 0 and 30; calls at 0, 0.9 and 1.8
                                           // s would give ticks at 0 and 1.8.
                                           if (ticks.empty() || t - ticks.back() > 1s)
                                             ticks.push_back(t);
                                           return std::chrono::system_clock::now();
                                         }});

  std::printf("machine: %u cores; %d databases on %d servers, readings answered after %lld ms\n",
              std::thread::hardware_concurrency(), kServers * kPerServer, kServers,
              static_cast<long long>(kAnswerAfter.count()));

  // 1. One pass, every database answering.
  for (int round = 0; round < 3; ++round) {
    // The pass is called directly, without Run, so the time holds this pass alone and none of the
    // scheduler's other work.
    const auto t0 = Steady::now();
    sched.SamplePostgres(ctx);
    const double s = std::chrono::duration<double>(Steady::now() - t0).count();
    std::printf("sampling pass, all answering: %.2f s (goal 8 s), at most %d readings at once\n", s,
                b.peak);
  }
  std::printf("samples stored: %lld\n", static_cast<long long>(countSamples(b)));

  // 2. Ten per cent silent; the scheduler runs as in the server for 100 s.
  {
    std::lock_guard g(b.mu);
    // Takes indexes 0, 10, 20 and so on to 190: 20 of the 200 containers. With 20 databases a
    // server, that is the first and the eleventh of each, so every server has two silent ones.
    for (size_t i = 0; i < containers.size(); i += 10) b.silent.insert(containers[i]);
  }
  // The direct passes above have already stored samples; this count is subtracted so that only
  // those of the scheduler's run are reported.
  const int64_t before = countSamples(b);
  auto [run_ctx, cancel] = vl::Context::WithCancel(ctx);
  {
    std::lock_guard g(tick_mu);
    // Forgets the ticks noted during the direct passes, so the list starts with the scheduler's
    // run.
    ticks.clear();
  }
  const auto t0 = Steady::now();
  std::thread runner([&, c = run_ctx] { sched.Run(c); });
  // Long enough for three intervals of the 30 s goal after the first tick.
  std::this_thread::sleep_for(100s);
  // Counted before the cancel, so samples stored while the scheduler winds down are left out.
  const int64_t during = countSamples(b) - before;
  cancel();
  runner.join();
  // Includes the 100 s of sleep, which the last line subtracts again. What remains is the time Run
  // took to return, plus the short count before the cancel.
  const double stopped = std::chrono::duration<double>(Steady::now() - t0).count();
  std::printf("10%% silent: samples stored in the first 100 s: %lld of %d answering\n",
              static_cast<long long>(during), kServers * kPerServer * 9 / 10);
  std::lock_guard g(tick_mu);
  // Starting from t0 makes the first tick's two figures the same: its distance from the start.
  Steady::time_point prev = t0;
  for (const auto& t : ticks) {
    std::printf("  tick at %.2f s (%.2f s after the previous)\n",
                std::chrono::duration<double>(t - t0).count(),
                std::chrono::duration<double>(t - prev).count());
    prev = t;
  }
  std::printf("Run returned %.2f s after the start, %.2f s after it was told to stop\n", stopped,
              stopped - 100.0);
  (void)start;
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  // Ends the process without running destructors, since the agents, the service and the delay
  // thread are still alive and use the bench. _Exit need not flush stdio buffers, hence the
  // explicit flush before it.
  std::_Exit(0);
}
