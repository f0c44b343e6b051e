#pragma once
// Engine calls shared by the helper-container operations (volume files,
// backups, PostgreSQL): short-lived containers, the archive endpoints and
// attached execs without a terminal.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/agent/docker/changelog.h"
#include "internal/agent/docker/client.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::docker {

inline constexpr std::string_view kHelperImage = "busybox:latest";

// The engine's statistics of a path inside a container.
struct PathStat {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;
  std::string LinkTarget;

  bool IsDir() const { return Mode & (1u << 31); }
  bool IsSymlink() const { return (Mode & (1u << 27)) || !LinkTarget.empty(); }
  bool IsRegular() const { return (Mode & 0x8F280000u) == 0; }
};

// POST /containers/create with `body`; the new container's id.
Result<std::string> createContainer(const Context& ctx, Client& c, const nlohmann::json& body);
// A helper container: with a change log, named "vl-helper-" and random hex,
// the name recorded before the container is made; without one the engine
// names it.
Result<std::string> createHelperContainer(const Context& ctx, Client& c, const nlohmann::json& body,
                                          ChangeLog* changes);
// Forced removal (anonymous volumes kept) under a context nothing can cancel;
// errors ignored.
void removeContainerQuietly(Client& c, const std::string& id);
Status startContainer(const Context& ctx, Client& c, const std::string& id);

// HEAD /containers/{id}/archive; ErrNotFound when the path does not exist.
Result<PathStat> statPath(const Context& ctx, Client& c, const std::string& id,
                          const std::string& path);
// GET /containers/{id}/archive: the tar stream of the path.
Result<std::unique_ptr<BodyStream>> archiveOut(const Context& ctx, Client& c, const std::string& id,
                                               const std::string& path);
// PUT /containers/{id}/archive with the tar stream `produce` makes.
Status archiveIn(const Context& ctx, Client& c, const std::string& id, const std::string& path,
                 bool noOverwriteDirNonDir, std::function<Result<size_t>(char*, size_t)> produce);

// An exec without a terminal, attached as asked.
struct AttachedExec {
  std::string ID;
  std::unique_ptr<UpgradedConn> Conn;
};
Result<AttachedExec> attachExec(const Context& ctx, Client& c, const std::string& container,
                                const std::vector<std::string>& cmd, bool in, bool out, bool err);
// Running flag and exit code of an exec.
struct ExecState {
  bool Running = false;
  int64_t ExitCode = 0;
  // The process in the engine's process namespace, and the container's full id.
  int64_t Pid = 0;
  std::string ContainerID;
};
Result<ExecState> inspectExec(const Context& ctx, Client& c, const std::string& id);
// The state once the exec no longer runs: the engine may close an exec's
// streams a moment before it records the exit. Waits at most a few seconds.
Result<ExecState> finishedExec(const Context& ctx, Client& c, const std::string& id);

// A bounded in-process pipe: one writer thread, one reader; the writer's end
// carries its error to the reader.
class Pipe {
 public:
  Status Write(std::string_view d) {
    std::unique_lock<std::mutex> lk(mu_);
    while (!d.empty()) {
      cv_.wait(lk, [&] { return readerGone_ || buf_.size() < kCap; });
      if (readerGone_) return Fail(Error("io: read/write on closed pipe"));
      size_t k = std::min(d.size(), kCap - buf_.size());
      buf_.append(d.substr(0, k));
      d.remove_prefix(k);
      cv_.notify_all();
    }
    return Ok();
  }
  void CloseWrite(std::optional<Error> err) {
    std::lock_guard<std::mutex> g(mu_);
    writerDone_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  Result<size_t> Read(char* out, size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !buf_.empty() || writerDone_; });
    if (buf_.empty()) {
      if (err_) return Fail(*err_);
      return 0;
    }
    size_t k = std::min(n, buf_.size());
    std::copy_n(buf_.data(), k, out);
    buf_.erase(0, k);
    cv_.notify_all();
    return k;
  }
  void CloseRead() {
    std::lock_guard<std::mutex> g(mu_);
    readerGone_ = true;
    cv_.notify_all();
  }

 private:
  static constexpr size_t kCap = 256 * 1024;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool writerDone_ = false, readerGone_ = false;
  std::optional<Error> err_;
};

// Splits the engine's multiplexed stdout/stderr stream (8-byte frame headers).
class FrameDemuxer {
 public:
  // `sink(stream, bytes)`: stream 1 stdout, 2 stderr. A sink failure stops
  // the feed with that error.
  explicit FrameDemuxer(std::function<Status(int, std::string_view)> sink)
      : sink_(std::move(sink)) {}
  Status Feed(std::string_view data);
  // True when the input ended on a frame boundary.
  bool Clean() const { return header_.empty() && left_ == 0; }

 private:
  std::function<Status(int, std::string_view)> sink_;
  std::string header_;
  uint64_t left_ = 0;
  int stream_ = 1;
};

}  // namespace vl::agent::docker
