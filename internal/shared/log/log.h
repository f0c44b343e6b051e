#pragma once
// Structured logging: one line per event, key=value text, e.g.
//   time=2026-12-15T17:00:00.000Z level=INFO msg="agent connected" server_id=…
// Values are quoted Go-style when empty or when they hold spaces, quotes, '=' or
// anything non-printable, so a value can never start a new line or fake a key.
// Secrets are never passed here.

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/errors/error.h"
#include "internal/shared/text/duration.h"

namespace vl::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level l);
// For configuration: debug, info, warn (or warning), error, in any case.
Result<Level> ParseLevel(std::string_view s);

// One key=value pair. Build it from strings, numbers, bools, errors, durations
// (Go form, "1m30s") or time points (RFC 3339):
//   vl::log::Info("agent connected", {{"server_id", id}, {"took", elapsed}, {"err", err}});
struct Field {
  std::string key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, std::string&& v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, char* v) : key(k), value(v ? v : "") {}
  // Any other pointer would silently become a bool.
  template <class T>
  Field(std::string_view k, T* v) = delete;
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view k, T v)
      : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);
  Field(std::string_view k, float v) : Field(k, static_cast<double>(v)) {}
  Field(std::string_view k, const vl::Error& e) : key(k), value(e.Message()) {}
  template <class Rep, class Period>
  Field(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k),
        value(vl::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  Field(std::string_view k, std::chrono::system_clock::time_point t);
};

// Receives each finished line, '\n' included, in one call.
using Sink = std::function<void(std::string_view line)>;

// Writes each line with a single write(2) to `fd` (retrying short writes).
Sink FdSink(int fd);
// Appends to the file at `path` (created 0640 when missing).
Result<Sink> FileSink(const std::string& path);

// The text of one line, '\n' included (exposed for tests and other sinks).
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       const std::vector<Field>& base, std::initializer_list<Field> fields);

// Appends ` key=value` with the value quoted when needed; keys are reduced to
// [A-Za-z0-9_.-] so a key cannot break the line either.
void AppendField(std::string& out, std::string_view key, std::string_view value);

// A cheap copyable handle. Copies made with With() share the sink, the level and
// the lock, so lines from all of them never interleave.
class Logger {
 public:
  // Logs to stdout at INFO and above.
  Logger();
  explicit Logger(Sink sink, Level min_level = Level::kInfo);

  void SetLevel(Level l);
  bool Enabled(Level l) const;

  // A logger that adds `fields` to every line, after msg and before the call's own.
  Logger With(std::initializer_list<Field> fields) const;

  // For tests: where the time of each line comes from.
  void SetClock(std::function<std::chrono::system_clock::time_point()> now);

  void Log(Level l, std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDebug, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarn, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, msg, fields);
  }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<Field> base_;
};

// The process-wide logger the free functions use (stdout, INFO, until replaced).
Logger Default();
void SetDefault(Logger l);

void Debug(std::string_view msg, std::initializer_list<Field> fields = {});
void Info(std::string_view msg, std::initializer_list<Field> fields = {});
void Warn(std::string_view msg, std::initializer_list<Field> fields = {});
void Error(std::string_view msg, std::initializer_list<Field> fields = {});

}  // namespace vl::log
