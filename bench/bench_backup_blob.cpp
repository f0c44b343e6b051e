// Archive upload and download through a real vl-quorlane: an agent's `PUT`
// of a backup archive on its route (the agent's credential checked, the
// archive stored in the backup directory, the backup marked completed) and
// the `GET` of it back, each over a loopback connection, against `cp` and
// `sync` of the same bytes on the same disk. The upload and the copy take
// turns in alternating order, so neither always meets the disk after the
// other; each round's upload and copy go to new files, and what a round
// leaves is removed after it, its freed blocks settled (the directory
// flushed, and the device's discards of them finished where the file system
// discards) before the next round; the copy's source is on the disk before
// the first. Prints each round (with how the server
// wrote the archive and how long its final fsync took, from the server's
// "backup archive stored" line), the medians, and the server's resident
// memory before and at its peak.
//
//   bench_backup_blob [GiB=2] [dir=$TMPDIR] [rounds=6]
//
// VL_BENCH_QUORLANE names another vl-quorlane to run (an earlier build, to
// compare in the same sitting).
// Needs VL_TEST_DATABASE_URL (eval "$(scripts/test-services env)").

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/schema/testdb.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/sha256_stream.h"
#include "tests/support/system_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace st = vl::systemtest;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_backup_blob: %s\n", what.c_str());
  std::exit(1);
}

long statusKiB(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

int dial(const std::string& hostPort) {
  const int port = std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect");
  return fd;
}

void sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) die(std::string("send: ") + std::strerror(errno));
    p += k;
    n -= static_cast<size_t>(k);
  }
}

struct Answer {
  int status = 0;
  uint64_t body = 0;
};

// Reads until the peer closes or `want` body bytes after the header arrived.
Answer readAnswer(int fd, uint64_t want) {
  std::vector<char> buf(1 << 20);
  std::string head;
  Answer a;
  bool in_body = false;
  for (;;) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k <= 0) break;
    if (!in_body) {
      head.append(buf.data(), static_cast<size_t>(k));
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      a.body = head.size() - end - 4;
      if (head.size() > 12) a.status = std::atoi(head.c_str() + 9);
      if (a.status != 200) break;
    } else {
      a.body += static_cast<uint64_t>(k);
    }
    if (in_body && a.body >= want) break;
  }
  return a;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Discards completed by the block device that holds `dir` (its stat file's
// twelfth field), or -1 where the kernel does not count them.
long long discardsDone(const fs::path& dir) {
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) return -1;
  std::ifstream f("/sys/dev/block/" + std::to_string(major(sb.st_dev)) + ":" +
                  std::to_string(minor(sb.st_dev)) + "/stat");
  long long v = -1;
  for (int i = 0; i < 12 && (f >> v); ++i) {
  }
  return f ? v : -1;
}

// Untimed, between the rounds: a file system mounted with `discard` goes on
// discarding the removed files' blocks after their freeing is committed,
// which would land in the next round's first side (and direct writes wait on
// it where page-cache writes do not). Waits until the device has completed
// no discard for half a second, at most 30 s; returns how long it waited.
double settleDiscards(const fs::path& dir) {
  auto t0 = Clock::now();
  long long last = discardsDone(dir);
  if (last < 0) return 0;
  auto quietSince = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long long now = discardsDone(dir);
    if (now != last) {
      last = now;
      quietSince = Clock::now();
    } else if (Clock::now() - quietSince >= std::chrono::milliseconds(500)) {
      break;
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double rate(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One SQL statement through psql; its first output line.
std::string sql(const std::string& url, const std::string& statement) {
  std::string cmd = "psql -qAt -v ON_ERROR_STOP=1 " + shellQuoted(url) + " -c " +
                    shellQuoted(statement) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) die("psql");
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (::pclose(p) != 0) die("psql: " + statement + ": " + out);
  return out.substr(0, out.find('\n'));
}

// The value of `key=` in a key=value log line ("" when absent).
std::string logValue(const std::string& line, const std::string& key) {
  auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  if (line[at] == '"') {
    auto end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  return line.substr(at, line.find(' ', at) - at);
}

// The server's "backup archive stored" line for `backup`, waited for: it is
// written just before the answer, so it is there or about to be.
std::string storedLine(st::QuorlaneSystem& sys, const std::string& backup) {
  for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
    std::istringstream logs(sys.Logs());
    std::string line;
    while (std::getline(logs, line))
      if (line.find("msg=\"backup archive stored\"") != std::string::npos &&
          line.find("backup_id=" + backup) != std::string::npos)
        return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t gib = argc > 1 ? std::stoull(argv[1]) : 2;
  const uint64_t size = gib << 30;
  if (argc > 2) ::setenv("TMPDIR", argv[2], 1);
  const int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 6;
  auto admin = vl::schema::TestDatabaseURL();
  if (!admin) die("VL_TEST_DATABASE_URL is needed");

  // The server's backup directory is in the system's own directory, on the
  // disk of $TMPDIR; the copies go beside it.
  st::SystemBinaries bins = st::BuiltBinaries();
  if (const char* other = std::getenv("VL_BENCH_QUORLANE"); other && *other) bins.quorlane = other;
  st::QuorlaneSystem sys(bins, "bench@example.com");
  if (auto s = sys.Start(*admin); !s) die(s.error().Message());
  const int pid = sys.ServerPid();
  const fs::path dir = sys.Dir();

  // An enrolled server whose agent credential the bench holds, and one
  // deployment on it whose backups the rounds upload.
  const std::string token = vl::RandomToken();
  vl::Sha256Stream th;
  th.Update(token);
  const std::string db = sys.DatabaseURL();
  const std::string server = sql(db,
                                 "INSERT INTO servers (name, agent_token_hash, status) VALUES "
                                 "('bench', '" +
                                     th.FinishHex() + "', 'online') RETURNING id");
  const std::string stack = sql(db,
                                "INSERT INTO stacks (name, compose_yaml) VALUES ('bench', "
                                "'services: {}') RETURNING id");
  const std::string deployment = sql(db, "INSERT INTO deployments (stack_id, server_id) VALUES ('" +
                                             stack + "', '" + server + "') RETURNING id");

  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
  // The copy's source: the same bytes, untimed, read back into the page cache
  // before each copy, as an archive an agent made sits in memory.
  const std::string source = (dir / "source").string();
  {
    std::ofstream out(source, std::ios::binary);
    for (uint64_t n = 0; n < size; n += chunk.size()) out.write(chunk.data(), chunk.size());
  }
  // Its writeback done before the first round, not during it.
  if (std::system(("sync " + shellQuoted(source)).c_str()) != 0) die("sync failed");

  const long rss0 = statusKiB(pid, "VmRSS:");
  std::printf("archive %llu MiB, %u cores, load average %s, directory %s\n",
              static_cast<unsigned long long>(size >> 20), std::thread::hardware_concurrency(),
              loadAverage().c_str(), dir.c_str());
  std::fflush(stdout);
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  std::vector<double> ups, downs, copies, ratios, flushes;
  bool whole = true;
  for (int round = 0; round < rounds; ++round) {
    const std::string backup = sql(db, "INSERT INTO backups (deployment_id, server_id) VALUES ('" +
                                           deployment + "', '" + server + "') RETURNING id");
    const std::string route = "/api/agent/backups/" + backup + "/blob";
    double up = 0, copy = 0;
    auto upload = [&] {
      auto t0 = Clock::now();
      int fd = dial(sys.HTTP());
      std::string head =
          "PUT " + route + " HTTP/1.1\r\nHost: x\r\n" + auth +
          "Content-Type: application/x-tar\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      sendAll(fd, head.data(), head.size());
      for (uint64_t sent = 0; sent < size; sent += chunk.size())
        sendAll(fd, chunk.data(), chunk.size());
      Answer a = readAnswer(fd, 0);
      ::close(fd);
      if (a.status != 204) die("upload answered " + std::to_string(a.status) + "\n" + sys.Logs());
      up = rate(size, Clock::now() - t0);
    };
    const std::string copyPath = (dir / ("copy" + std::to_string(round))).string();
    auto cpSync = [&] {
      if (std::system(("cat " + shellQuoted(source) + " > /dev/null").c_str()) != 0)
        die("cat failed");
      auto t0 = Clock::now();
      const std::string cmd = "cp " + shellQuoted(source) + " " + shellQuoted(copyPath) +
                              " && sync " + shellQuoted(copyPath);
      if (std::system(cmd.c_str()) != 0) die(cmd + " failed");
      copy = rate(size, Clock::now() - t0);
    };
    if (round % 2 == 0) {
      upload();
      cpSync();
    } else {
      cpSync();
      upload();
    }
    const std::string line = storedLine(sys, backup);
    const std::string writes = logValue(line, "writes");
    const std::string finalFlush = logValue(line, "final_flush");
    const std::string early = logValue(line, "flushed_early");

    auto t0 = Clock::now();
    int fd = dial(sys.HTTP());
    std::string req = "GET " + route + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
    sendAll(fd, req.data(), req.size());
    Answer got = readAnswer(fd, size);
    ::close(fd);
    const double down = rate(got.body, Clock::now() - t0);
    whole = whole && got.status == 200 && got.body == size;

    // Untimed: the round's files go, and the flush of the directory commits
    // their freeing (with its discards, where the file system is mounted so)
    // before the next round starts.
    const fs::path archive = dir / "backups" / (backup + ".tar");
    fs::remove(copyPath);
    fs::remove(archive);
    fs::remove(archive.string() + ".sha256");
    for (const fs::path& d : {dir, dir / "backups"}) {
      if (int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
      }
    }
    const double settled = settleDiscards(dir);
    std::printf(
        "round %d (%s first): upload %.0f MiB/s, cp + sync %.0f MiB/s, upload of cp + sync "
        "%.0f%%; written %s, final fsync %s, written back before it %s bytes; download %.0f "
        "MiB/s; discards settled in %.1f s; load %s\n",
        round + 1, round % 2 == 0 ? "upload" : "copy", up, copy, 100 * up / copy,
        writes.empty() ? "?" : writes.c_str(), finalFlush.empty() ? "?" : finalFlush.c_str(),
        early.empty() ? "?" : early.c_str(), down, settled, loadAverage().c_str());
    std::fflush(stdout);
    ups.push_back(up);
    downs.push_back(down);
    copies.push_back(copy);
    ratios.push_back(100 * up / copy);
  }
  const long hwm = statusKiB(pid, "VmHWM:");
  fs::remove(source);
  std::printf(
      "median of %d: upload %.0f MiB/s, download %.0f MiB/s, cp + sync %.0f MiB/s; "
      "upload of cp + sync %.0f%% (range %.0f-%.0f%%)\n",
      rounds, median(ups), median(downs), median(copies), median(ratios),
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
  std::printf(
      "server resident memory %ld KiB before the uploads, peak %ld KiB; load average %s%s\n", rss0,
      hwm, loadAverage().c_str(), whole ? "" : "; a download was CUT");
  return whole ? 0 : 1;
}
