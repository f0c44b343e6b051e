#pragma once
// The read-side and interactive container operations: log lines (once or
// following), engine events over a window, and exec sessions with a terminal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/docker/client.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::docker {

using TimePoint = std::chrono::system_clock::time_point;

// The longest log line handed on; the rest of a longer line is dropped.
inline constexpr size_t kLogLineLimit = 1u << 20;

struct LogLine {
  TimePoint Time{};  // zero when the line carried none
  std::string Stream;
  std::string Message;
};

// Called with each line as it is read (from one thread at a time).
using LineFunc = std::function<void(LogLine)>;

// Reads the container's log; ends at the log's end, on a stream failure (not an
// error) or when `ctx` ends. A failure to open the log is the error. A zero
// time means no bound; tail 0 means 200, a negative tail everything. With a
// time bound the tail counts the newest lines inside the window.
Status StreamLogs(const Context& ctx, Client& c, std::string_view id, bool follow, int tail,
                  const LineFunc& each, TimePoint since = {}, TimePoint until = {});
// The tail parameter's text.
std::string tailText(int tail);
// "<seconds>.<nine digits>".
std::string engineTime(TimePoint t);
LogLine parseLogLine(std::string_view line, std::string stream);

// Splits the engine's multiplexed log stream (or a terminal's plain one) into
// lines; fed with the body as it arrives.
class LogDemuxer {
 public:
  LogDemuxer(bool multiplexed, LineFunc each) : mux_(multiplexed), each_(std::move(each)) {}
  // False when the stream is not well formed (reading should stop).
  bool Feed(std::string_view data);
  // Hands on the unterminated last lines.
  void Finish();

 private:
  struct Pending {
    std::string line;
    bool cut = false;
  };
  void bytes(int stream, std::string_view data);
  void emit(int stream);
  bool mux_;
  LineFunc each_;
  std::string header_;
  size_t frameLeft_ = 0;
  int frameStream_ = 1;
  Pending pending_[2];
};

struct ContainerEvent {
  TimePoint Time{};
  std::string Type, Action, ContainerID, ContainerName;
};

// Container events from `since` (zero: unbounded) to `until` (zero: now). The
// events read so far come back with a failure too.
Status ListEvents(const Context& ctx, Client& c, std::string_view id, TimePoint since,
                  TimePoint until, std::vector<ContainerEvent>& out);

// One command in a container with a terminal, attached.
class ExecSession {
 public:
  ExecSession(Client& c, std::string id, std::unique_ptr<UpgradedConn> conn)
      : c_(c), id_(std::move(id)), conn_(std::move(conn)) {}
  UpgradedConn& Conn() { return *conn_; }
  const std::string& ID() const { return id_; }
  // The engine's exit code; -1 while the command still runs.
  Result<int64_t> ExitCode(const Context& ctx);
  Status Resize(const Context& ctx, uint32_t cols, uint32_t rows);

 private:
  Client& c_;
  std::string id_;
  std::unique_ptr<UpgradedConn> conn_;
};

// An empty command runs "/bin/sh"; the terminal is sized when both are set.
// Without a terminal (tty false) the connection carries the engine's
// multiplexed stdout and stderr frames.
Result<std::unique_ptr<ExecSession>> StartExec(const Context& ctx, Client& c, std::string_view id,
                                               std::vector<std::string> cmd, uint32_t cols,
                                               uint32_t rows, bool tty = true);

}  // namespace vl::agent::docker
