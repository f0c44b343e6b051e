#pragma once
// A build's output on its way to the control plane: batched into numbered log
// chunks (at 32 KiB pending or every 500 ms), capped at 4 MiB per build, and
// kept in order with the build's phase changes, since every send happens under
// one lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "agent/v1/agent.pb.h"
#include "internal/shared/context/context.h"

namespace vl::agent::stream {

class Outbound;

inline constexpr size_t kBuildChunkBytes = 32 * 1024;
inline constexpr size_t kBuildLogCap = 4 * 1024 * 1024;
inline constexpr std::string_view kBuildTruncated = "\n[build output truncated]\n";

class BuildLog {
 public:
  BuildLog(const Context& session, std::string buildID, Outbound& out,
           std::chrono::milliseconds every = std::chrono::milliseconds(500));
  ~BuildLog() { Close(); }
  BuildLog(const BuildLog&) = delete;
  BuildLog& operator=(const BuildLog&) = delete;

  void Write(std::string_view data);
  void Phase(::agent::v1::BuildPhase p, const std::string& text);
  // Closes the log, then sends the final message (with the image when given).
  void Finish(::agent::v1::BuildPhase p, const std::string& text, const std::string* imageID,
              bool reused);
  void Close();

 private:
  void flushLocked();
  void send(::agent::v1::AgentMessage m);

  Context ctx_;
  std::string id_;
  Outbound& out_;
  std::mutex mu_;
  std::string buf_;
  int64_t seq_ = 0;
  size_t sent_ = 0;
  size_t accepted_ = 0;  // output taken so far (the marker not counted)
  bool truncated_ = false;
  ::agent::v1::BuildPhase current_ = ::agent::v1::BUILD_PHASE_QUEUED;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread flusher_;
};

}  // namespace vl::agent::stream
