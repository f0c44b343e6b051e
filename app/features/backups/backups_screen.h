#pragma once
// One deployment's backups: "Backup now", the list in the server's order
// (polled every 3 seconds while any backup is pending or running) and the
// restore of a completed backup, which closes the page with true so the
// status screen reloads.

#include <QAbstractListModel>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/features/app_env.h"
#include "app/widgets/painted.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class BackupListModel : public QAbstractListModel {
 public:
  // RestoreFailed: the latest restore into the deployment failed.
  enum Role { Subtitle = Qt::UserRole + 1, Status, RestoreFailed };
  using QAbstractListModel::QAbstractListModel;
  void setBackups(std::vector<Backup> backups);
  const std::vector<Backup>& backups() const { return backups_; }
  const Backup* backupAt(int row) const;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // The turn of the small progress arcs of unfinished backups, in degrees.
  int spinAngle = 0;

 private:
  std::vector<Backup> backups_;
};

// Paints a backup's line: status dot, creation time, status line, and
// "Restore" for a completed backup or a progress arc for an unfinished one.
class BackupListDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  // Where a row of `rowRect` draws its "Restore" button.
  static QRect restoreRect(const QRect& rowRect);
};

class BackupsScreen : public Page {
 public:
  BackupsScreen(ApiClient* api, std::string deploymentId, AppEnv env = {},
                QWidget* parent = nullptr);

  void refresh();
  void createBackup();
  void restore(const Backup& backup);

  const std::string& deploymentId() const { return deploymentId_; }
  // What the screen shows, for tests.
  bool loading() const { return loading_; }
  const std::optional<QString>& errorText() const { return error_; }
  const std::vector<Backup>& backups() const { return model_->backups(); }
  bool creating() const { return creating_; }
  bool polling() const { return poll_ != nullptr; }
  QPushButton* backupNowButton() const { return fab_; }
  QToolButton* refreshButton() const { return refresh_; }
  QListView* list() const { return list_; }
  BackupListModel* model() const { return model_; }
  // The "Restore" button of `row` in the list's viewport.
  QRect restoreRect(int row) const;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void load(std::function<void()> done);
  void syncPolling();
  void render();
  void setCreating(bool on);

  ApiClient* api_;
  std::string deploymentId_;
  AppEnv env_;
  bool loading_ = true;
  std::optional<QString> error_;
  bool creating_ = false;
  // Refreshes still unanswered: a poll tick waits for them.
  int inFlight_ = 0;
  std::unique_ptr<Ticker> poll_;

  QToolButton* refresh_;
  QStackedWidget* stack_;
  QLabel* errorLabel_;
  QLabel* empty_;
  QListView* list_;
  BackupListModel* model_;
  QPushButton* fab_;
  Spinner* fabSpinner_;
  QTimer spin_;
};

}  // namespace vl::app
