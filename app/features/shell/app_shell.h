#pragma once
// The frame of every signed-in session: one module per area of the platform,
// each with its root screen kept alive on one module navigator; a resizable
// navigation rail on wide windows, a bottom bar with a "More" sheet on
// compact ones; the account actions and the runtime status bar.

#include <QAbstractButton>
#include <QPointer>
#include <QStackedWidget>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/status_format.h"
#include "app/features/app_env.h"
#include "app/widgets/icons.h"
#include "app/widgets/navigator.h"

namespace vl::app {

class RuntimeStatusBar;
class NavItem;

struct ModuleDestination {
  Icon icon;
  QString title;
  QString shortLabel;
  bool adminOnly = false;
};

// Every module in order; viewers get the first nine.
const std::vector<ModuleDestination>& allModules();

class AppShell : public QWidget {
 public:
  AppShell(ApiClient* api, bool localAccess, std::function<void()> signOut,
           std::function<void(bool)> accessModeChanged, AppEnv env, QWidget* parent = nullptr);

  bool localAccess() const { return local_; }
  bool ready() const { return ready_; }
  bool isAdmin() const { return admin_; }
  const std::optional<std::string>& email() const { return email_; }
  // The modules offered (9 or 11) and the one shown.
  std::vector<QString> moduleTitles() const;
  int shownIndex() const;
  QWidget* moduleRoot(int index) const;
  Navigator* moduleNavigator() const { return navigator_; }
  RuntimeStatusBar* statusBar() const { return statusBar_; }

  void selectModule(int index);
  // Layout, for tests: compact or wide, and the rail's geometry.
  bool compact() const;
  RailGeometry rail() const;
  void toggleRail();
  void dragRail(double dx);
  // The bottom bar's items (labels, tooltips) and which one is selected.
  std::vector<QString> bottomBarLabels() const;
  int bottomBarSelected() const;
  QWidget* accountMenuButton() const { return account_; }
  std::vector<QString> accountMenuEntries() const;
  void chooseAccountEntry(const QString& value);
  void openMoreSheet();
  void openChangePassword();
  void openTerminal(const Server& server);
  QWidget* rail_widget() const { return railPanel_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void build();
  QWidget* buildModuleRoot(int index);
  void relayout();
  double windowWidth() const;
  ApiClient* api_;
  bool local_;
  std::function<void()> signOut_;
  std::function<void(bool)> accessModeChanged_;
  AppEnv env_;
  bool ready_ = false;
  bool admin_ = false;
  std::optional<std::string> email_;
  std::string userId_;
  int selected_ = 0;
  std::optional<bool> railExpansion_;
  double railWidth_ = 336;

  QWidget* progress_ = nullptr;
  QWidget* railPanel_ = nullptr;
  QScrollArea* railScroll_ = nullptr;
  QWidget* railHeaderExtended_ = nullptr;
  QWidget* railHeaderCollapsed_ = nullptr;
  QWidget* handle_ = nullptr;
  std::vector<NavItem*> railItems_;
  QToolButton* account_ = nullptr;
  QWidget* accountText_ = nullptr;
  QWidget* accountHolder_ = nullptr;
  Navigator* navigator_ = nullptr;
  QStackedWidget* modules_ = nullptr;
  RuntimeStatusBar* statusBar_ = nullptr;
  QWidget* bottomBar_ = nullptr;
  std::vector<NavItem*> barItems_;
};

}  // namespace vl::app
