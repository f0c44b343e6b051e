// Archive transfer through the REST server: a streamed upload into the
// archive store (temporary file, flush, rename, digest) and a streamed
// download out of it (digest checked on the way), each over a loopback
// connection, against a plain same-disk copy of the same file. Prints the
// rates and the process's peak resident memory before and after.
//
//   bench_backup_blob [GiB=2] [dir=$TMPDIR]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/quorlane/backup/blobstore.h"
#include "internal/quorlane/httpserver/server.h"
#include "internal/shared/text/ids.h"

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

double rate(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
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
          auto s = store->Save("bench", size,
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
  const long rss0 = peakRSSKiB();
  const std::string load0 = loadAverage();

  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
  auto t0 = Clock::now();
  {
    int fd = dial(port);
    std::string head =
        "PUT /blob HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    sendAll(fd, head.data(), head.size());
    for (uint64_t sent = 0; sent < size; sent += chunk.size())
      sendAll(fd, chunk.data(), chunk.size());
    readAnswer(fd, 0);
    ::close(fd);
  }
  auto upload = Clock::now() - t0;
  t0 = Clock::now();
  uint64_t got = 0;
  {
    int fd = dial(port);
    std::string req = "GET /blob HTTP/1.1\r\nHost: x\r\n\r\n";
    sendAll(fd, req.data(), req.size());
    got = readAnswer(fd, size);
    ::close(fd);
  }
  auto download = Clock::now() - t0;
  const long rss1 = peakRSSKiB();

  // The same disk's own pace: read the archive, write a copy, flush it.
  t0 = Clock::now();
  {
    int in = ::open(stored.c_str(), O_RDONLY);
    int out = ::open((dir / "copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (;;) {
      ssize_t k = ::read(in, chunk.data(), chunk.size());
      if (k <= 0) break;
      if (::write(out, chunk.data(), static_cast<size_t>(k)) != k) break;
    }
    ::fsync(out);
    ::close(in);
    ::close(out);
  }
  auto copy = Clock::now() - t0;
  srv.Shutdown(std::chrono::milliseconds(100));
  serving.join();
  fs::remove_all(dir);
  std::printf("archive %llu MiB, %u cores, load average %s before, %s after\n",
              static_cast<unsigned long long>(size >> 20), std::thread::hardware_concurrency(),
              load0.c_str(), loadAverage().c_str());
  std::printf("upload   %.0f MiB/s (%.0f%% of the copy)\n", rate(size, upload),
              100 * rate(size, upload) / rate(size, copy));
  std::printf("download %.0f MiB/s (%.0f%% of the copy), %s\n", rate(got, download),
              100 * rate(got, download) / rate(size, copy), got == size ? "whole" : "CUT");
  std::printf("copy     %.0f MiB/s\n", rate(size, copy));
  std::printf("peak RSS %ld KiB before, %ld KiB after\n", rss0, rss1);
  return got == size ? 0 : 1;
}
