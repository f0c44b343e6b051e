#include "app/core/timers.h"

#include <QTimer>

namespace vl::app {

namespace {
class QtTicker : public Ticker {
 public:
  void start(std::chrono::milliseconds period, std::function<void()> tick) override {
    timer_.disconnect();
    QObject::connect(&timer_, &QTimer::timeout, [tick = std::move(tick)] { tick(); });
    timer_.start(period);
  }
  void stop() override { timer_.stop(); }

 private:
  QTimer timer_;
};
}  // namespace

TickerFactory qtTickers() {
  return [] { return std::make_unique<QtTicker>(); };
}

}  // namespace vl::app
