#pragma once
// The "Events" tab of a container: the engine's recent events for it, newest
// first, each with a symbol and colour by its action; reloads on request.

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/latest_load.h"

class QVBoxLayout;

namespace vl::app {

class ContainerEventsScreen : public QWidget {
 public:
  ContainerEventsScreen(ApiClient* api, std::string serverId, std::string containerId,
                        QWidget* parent = nullptr);
  void load();
  bool loading() const { return loading_; }
  // The rows shown, newest first, as (action, time text).
  const std::vector<ContainerEvent>& rows() const { return rows_; }
  std::optional<QString> messageText() const { return message_; }

 private:
  void render(const ApiResult<std::vector<ContainerEvent>>* result);

  ApiClient* api_;
  std::string serverId_, containerId_;
  LatestLoad<std::vector<ContainerEvent>> loads_;
  bool loading_ = false;
  std::vector<ContainerEvent> rows_;
  std::optional<QString> message_;
  QVBoxLayout* list_;
};

}  // namespace vl::app
