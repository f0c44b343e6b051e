// vl-quorlane: the control-plane server.
#include <malloc.h>

#include <string>
#include <vector>

#include "internal/quorlane/app/agent_service.h"
#include "internal/quorlane/app/run.h"

namespace {

// glibc's allocator as this server needs it, set before any thread starts.
// Request threads build answers of a few hundred kilobytes: with the default
// (dynamic) thresholds each arena kept giving those pages back and faulting them
// in again, and one arena per thread multiplied that. Measured against jemalloc
// and mimalloc from Debian on the list route, these settings used the least CPU
// per request (bench/README.md).
void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_ARENA_MAX, 8);
}

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();
  std::vector<std::string> args(argv + 1, argv + argc);
  vl::app::RunOptions opts;
  opts.agent_service = vl::app::GrpcAgentService();
  return vl::app::Main(args, opts);
}
