#pragma once
// Helpers of the app's widget tests: one QApplication in the dark theme for
// the whole binary (offscreen) with the app's openers installed, tickers the
// test fires itself, a set clock, and JSON of the records the fake server
// answers with.

#include <QApplication>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/fake_server.h"
#include "app/core/instant.h"
#include "app/core/timers.h"
#include "app/features/app_env.h"
#include "app/widgets/file_dialogs.h"
#include "app/widgets/layout_audit.h"
#include "app/widgets/literal_text.h"

namespace vl::app::testing {

// Tickers that only tick when the test says so.
class ManualTickers {
 public:
  TickerFactory factory();
  // Ticks every running periodic ticker whose period is `period`; how many ticked.
  int fire(std::chrono::milliseconds period);
  int running(std::chrono::milliseconds period) const;
  // Fires every pending one-shot whose delay is `delay` (each once); how many fired.
  int fireOnce(std::chrono::milliseconds delay);
  int pendingOnce(std::chrono::milliseconds delay) const;

 private:
  struct Entry {
    std::chrono::milliseconds period{0};
    std::function<void()> tick;
    bool running = false;
    bool once = false;
  };
  friend class ManualTicker;
  std::vector<std::shared_ptr<Entry>> entries_;
};

struct TestClock {
  Instant now = Instant::fromMicros(1'790'000'000'000'000);
};

// An environment whose timers and clock belong to the test.
AppEnv manualEnv(ManualTickers& tickers, TestClock& clock);

// The JSON of a server and a user as the control plane writes them.
std::string serverJson(const std::string& id, const std::string& name, const std::string& status,
                       std::optional<Instant> heartbeat, const std::string& resources = "");
std::string userJson(const std::string& id, const std::string& email, const std::string& role);

// The first visible child of type W named `name` (any when empty).
template <class W>
W* find(QWidget* root, const QString& name = {}) {
  for (W* w : root->findChildren<W*>(name))
    if (w->isVisibleTo(root)) return w;
  return nullptr;
}
// Answers by "METHOD /path" (query left off); anything else is 404.
using RouteTable = std::map<std::string, Response>;
void serveRoutes(FakeServer& server, RouteTable& table);

// Whether any visible label or button under `root` reads `text` (as drawn).
bool showsText(QWidget* root, const QString& text);
// Processes posted events until nothing is queued (deferred deletions included).
void drain();

// File dialogs that answer as the test says: the next pick (once; none is a
// cancel) and each save recorded, answered with `saveAnswer`. Answers come
// from the event loop, as the platform's do.
class FakeFileDialogs : public FileDialogs {
 public:
  struct Save {
    QString title, proposedName;
    QByteArray bytes;
  };
  std::optional<PickedFile> nextPick;
  SaveOutcome saveAnswer{SaveOutcome::Kind::saved, {}};
  std::vector<Save> saves;
  int opens = 0;
  void openFile(QWidget* parent, const QString& title, const QString& filter,
                std::function<void(std::optional<PickedFile>)> done) override;
  void saveFile(QWidget* parent, const QString& title, const QString& proposedName,
                QByteArray bytes, std::function<void(SaveOutcome)> done) override;
};
// A pick of `bytes` named `name`, with no file behind it.
PickedFile pickedBytes(const QString& name, const QByteArray& bytes);

}  // namespace vl::app::testing
