// A minimal control plane for measuring an idle vl-agent: accepts the
// enrollment tokens it is given (argv[1], ...), then sessions; prints the port once and a line
// per received heartbeat so a script can count them.
#include <csignal>
#include <cstdio>
#include <thread>

#include "internal/agent/stream/fake_control_plane.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TOKEN...\n", argv[0]);
    return 2;
  }
  vl::agent::stream::testing::FakeControlPlane cp;
  for (int i = 1; i < argc; ++i) cp.AddToken(argv[i]);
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
