#pragma once
// One server's page: its identity and health, live CPU, memory and disk with
// a history range, and the containers its agent last reported. The detail,
// the history and the live stream run side by side; the page re-renders every
// 15 seconds so ages and the 180-second rule stay current. It closes with
// true when the server was removed from here.

#include <QBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/core/api_client.h"
#include "app/core/server_view.h"
#include "app/core/stream_socket.h"
#include "app/features/app_env.h"
#include "app/features/servers/server_widgets.h"
#include "app/widgets/metric_card.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class ServerDetailScreen : public Page {
 public:
  ServerDetailScreen(ApiClient* api, std::string serverId, std::string serverName, bool isAdmin,
                     AppEnv env, QWidget* parent = nullptr);
  static constexpr std::chrono::milliseconds kRenderPeriod{15000};

  void retryDetail();
  void reconnect();
  void selectRange(std::chrono::seconds range);
  void remove();
  void openDeploy();
  void openContainer(const ContainerInfo& container);

  // What the screen shows, for tests.
  const ServerDetailState& state() const { return state_; }
  bool detailLoaded() const { return detail_.has_value() && detail_->has_value(); }
  bool loadingDetail() const { return !detail_.has_value(); }
  bool loadingHistory() const { return historyLoads_ > 0; }
  bool removing() const { return removing_; }
  std::chrono::seconds range() const { return range_; }
  ServerMenuButton* menu() const { return menu_; }
  StateMessage* errorState() const { return errorState_; }
  StatusPill* pill() const { return pill_; }
  QLabel* heartbeatLabel() const { return heartbeat_; }
  // "Platform", "Agent", "ID": the value shown.
  QString fact(const QString& label) const;
  // The banner's title ("" when none).
  QString bannerTitle() const;
  QPushButton* bannerAction() const;
  MetricCard* metricCard(int i) const { return cards_[i]; }
  bool metricCardsInOneRow() const;
  SegmentedButton* rangeSelector() const { return rangeSel_; }
  // The container rows in order.
  std::vector<QWidget*> containerRows() const;
  QLabel* containersCount() const { return count_; }
  QScrollArea* scrollArea() const { return scroll_; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void loadDetail();
  void loadHistory();
  void connectStream();
  void render();
  void renderBody(Instant now);
  void renderContainers(Instant now);
  void placeMetricCards();
  ApiClient* api_;
  std::string serverId_;
  std::string serverName_;
  bool admin_;
  AppEnv env_;
  ServerDetailState state_;
  std::optional<ApiResult<Nothing>> detail_;  // outcome of the latest detail load
  int detailGeneration_ = 0;
  StreamSocket* stream_ = nullptr;
  std::unique_ptr<Ticker> ticker_;
  std::chrono::seconds range_{3600};
  int historyLoads_ = 0;
  bool removing_ = false;

  ServerMenuButton* menu_ = nullptr;
  QStackedWidget* stack_;
  QWidget* progress_;
  QWidget* errorHolder_;
  StateMessage* errorState_ = nullptr;
  QScrollArea* scroll_;
  QWidget* content_;
  QLabel* hostname_;
  StatusPill* pill_;
  QLabel* heartbeat_;
  QLabel* facts_[3];
  QWidget* bannerHolder_;
  NoticeBanner* banner_ = nullptr;
  QString bannerKey_;
  SegmentedButton* rangeSel_;
  QWidget* progressStrip_;
  QWidget* metricHost_;
  QBoxLayout* metricLayout_;
  MetricCard* cards_[3] = {nullptr, nullptr, nullptr};
  QLabel* count_;
  QWidget* containersHolder_;
  QWidget* containersCard_ = nullptr;
};

}  // namespace vl::app
