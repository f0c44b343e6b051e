#pragma once
// The logs page's rules without widgets: the store of the newest 5,000 lines,
// the search filter (plain or a regular expression under a match limit), the
// severity colour of a message, the pieces of a row and the containers a log
// can be merged with.

#include <QString>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/container_records.h"

namespace vl::app {

inline constexpr size_t kMaxLogLines = 5'000;

// Received lines in arrival order, numbered from the first line of the stream.
class LogStore {
 public:
  void append(std::vector<LogLine> lines);
  void clear();
  const std::deque<LogLine>& lines() const { return lines_; }
  // The number of lines().front(), and one past the newest line.
  uint64_t firstNumber() const { return end_ - lines_.size(); }
  uint64_t endNumber() const { return end_; }

 private:
  std::deque<LogLine> lines_;
  uint64_t end_ = 0;
};

// Which messages a search shows. Compiled once per change of the search.
class LogFilter {
 public:
  // Work one regular expression match may take before it counts as no match.
  static constexpr uint32_t kMatchLimit = 200'000;
  static constexpr uint32_t kDepthLimit = 2'000;

  LogFilter() = default;
  // An empty text shows every line; a regular expression that does not
  // compile too (case-insensitive, not multi-line, not Unicode).
  LogFilter(std::string_view text, bool regex);
  bool showsAll() const { return all_; }
  bool matches(std::string_view message) const;

 private:
  struct Regex;
  bool all_ = true;
  QString lowered_;
  std::shared_ptr<Regex> regex_;
};

// Red for an error-like message, amber for a warning, none otherwise.
std::optional<uint32_t> logSeverityColor(std::string_view message);
// A row's time piece: the local time of day, "HH:MM:SS".
std::string logTimeText(Instant t);
// A merged row's container piece: the id's first 8 characters.
std::string logContainerPrefix(std::string_view containerId);

inline constexpr uint32_t kLogTimeColor = 0xFF8D98A5;
inline constexpr uint32_t kLogContainerColor = 0xFF9FB3C8;

struct CombineCandidate {
  std::string id;
  std::string label;  // the name, or the id without one
};
// The other containers of this container's deployment; none without one.
std::vector<CombineCandidate> combineCandidates(const std::vector<FleetContainer>& containers,
                                                std::string_view containerId,
                                                const std::optional<std::string>& deploymentId);

}  // namespace vl::app
