// Agent simulator: many agent sessions from one process against a real agent
// service on loopback, each sending a heartbeat of realistic size every period.
// Reports how long heartbeats take from the agent's send to the server's
// "heartbeat recorded" (database written, live update published), and the
// server process's resident memory and thread count in steady state.
//
//   agent_sim --agents=1000 --period=20s --duration=60s --containers=20
//   agent_sim --attach=127.0.0.1:PORT --database=URL --agents=500 --duration=1h
//   agent_sim --attach=... --database=... --answer-lists --silent=1
//
// With --attach it makes its servers in the database at URL (already migrated,
// kept) and only sends heartbeats to the agent service at that address until
// the duration ends or SIGTERM comes (for load on another bench's server); it
// prints "beating" once every session is open. With --answer-lists its agents
// answer the image, network and volume lists (one row each), all but the first
// --silent ones, whose ids it prints ("silent: ID").
// The server runs in a child process (forked before gRPC starts), so its
// memory and threads are its own. Needs VL_TEST_DATABASE_URL (a superuser
// URL); makes and drops its own database.

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/v1/agent.grpc.pb.h"
#include "agent/v1/agent.pb.h"
#include "bench/sim_heartbeat.h"
#include "internal/quorlane/grpcserver/links_of.h"
#include "internal/quorlane/grpcserver/server.h"
#include "internal/quorlane/livestate/server_update.h"
#include "internal/quorlane/store/store.h"
#include "internal/schema/testdb.h"
#include "internal/shared/pg/pg.h"
#include "internal/shared/text/duration.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/timefmt.h"

namespace {

namespace v1 = agent::v1;
using vl::bench::makeHeartbeat;
using vl::bench::procStatus;
using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock;  // CLOCK_MONOTONIC: the same in both processes

struct Flags {
  int agents = 1000;
  std::chrono::nanoseconds period = 20s;
  std::chrono::nanoseconds duration = 60s;
  int containers = 20;
  int workers = 16;
  int writers = 8;
  std::string quorlane;  // run this vl-quorlane binary instead of the in-process service
  int pool = 16;
  // Heartbeats before the measurement: the first period stores every fresh
  // inventory in full, and the evaluator's first pass comes a minute in.
  std::chrono::nanoseconds warmup = 0s;
  bool alertRules = false;  // three enabled container alert rules, as a fleet has
  std::string attach;       // the agent service of a server started elsewhere
  std::string database;     // with attach: that server's database
  // Sessions per connection: more agents than the descriptor limit allows
  // (one descriptor each, on both sides) share connections, as HTTP/2 lets
  // them; 1 is what real agents do.
  int perConnection = 1;
  // With attach: agents answer the fleet lists' commands, but for the first
  // `silent` ones, which stay silent (their ids are printed).
  bool answerLists = false;
  int silent = 0;
  // HTTP/2 keepalive of the agents' connections (0: none), as vl-agent sets
  // it: a ping after this long without a frame, dropped when unanswered.
  std::chrono::nanoseconds keepaliveTime = 0s;
  std::chrono::nanoseconds keepaliveTimeout = 0s;
};

// The agents' channel settings.
grpc::ChannelArguments channelArgs(const Flags& fl) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // As the agent: without retries a session keeps no copy of what it sent
  // (up to 256 KiB a session until the server first answers).
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  if (fl.keepaliveTime > 0s) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
                static_cast<int>(duration_cast<milliseconds>(fl.keepaliveTime).count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                static_cast<int>(duration_cast<milliseconds>(fl.keepaliveTimeout).count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  return args;
}

int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Mono::now().time_since_epoch())
      .count();
}

// CPU seconds (user + system) of a process; with `children`, also of its
// reaped children (a postmaster's ended backends) and of its live ones.
double cpuSeconds(pid_t pid, bool children) {
  auto fields = [](pid_t p) {
    std::ifstream f("/proc/" + std::to_string(p) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    auto close = all.rfind(')');
    if (close == std::string::npos) return out;
    std::istringstream ss(all.substr(close + 2));
    for (std::string x; ss >> x;) out.push_back(x);
    return out;  // out[0] is field 3 (state)
  };
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto v = fields(pid);
  if (v.size() < 15) return 0;
  double t = std::atof(v[11].c_str()) + std::atof(v[12].c_str());
  if (!children) return t / hz;
  t += std::atof(v[13].c_str()) + std::atof(v[14].c_str());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto c = fields(std::atoi(name.c_str()));
    if (c.size() > 12 && std::atoi(c[1].c_str()) == pid)
      t += std::atof(c[11].c_str()) + std::atof(c[12].c_str());
  }
  return t / hz;
}

// The postmaster of the database at `url`: the parent of a backend.
pid_t postmasterOf(const std::string& url) {
  auto ctx = vl::Context::Background();
  auto c = vl::pg::Conn::Connect(ctx, url);
  if (!c) return 0;
  int backend = c->BackendPid();
  std::ifstream f("/proc/" + std::to_string(backend) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream ss(all.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  ss >> state >> ppid;
  return ppid;
}

// ---------------------------------------------------------------- server side (child)

[[noreturn]] void runServer(const std::string& url, const Flags& fl, int port_fd,
                            const std::string& out_path) {
  // The times at which each server's heartbeats were recorded, in order.
  auto recorded = std::make_shared<std::unordered_map<std::string, std::vector<int64_t>>>();
  auto mu = std::make_shared<std::mutex>();
  vl::log::Logger log(
      [recorded, mu](std::string_view line) {
        if (line.find("msg=\"heartbeat recorded\"") == std::string_view::npos) {
          if (line.find("level=ERROR") != std::string_view::npos)
            fwrite(line.data(), 1, line.size(), stderr);
          return;
        }
        int64_t t = monoNanos();
        auto p = line.find("server_id=");
        if (p == std::string_view::npos) return;
        auto id = line.substr(p + 10, 36);
        std::lock_guard<std::mutex> g(*mu);
        (*recorded)[std::string(id)].push_back(t);
      },
      vl::log::Level::kInfo);

  auto ctx = vl::Context::Background();
  auto st = vl::store::Store::Open(ctx, url, {.max_conns = static_cast<size_t>(fl.pool)});
  if (!st) {
    fprintf(stderr, "server: open store: %s\n", st.error().Message().c_str());
    _exit(1);
  }
  vl::link::Link link;
  vl::grpcserver::Links links = vl::grpcserver::LinksOf(st->get(), link);
  vl::grpcserver::Options o;
  o.address = "127.0.0.1:0";
  o.workers = static_cast<size_t>(fl.workers);
  o.heartbeat_writers = static_cast<size_t>(fl.writers);
  vl::grpcserver::Server server(links, log, o);
  if (auto s = server.Start(); !s) {
    fprintf(stderr, "server: %s\n", s.error().Message().c_str());
    _exit(1);
  }
  int port = server.Port();
  if (write(port_fd, &port, sizeof port) != sizeof port) _exit(1);
  close(port_fd);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);

  {
    std::lock_guard<std::mutex> g(*mu);
    std::ofstream out(out_path);
    for (const auto& [id, times] : *recorded) {
      out << id;
      for (auto t : times) out << ' ' << t;
      out << '\n';
    }
  }
  server.Shutdown(2s);
  _exit(0);
}

// The real vl-quorlane as a child process: its log lines on a pipe, the times of
// its "heartbeat recorded" lines (wall clock, milliseconds) kept per server.
struct ExternalServer {
  pid_t pid = 0;
  int grpcPort = 0;
  std::string dir;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  std::unordered_map<std::string, std::vector<int64_t>> recorded;

  bool Start(const std::string& bin, const std::string& url) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const int port = 20000 + static_cast<int>(getpid() % 20000);
    grpcPort = port + 1;
    char dir[] = "/tmp/agent_sim_quorlane.XXXXXX";
    if (!mkdtemp(dir)) return false;
    this->dir = dir;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (chdir(dir) != 0) _exit(127);
      setenv("DATABASE_URL", url.c_str(), 1);
      setenv("ADMIN_PASSWORD", "agent-sim-password", 1);
      setenv("JWT_SECRET", "agent-sim", 1);
      std::string http = "--http-addr=127.0.0.1:" + std::to_string(port);
      std::string grpc = "--grpc-addr=127.0.0.1:" + std::to_string(grpcPort);
      execl(bin.c_str(), bin.c_str(), http.c_str(), grpc.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    reader = std::thread([this, fd = fds[0]] {
      FILE* in = fdopen(fd, "r");
      char* line = nullptr;
      size_t cap = 0;
      ssize_t n;
      while ((n = getline(&line, &cap, in)) > 0) {
        std::string_view l(line, static_cast<size_t>(n));
        if (l.find("msg=\"heartbeat recorded\"") != std::string_view::npos) {
          auto t = l.find("time=");
          auto p = l.find("server_id=");
          if (t == std::string_view::npos || p == std::string_view::npos) continue;
          auto end = l.find(' ', t);
          auto when = vl::ParseRFC3339(l.substr(t + 5, end - t - 5));
          if (!when) continue;
          std::lock_guard<std::mutex> g(mu);
          recorded[std::string(l.substr(p + 10, 36))].push_back(
              std::chrono::duration_cast<std::chrono::nanoseconds>(when->time_since_epoch())
                  .count());
        } else {
          if (l.find("container alerts evaluated") != std::string_view::npos ||
              l.find("container alert evaluation") != std::string_view::npos ||
              l.find("agent service stopped") != std::string_view::npos)
            fwrite(l.data(), 1, l.size(), stdout);
          if (l.find("agent service listening") != std::string_view::npos) {
            std::lock_guard<std::mutex> g(mu);
            listening = true;
            cv.notify_all();
          }
          if (l.find("level=ERROR") != std::string_view::npos ||
              l.find("level=WARN") != std::string_view::npos)
            fwrite(l.data(), 1, l.size(), stderr);
        }
      }
      free(line);
      fclose(in);
      std::lock_guard<std::mutex> g(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 60s, [&] { return listening; }) && listening;
  }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = 0;
    }
    if (reader.joinable()) reader.join();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      dir.clear();
    }
  }
};

// ---------------------------------------------------------------- agent side (parent)

class SimAgent final : public grpc::ClientBidiReactor<v1::AgentMessage, v1::ControlMessage> {
 public:
  // `answers`: the fleet lists' commands (images, networks, volumes) get a
  // one-row reply; otherwise commands are read and left unanswered.
  SimAgent(std::string id, const std::string& cred, int containers, bool answers = false)
      : id_(std::move(id)), answers_(answers) {
    *msg_.mutable_heartbeat() = makeHeartbeat(id_, containers);
    ctx_.AddMetadata("authorization", "Bearer " + cred);
    ctx_.AddMetadata("x-server-id", id_);
  }

  void Start(v1::AgentSession::Stub* stub) {
    stub->async()->Session(&ctx_, this);
    StartRead(&in_);
    AddHold();  // kept until Stop, so the call outlives idle periods
    StartCall();
  }

  // False when the previous heartbeat is still being written.
  bool Beat() {
    if (done_ || beating_.exchange(true)) return false;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto* ts = msg_.mutable_heartbeat()->mutable_sent_at();
    ts->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    ts->set_nanos(static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now % std::chrono::seconds(1))
            .count()));
    sent_.push_back(monoNanos());
    sentWall_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    send(&msg_);
    return true;
  }

  void Stop() {
    if (stopped_.exchange(true)) return;
    ctx_.TryCancel();
    RemoveHold();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) writeErrors_++;
    bool reply = false;
    {
      std::lock_guard<std::mutex> g(out_mu_);
      reply = writing_ != &msg_;
      if (!reply) beating_ = false;
      writing_ = nullptr;
      if (!out_.empty()) {
        writing_ = out_.front();
        out_.pop_front();
        StartWrite(writing_);
      }
    }
    // Replies are written in the order they were made: the one written is the oldest.
    if (reply) {
      std::lock_guard<std::mutex> g(replies_mu_);
      replies_.pop_front();
    }
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (answers_) answer();
    StartRead(&in_);
  }
  void OnDone(const grpc::Status& s) override {
    status_ = s;
    done_ = true;
    std::lock_guard<std::mutex> g(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  void WaitDone() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return finished_; });
  }

  const std::string& Id() const { return id_; }
  const std::vector<int64_t>& Sent() const { return sent_; }
  const std::vector<int64_t>& SentWall() const { return sentWall_; }
  bool Done() const { return done_; }
  const grpc::Status& Status() const { return status_; }
  int WriteErrors() const { return writeErrors_; }

 private:
  // One write at a time: the rest wait their turn (on the reactor's thread
  // or the beating one).
  void send(const v1::AgentMessage* m) {
    std::lock_guard<std::mutex> g(out_mu_);
    if (writing_) {
      out_.push_back(m);
      return;
    }
    writing_ = m;
    StartWrite(m);
  }
  void answer() {
    auto reply = std::make_unique<v1::AgentMessage>();
    const std::string tag = id_.substr(0, 8);
    if (in_.has_list_images()) {
      auto* r = reply->mutable_image_list_result();
      r->set_request_id(in_.list_images().request_id());
      auto* i = r->add_images();
      i->set_id("sha256:" + tag);
      i->add_repo_tags("sim/" + tag + ":1");
      i->set_size_bytes(1 << 20);
    } else if (in_.has_list_networks()) {
      auto* r = reply->mutable_network_list_result();
      r->set_request_id(in_.list_networks().request_id());
      auto* n = r->add_networks();
      n->set_id(tag);
      n->set_name("sim-" + tag);
      n->set_driver("bridge");
    } else if (in_.has_list_volumes()) {
      auto* r = reply->mutable_volume_list_result();
      r->set_request_id(in_.list_volumes().request_id());
      auto* v = r->add_volumes();
      v->set_name("sim-" + tag);
      v->set_driver("local");
    } else {
      return;
    }
    std::lock_guard<std::mutex> g(replies_mu_);
    replies_.push_back(std::move(reply));
    // Kept until it is written.
    send(replies_.back().get());
  }

  std::atomic<bool> stopped_{false};
  std::string id_;
  bool answers_ = false;
  grpc::ClientContext ctx_;
  v1::AgentMessage msg_;
  v1::ControlMessage in_;
  std::atomic<bool> beating_{false};
  std::mutex out_mu_;
  const v1::AgentMessage* writing_ = nullptr;  // under out_mu_
  std::deque<const v1::AgentMessage*> out_;    // under out_mu_
  std::mutex replies_mu_;
  std::deque<std::unique_ptr<v1::AgentMessage>> replies_;
  std::atomic<bool> done_{false};
  std::atomic<int> writeErrors_{0};
  std::vector<int64_t> sent_;
  std::vector<int64_t> sentWall_;  // system_clock, for a server that logs wall-clock times
  grpc::Status status_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
};

bool parseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    std::string k = a.substr(0, eq), v = eq == std::string::npos ? "" : a.substr(eq + 1);
    auto dur = [&](std::chrono::nanoseconds& out) {
      auto d = vl::ParseDuration(v);
      if (!d) return false;
      out = *d;
      return true;
    };
    bool ok = true;
    if (k == "--agents")
      f.agents = std::atoi(v.c_str());
    else if (k == "--containers")
      f.containers = std::atoi(v.c_str());
    else if (k == "--workers")
      f.workers = std::atoi(v.c_str());
    else if (k == "--quorlane")
      f.quorlane = v;
    else if (k == "--attach")
      f.attach = v;
    else if (k == "--database")
      f.database = v;
    else if (k == "--writers")
      f.writers = std::atoi(v.c_str());
    else if (k == "--pool")
      f.pool = std::atoi(v.c_str());
    else if (k == "--period")
      ok = dur(f.period);
    else if (k == "--duration")
      ok = dur(f.duration);
    else if (k == "--warmup")
      ok = dur(f.warmup);
    else if (k == "--keepalive-time")
      ok = dur(f.keepaliveTime);
    else if (k == "--keepalive-timeout")
      ok = dur(f.keepaliveTimeout);
    else if (k == "--sessions-per-connection")
      f.perConnection = std::max(1, std::atoi(v.c_str()));
    else if (k == "--answer-lists")
      f.answerLists = v.empty() || v == "1" || v == "true";
    else if (k == "--silent")
      f.silent = std::atoi(v.c_str());
    else if (k == "--alert-rules")
      f.alertRules = v.empty() || v == "1" || v == "true";
    else
      ok = false;
    if (!ok) {
      fprintf(stderr, "bad flag %s\n", a.c_str());
      return false;
    }
  }
  return f.agents > 0 && f.attach.empty() == f.database.empty();
}

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

// --attach: heartbeats only, every agent on a connection of its own, spread
// evenly over the period, until the duration ends or SIGTERM comes.
int beatOnly(const Flags& fl, const std::vector<std::pair<std::string, std::string>>& servers) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);  // polled below, so the sessions end cleanly
  std::vector<std::unique_ptr<v1::AgentSession::Stub>> stubs;
  std::vector<std::unique_ptr<SimAgent>> agents;
  for (const auto& [id, cred] : servers) {
    auto ch =
        grpc::CreateCustomChannel(fl.attach, grpc::InsecureChannelCredentials(), channelArgs(fl));
    stubs.push_back(v1::AgentSession::NewStub(ch));
    bool answers = fl.answerLists && static_cast<int>(agents.size()) >= fl.silent;
    if (fl.answerLists && !answers) printf("silent: %s\n", id.c_str());
    agents.push_back(std::make_unique<SimAgent>(id, cred, fl.containers, answers));
    agents.back()->Start(stubs.back().get());
  }
  printf("beating: %zu agents, %d containers each, every %s\n", agents.size(), fl.containers,
         vl::FormatDuration(fl.period).c_str());
  fflush(stdout);
  const auto begin = Mono::now(), end = begin + fl.duration;
  std::vector<Mono::time_point> due(agents.size());
  for (size_t i = 0; i < agents.size(); ++i)
    due[i] = begin + fl.period * static_cast<long>(i) / static_cast<long>(agents.size());
  long skipped = 0;
  const timespec poll{0, 0};
  while (Mono::now() < end && sigtimedwait(&set, nullptr, &poll) < 0) {
    auto now = Mono::now();
    for (size_t i = 0; i < agents.size(); ++i)
      if (due[i] <= now) {
        if (!agents[i]->Beat()) ++skipped;
        due[i] += fl.period;
      }
    std::this_thread::sleep_for(2ms);
  }
  long sent = 0, writeErrors = 0;
  size_t ended = 0;
  for (auto& a : agents) {
    sent += static_cast<long>(a->SentWall().size());
    writeErrors += a->WriteErrors();
    ended += a->Done() ? 1 : 0;
  }
  printf(
      "heartbeats sent=%ld skipped(previous still writing)=%ld write_errors=%ld "
      "sessions_ended_early=%zu\n",
      sent, skipped, writeErrors, ended);
  for (auto& a : agents) a->Stop();
  for (auto& a : agents) a->WaitDone();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags fl;
  if (!parseFlags(argc, argv, fl)) return 2;
  // The agents' side pays the same lock-order checks per connection as the server.
  vl::grpcserver::SkipLockOrderChecks();
  auto admin = vl::schema::TestDatabaseURL();
  if (!admin && fl.attach.empty()) {
    fprintf(stderr, "VL_TEST_DATABASE_URL is not set\n");
    return 2;
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(fl.agents) + 512)
    fprintf(stderr, "warning: open-file limit %lu is below the agent count\n",
            static_cast<unsigned long>(rl.rlim_cur));

  std::optional<vl::schema::TestDatabase> db;
  std::string url = fl.database;
  if (fl.attach.empty()) {
    auto made = vl::schema::TestDatabase::CreateMigrated(*admin);
    if (!made) {
      fprintf(stderr, "database: %s\n", made.error().Message().c_str());
      return 1;
    }
    db.emplace(std::move(*made));
    url = db->URL();
  }
  // Servers and credentials, made directly in the database (enrollment is not measured).
  std::vector<std::pair<std::string, std::string>> servers(static_cast<size_t>(fl.agents));
  {
    auto ctx = vl::Context::Background();
    auto st = vl::store::Store::Open(ctx, url, {.max_conns = 8});
    if (!st) {
      fprintf(stderr, "store: %s\n", st.error().Message().c_str());
      return 1;
    }
    std::vector<std::thread> ts;
    std::atomic<size_t> next{0};
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&] {
        for (size_t i; (i = next++) < servers.size();) {
          std::string cred = vl::RandomToken();
          auto id = (*st)->CreateServer(ctx, "sim-" + std::to_string(i), "linux", "amd64", "1.0.0",
                                        vl::Sha256Hex(cred), std::nullopt);
          if (!id) {
            fprintf(stderr, "create server: %s\n", id.error().Message().c_str());
            std::exit(1);
          }
          servers[i] = {*id, cred};
        }
      });
    }
    for (auto& t : ts) t.join();
    if (fl.alertRules) {
      for (auto r : {vl::store::ContainerAlertRule{.Name = "High CPU",
                    .Metric = "cpu",
                    .Threshold = 80,
                    .DurationSeconds = 300,
                    .Severity = "warning",
                    .Enabled = true},
                     vl::store::ContainerAlertRule{.Name = "Memory",
                     .Metric = "memory",
                     .Threshold = 90,
                     .DurationSeconds = 0,
                     .Severity = "critical",
                     .Enabled = true},
                     vl::store::ContainerAlertRule{.Name = "Processes",
                     .Metric = "pids",
                     .Threshold = 500,
                     .DurationSeconds = 60,
                     .Severity = "warning",
                     .Enabled = true}}) {
        if (auto id = (*st)->CreateContainerAlertRule(ctx, r); !id) {
          fprintf(stderr, "create rule: %s\n", id.error().Message().c_str());
          return 1;
        }
      }
    }
    (*st)->Close();
  }

  if (!fl.attach.empty()) return beatOnly(fl, servers);

  const std::string out_path = "/tmp/agent_sim_recorded_" + std::to_string(getpid());
  int pipefd[2];
  if (pipe(pipefd) != 0) return 1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ExternalServer external;
  pid_t child = 0;
  int port = 0;
  if (!fl.quorlane.empty()) {
    close(pipefd[0]);
    close(pipefd[1]);
    if (!external.Start(fl.quorlane, url)) {
      fprintf(stderr, "%s did not start\n", fl.quorlane.c_str());
      external.Stop();
      return 1;
    }
    child = external.pid;
    port = external.grpcPort;
    printf("server: %s\n", fl.quorlane.c_str());
  } else {
    child = fork();
    if (child == 0) {
      close(pipefd[0]);
      sigprocmask(SIG_BLOCK, &set, nullptr);
      runServer(url, fl, pipefd[1], out_path);
    }
    close(pipefd[1]);
    if (read(pipefd[0], &port, sizeof port) != sizeof port) {
      fprintf(stderr, "server did not start\n");
      waitpid(child, nullptr, 0);
      return 1;
    }
  }
  const std::string target = "127.0.0.1:" + std::to_string(port);
  if (fl.quorlane.empty())
    printf(
        "agents=%d period=%s containers=%d duration=%s server_workers=%d heartbeat_writers=%d "
        "db_pool=%d\n",
        fl.agents, vl::FormatDuration(fl.period).c_str(), fl.containers,
        vl::FormatDuration(fl.duration).c_str(), fl.workers, fl.writers, fl.pool);
  else
    printf("agents=%d period=%s containers=%d duration=%s (the server's own settings)\n", fl.agents,
           vl::FormatDuration(fl.period).c_str(), fl.containers,
           vl::FormatDuration(fl.duration).c_str());
  printf("server before sessions: rss=%ld kB threads=%ld\n", procStatus(child, "VmRSS"),
         procStatus(child, "Threads"));

  // One connection per agent, as real agents have.
  std::vector<std::unique_ptr<v1::AgentSession::Stub>> stubs;
  std::vector<std::unique_ptr<SimAgent>> agents;
  auto t0 = Mono::now();
  for (int i = 0; i < fl.agents; ++i) {
    if (i % fl.perConnection == 0) {
      auto ch =
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), channelArgs(fl));
      stubs.push_back(v1::AgentSession::NewStub(ch));
    }
    agents.push_back(std::make_unique<SimAgent>(servers[static_cast<size_t>(i)].first,
                                                servers[static_cast<size_t>(i)].second,
                                                fl.containers));
    agents.back()->Start(stubs.back().get());
  }
  if (fl.perConnection > 1)
    printf("%d sessions per connection (%zu connections)\n", fl.perConnection, stubs.size());
  printf("sessions opened in %.1f s; warm-up %s, then %s measured\n",
         std::chrono::duration<double>(Mono::now() - t0).count(),
         vl::FormatDuration(fl.warmup).c_str(), vl::FormatDuration(fl.duration).c_str());

  // Heartbeats spread evenly over the period; the first one at once (as agents do).
  const pid_t postmaster = postmasterOf(url);
  double pgCpu0 = 0, serverCpu0 = 0;
  const auto begin = Mono::now();
  const auto start = begin + fl.warmup;
  const auto end = start + fl.duration;
  std::vector<Mono::time_point> due(agents.size());
  for (size_t i = 0; i < agents.size(); ++i)
    due[i] = begin + fl.period * static_cast<long>(i) / static_cast<long>(agents.size());
  // Heartbeats sent before the measurement, per agent: left out of the figures.
  std::vector<size_t> warm(agents.size(), 0);
  bool measuring = false;
  long skipped = 0;
  long rssPeak = 0, threadsPeak = 0;
  auto nextSample = start + 5s;
  while (Mono::now() < end) {
    auto now = Mono::now();
    if (!measuring && now >= start) {
      measuring = true;
      pgCpu0 = postmaster ? cpuSeconds(postmaster, true) : 0;
      serverCpu0 = cpuSeconds(child, false);
      for (size_t i = 0; i < agents.size(); ++i)
        warm[i] = (fl.quorlane.empty() ? agents[i]->Sent() : agents[i]->SentWall()).size();
      skipped = 0;
    }
    for (size_t i = 0; i < agents.size(); ++i) {
      if (due[i] <= now) {
        if (!agents[i]->Beat()) ++skipped;
        due[i] += fl.period;
      }
    }
    if (now >= nextSample) {
      rssPeak = std::max(rssPeak, procStatus(child, "VmRSS"));
      threadsPeak = std::max(threadsPeak, procStatus(child, "Threads"));
      nextSample += 5s;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(
      std::min<std::chrono::nanoseconds>(fl.period, 5s));  // let the last ones land
  const double wall = std::chrono::duration<double>(Mono::now() - start).count();
  const double pgCpu = postmaster ? cpuSeconds(postmaster, true) - pgCpu0 : 0;
  const double serverCpu = cpuSeconds(child, false) - serverCpu0;
  long rss = procStatus(child, "VmRSS"), threads = procStatus(child, "Threads");
  rssPeak = std::max(rssPeak, rss);
  threadsPeak = std::max(threadsPeak, threads);
  size_t ended = 0;
  std::map<std::string, size_t> endedBy;  // status code and message
  for (auto& a : agents) {
    if (!a->Done()) continue;
    ++ended;
    ++endedBy[std::to_string(a->Status().error_code()) + " \"" + a->Status().error_message() +
              "\""];
  }
  long sentAll = 0;
  for (auto& a : agents)
    sentAll += static_cast<long>((fl.quorlane.empty() ? a->Sent() : a->SentWall()).size());

  // The agents leave (sessions end, connections close): what the server gives back.
  long rssLeft5 = 0, rssLeft60 = 0, threadsLeft = 0;
  if (!fl.quorlane.empty()) {
    for (auto& a : agents) a->Stop();
    for (auto& a : agents) a->WaitDone();
    stubs.clear();
    // The server hands freed memory back every 30 s: a minute covers a pass.
    std::this_thread::sleep_for(5s);
    rssLeft5 = procStatus(child, "VmRSS");
    std::this_thread::sleep_for(55s);
    rssLeft60 = procStatus(child, "VmRSS");
    threadsLeft = procStatus(child, "Threads");
  }
  std::map<std::string, std::vector<int64_t>> recorded;
  if (!fl.quorlane.empty()) {
    external.Stop();
    for (auto& [id, times] : external.recorded) recorded[id] = std::move(times);
  } else {
    kill(child, SIGTERM);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    std::ifstream in(out_path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string id;
      ss >> id;
      auto& v = recorded[id];
      for (int64_t t; ss >> t;) v.push_back(t);
    }
    std::remove(out_path.c_str());
  }
  std::vector<double> lat, first;
  const bool wallClock = !fl.quorlane.empty();
  // Slow heartbeats by the wall-clock second they were sent, to line the tail up with
  // the server's own periodic work (its log lines carry the same clock).
  std::map<int64_t, int> slowBySecond;
  long sent = 0, matched = 0, writeErrors = 0;
  for (size_t i = 0; i < agents.size(); ++i) {
    auto& a = agents[i];
    const auto& s = wallClock ? a->SentWall() : a->Sent();
    sent += static_cast<long>(s.size() - warm[i]);
    writeErrors += a->WriteErrors();
    auto it = recorded.find(a->Id());
    if (it == recorded.end()) continue;
    size_t n = std::min(s.size(), it->second.size());
    // Each agent's first heartbeat (its whole inventory, nothing stored yet),
    // in the warm-up.
    if (n > 0) first.push_back(static_cast<double>(it->second[0] - s[0]) / 1e6);
    for (size_t k = warm[i]; k < n; ++k) {
      lat.push_back(static_cast<double>(it->second[k] - s[k]) / 1e6);
      if (wallClock && it->second[k] - s[k] > 100'000'000) ++slowBySecond[s[k] / 1'000'000'000];
    }
    if (n > warm[i]) matched += static_cast<long>(n - warm[i]);
  }
  printf(
      "heartbeats sent=%ld recorded=%ld skipped(previous still writing)=%ld write_errors=%ld "
      "sessions_ended_early=%zu\n",
      sent, matched, skipped, writeErrors, ended);
  if (!endedBy.empty()) {
    printf("sessions ended early by status:");
    for (const auto& [why, n] : endedBy) printf(" %zu x %s;", n, why.c_str());
    printf("\n");
  }
  long recordedAll = 0;
  for (const auto& [id, times] : recorded) recordedAll += static_cast<long>(times.size());
  printf("heartbeats over the whole run, warm-up included: sent=%ld recorded=%ld\n", sentAll,
         recordedAll);
  printf("heartbeat latency ms: p50=%.1f p99=%.1f max=%.1f\n", pct(lat, 50), pct(lat, 99),
         pct(lat, 100));
  printf("first heartbeat latency ms (%zu agents): p50=%.1f p99=%.1f max=%.1f\n", first.size(),
         pct(first, 50), pct(first, 99), pct(first, 100));
  if (!slowBySecond.empty()) {
    std::vector<std::pair<int, int64_t>> worst;
    for (auto [sec, count] : slowBySecond) worst.emplace_back(count, sec);
    std::sort(worst.rbegin(), worst.rend());
    printf("heartbeats over 100 ms by second sent (UTC), worst first:");
    for (size_t k = 0; k < std::min<size_t>(worst.size(), 8); ++k) {
      std::time_t t = worst[k].second;
      std::tm tm{};
      gmtime_r(&t, &tm);
      printf(" %02d:%02d:%02d=%d", tm.tm_hour, tm.tm_min, tm.tm_sec, worst[k].first);
    }
    printf(" (%zu seconds in all)\n", slowBySecond.size());
  }
  printf("server steady state: rss=%ld kB (peak %ld kB) threads=%ld (peak %ld)\n", rss, rssPeak,
         threads, threadsPeak);
  if (rssLeft60)
    printf("server after the agents left: rss=%ld kB after 5 s, %ld kB after 60 s; threads=%ld\n",
           rssLeft5, rssLeft60, threadsLeft);
  printf(
      "cpu over %.0f s of heartbeats: server %.2f cores (%.2f ms per heartbeat), postgres %.2f "
      "cores (%.2f ms per heartbeat), cores on this machine %u\n",
      wall, serverCpu / wall, sent ? serverCpu * 1000 / static_cast<double>(sent) : 0, pgCpu / wall,
      sent ? pgCpu * 1000 / static_cast<double>(sent) : 0, std::thread::hardware_concurrency());
  for (auto& a : agents) a->Stop();
  for (auto& a : agents) a->WaitDone();
  return 0;
}
