// Archive transfer through the REST server: a streamed upload into the
// archive store (temporary file, flush, rename, digest) and a streamed
// download out of it (digest checked on the way), each over a loopback
// connection, against `cp` and `sync` of the stored file on the same disk,
// in rounds (upload, copy, download), so each step meets the disk as busy as
// its pace does. Each round's upload and copy go to new files, and what a
// round leaves is removed after it, its freed blocks settled (the directory
// flushed) before the next round, so neither step pays for the other's
// deletions. Prints each round, the medians, the digest's own pace in memory,
// and the process's peak resident memory before and after.
//
//   bench_backup_blob [GiB=2] [dir=$TMPDIR] [rounds=3]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/quorlane/backup/blobstore.h"
#include "internal/quorlane/httpserver/server.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/sha256_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

long peakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) {
      std::perror("send");
      std::exit(1);
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// Reads until the peer closes or `want` body bytes after the header arrived.
uint64_t readAnswer(int fd, uint64_t want) {
  std::vector<char> buf(1 << 20);
  std::string head;
  uint64_t body = 0;
  bool in_body = false;
  for (;;) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k <= 0) break;
    if (!in_body) {
      head.append(buf.data(), static_cast<size_t>(k));
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      body = head.size() - end - 4;
    } else {
      body += static_cast<uint64_t>(k);
    }
    if (in_body && body >= want) break;
  }
  return body;
}

// The first three fields of /proc/loadavg.
std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Context switches of the whole process (server and client) so far: on a
// virtual machine with idle cores each wake-up of a sleeping thread costs
// more than on a busy one, so their count says how a quiet machine fares.
long switches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

double rate(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string shellQuoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t gib = argc > 1 ? std::stoull(argv[1]) : 2;
  const uint64_t size = gib << 30;
  fs::path root = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  fs::path dir = root / ("vl-bench-blob-" + vl::RandomToken().substr(0, 8));
  auto blobs = vl::backup::BlobStore::Make(dir.string(), {.max_bytes = size, .reserve_bytes = 0});
  if (!blobs) {
    std::fprintf(stderr, "%s\n", blobs.error().Message().c_str());
    return 1;
  }
  auto store = *blobs;
  std::string stored;
  vl::httpserver::Server srv(
      {.addr = "127.0.0.1:0"}, [&](vl::httpserver::Request& r, vl::httpserver::Response& w) {
        if (r.method == "PUT") {
          auto s = store->Save(r.path.substr(1), size,
                               [&](char* out, size_t n) { return r.ReadBodySome(out, n, size); });
          if (!s) {
            vl::httpserver::Error(w, s.error().Message(), 500);
            return;
          }
          stored = s->path;
          w.status = 204;
          return;
        }
        auto rd = store->Open(stored);
        if (!rd) return vl::httpserver::Error(w, rd.error().Message(), 500);
        std::shared_ptr<vl::backup::BlobReader> reader = std::move(*rd);
        w.stream_length = reader->Size();
        w.body_stream = [reader](char* out, size_t n) { return reader->Read(out, n); };
      });
  if (auto s = srv.Listen(); !s) return 1;
  std::thread serving([&] { (void)srv.Serve(); });
  const int port = std::stoi(srv.Addr().substr(srv.Addr().rfind(':') + 1));
  const int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 3;
  const long rss0 = peakRSSKiB();
  const std::string load0 = loadAverage();

  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);

  // The digest alone, in memory: the most a pass that hashes every byte can do.
  auto t0 = Clock::now();
  {
    vl::Sha256Stream h;
    for (int i = 0; i < 1024; ++i) h.Update(std::string_view(chunk.data(), chunk.size()));
    (void)h.FinishHex();
  }
  const double digest = rate(uint64_t{1} << 30, Clock::now() - t0);

  std::vector<double> ups, downs, copies;
  bool whole = true;
  std::printf("archive %llu MiB, %u cores, load average %s\n",
              static_cast<unsigned long long>(size >> 20), std::thread::hardware_concurrency(),
              load0.c_str());
  for (int round = 0; round < rounds; ++round) {
    const long switches0 = switches();
    t0 = Clock::now();
    {
      int fd = dial(port);
      std::string head = "PUT /round" + std::to_string(round) +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                         "\r\n\r\n";
      sendAll(fd, head.data(), head.size());
      for (uint64_t sent = 0; sent < size; sent += chunk.size())
        sendAll(fd, chunk.data(), chunk.size());
      readAnswer(fd, 0);
      ::close(fd);
    }
    const double up = rate(size, Clock::now() - t0);
    const long up_switches = switches() - switches0;

    // The same disk's own pace: the tools an operator would use.
    const std::string copy_path = (dir / "copy").string();
    const std::string cmd = "cp " + shellQuoted(stored) + " " + shellQuoted(copy_path) +
                            " && sync " + shellQuoted(copy_path);
    // Read once first, so cp reads it from memory, as it would right after
    // the archive was written through the page cache.
    if (std::system(("cat " + shellQuoted(stored) + " > /dev/null").c_str()) != 0) return 1;
    t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "%s failed\n", cmd.c_str());
      return 1;
    }
    const double copy = rate(size, Clock::now() - t0);

    t0 = Clock::now();
    uint64_t got = 0;
    {
      int fd = dial(port);
      std::string req = "GET /blob HTTP/1.1\r\nHost: x\r\n\r\n";
      sendAll(fd, req.data(), req.size());
      got = readAnswer(fd, size);
      ::close(fd);
    }
    const double down = rate(got, Clock::now() - t0);
    whole = whole && got == size;
    // Untimed: the round's files go, and the flush of the directory commits
    // their freeing (with its discards, where the file system is mounted so)
    // before the next round starts.
    fs::remove(copy_path);
    (void)store->Remove(stored);
    if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
      (void)::fsync(d);
      ::close(d);
    }
    std::printf(
        "round %d: upload %.0f MiB/s (%.0f%% of cp + sync, %.1f context switches a MiB), "
        "download %.0f MiB/s, cp + sync %.0f MiB/s, load %s\n",
        round + 1, up, 100 * up / copy, static_cast<double>(up_switches) / (size >> 20), down, copy,
        loadAverage().c_str());
    ups.push_back(up);
    downs.push_back(down);
    copies.push_back(copy);
  }
  const long rss1 = peakRSSKiB();
  srv.Shutdown(std::chrono::milliseconds(100));
  serving.join();
  fs::remove_all(dir);
  std::vector<double> ratios;
  for (size_t i = 0; i < ups.size(); ++i) ratios.push_back(100 * ups[i] / copies[i]);
  std::printf(
      "median of %d: upload %.0f MiB/s, download %.0f MiB/s, cp + sync %.0f MiB/s; "
      "upload of cp + sync %.0f%% (range %.0f-%.0f%%)\n",
      rounds, median(ups), median(downs), median(copies), median(ratios),
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
  std::printf("digest alone %.0f MiB/s; load average %s after\n", digest, loadAverage().c_str());
  std::printf("peak RSS %ld KiB before, %ld KiB after%s\n", rss0, rss1,
              whole ? "" : "; download CUT");
  return whole ? 0 : 1;
}
