#pragma once
// The "Servers" module: one card per enrolled server with its health and last
// usage, a fleet summary, and the ways to a server's page, to deploying on it,
// to removing a disconnected one and to enrolling a new one (admins).

#include <QGridLayout>
#include <QScrollArea>
#include <QStackedWidget>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/latest_load.h"
#include "app/features/app_env.h"
#include "app/features/servers/server_widgets.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class ServerListScreen : public Page {
 public:
  ServerListScreen(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent = nullptr);
  static constexpr std::chrono::milliseconds kRefreshPeriod{10000};

  // Loads the list again, keeping the cards on screen meanwhile; `done` gets
  // the load's error, if any.
  void refresh(std::function<void(std::optional<ApiError>)> done = {});
  void openDetail(const Server& server);
  void openDeploy(const Server& server);
  void removeServer(const Server& server);
  void openAddServer();

  // What the screen shows, for tests.
  bool loading() const { return !result_.has_value(); }
  const std::vector<Server>* servers() const { return result_ && *result_ ? &**result_ : nullptr; }
  ServerCard* cardFor(const std::string& id) const;
  StateMessage* stateMessage() const { return state_; }
  int columns() const { return columns_; }
  // The summary's figures as shown: "2 online" and so on; empty when hidden.
  QStringList summaryTexts() const;
  QScrollArea* scrollArea() const { return scroll_; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void render();
  void renderIntro();
  void layoutGrid();
  ApiClient* api_;
  bool admin_;
  AppEnv env_;
  std::unique_ptr<Ticker> ticker_;
  std::optional<ApiResult<std::vector<Server>>> result_;
  LatestLoad<std::vector<Server>> loads_;
  QWidget* introHolder_;
  QWidget* intro_ = nullptr;
  QStringList summary_;
  QStackedWidget* stack_;
  QWidget* progress_;
  QWidget* stateHolder_;
  StateMessage* state_ = nullptr;
  QScrollArea* scroll_;
  QWidget* gridHost_;
  QGridLayout* grid_;
  std::vector<ServerCard*> cards_;  // in list order
  int columns_ = 0;
};

}  // namespace vl::app
