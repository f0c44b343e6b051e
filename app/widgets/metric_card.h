#pragma once
// One host metric in a card: the latest value with its tone, a caption over
// the window, and a sparkline of the samples inside the window.

#include <QFrame>
#include <chrono>
#include <vector>

#include "app/core/metric_card_model.h"
#include "app/widgets/icons.h"

namespace vl::app {

class MetricCard : public QFrame {
 public:
  MetricCard(const QString& title, Icon icon, std::vector<MetricPoint> points,
             std::chrono::microseconds window, Instant now, bool disconnected,
             QWidget* parent = nullptr);
  const MetricCardModel& model() const { return model_; }

 private:
  MetricCardModel model_;
};

}  // namespace vl::app
