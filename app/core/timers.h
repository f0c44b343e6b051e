#pragma once
// Periodic timers behind a seam, so tests fire a 12-hour renewal or a
// 10-second poll themselves instead of waiting for it.

#include <chrono>
#include <functional>
#include <memory>

namespace vl::app {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Calls `tick` every `period` on the owner's thread until stopped or destroyed.
  virtual void start(std::chrono::milliseconds period, std::function<void()> tick) = 0;
  virtual void stop() = 0;
};

using TickerFactory = std::function<std::unique_ptr<Ticker>()>;

// QTimer-backed tickers.
TickerFactory qtTickers();

}  // namespace vl::app
