/*
 * Hooks gRPC's log to learn which peers' transports died of a keepalive timeout, and answers
 * lookups by peer. Once WatchTransportCloses has installed onLog, each matching line goes through
 * NoteTransportClose into closes, a bounded list under mu that TransportCloseCause searches.
 * Whether a line also reaches the default writer depends on shown.
 */
#include "internal/quorlane/grpcserver/transport_events.h"

#include <grpc/support/log.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

// gRPC's default log writer (exported by libgpr, not declared in its headers).
void gpr_default_log(gpr_log_func_args* args);

namespace vl::grpcserver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kKept = 256;
constexpr auto kFresh = std::chrono::minutes(1);
constexpr std::string_view kKeepaliveLine = ": Keepalive watchdog fired. Closing transport.";

struct Close {
  std::string peer, cause;
  Clock::time_point at;
};

std::mutex mu;
std::deque<Close> closes;  // newest last, at most kKept
gpr_log_severity shown = GPR_LOG_SEVERITY_ERROR;

void onLog(gpr_log_func_args* args) {
  if (args->message) {
    std::string_view m(args->message);
    // The strict size test skips a line with nothing before the suffix, so the log never yields an
    // empty peer.
    if (m.size() > kKeepaliveLine.size() && m.ends_with(kKeepaliveLine))
      NoteTransportClose(m.substr(0, m.size() - kKeepaliveLine.size()),
                         "keepalive watchdog timeout");
  }
  if (args->severity >= shown) gpr_default_log(args);
}

gpr_log_severity configured() {
  const char* v = std::getenv("GRPC_VERBOSITY");
  if (!v) return GPR_LOG_SEVERITY_ERROR;
  if (strcasecmp(v, "DEBUG") == 0) return GPR_LOG_SEVERITY_DEBUG;
  if (strcasecmp(v, "INFO") == 0) return GPR_LOG_SEVERITY_INFO;
  // One above ERROR, so no gRPC severity passes the test in onLog.
  if (strcasecmp(v, "NONE") == 0) return static_cast<gpr_log_severity>(GPR_LOG_SEVERITY_ERROR + 1);
  return GPR_LOG_SEVERITY_ERROR;
}

}  // namespace

void WatchTransportCloses() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Set before onLog is installed, which reads shown without a lock.
    shown = configured();
    gpr_set_log_function(onLog);
    // The keepalive line is an INFO line; what GRPC_VERBOSITY hides stays hidden.
    if (shown > GPR_LOG_SEVERITY_INFO) gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
  });
}

void NoteTransportClose(std::string_view peer, std::string_view cause) {
  std::lock_guard<std::mutex> g(mu);
  if (closes.size() >= kKept) closes.pop_front();
  closes.push_back({std::string(peer), std::string(cause), Clock::now()});
}

std::optional<std::string> TransportCloseCause(std::string_view peer) {
  std::lock_guard<std::mutex> g(mu);
  const auto horizon = Clock::now() - kFresh;
  // Times are taken under mu, so they never decrease along the list: the newest match wins and the
  // first stale entry ends the search.
  for (auto it = closes.rbegin(); it != closes.rend() && it->at >= horizon; ++it)
    if (it->peer == peer) return it->cause;
  return std::nullopt;
}

}  // namespace vl::grpcserver
