#pragma once
// What the screens take from their surroundings besides the API client: the
// clock and periodic timers, so tests drive time themselves, and the file
// dialogs, so tests pick and save files themselves.

#include <functional>
#include <memory>

#include "app/core/instant.h"
#include "app/core/timers.h"

namespace vl::app {

class FileDialogs;  // app/widgets/file_dialogs.h

struct AppEnv {
  TickerFactory tickers = qtTickers();
  std::function<Instant()> now = [] { return Instant::now(); };
  // The open and save dialogs; none means the platform's (fileDialogsOr).
  std::shared_ptr<FileDialogs> fileDialogs;
};

}  // namespace vl::app
