#pragma once
// The "Resources" tab of a container: tiles of the newest sample and charts
// of CPU and memory (the last hour of stored samples, then live samples from
// the server's stream), with the insights panel beneath: open alerts,
// abnormal usage and recommended limits, which admins can review and apply.

#include <QFrame>
#include <QLabel>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "app/core/api_client.h"
#include "app/core/container_usage_view.h"
#include "app/core/latest_load.h"
#include "app/core/stream_socket.h"
#include "app/features/app_env.h"
#include "app/features/containers/stream_view_parts.h"

class QVBoxLayout;
class QToolButton;

namespace vl::app {

class FlowLayout;
class Spinner;

// Opens the resource-limit dialog filled with suggested limits; answers
// whether limits were applied.
using ReviewLimits = std::function<void(const ResourceLimits&, std::function<void(bool)>)>;

// A line chart of one history with its title and newest value.
class MetricChart : public QFrame {
 public:
  MetricChart(QString title, std::function<QString(double)> format, std::optional<double> maximum,
              QWidget* parent = nullptr);
  void setValues(const std::deque<double>& values);
  QString valueText() const { return value_->text(); }
  bool waiting() const { return values_.size() < 2; }
  double top() const { return chartTop(values_, maximum_); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<QString(double)> format_;
  std::optional<double> maximum_;
  std::deque<double> values_;
  QLabel* value_;
};

class ContainerInsightsPanel : public QFrame {
 public:
  ContainerInsightsPanel(ApiClient* api, std::string serverId, std::string containerId,
                         Pending<ContainerDetail> detail, ReviewLimits review, AppEnv env = {},
                         QWidget* parent = nullptr);
  // A new detail request (after the detail screen re-inspected): loads again.
  void setDetail(Pending<ContainerDetail> detail);
  void load();
  bool loading() const { return loading_; }
  const std::optional<ContainerInsights>& insights() const { return insights_; }
  const std::optional<ApiError>& error() const { return error_; }
  QToolButton* refreshButton() const { return refresh_; }

 private:
  void requestInsights(std::optional<ResourceLimits> limits);
  void render();

  ApiClient* api_;
  std::string serverId_, containerId_;
  Pending<ContainerDetail> detail_;
  std::optional<std::optional<ResourceLimits>> limits_;  // once the detail request answered
  ReviewLimits review_;
  AppEnv env_;
  LatestLoad<ContainerInsights> loads_;
  bool loading_ = true;
  std::optional<ContainerInsights> insights_;
  std::optional<ApiError> error_;
  QToolButton* refresh_;
  Spinner* spinner_;
  QVBoxLayout* content_;
};

class ContainerResourcesScreen : public QWidget {
 public:
  ContainerResourcesScreen(ApiClient* api, std::string serverId, std::string containerId,
                           std::string state, Pending<ContainerDetail> detail,
                           ReviewLimits review = {}, AppEnv env = {}, QWidget* parent = nullptr);

  bool loading() const { return loading_; }
  const std::optional<ContainerResourceUsage>& latest() const { return latest_; }
  const ChartSeries& cpu() const { return cpu_; }
  const ChartSeries& memory() const { return memory_; }
  std::optional<QString> statusText() const { return status_->status(); }
  ContainerInsightsPanel* insightsPanel() const { return insights_; }
  MetricChart* cpuChart() const { return cpuChart_; }
  MetricChart* memoryChart() const { return memChart_; }
  // The centred text shown instead of the figures, if any.
  std::optional<QString> placeholderText() const;

 private:
  void add(const ContainerResourceUsage& u);
  void render();

  ApiClient* api_;
  std::string serverId_, containerId_, state_;
  StreamSocket* stream_;
  bool loading_ = true;
  ChartSeries cpu_, memory_;
  std::optional<ContainerResourceUsage> latest_;

  QLabel* placeholder_;
  QWidget* figures_;
  StatusStrip* status_;
  Spinner* waiting_;
  QWidget* tiles_;
  FlowLayout* tileFlow_;
  MetricChart* cpuChart_;
  MetricChart* memChart_;
  ContainerInsightsPanel* insights_;
};

}  // namespace vl::app
