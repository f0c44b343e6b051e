#pragma once
// A container's scheduled starts and stops: recurring (cron in UTC, made
// from local days and a time) or one-time; each row can be switched on and
// off or deleted, and "Add schedule" opens the schedule dialog.

#include <QDate>
#include <QLabel>
#include <QScrollArea>
#include <QTime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/latest_load.h"
#include "app/features/app_env.h"
#include "app/widgets/chips.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class ScheduleDialog : public AppDialog {
 public:
  ScheduleDialog(ApiClient* api, std::string serverId, std::string containerId,
                 std::string containerName, AppEnv env, QWidget* parent);
  void submit();
  // The one-time choice (the pickers set these too).
  void setOneTimeDate(QDate d);
  void setOneTimeTime(QTime t);
  void setTime(QTime t);
  SegmentedButton* actionSelector() const { return action_; }
  SegmentedButton* typeSelector() const { return type_; }
  ChipRow* days() const { return days_; }
  QPushButton* timeButton() const { return time_; }
  QPushButton* dateButton() const { return onceDate_; }
  QPushButton* onceTimeButton() const { return onceTime_; }
  BusyButton* createButton() const { return create_; }
  QString errorText() const;

 private:
  void render();
  std::set<int> selectedDays() const;
  ApiClient* api_;
  std::string serverId_, containerId_, containerName_;
  AppEnv env_;
  QTime at_{20, 0};
  std::optional<QDate> onceDate_v_;
  std::optional<QTime> onceTime_v_;
  bool busy_ = false;
  SegmentedButton* action_;
  SegmentedButton* type_;
  QWidget* recurring_;
  QWidget* once_;
  ChipRow* days_;
  QPushButton* time_;
  QPushButton* onceDate_;
  QPushButton* onceTime_;
  QLabel* error_;
  QPushButton* cancel_;
  BusyButton* create_;
};

// `done`: true after a schedule was created, false after "Cancel", none when dismissed.
void showScheduleDialog(QWidget* parent, ApiClient* api, const std::string& containerId,
                        const std::string& containerName, const std::string& serverId,
                        const AppEnv& env, std::function<void(std::optional<bool>)> done);

class ContainerSchedulesScreen : public Page {
 public:
  ContainerSchedulesScreen(ApiClient* api, std::string serverId, std::string containerId,
                           QString displayName, AppEnv env = {}, QWidget* parent = nullptr);
  void refresh();
  void addSchedule();
  void toggle(const Schedule& s, bool enabled);
  void remove(const Schedule& s);
  bool loading() const { return !result_.has_value(); }
  // What the list shows: the schedules, or the centred message.
  const std::vector<Schedule>& schedules() const { return schedules_; }
  std::optional<QString> messageText() const { return message_; }
  // Row i's switch and delete button.
  Switch* enabledSwitch(int i) const { return switches_.at(i); }
  QToolButton* deleteButton(int i) const { return deletes_.at(i); }
  // "Add schedule": in the app bar, or floating on compact windows.
  QAbstractButton* addButton() const;

 private:
  void render();
  ApiClient* api_;
  std::string serverId_, containerId_;
  QString displayName_;
  AppEnv env_;
  LatestLoad<std::vector<Schedule>> loads_;
  std::optional<ApiResult<std::vector<Schedule>>> result_;
  std::vector<Schedule> schedules_;
  std::optional<QString> message_;
  std::vector<Switch*> switches_;
  std::vector<QToolButton*> deletes_;
  QScrollArea* scroll_;
};

}  // namespace vl::app
