// A minimal control plane for measuring an idle vl-agent: accepts the
// enrollment tokens it is given, then sessions (over TLS with --tls CERT KEY,
// PEM files); prints the port once and a line per received heartbeat so a
// script can count them.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/agent/stream/fake_control_plane.h"

namespace {
std::string slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
  using vl::agent::stream::testing::FakeControlPlane;
  int first = 1;
  std::optional<FakeControlPlane::TLSFiles> tls;
  if (argc > 3 && std::strcmp(argv[1], "--tls") == 0) {
    tls = FakeControlPlane::TLSFiles{slurp(argv[2]), slurp(argv[3])};
    first = 4;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: %s [--tls CERT KEY] TOKEN...\n", argv[0]);
    return 2;
  }
  FakeControlPlane cp(tls);
  for (int i = first; i < argc; ++i) cp.AddToken(argv[i]);
  std::printf("port=%d\n", cp.Port());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread counter([&] {
    size_t seen = 0;
    for (;;) {
      cp.WaitFor([&](const auto& all) { return all.size() > seen; }, std::chrono::seconds(3600));
      auto all = cp.Messages();
      for (; seen < all.size(); ++seen) {
        if (!all[seen].msg.has_heartbeat()) continue;
        const auto& hb = all[seen].msg.heartbeat();
        std::printf("heartbeat containers=%d stats=%d\n", hb.containers_size(),
                    hb.container_stats_size());
      }
      std::fflush(stdout);
    }
  });
  counter.detach();
  int sig = 0;
  sigwait(&set, &sig);
  std::_Exit(0);
}
