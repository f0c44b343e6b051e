// Memory per agent session: the agent service in a process of its own (forked
// before gRPC starts), many idle sessions opened against it, each sending one
// heartbeat, then all closed again. At each step the server reports its RSS
// and glibc's own figures (mallinfo2: heap in use, free in the heap, mmapped
// blocks, arenas), so what a session holds and what is given back show apart.
//
//   session_memory --sessions=2000 --containers=50 --rounds=2 [--no-tune]
//
// --no-tune leaves glibc's defaults instead of the server's allocator
// settings. The last line is after a trim such as the server's loop makes when
// sessions have ended. Needs VL_TEST_DATABASE_URL (a superuser URL); makes and drops its
// own database.

#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/agent.grpc.pb.h"
#include "bench/sim_heartbeat.h"
#include "internal/quorlane/app/allocator.h"
#include "internal/quorlane/grpcserver/links_of.h"
#include "internal/quorlane/grpcserver/server.h"
#include "internal/quorlane/livestate/server_update.h"
#include "internal/quorlane/store/store.h"
#include "internal/schema/testdb.h"
#include "internal/shared/text/ids.h"

namespace {

namespace v1 = agent::v1;
using namespace std::chrono_literals;

// The parent seeds a database with servers, forks a child that runs the gRPC server, and plays the
// agents itself, so the child's memory figures hold no agent-side cost. Two pipes join them:
// one-byte commands go to the child, and the port, then raw Figures structs, come back. In each
// round main opens one IdleAgent per server, polls the child until all are connected and recorded,
// prints, stops them, polls until no session is left and prints again. The per-session numbers
// compare with a single baseline taken before the first round, so what an earlier round left
// behind stays visible in later ones.
struct Flags {
  int sessions = 2000;
  int containers = 50;
  int rounds = 2;
  bool tune = true;
};

// Crosses the pipe as raw bytes, so it must stay a flat struct of plain numbers. Fork gives both
// ends the same layout, and the small size lets one write and one read carry it whole. Only rss_kb
// is in kB; the other sizes are bytes.
struct Figures {
  long rss_kb = 0;
  long sessions = 0;
  long recorded = 0;
  long arena = 0;    // bytes the heaps took from the kernel (sbrk and arena mmaps)
  long in_use = 0;   // allocated blocks, heaps and mmapped
  long free_ = 0;    // free bytes kept in the heaps
  long mmapped = 0;  // large blocks mmapped on their own
  long arenas = 0;
};

// ---------------------------------------------------------------- server (child)

[[noreturn]] void runServer(const std::string& url, bool tune, int cmd_fd, int reply_fd) {
  // Comes before the store and the server are built, so their allocations already fall under these
  // settings.
  if (tune) vl::app::TuneAllocator();
  std::atomic<long> recorded{0};
  // The log sink doubles as the heartbeat counter, matching on the exact message text; if that
  // text changed, the parent's wait would run out. The count is atomic because the server's
  // threads may log while the command loop reads it. Errors go to stderr, other lines are dropped.
  vl::log::Logger log(
      [&recorded](std::string_view line) {
        if (line.find("msg=\"heartbeat recorded\"") != std::string_view::npos) ++recorded;
        if (line.find("level=ERROR") != std::string_view::npos)
          fwrite(line.data(), 1, line.size(), stderr);
      },
      vl::log::Level::kInfo);
  auto ctx = vl::Context::Background();
  auto st = vl::store::Store::Open(ctx, url, {.max_conns = 16});
  if (!st) _exit(1);
  vl::link::Link link;
  vl::grpcserver::Links links = vl::grpcserver::LinksOf(st->get(), link);
  vl::grpcserver::Options o;
  o.address = "127.0.0.1:0";
  o.heartbeat_writers = 8;
  vl::grpcserver::Server server(links, log, o);
  if (auto s = server.Start(); !s) _exit(1);
  int port = server.Port();
  // Sent only after Start succeeded, so the parent's read of the port also tells it that the
  // server is ready.
  if (write(reply_fd, &port, sizeof port) != sizeof port) _exit(1);
  // Ends on 'q' or when the parent closes its end, so an aborted parent leaves no server behind.
  // Any other byte is answered with one Figures; 't' trims first, so its answer shows the heap
  // after the trim.
  for (char c; read(cmd_fd, &c, 1) == 1 && c != 'q';) {
    if (c == 't')
      vl::app::ReturnFreedMemoryOnce();  // the trim the server's loop makes once sessions end
    struct mallinfo2 mi = mallinfo2();
    // uordblks leaves out blocks mmapped on their own, so hblkhd is added: 300 MB in the heaps and
    // 40 MB mmapped give 340 MB in use.
    Figures f{.rss_kb = vl::bench::procStatus(getpid(), "VmRSS"),
              .sessions = static_cast<long>(server.Sessions()),
              .recorded = recorded.load(),
              .arena = static_cast<long>(mi.arena),
              .in_use = static_cast<long>(mi.uordblks + mi.hblkhd),
              .free_ = static_cast<long>(mi.fordblks),
              .mmapped = static_cast<long>(mi.hblkhd)};
    // mallinfo2 has no arena count; malloc_info's XML does.
    char* buf = nullptr;
    size_t len = 0;
    // The stream's buffer is complete and terminated only after fclose, and then belongs to the
    // caller, hence the free below. Stepping p past each match makes strstr find the next heap.
    if (FILE* m = open_memstream(&buf, &len)) {
      malloc_info(0, m);
      fclose(m);
      for (const char* p = buf; (p = strstr(p, "<heap nr=")); ++p) ++f.arenas;
      free(buf);
    }
    if (write(reply_fd, &f, sizeof f) != sizeof f) break;
  }
  server.Shutdown(2s);
  // Skips the exit handlers and destructors inherited through fork; the parent's test database
  // object must not be torn down here as well.
  _exit(0);
}

// ---------------------------------------------------------------- agents (parent)

class IdleAgent final : public grpc::ClientBidiReactor<v1::AgentMessage, v1::ControlMessage> {
 public:
  IdleAgent(const std::string& id, const std::string& cred, int containers,
            const std::string& target) {
    grpc::ChannelArguments args;
    // Otherwise channels to the same target could share one connection, and the per-session figure
    // would miss the cost of a connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    stub_ = v1::AgentSession::NewStub(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
    *msg_.mutable_heartbeat() = vl::bench::makeHeartbeat(id, containers);
    ctx_.AddMetadata("authorization", "Bearer " + cred);
    ctx_.AddMetadata("x-server-id", id);
    // Metadata has to be set before this point. The read and write are only queued until
    // StartCall, and the hold is taken before it so that OnDone cannot arrive until Stop releases
    // it.
    stub_->async()->Session(&ctx_, this);
    StartRead(&in_);
    StartWrite(&msg_);
    AddHold();
    StartCall();
  }
  // Must run once before the agent is destroyed: gRPC uses the reactor, context and messages until
  // OnDone. Cancelling fails the pending read, and dropping the hold then lets OnDone through.
  void Stop() {
    ctx_.TryCancel();
    RemoveHold();
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return done_; });
  }
  void OnReadDone(bool ok) override {
    if (ok) StartRead(&in_);
  }
  void OnWriteDone(bool) override {}
  void OnDone(const grpc::Status&) override {
    // Notifying under the lock keeps Stop from returning, and the condition variable from being
    // destroyed, while notify_all still runs.
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::unique_ptr<v1::AgentSession::Stub> stub_;
  grpc::ClientContext ctx_;
  v1::AgentMessage msg_;
  v1::ControlMessage in_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Strict question and answer: one byte out, one whole Figures back, so replies never queue up. A
// closed pipe or a short read ends the run.
Figures ask(int cmd_fd, int reply_fd, char c) {
  Figures f;
  if (write(cmd_fd, &c, 1) != 1 || read(reply_fd, &f, sizeof f) != sizeof f) {
    fprintf(stderr, "the server stopped answering\n");
    std::exit(1);
  }
  return f;
}

// Growth since base divided by n, or 0 when n is 0. With base at 50,000 kB, now 250,000 kB and
// 2000 sessions, it prints +100.0 KB/session.
void print(const char* what, const Figures& f, const Figures& base, int n) {
  auto per = [&](long now, long was) { return n > 0 ? static_cast<double>(now - was) / n : 0.0; };
  printf(
      "%-22s rss %7.1f MB (%+7.1f KB/session)  in use %7.1f MB (%+7.1f KB/session)  free in heap "
      "%7.1f MB  mmapped %6.1f MB  heap %7.1f MB  arenas %ld  sessions %ld\n",
      what, f.rss_kb / 1024.0, per(f.rss_kb * 1024, base.rss_kb * 1024) / 1024,
      f.in_use / 1048576.0, per(f.in_use, base.in_use) / 1024, f.free_ / 1048576.0,
      f.mmapped / 1048576.0, f.arena / 1048576.0, f.arenas, f.sessions);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Flags fl;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    std::string k = a.substr(0, eq), v = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (k == "--sessions")
      fl.sessions = std::atoi(v.c_str());
    else if (k == "--containers")
      fl.containers = std::atoi(v.c_str());
    else if (k == "--rounds")
      fl.rounds = std::atoi(v.c_str());
    else if (k == "--no-tune")
      fl.tune = false;
    else {
      fprintf(stderr, "bad flag %s\n", a.c_str());
      return 2;
    }
  }
  auto admin = vl::schema::TestDatabaseURL();
  if (!admin) {
    fprintf(stderr, "VL_TEST_DATABASE_URL is not set\n");
    return 2;
  }
  // Each session takes a socket in both processes, so 2000 sessions can exceed a common soft limit
  // of 1024. Raised before the fork, the limit holds for the child too.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  auto db = vl::schema::TestDatabase::CreateMigrated(*admin);
  if (!db) {
    fprintf(stderr, "database: %s\n", db.error().Message().c_str());
    return 1;
  }
  // Created once and reused in every round. The database gets only the hash while the agent sends
  // the plain credential, and this store is closed before the fork so the child inherits no open
  // connection.
  std::vector<std::pair<std::string, std::string>> servers(static_cast<size_t>(fl.sessions));
  {
    auto ctx = vl::Context::Background();
    auto st = vl::store::Store::Open(ctx, db->URL(), {.max_conns = 8});
    if (!st) return 1;
    for (auto& s : servers) {
      std::string cred = vl::RandomToken();
      auto id = (*st)->CreateServer(ctx, "mem-" + vl::RandomHex(4), "linux", "amd64", "1.0.0",
                                    vl::Sha256Hex(cred), std::nullopt);
      if (!id) return 1;
      s = {*id, cred};
    }
    (*st)->Close();
  }

  int cmd[2], reply[2];
  if (pipe(cmd) != 0 || pipe(reply) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(cmd[1]);
    close(reply[0]);
    runServer(db->URL(), fl.tune, cmd[0], reply[1]);
  }
  // Each side closes the ends it does not use; otherwise a read would not see end of file when the
  // other process dies.
  close(cmd[0]);
  close(reply[1]);
  int port = 0;
  if (read(reply[0], &port, sizeof port) != sizeof port) return 1;
  const std::string target = "127.0.0.1:" + std::to_string(port);
  printf("sessions %d, containers %d, allocator %s, cores %u\n", fl.sessions, fl.containers,
         fl.tune ? "as the server sets it" : "glibc defaults", std::thread::hardware_concurrency());

  // Asks up to 1200 times, 100 ms apart, so about two minutes. On giving up it warns and returns
  // the last figures, and the run goes on.
  auto waitFor = [&](auto pred) {
    Figures f;
    for (int i = 0; i < 1200; ++i) {
      f = ask(cmd[1], reply[0], 'r');
      if (pred(f)) return f;
      std::this_thread::sleep_for(100ms);
    }
    fprintf(stderr, "gave up waiting (sessions %ld, recorded %ld)\n", f.sessions, f.recorded);
    return f;
  };
  const Figures base = ask(cmd[1], reply[0], 'r');
  print("before", base, base, 0);
  long recorded = 0;
  for (int round = 1; round <= fl.rounds; ++round) {
    std::vector<std::unique_ptr<IdleAgent>> agents;
    for (const auto& [id, cred] : servers)
      agents.push_back(std::make_unique<IdleAgent>(id, cred, fl.containers, target));
    // The child's counter is not reset between rounds: with 2000 sessions, round 2 waits for 4000.
    recorded += fl.sessions;
    auto open = waitFor(
        [&](const Figures& f) { return f.sessions == fl.sessions && f.recorded >= recorded; });
    std::this_thread::sleep_for(2s);  // the writers' batches and buffers settle
    open = ask(cmd[1], reply[0], 'r');
    print(("round " + std::to_string(round) + " open").c_str(), open, base, fl.sessions);
    for (auto& a : agents) a->Stop();
    agents.clear();
    auto closed = waitFor([](const Figures& f) { return f.sessions == 0; });
    std::this_thread::sleep_for(2s);
    closed = ask(cmd[1], reply[0], 'r');
    // Still divided by the session count though none is open, which shows what each closed session
    // left behind.
    print(("round " + std::to_string(round) + " closed").c_str(), closed, base, fl.sessions);
  }
  print("after a trim pass", ask(cmd[1], reply[0], 't'), base, fl.sessions);
  char q = 'q';
  if (write(cmd[1], &q, 1) != 1) return 1;
  int status = 0;
  // Waits for the server to be gone before db goes out of scope on return.
  waitpid(child, &status, 0);
  return 0;
}
