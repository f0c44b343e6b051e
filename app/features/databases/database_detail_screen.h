#pragma once
// One managed database: header, warnings, connection, credentials (reveal
// for 30 seconds, copy, download once, rotate, revoke, share, temporary
// logins) and backups; administrators who may manage it reconfigure, clone,
// refresh, export, migrate and remove it. Reloads every 10 seconds. The frame,
// connection and lifecycle are in database_detail_screen.cpp, the credentials
// and the backups sections in database_detail_credentials.cpp and
// database_detail_backups.cpp.

#include <QScrollArea>
#include <QToolButton>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/core/api_client.h"
#include "app/features/app_env.h"
#include "app/widgets/navigator.h"
#include "app/widgets/quiet_refresh.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

struct DatabaseSourceChoice;

class DatabaseDetailScreen : public Page {
 public:
  DatabaseDetailScreen(ApiClient* api, std::string databaseId, bool isAdmin, AppEnv env = {},
                       QWidget* parent = nullptr);
  ~DatabaseDetailScreen() override;

  void refresh();
  // Credential actions.
  void reveal(const DatabaseCredential& c, std::function<void(std::optional<QString>)> done = {});
  void hide(const DatabaseCredential& c);
  void copy(const DatabaseCredential& c);
  void download(const DatabaseCredential& c);
  void rotate(const DatabaseCredential& c);
  void revoke(const DatabaseCredential& c);
  void share(const DatabaseCredential& c);
  void issueTemporary();
  // Backups and lifecycle.
  void backupNow(std::optional<bool> consistent);
  void editPolicy();
  void exportForMigration();
  void migrateFromBackup();
  void refreshFromBackup();
  void configure();
  void removeDatabase();
  void createClone();
  void openDeployment();
  // The PostgreSQL administration page, for PostgreSQL instances.
  void openPostgresAdmin();

  // What the page shows, for tests.
  const std::optional<ApiResult<DatabaseDetail>>& detail() const { return detail_; }
  const DatabaseCredential* credential(const std::string& name) const;
  const std::vector<DatabaseCredential>* credentials() const {
    return credentials_ && *credentials_ ? &**credentials_ : nullptr;
  }
  bool credentialsLoaded() const { return credentials_.has_value(); }
  bool detailLoading() const { return detailRunning_; }
  bool revealed(const std::string& credentialId) const { return revealed_.count(credentialId) > 0; }
  const std::set<std::string>& busyKeys() const { return busy_; }
  QWidget* credentialRow(const std::string& credentialId) const;
  QToolButton* actionsMenu() const { return actionsMenu_; }
  QWidget* backupsSection() const;
  // The entries of the "Database actions" menu (values), in order.
  QStringList actionValues() const;
  void chooseAction(const QString& value);

 protected:
  // Crossing the compact width draws the app bar's actions again (icons or labelled buttons).
  void resizeEvent(QResizeEvent* e) override;

 private:
  void load(bool withCredentials);
  void render();
  void renderAppBar();
  QWidget* buildBody(const DatabaseDetail& d, QWidget* parent);
  QWidget* buildConnection(const DatabaseInstance& i, QWidget* parent);
  QWidget* buildCredentials(const DatabaseInstance& i, QWidget* parent);
  QWidget* credentialRowFor(const DatabaseInstance& i, const DatabaseCredential& c,
                            QWidget* parent);
  QWidget* buildBackups(const DatabaseDetail& d, QWidget* parent);
  bool rowBusy(const std::string& id) const;
  void dropRevealed(const std::string& id);
  // Runs `work` under `key`; `work` calls its argument once with the failure, if any.
  using Finish = std::function<void(std::optional<ApiError>)>;
  void withBusy(const std::string& key, std::function<void(Finish)> work);
  void snack(const QString& text);
  const DatabaseInstance* instance() const;
  // Picks one of `labels` in a list dialog.
  void choose(const QString& title, const QStringList& labels,
              std::function<void(std::optional<int>)> done);
  // Lets the person pick, under `title`, a backup that `keep` accepts of the
  // databases `candidates` finds for this one, each shown by `label`; says
  // `none` when there is no such backup. `picked` gets this database and the pick.
  void chooseBackupSource(
      std::vector<DatabaseInstance> (*candidates)(const std::vector<DatabaseInstance>&,
                                                  const DatabaseInstance&),
      bool (*keep)(const Backup&), const QString& none, const QString& title,
      std::function<QString(const DatabaseSourceChoice&)> label,
      std::function<void(const DatabaseInstance&, const DatabaseSourceChoice&)> picked);

  ApiClient* api_;
  std::string id_;
  bool admin_;
  AppEnv env_;
  std::optional<ApiResult<DatabaseDetail>> detail_;
  std::optional<ApiResult<std::vector<DatabaseCredential>>> credentials_;
  std::map<std::string, QString> revealed_;
  std::map<std::string, std::unique_ptr<Ticker>> hideTimers_;
  std::set<std::string> busy_;
  std::unique_ptr<Ticker> reload_;
  QuietRefresh* quiet_ = nullptr;
  bool compactBar_ = false;  // the width the app bar was last drawn for
  bool detailRunning_ = false;
  int detailGeneration_ = 0;
  int credentialsGeneration_ = 0;
  QWidget* appBarBox_ = nullptr;
  QToolButton* actionsMenu_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
};

}  // namespace vl::app
