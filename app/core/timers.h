#pragma once
// Timers behind a seam, so tests fire a 12-hour renewal, a 10-second poll or a
// 300 ms debounce themselves instead of waiting for it.

#include <chrono>
#include <functional>
#include <memory>

namespace vl::app {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Calls `tick` every `period` on the owner's thread until stopped or destroyed.
  virtual void start(std::chrono::milliseconds period, std::function<void()> tick) = 0;
  // Calls `fire` once, `delay` from now. Any start replaces what was pending, so
  // a debounce is one startOnce per keystroke.
  virtual void startOnce(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
  virtual void stop() = 0;
  // Whether a tick or the one-shot is still to come.
  virtual bool active() const = 0;
};

using TickerFactory = std::function<std::unique_ptr<Ticker>()>;

// QTimer-backed tickers.
TickerFactory qtTickers();

}  // namespace vl::app
