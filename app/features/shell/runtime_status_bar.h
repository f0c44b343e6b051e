#pragma once
// The thin bar along the bottom of the shell: one chosen server's agent state
// and last host figures, a server selector, and the host terminal button. It
// polls the server list every 10 seconds, one poll at a time.

#include <QLabel>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/features/app_env.h"
#include "app/widgets/painted.h"
#include "app/widgets/quiet_refresh.h"

namespace vl::app {

class RuntimeStatusBar : public QWidget {
 public:
  static constexpr std::chrono::seconds kPollPeriod{10};
  RuntimeStatusBar(ApiClient* api, bool isAdmin, std::function<void(const Server&)> openTerminal,
                   AppEnv env, QWidget* parent = nullptr);

  void refresh();
  void select(const std::string& serverId);

  // What the bar shows, for tests.
  QString statusText() const;
  bool live() const;
  const std::vector<Server>& servers() const { return servers_; }
  const std::optional<std::string>& selectedId() const { return selectedId_; }
  QToolButton* selector() const { return selector_; }
  QToolButton* terminalButton() const { return terminal_; }
  QToolButton* retryButton() const { return retry_; }
  StatusDot* dot() const { return dot_; }
  QLabel* metricLabel(int i) const { return metricText_[i]; }
  QLabel* metricIcon(int i) const { return metricIcon_[i]; }
  QLabel* lastReported() const { return lastReported_; }
  bool refreshing() const { return refreshing_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  const Server* selected() const;
  void render();
  ApiClient* api_;
  bool admin_;
  std::function<void(const Server&)> openTerminal_;
  AppEnv env_;
  std::unique_ptr<Ticker> poll_;
  // The poll's answer is drawn once the server menu is closed and not under the pointer.
  QuietRefresh* quiet_ = nullptr;
  std::vector<Server> servers_;
  std::optional<std::string> selectedId_;
  std::optional<QString> error_;
  bool loading_ = true;
  bool refreshing_ = false;
  QToolButton* selector_;
  StatusDot* dot_;
  QLabel* selectorText_;
  QLabel* metricIcon_[3];
  QLabel* metricText_[3];
  QLabel* lastReported_;
  QToolButton* retry_;
  QToolButton* terminal_;
};

}  // namespace vl::app
