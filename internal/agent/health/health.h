#pragma once
// Host figures from /proc and statvfs, and the small file that keeps samples
// taken while the agent has no session.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::health {

struct HostFigures {
  double CPUPercent = 0;
  double MemPercent = 0;
  double DiskPercent = 0;
  uint64_t TotalMemoryBytes = 0;
  uint32_t NumCPUs = 0;
  uint64_t TotalDiskBytes = 0;
  std::optional<uint64_t> UsedMemoryBytes;
  std::optional<uint64_t> UsedDiskBytes;
};

// Takes the readings. It keeps the previous CPU reading, so each CPU figure
// covers the time since the one before (the first: since construction, which
// the agent does at start). Safe for concurrent use.
class Collector {
 public:
  // `procRoot` and `diskPath` are seams for tests; the agent uses the defaults.
  // A CPU figure covers at least `minWindow`: a reading sooner after the previous
  // one repeats the last figure, and the first one waits for the window to fill.
  explicit Collector(std::string procRoot = "/proc", std::string diskPath = "/",
                     Clock::duration minWindow = std::chrono::seconds(1));

  // The figures that could be read, and "health collection: <first failure>"
  // when any reading failed.
  struct Collected {
    HostFigures figures;
    std::optional<Error> error;
  };
  Collected Collect(const Context& ctx);

 private:
  struct CPUTimes {
    uint64_t busy = 0, total = 0;
    Clock::time_point at;
  };
  Result<CPUTimes> readCPU() const;
  Result<double> cpuPercent(const Context& ctx);

  std::string proc_, disk_;
  Clock::duration minWindow_;
  std::mutex mu_;
  std::optional<CPUTimes> prev_;
  std::optional<double> last_;
};

// The kernel's total memory in bytes.
Result<uint64_t> TotalMemory(const Context& ctx, const std::string& procRoot = "/proc");

// One measurement taken while disconnected.
struct Sample {
  std::chrono::system_clock::time_point RecordedAt;
  HostFigures Figures;
};

// One compact JSON object (members in the file's order).
std::string EncodeSample(const Sample& s);
Result<Sample> DecodeSample(std::string_view line);
// RFC 3339 with trimmed nanoseconds and the local zone offset ("Z" in UTC).
std::string FormatLocalRFC3339(std::chrono::system_clock::time_point t);

inline constexpr size_t kBufferLimit = 500;
inline constexpr const char* kBufferFileName = "heartbeat-buffer.jsonl";

// One sample per line, oldest first, mode 0600. Used by one thread at a time.
class Buffer {
 public:
  Buffer(std::string path, size_t limit = kBufferLimit) : path_(std::move(path)), limit_(limit) {}

  // Adds the sample, keeping only the newest `limit`. A read error writes nothing.
  // On a full disk the oldest samples give way until the rest fit (the result
  // counts them); only when not even the newest fits does it fail.
  Result<size_t> Append(const Sample& s);
  // All samples, then the file is removed. None: the file is left alone.
  Result<std::vector<Sample>> DrainAll();

  // Samples that decode; undecodable lines are skipped. On a read failure the
  // samples read so far come with the error.
  struct ReadResult {
    std::vector<Sample> samples;
    std::optional<Error> error;
  };
  ReadResult readAll() const;
  Status writeAll(const std::vector<Sample>& samples) const;
  // writeAll, dropping the oldest samples while the disk is too full for them
  // all: the number dropped. With none left to drop, the file is removed and the
  // disk error returned.
  Result<size_t> writeNewest(std::vector<Sample>& samples) const;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  size_t limit_;
};

}  // namespace vl::agent::health
