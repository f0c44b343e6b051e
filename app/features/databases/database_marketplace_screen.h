#pragma once
// The "Databases" module: the server's engine catalog (administrators start
// the creation wizard from a card) and the managed databases, each opening
// its detail page. The list reloads every 10 seconds while it is the tab.

#include <QLineEdit>
#include <QTabWidget>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/api_client.h"
#include "app/features/app_env.h"
#include "app/widgets/chips.h"
#include "app/widgets/navigator.h"
#include "app/widgets/quiet_refresh.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class DatabaseMarketplaceScreen : public Page {
 public:
  DatabaseMarketplaceScreen(ApiClient* api, bool isAdmin, AppEnv env = {},
                            QWidget* parent = nullptr);
  // `fromTimer`: a reload nobody asked for, drawn through quiet_.
  void refreshDatabases(bool fromTimer = false);
  void reloadCatalog();
  void openDetail(const std::string& id);
  void openWizard(const DatabaseEngine& engine);

  // What the screen shows, for tests.
  QTabWidget* tabs() const { return tabs_; }
  QLineEdit* searchField() const { return search_; }
  ChipRow* categoryChips() const { return chips_; }
  QWidget* engineCard(const std::string& id) const;
  QWidget* instanceTile(const std::string& id) const;
  const std::optional<ApiResult<std::vector<DatabaseInstance>>>& databases() const {
    return databases_;
  }
  bool databasesLoading() const { return databasesRunning_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void renderCatalog();
  void renderCards();
  void renderInstances();
  QWidget* engineCardFor(const DatabaseEngine& e, QWidget* parent);
  QWidget* instanceTileFor(const DatabaseInstance& i, QWidget* parent);
  int columnsFor(int width) const;
  ApiClient* api_;
  bool admin_;
  AppEnv env_;
  std::unique_ptr<Ticker> reload_;
  // The timer's reloads are drawn once the user holds nothing of the list.
  QuietRefresh* quiet_ = nullptr;
  std::optional<ApiResult<std::vector<DatabaseEngine>>> engines_;
  std::optional<ApiResult<std::vector<DatabaseInstance>>> databases_;
  // Only the list held from the last successful load stays on screen during a reload.
  bool databasesRunning_ = false;
  int catalogGeneration_ = 0;
  int databasesGeneration_ = 0;
  std::optional<std::string> category_;
  QTabWidget* tabs_;
  QWidget* catalogTab_;
  QWidget* instancesTab_;
  QWidget* catalogContent_ = nullptr;
  QWidget* cardsHost_ = nullptr;
  QWidget* instancesContent_ = nullptr;
  QLineEdit* search_ = nullptr;
  ChipRow* chips_ = nullptr;
  int columns_ = 0;
};

}  // namespace vl::app
