#pragma once
// The administration page of one managed PostgreSQL database: live
// statistics, alerts and a connection test; client sessions and the slowest
// statements; database and table sizes; a SQL console whose CSV answer can be
// copied or saved; and, for those who may administer it, ending sessions,
// query insights, logical databases, users, permissions and connection
// limits. Six loads feed the four tabs; one changing action runs at a time
// and each success reloads all six. No timer: only "Refresh" and actions
// reload.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/api_client.h"
#include "app/features/app_env.h"
#include "app/widgets/navigator.h"
#include "app/widgets/plain_text_view.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class PostgresAdminScreen : public Page {
 public:
  PostgresAdminScreen(ApiClient* api, DatabaseInstance instance, bool canAdminister,
                      AppEnv env = {}, QWidget* parent = nullptr);
  ~PostgresAdminScreen() override;

  // Replaces the six loads at once; each tab keeps its last outcome until
  // the new one arrives.
  void refresh();
  // The tabs' actions, as their buttons start them.
  void testConnection();
  void terminateSession(const Json& session);
  void enableInsights();
  void createDatabase();
  void deleteDatabase(const std::string& name);
  void runSql();
  void copyCsv();
  void downloadCsv();
  void createUser();
  void assignPermissions();
  void setConnectionLimit();

  // What the page shows, for tests.
  QTabWidget* tabs() const { return tabs_; }
  QLineEdit* databaseField() const { return databaseText_; }
  QPlainTextEdit* sqlEditor() const { return sqlText_; }
  PlainTextView* resultView() const { return result_; }
  QPushButton* runButton() const { return run_; }
  bool busy() const { return busy_; }
  const std::optional<std::string>& csvResult() const { return csvResult_; }

 private:
  template <class T>
  struct Load {
    std::optional<ApiResult<T>> outcome;
    int generation = 0;
  };
  enum Tab { monitoringTab, sessionsTab, storageTab, sqlTab };
  using Done = std::function<void(std::optional<QString> failure)>;

  template <class T>
  void load(Load<T>& slot, Pending<T> pending, Tab tab);
  // One changing action at a time; a success reloads everything.
  void run(std::function<void(Done)> action);
  // `call` as a changing action; `onValue` runs with its answer before the reload.
  template <class T>
  void runCall(std::function<Pending<T>()> call, std::function<void(T&)> onValue = {});
  void message(const QString& text);
  void ask(const QString& title, const QString& label, const QString& initial,
           std::function<void(std::optional<QString>)> done);
  void confirm(const QString& title, const QString& text, std::function<void(bool)> done);
  void choosePermission(std::function<void(std::optional<QString>)> done);

  void setBusy(bool busy);
  // A control that starts a changing action: disabled while one runs.
  QAbstractButton* gated(QAbstractButton* b, bool allowed = true);
  void syncGated();
  void redraw(Tab tab);
  void setTabContent(Tab tab, QWidget* content);
  QWidget* buildMonitoring();
  QWidget* buildSessions();
  QWidget* buildStorage();
  QWidget* buildSql();
  void showResult();

  ApiClient* api_;
  DatabaseInstance instance_;
  bool canAdminister_;
  AppEnv env_;
  Load<Json> overview_, metrics_, sizes_;
  Load<std::vector<Json>> alerts_, sessions_, slowQueries_;
  std::optional<std::string> csvResult_;
  bool busy_ = false;
  std::vector<std::pair<QPointer<QAbstractButton>, bool>> gated_;
  QTabWidget* tabs_;
  QScrollArea* scrolls_[4] = {};
  QWidget* contents_[4] = {};
  QLineEdit* databaseText_ = nullptr;
  QPlainTextEdit* sqlText_ = nullptr;
  QPushButton* run_ = nullptr;
  QWidget* resultBox_ = nullptr;
  PlainTextView* result_ = nullptr;
};

}  // namespace vl::app
