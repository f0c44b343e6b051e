// Many parallel downloads of a container's whole log through the real
// vl-quorlane and vl-agent on the test engine, with the machine kept busy by
// busy loops of the bench's own: how the downloads were answered, the peak
// RSS of both processes against their idle RSS, and their RSS 30 s after the
// last download. The downloads come from viewers of four each (a caller's
// most at once).
//   log_download [log MB=150] [parallel=32] [busy loops=2 per core]
// Needs VL_TEST_DATABASE_URL and VL_TEST_DOCKER_HOST (with busybox:latest).
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/quorlane/httpserver/testclient.h"
#include "tests/support/system_fixture.h"

namespace {

using namespace std::chrono_literals;

// Prepares a running system, a container with a full log and a set of signed-in viewers, then
// starts the downloads together and compares memory before, during and after. Each download thread
// appends its status and byte count to one list under a mutex, while a sampler thread keeps the
// two peaks. The order gives the figures their meaning: the idle reading comes before any load,
// the spinners start before the first download and stop after the last, and the final reading
// follows 30 s of quiet. Memory is read from /proc in KiB, with 0 when there is no such line.
size_t rssKB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// One GET read to its end and dropped; the status and the bytes received.
std::pair<int, size_t> download(const std::string& hostPort, const std::string& target,
                                const std::string& token) {
  // Splits at the last colon, so the port is what follows it.
  auto colon = hostPort.rfind(':');
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(hostPort.substr(0, colon).c_str(), hostPort.substr(colon + 1).c_str(), &hints,
                  &res) != 0)
    return {0, 0};
  int fd = ::socket(res->ai_family, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    freeaddrinfo(res);
    if (fd >= 0) ::close(fd);
    return {0, 0};
  }
  freeaddrinfo(res);
  // "Connection: close" makes the server end the connection after its answer, and that end is what
  // stops the read loop below.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + hostPort +
                          "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  // One 64 KiB buffer is reused and the body is only counted, so 32 parallel downloads don't hold
  // 32 logs in this process.
  std::vector<char> buf(64 << 10);
  std::string head;
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    // The first read may bring less than a status line, so bytes are gathered until 16 are held,
    // whatever the size of the reads.
    if (head.size() < 16) head.append(buf.data(), std::min<size_t>(n, 16 - head.size()));
    // Counts everything received, the status line and headers included.
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  // In "HTTP/1.1 200" the code starts at index 9 and the text is 12 characters long. A shorter
  // answer gives status 0, the same as a failed connection.
  int status = head.size() >= 12 ? std::atoi(head.c_str() + 9) : 0;
  return {status, total};
}

// The first three fields are the averages over 1, 5 and 15 minutes.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 150;
  const int parallel = argc > 2 ? std::atoi(argv[2]) : 32;
  // The default follows the machine: 8 hardware threads give 16 loops.
  const int loops =
      argc > 3 ? std::atoi(argv[3]) : static_cast<int>(2 * std::thread::hardware_concurrency());
  const char* dbURL = std::getenv("VL_TEST_DATABASE_URL");
  const char* dockerHost = std::getenv("VL_TEST_DOCKER_HOST");
  if (!dbURL || !dockerHost) {
    std::cerr << "set VL_TEST_DATABASE_URL and VL_TEST_DOCKER_HOST\n";
    return 2;
  }
  vl::systemtest::QuorlaneSystem sys(vl::systemtest::BuiltBinaries(), "bench@example.com");
  if (auto st = sys.Start(dbURL); !st) return std::cerr << st.error().Message() << "\n", 1;
  if (auto st = sys.SignInAsAdmin(); !st) return std::cerr << st.error().Message() << "\n", 1;
  auto server = sys.EnrollAgent(dockerHost);
  if (!server) return std::cerr << server.error().Message() << "\n", 1;

  // A container whose log holds `mb` MB of 100-byte lines, then a marker.
  const std::string name = "vl-bench-logs-" + std::to_string(::getpid());
  // yes adds a newline to the 99 characters, which makes 100 bytes a line. The default 150 MB is
  // 150,000,000 bytes, or 1,500,000 whole lines, so the marker starts on a line of its own.
  const std::string line(99, 'x');
  auto run = vl::systemtest::RunDocker(
      dockerHost, {"run", "-d", "--network", "none", "--name", name, "busybox:latest", "sh", "-c",
                   "yes " + line + " | head -c " + std::to_string(mb * 1000 * 1000) +
                       "; echo bench-log-written; sleep 100000"});
  if (!run || run->exit_code != 0) return std::cerr << "docker run failed\n", 1;
  // Removes the container on each return below, early failures included. It needs -f because the
  // container is still in its long sleep.
  struct Remove {
    std::string host, name;
    ~Remove() { (void)vl::systemtest::RunDocker(host, {"rm", "-f", name}); }
  } remove{dockerHost, name};
  // "run -d" returns while the log is still being written. The marker is the last line only once
  // all the rest is there, so the last line is polled each second for up to 10 minutes.
  for (auto deadline = std::chrono::steady_clock::now() + 10min;;) {
    auto tail = vl::systemtest::RunDocker(dockerHost, {"logs", "--tail", "1", name});
    if (tail && tail->stdout_data.find("bench-log-written") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline) return std::cerr << "log never written\n", 1;
    std::this_thread::sleep_for(1s);
  }
  auto inspect = vl::systemtest::RunDocker(dockerHost, {"inspect", "-f", "{{.Id}}", name});
  // The command's output ends in a newline, which would break the request path built from the id,
  // so it is stripped below.
  std::string id = inspect ? inspect->stdout_data : "";
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();

  // The viewers, four downloads each.
  std::vector<std::string> tokens;
  // Rounds up: 32 downloads make 8 viewers, and 10 make 3 (v = 0, 1, 2). That leaves a token for
  // each index i / 4 used by the download threads.
  for (int v = 0; v * 4 < parallel; ++v) {
    const std::string email = "viewer" + std::to_string(v) + "@bench.local";
    auto made = sys.Fetch(
        "POST", "/api/users",
        "{\"email\":\"" + email + "\",\"password\":\"viewer-password\",\"role\":\"viewer\"}");
    if (!made || made->status != 201) return std::cerr << "failed to create a viewer\n", 1;
    auto login = vl::httpserver::testing::Fetch(
        sys.HTTP(), "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
        "{\"email\":\"" + email + "\",\"password\":\"viewer-password\"}");
    auto at = login ? login->body.find("\"token\":\"") : std::string::npos;
    if (at == std::string::npos) return std::cerr << "failed to sign a viewer in\n", 1;
    // The searched text "token":" is 9 characters long, so the token starts at at + 9 and runs to
    // the next quote.
    tokens.push_back(login->body.substr(at + 9, login->body.find('"', at + 9) - at - 9));
  }

  const int serverPid = sys.ServerPid();
  // The agent is found by its --config argument, whose path lies in this system's own directory.
  const int agentPid =
      vl::systemtest::PidWithArgument("--config=" + (sys.Dir() / "agent.yaml").string());
  if (serverPid <= 0 || agentPid <= 0) return std::cerr << "no server or agent process\n", 1;
  // Lets both processes settle after the sign-ins and log polling, so that work doesn't count as
  // idle memory.
  std::this_thread::sleep_for(10s);
  const size_t idleServer = rssKB(serverPid), idleAgent = rssKB(agentPid);

  std::atomic<bool> sampling{true};
  std::atomic<size_t> peakServer{0}, peakAgent{0};
  std::thread sampler([&] {
    while (sampling) {
      // Only this thread writes the peaks, so a separate load and store loses no update. A spike
      // shorter than the 20 ms pause can go unseen.
      peakServer = std::max(peakServer.load(), rssKB(serverPid));
      peakAgent = std::max(peakAgent.load(), rssKB(agentPid));
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string target =
      "/api/servers/" + *server + "/containers/" + id + "/logs/download?tail=-1";
  std::mutex mu;
  std::vector<std::pair<int, size_t>> answers;
  // The machine made busy: spinning threads, as many as asked.
  std::atomic<bool> spinning{true};
  std::vector<std::thread> spinners;
  for (int i = 0; i < loops; ++i)
    spinners.emplace_back([&] {
      // volatile keeps the compiler from dropping the loop's work.
      volatile uint64_t x = 0;
      while (spinning.load(std::memory_order_relaxed)) x = x + 1;
    });
  std::this_thread::sleep_for(5s);  // until the load average shows them
  const std::string load = loadAverage();
  auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i)
      threads.emplace_back([&, i] {
        // Downloads 0 to 3 use the first token, 4 to 7 the second, and so on, which keeps each
        // viewer at four.
        auto a = download(sys.HTTP(), target, tokens[i / 4]);
        // The lock covers only the append; holding it during the download would make the downloads
        // run one after another.
        std::lock_guard g(mu);
        answers.push_back(a);
      });
    for (auto& t : threads) t.join();
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The spinners stop before the sampler, so the peaks cover the whole loaded period.
  spinning = false;
  for (auto& t : spinners) t.join();
  sampling = false;
  sampler.join();
  std::this_thread::sleep_for(30s);
  const size_t afterServer = rssKB(serverPid), afterAgent = rssKB(agentPid);

  int ok = 0, busy = 0, capped = 0, other = 0;
  size_t bytes = 0;
  // The threads are joined by now, so the list is read without the lock. Status 0, from a download
  // that got no answer, is counted under other.
  for (const auto& [status, n] : answers) {
    (status == 200 ? ok : status == 503 ? busy : status == 429 ? capped : other)++;
    if (status == 200) bytes = std::max(bytes, n);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  std::printf(
      "log_mb=%zu parallel=%d cores=%u busy_loops=%d loadavg_at_start=\"%s\" seconds=%.1f\n", mb,
      parallel, cores, loops, load.c_str(), secs);
  std::printf("answers: 200=%d 503=%d 429=%d other=%d largest_200_bytes=%zu\n", ok, busy, capped,
              other, bytes);
  auto mib = [](size_t kb) { return static_cast<double>(kb) / 1024.0; };
  // The change after 30 s is taken between doubles because it can be negative: 51200 KB idle and
  // 46080 KB after print as -5.0.
  std::printf("agent:  idle=%.1f MiB peak=%.1f MiB (+%.1f) after_30s=%.1f MiB (+%.1f)\n",
              mib(idleAgent), mib(peakAgent), mib(peakAgent - idleAgent), mib(afterAgent),
              mib(afterAgent) - mib(idleAgent));
  std::printf("server: idle=%.1f MiB peak=%.1f MiB (+%.1f) after_30s=%.1f MiB (+%.1f)\n",
              mib(idleServer), mib(peakServer), mib(peakServer - idleServer), mib(afterServer),
              mib(afterServer) - mib(idleServer));
  return 0;
}
