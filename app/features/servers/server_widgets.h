#pragma once
// What the server list and a server's page share: the "More" menu with its
// one entry "Remove server", the removal confirmation, a server card with its
// usage meters, and the deploy entry point.

#include <QFrame>
#include <QLabel>
#include <QToolButton>
#include <functional>
#include <string>

#include "app/core/api_client.h"
#include "app/core/server_view.h"
#include "app/features/app_env.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"

class QMenu;
class QWidgetAction;

namespace vl::app {

// "More" with the single entry "Remove server", enabled only while the server
// may be removed; disabled it explains why.
class ServerMenuButton : public QToolButton {
 public:
  ServerMenuButton(bool canRemove, std::function<void()> onRemove, bool compact,
                   QWidget* parent = nullptr);
  void setCanRemove(bool canRemove);
  bool canRemove() const { return canRemove_; }
  QString entryNote() const;
  // Chooses the entry as a click would (nothing while disabled).
  void choose();

 private:
  void syncEntry();
  bool canRemove_;
  std::function<void()> onRemove_;
  QMenu* menu_;
  QWidget* entry_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* note_;
};

// Asks "Remove <name>?", then removes the server. `done` gets true only when
// it was removed; a refusal shows "Couldn't remove server: " and the server's
// text over `context`. Nothing is called once `context` is gone.
void confirmAndRemoveServer(QWidget* context, ApiClient* api, const std::string& serverId,
                            const std::string& serverName, std::function<void(bool)> done);

// Deploying to a server (the stack catalog, then the deployment's status page).
void openServerDeploy(Navigator* nav, ApiClient* api, const AppEnv& env,
                      const std::string& serverId, const std::string& serverName, bool isAdmin);

// One resource figure: label, value and a bar in the usage tone.
class UsageMeter : public QWidget {
 public:
  UsageMeter(const QString& label, QWidget* parent = nullptr);
  void set(double percent, bool dimmed);
  const UsageMeterLook& look() const { return look_; }
  QLabel* valueLabel() const { return value_; }
  QSize sizeHint() const override { return {80, 52}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QLabel* label_;
  QLabel* value_;
  UsageMeterLook look_;
};

// One server in the list; updated in place by each refresh.
class ServerCard : public QFrame {
 public:
  ServerCard(std::function<void()> onOpen, std::function<void()> onDeploy,
             std::function<void()> onRemove, QWidget* parent = nullptr);
  void set(const Server& server, Instant now);
  const Server& server() const { return server_; }
  StatusPill* pill() const { return pill_; }
  ServerMenuButton* menu() const { return menu_; }
  UsageMeter* meter(int i) const { return meters_[i]; }
  QLabel* seen() const { return seen_; }
  QLabel* noResources() const { return noResources_; }
  QPushButton* deployButton() const { return deploy_; }

 protected:
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  Server server_;
  std::function<void()> onOpen_;
  QLabel* name_;
  StatusPill* pill_;
  ServerMenuButton* menu_ = nullptr;
  QLabel* mono_;
  QWidget* meterRow_;
  UsageMeter* meters_[3];
  QLabel* noResources_;
  QLabel* seen_;
  QPushButton* deploy_;
};

}  // namespace vl::app
