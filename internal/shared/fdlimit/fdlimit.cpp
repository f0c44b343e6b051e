#include "internal/shared/fdlimit/fdlimit.h"

#include <dirent.h>
#include <sys/resource.h>

namespace vl::fdlimit {

size_t Limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(lim.rlim_cur);
}

namespace {

// Entries of /proc/self/fd, less "." and ".." and the directory's own
// descriptor; 0 when it cannot be read.
size_t countOpen() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n > 0 ? n - 1 : 0;
}

}  // namespace

Gauge::Reading Gauge::Check() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(mu_);
  if (now - checked_ < std::chrono::milliseconds(100)) return last_;
  checked_ = now;
  Reading r;
  r.limit = Limit();
  if (r.limit != 0) {
    r.open = countOpen();
    r.near = r.open != 0 && r.open + reserve_ >= r.limit;
  }
  last_ = r;
  return r;
}

}  // namespace vl::fdlimit
