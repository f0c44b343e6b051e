#pragma once
// What a stop cut short. Sits between the process's logger and its output:
// from Begin on, an ERROR line whose error is the cancellation that the stop
// itself caused (a query cancelled, a heartbeat left unwritten because the
// server is shutting down) is not written but counted, and Report writes them
// as one WARN line once the stop is over. Other lines, and every other error,
// go out as they come.
//
// Created by Main before the logger; the sink runs on whichever thread logs,
// Begin and Report on the main thread. Owns the counts; the wrapped sink is
// the process's output.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/shared/log/log.h"

namespace vl::app {

class ShutdownNotes {
 public:
  explicit ShutdownNotes(log::Sink out);
  ShutdownNotes(const ShutdownNotes&) = delete;
  ShutdownNotes& operator=(const ShutdownNotes&) = delete;

  // The sink for the process's logger; it must not outlive this object.
  log::Sink Sink();
  // The stop has begun: cancellations from here on are what it cut short.
  void Begin();
  // Writes the one line of what was cut short (nothing when nothing was) and
  // returns to writing every line.
  void Report(const log::Logger& logger);

  // What a line cut short, or empty when it is to be written: the work its
  // message names ("failed to record heartbeat" names "record heartbeat"),
  // for an ERROR line whose error is a cancellation. For tests.
  static std::string CutShort(std::string_view line);

 private:
  void write(std::string_view line);

  log::Sink out_;
  std::mutex mu_;
  bool stopping_ = false;
  // What was cut short, by name, with how often; in name order.
  std::map<std::string, size_t> cut_;
};

}  // namespace vl::app
