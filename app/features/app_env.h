#pragma once
// What the screens take from their surroundings besides the API client: the
// clock and periodic timers, so tests drive time themselves.

#include <functional>

#include "app/core/instant.h"
#include "app/core/timers.h"

namespace vl::app {

struct AppEnv {
  TickerFactory tickers = qtTickers();
  std::function<Instant()> now = [] { return Instant::now(); };
};

}  // namespace vl::app
