/*
 * Turns a message and its fields into one line of key=value text and hands it to a sink, a
 * function that takes the finished line. Copies of a logger, including those made by With, share
 * one block holding the sink, the level and the clock, while each copy has its own base fields.
 * Log checks the level first, then reads the clock, formats, and takes the lock again to write.
 * The free functions at the end do the same through a process-wide default logger.
 */
#include "internal/shared/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/shared/text/quote.h"
#include "internal/shared/text/timefmt.h"
#include "internal/shared/text/utf8.h"

namespace vl::log {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, which is then printed as INFO.
  return "INFO";
}

Result<Level> ParseLevel(std::string_view s) {
  std::string lower;
  for (char c : s) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Failf("unknown log level {}", Quote(s));
}

Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

Field::Field(std::string_view k, std::chrono::system_clock::time_point t)
    : key(k), value(FormatRFC3339(t)) {}

namespace {

bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      // A space, quote or equals sign would blur where a pair ends, and a raw newline would split
      // the line.
      if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7F) return true;
      i++;
      continue;
    }
    auto d = DecodeRune(v, i);
    // A genuine U+FFFD in the text takes three bytes, so size 1 marks a byte that does not decode.
    if ((d.rune == kRuneError && d.size == 1) || !IsPrint(d.rune)) return true;
    i += d.size;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    out += Quote(v);
  } else {
    out += v;
  }
}

// Keys are never quoted; each byte outside the allowed set becomes an underscore instead. "user
// id" gives user_id, and a two-byte letter gives two underscores.
void appendKey(std::string& out, std::string_view key) {
  if (key.empty()) {
    out += '_';
    return;
  }
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    out += ok ? c : '_';
  }
}

}  // namespace

void AppendField(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  appendKey(out, key);
  out += '=';
  appendValue(out, value);
}

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       const std::vector<Field>& base, std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(96);
  line += "time=";
  line += FormatRFC3339Millis(t);
  line += " level=";
  line += LevelName(level);
  AppendField(line, "msg", msg);
  // Base fields come before the call's own. A key present in both is written twice, not replaced.
  for (const auto& f : base) AppendField(line, f.key, f.value);
  for (const auto& f : fields) AppendField(line, f.key, f.value);
  line += '\n';
  return line;
}

// The sink only borrows the descriptor, which must stay open as long as the sink is used.
Sink FdSink(int fd) {
  return [fd](std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log stream
      }
      // write may take only part of the line, so the loop goes on from the first unwritten byte.
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
}

namespace {
// Closes the file when the last copy of the sink goes.
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  // A copy would close the same descriptor a second time.
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { ::close(fd); }
  int fd;
};
}  // namespace

Result<Sink> FileSink(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, even when others write to it too;
  // O_CLOEXEC keeps the descriptor from programs started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return Failf("open log file {}: {}", path, std::strerror(errno));
  auto owned = std::make_shared<OwnedFd>(fd);
  Sink write = FdSink(fd);
  // write knows only the descriptor's number. Capturing owned is what keeps the file open.
  return Sink([owned, write](std::string_view line) { write(line); });
}

struct Logger::Shared {
  std::mutex mu;  // one line at a time through the sink
  Sink sink;
  // Atomic so that Enabled can read it without taking mu.
  std::atomic<int> level;
  // Guarded by mu; when empty, Log uses the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

Logger::Logger() : Logger(FdSink(STDOUT_FILENO)) {}

Logger::Logger(Sink sink, Level min_level) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->level.store(static_cast<int>(min_level));
}

void Logger::SetLevel(Level l) {
  shared_->level.store(static_cast<int>(l));
}

bool Logger::Enabled(Level l) const {
  return static_cast<int>(l) >= shared_->level.load();
}

// The new logger points to the same Shared, so SetLevel or SetClock on either one affects both.
Logger Logger::With(std::initializer_list<Field> fields) const {
  Logger l = *this;
  l.base_.insert(l.base_.end(), fields.begin(), fields.end());
  return l;
}

void Logger::SetClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->now = std::move(now);
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Field> fields) const {
  if (!Enabled(l)) return;
  // The clock is copied under the lock but called outside it, so a slow clock holds up no other
  // thread.
  std::function<std::chrono::system_clock::time_point()> now;
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    now = shared_->now;
  }
  auto t = now ? now() : std::chrono::system_clock::now();
  std::string line = FormatLine(t, l, msg, base_, fields);
  std::lock_guard<std::mutex> g(shared_->mu);
  // Runs with mu held, so a sink must not log through the same logger: the mutex is not recursive.
  if (shared_->sink) shared_->sink(line);
}

namespace {
std::mutex& defaultMu() {
  static std::mutex mu;
  return mu;
}
Logger& defaultLogger() {
  static Logger l;
  return l;
}
}  // namespace

// Returns a copy, so the lock is not held while a line is written. A copy taken before SetDefault
// keeps the earlier logger's state.
Logger Default() {
  std::lock_guard<std::mutex> g(defaultMu());
  return defaultLogger();
}

void SetDefault(Logger l) {
  std::lock_guard<std::mutex> g(defaultMu());
  defaultLogger() = std::move(l);
}

void Debug(std::string_view msg, std::initializer_list<Field> fields) {
  Default().Log(Level::kDebug, msg, fields);
}
void Info(std::string_view msg, std::initializer_list<Field> fields) {
  Default().Log(Level::kInfo, msg, fields);
}
void Warn(std::string_view msg, std::initializer_list<Field> fields) {
  Default().Log(Level::kWarn, msg, fields);
}
void Error(std::string_view msg, std::initializer_list<Field> fields) {
  Default().Log(Level::kError, msg, fields);
}

}  // namespace vl::log
