/*
 * Backs the ticker seam with one QTimer per ticker; both start calls go through a single arming
 * step that replaces whatever was set before.
 */
#include "app/core/timers.h"

#include <QTimer>

namespace vl::app {

namespace {
class QtTicker : public Ticker {
 public:
  void start(std::chrono::milliseconds period, std::function<void()> tick) override {
    arm(period, false, std::move(tick));
  }
  void startOnce(std::chrono::milliseconds delay, std::function<void()> fire) override {
    arm(delay, true, std::move(fire));
  }
  void stop() override { timer_.stop(); }
  bool active() const override { return timer_.isActive(); }

 private:
  void arm(std::chrono::milliseconds interval, bool once, std::function<void()> fn) {
    timer_.stop();
    // Arming adds a connection, so unless the old one is dropped first, an earlier callback would
    // fire along with the new.
    timer_.disconnect();
    timer_.setSingleShot(once);
    QObject::connect(&timer_, &QTimer::timeout, [fn = std::move(fn)] { fn(); });
    timer_.start(interval);
  }
  QTimer timer_;
};
}  // namespace

TickerFactory qtTickers() {
  return [] { return std::make_unique<QtTicker>(); };
}

}  // namespace vl::app
