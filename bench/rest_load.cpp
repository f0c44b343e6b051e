// rest_load: the REST front door under a hostile load. It starts the real
// router (real PostgreSQL from VL_TEST_DATABASE_URL) in a process of its own,
// with the streamed upload route bound to a sink that discards what it reads,
// then holds idle connections open, runs parallel uploads and probes
// GET /api/health from another client, and reports the probes' latency and
// the server's resident memory.
//
//   rest_load [--idle 500] [--uploads 16] [--upload-mb 60] [--seconds 20]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/quorlane/api/router.h"
#include "internal/quorlane/auth/token.h"
#include "internal/quorlane/httpserver/server.h"
#include "internal/quorlane/store/store.h"
#include "internal/schema/testdb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One program plays both sides. load forks and runs the same binary again with "serve", so the
// memory figures belong to the server process alone. The child prints its address on a pipe, and
// the parent then runs idle clients, uploaders and a prober against it. The parent's threads share
// a stop flag and atomic counters, while the latency list stays with the main thread. Closing the
// child's standard input is the signal to shut down, so the parent joins its threads first, then
// closes the pipe and waits for the child.
int serve() {
  auto admin = vl::schema::TestDatabaseURL();
  if (!admin) {
    std::fprintf(stderr, "VL_TEST_DATABASE_URL is not set\n");
    return 2;
  }
  auto db = vl::schema::TestDatabase::CreateMigrated(*admin);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Message().c_str());
    return 1;
  }
  auto st = vl::store::Store::Open(vl::Context::Background(), db->URL());
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  vl::auth::Manager manager("bench-secret", vl::api::LiveUserLookup(**st));
  vl::api::Deps deps{
      .log = vl::log::Logger([](std::string_view) {}), .st = st->get(), .manager = &manager};
  // Takes the list of routes rather than a finished router, so one handler can be replaced before
  // BuildHandler puts them together.
  auto routes = vl::api::Routes(deps);
  for (auto& r : routes) {
    // The text has to equal the route's pattern exactly; if it doesn't, no handler is replaced.
    if (r.pattern != "PUT /api/agent/backups/{id}/blob") continue;
    r.handler = [](vl::httpserver::Request& req, vl::httpserver::Response& w) {
      std::vector<char> buf(64 << 10);
      size_t total = 0;
      for (;;) {
        auto n = req.ReadBodySome(buf.data(), buf.size(), size_t{1} << 30);
        if (!n) {
          vl::httpserver::Error(w, n.error().Message(), 400);
          return;
        }
        // A read of zero bytes is the end of the body.
        if (*n == 0) break;
        total += *n;
      }
      // The uploaders count an upload as completed only on 201, so the two have to change
      // together.
      w.status = 201;
      w.body = std::to_string(total);
    };
  }
  vl::httpserver::Server srv({.addr = "127.0.0.1:0"},
                             vl::api::BuildHandler(std::move(routes), manager));
  if (auto s = srv.Listen(); !s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  // The parent waits for this line and takes the port after its last colon. It is printed after
  // Listen, when the port chosen for ":0" is known. Standard output is a pipe here and so is
  // buffered, and without the flush the parent would keep waiting.
  std::printf("ADDR %s\n", srv.Addr().c_str());
  std::fflush(stdout);
  std::thread t([&] { (void)srv.Serve(); });
  // Serves until the parent closes our standard input.
  char c;
  // read returns 0 once the write end of the pipe is closed. That also happens when the parent
  // dies, so the server doesn't outlive it.
  while (::read(0, &c, 1) > 0) {
  }
  srv.Shutdown(1s);
  t.join();
  return 0;
}

// Returns a connected blocking socket that the caller has to close, or -1.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  // Sends small writes at once, so waiting to merge them doesn't add to the measured latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a connection closed by the server into a false result instead of a SIGPIPE.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The status code of the answer (the connection is closed after it).
int readStatus(int fd) {
  std::string got;
  char buf[4096];
  // Reads up to the blank line that ends the headers, since they may arrive in pieces. Each wait
  // is limited to 30 s; a timeout, an error or an early close gives -1.
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return -1;
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) return -1;
    got.append(buf, static_cast<size_t>(k));
  }
  if (got.size() < 12) return -1;
  return std::atoi(got.c_str() + 9);
}

// The field is passed with its colon: "VmRSS:" is the memory resident now and "VmHWM:" the
// kernel's own record of the highest. Gives -1 when the line can't be found, as after the process
// has ended.
long rssKiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

int load(const char* self, int idle, int uploads, int upload_mb, int seconds) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child has to drop its copy of the write end. While it held one, its own standard input
    // would never reach the end and serve wouldn't stop.
    close(in[1]);
    close(out[0]);
    execl(self, self, "serve", nullptr);
    // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
    // the buffers copied from the parent.
    _exit(127);
  }
  close(in[0]);
  // With the parent's copy closed, a child that dies early ends the read loop below instead of
  // leaving it blocked.
  close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  if (!line.starts_with("ADDR ")) {
    std::fprintf(stderr, "server did not start: %s\n", line.c_str());
    return 1;
  }
  int port = std::atoi(line.substr(line.rfind(':') + 1).c_str());
  long rss_start = rssKiB(child, "VmRSS:");

  std::atomic<bool> stop{false};
  // Idle clients: connect, send nothing; reconnect when the server cuts them.
  std::atomic<long> reconnects{0};
  std::thread idler([&] {
    // -1 marks a slot with no connection, so the first pass opens all of them.
    std::vector<int> fds(static_cast<size_t>(idle), -1);
    while (!stop) {
      for (auto& fd : fds) {
        if (fd >= 0) {
          pollfd p{fd, POLLIN, 0};
          // These clients send nothing, so an event here is taken as the server giving up on the
          // connection. The zero timeout keeps one pass over 500 sockets short.
          if (::poll(&p, 1, 0) > 0) {
            ::close(fd);
            fd = -1;
            ++reconnects;
          }
        }
        // A failed dial leaves -1 in the slot, and the next pass, about 100 ms later, tries it
        // again.
        if (fd < 0) fd = dial(port);
      }
      std::this_thread::sleep_for(100ms);
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });

  // The shift makes these binary megabytes: 60 becomes 62,914,560 bytes.
  const size_t body = static_cast<size_t>(upload_mb) << 20;
  std::atomic<long> done{0}, failed{0};
  std::atomic<uint64_t> sent_bytes{0};
  std::vector<std::thread> uploaders;
  for (int u = 0; u < uploads; ++u) {
    uploaders.emplace_back([&, u] {
      std::vector<char> chunk(64 << 10, 'x');
      char id[64];
      // Gives each uploader an id of its own in UUID form; u = 3 ends in 000000000003.
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", u);
      while (!stop) {
        int fd = dial(port);
        if (fd < 0) {
          ++failed;
          std::this_thread::sleep_for(10ms);
          continue;
        }
        std::string head = "PUT /api/agent/backups/" + std::string(id) +
                           "/blob HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body) +
                           "\r\nConnection: close\r\n\r\n";
        bool ok = sendAll(fd, head.data(), head.size());
        // Also ends when stop is set, so shutdown doesn't wait for whole bodies. An upload cut
        // that way counts as neither done nor failed.
        for (size_t left = body; ok && left > 0 && !stop;) {
          size_t n = std::min(left, chunk.size());
          ok = sendAll(fd, chunk.data(), n);
          left -= n;
          sent_bytes += n;
        }
        // The answer is read only after the full Content-Length has been sent.
        if (ok && !stop && readStatus(fd) == 201) {
          ++done;
        } else if (!stop) {
          ++failed;
        }
        ::close(fd);
      }
    });
  }

  // The prober: a fresh connection per request, as a new client would.
  std::vector<double> lat_ms;
  long bad = 0;
  long peak_rss = 0;
  // The end is fixed before the one-second pause, so the default 20 s leaves about 19 s of
  // probing.
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::this_thread::sleep_for(1s);  // let the load build up
  auto began = Clock::now();
  std::vector<std::string> slow;
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    int fd = dial(port);
    auto connected = Clock::now();
    int status = -1;
    if (fd >= 0) {
      static constexpr std::string_view kReq =
          "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      if (sendAll(fd, kReq.data(), kReq.size())) status = readStatus(fd);
      ::close(fd);
    }
    // Covers the connection, the request and the wait for the headers; failed probes are included.
    lat_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (lat_ms.back() > 100) {
      char note[128];
      // Shows the connect time apart from the total, so a slow accept can be told from a slow
      // answer.
      std::snprintf(note, sizeof note, "at %.1f s: %.0f ms (connect %.0f ms)",
                    std::chrono::duration<double>(t0 - began).count(), lat_ms.back(),
                    std::chrono::duration<double, std::milli>(connected - t0).count());
      slow.push_back(note);
    }
    if (status != 200) ++bad;
    peak_rss = std::max(peak_rss, rssKiB(child, "VmRSS:"));
    std::this_thread::sleep_for(20ms);
  }
  // Has to be read while the child is alive, as its /proc entry goes away with it. It can show a
  // peak that fell between two probes.
  long hwm = rssKiB(child, "VmHWM:");
  stop = true;
  idler.join();
  for (auto& t : uploaders) t.join();
  // This is the only write end left, so closing it ends the child's read loop and starts its
  // shutdown. waitpid then collects the child.
  close(in[1]);
  int status = 0;
  waitpid(child, &status, 0);

  std::sort(lat_ms.begin(), lat_ms.end());
  // Takes the element at p * size, rounded down and held to the last index. With 850 probes, 0.5
  // gives index 425 and 0.99 gives 841.
  auto pct = [&](double p) {
    return lat_ms.empty() ? 0.0 : lat_ms[std::min(lat_ms.size() - 1, size_t(p * lat_ms.size()))];
  };
  // Takes off the second spent building up the load, to match the probing time.
  double secs = static_cast<double>(seconds) - 1.0;
  std::printf("idle connections: %d (server cut and client reopened %ld)\n", idle,
              reconnects.load());
  std::printf("uploads: %d parallel of %d MB: %ld completed, %ld failed, %.0f MB/s received\n",
              uploads, upload_mb, done.load(), failed.load(),
              static_cast<double>(sent_bytes.load()) / (1 << 20) / secs);
  std::printf("health: %zu probes, %ld not 200; p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              lat_ms.size(), bad, pct(0.5), pct(0.99), lat_ms.empty() ? 0 : lat_ms.back());
  for (const auto& n : slow) std::printf("slow probe %s\n", n.c_str());
  std::printf("server RSS: %ld MiB at start, %ld MiB peak while probing, %ld MiB high-water\n",
              rss_start / 1024, peak_rss / 1024, hwm / 1024);
  return 0;
}

}  // namespace

// The "serve" check comes first, because load starts this same binary with that argument.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "serve") return serve();
  int idle = 500, uploads = 16, mb = 60, seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--idle") idle = v;
    if (k == "--uploads") uploads = v;
    if (k == "--upload-mb") mb = v;
    if (k == "--seconds") seconds = v;
  }
  // Writing to a connection the server has cut then returns an error instead of ending the
  // process. An ignored signal stays ignored across exec, so this holds for the server child too.
  signal(SIGPIPE, SIG_IGN);
  return load(argv[0], idle, uploads, mb, seconds);
}
