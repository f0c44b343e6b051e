/*
 * Declares the widgets that show deployment requests, edit environment policies and page through
 * audit events. The views and PolicyDialog keep the ApiClient as a plain pointer, so its owner
 * must keep it alive for as long as they use it. GovernanceScreen exposes one current view and
 * changes section through select(). In the audit part, AuditTrailView joins an AuditPager to an
 * AuditModel, whose sync() takes the events and a loading flag. No class here declares Q_OBJECT,
 * so RequestTile and WindowEditor report to their creator through std::function callbacks, not
 * signals of their own.
 */
#pragma once
// The "Governance" tab: the approvals queue, the environment policies with
// their maintenance-window editor, and (admins) the audit trail.

#include <QAbstractListModel>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <optional>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/governance_view.h"
#include "app/features/app_env.h"
#include "app/widgets/chips.h"
#include "app/widgets/deployment_widgets.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"

namespace vl::app {

// One request: status dot, title, subtitle lines and its action buttons.
class RequestTile : public QFrame {
 public:
  RequestTile(const DeploymentRequest& request, std::function<void()> onTap,
              const std::vector<QPushButton*>& buttons, QWidget* parent = nullptr);
  // Refers to the tile's own member, so the reference is valid only while the tile exists.
  const DeploymentRequest& request() const { return request_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  DeploymentRequest request_;
  std::function<void()> onTap_;
};

// Keeps two separate states: loading() and busy(), the latter held for the length of a decision.
// Code that waits for the view to settle has to look at both.
class ApprovalsView : public QWidget {
 public:
  ApprovalsView(ApiClient* api, bool isAdmin, AppEnv env = {}, QWidget* parent = nullptr);
  void refresh();
  bool busy() const { return busy_; }
  bool loading() const { return loading_; }
  // Returns plain pointers to widgets; do not keep them across a reload, which may replace the
  // tiles.
  std::vector<RequestTile*> tiles() const;

 private:
  // This overload hides QWidget::show(), so plain show() has to be called through a QWidget
  // pointer.
  void show(ApiResult<std::vector<DeploymentRequest>> r);
  void open(const DeploymentRequest& r);
  void approve(const DeploymentRequest& r);
  void reject(const DeploymentRequest& r);
  void cancel(const DeploymentRequest& r);
  // Runs one decision: busy until it ends, "Failed: …" on failure, then a reload.
  template <class T>
  void run(Pending<T> work, std::function<void(const T&)> onSuccess = {});
  void setBusy(bool on);
  ApiClient* api_;
  bool isAdmin_;
  AppEnv appEnv_;
  bool busy_ = false, loading_ = false;
  uint64_t ticket_ = 0;
  // Pointers without an initializer, like this one, must be set by the constructor before any
  // method reads them; content_ starts out null instead.
  QProgressBar* bar_;
  QScrollArea* scroll_;
  QWidget* content_ = nullptr;
  std::vector<QPushButton*> buttons_;
};

// One editable window of the policy dialog.
class WindowEditor : public QFrame {
 public:
  WindowEditor(std::vector<int64_t> days, const QString& start, const QString& end,
               std::function<void()> onChange, std::function<void()> onRemove,
               QWidget* parent = nullptr);
  std::vector<int64_t> days() const;
  QString start() const { return start_->text(); }
  QString end() const { return end_->text(); }
  QLineEdit* startField() const { return start_; }
  QLineEdit* endField() const { return end_; }
  QLabel* note() const { return note_; }
  // Indexes chips_ directly with no range check, so day must be at least 0 and below the number of
  // chips; 0 is the first chip.
  Chip* dayChip(int day) const { return chips_[static_cast<size_t>(day)]; }
  // The time picker for `field`, as a tap on it opens it.
  void pick(QLineEdit* field);

 protected:
  // Qt calls this for objects on which the editor was installed as an event filter; returning true
  // stops the event from reaching the object.
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void updateNote();
  std::vector<Chip*> chips_;
  QLineEdit* start_;
  QLineEdit* end_;
  QLabel* note_;
  std::function<void()> onChange_;
};

// The platform's time picker: 24-hour, "Time in UTC"; answers true with a time.
class TimePickerDialog : public AppDialog {
 public:
  TimePickerDialog(QWidget* parent, int hour, int minute);
  QTimeEdit* editor() const { return edit_; }

 private:
  QTimeEdit* edit_;
};

// Holds its own copy of the policy, so edits in the dialog do not touch the object the caller
// passed in.
class PolicyDialog : public AppDialog {
 public:
  PolicyDialog(QWidget* parent, ApiClient* api, const EnvironmentPolicy& policy);
  // Returns a copy of the list, so a caller can loop over it while windows are added or removed.
  // The pointers in it do not keep the editors alive.
  std::vector<WindowEditor*> windows() const { return windows_; }
  // Switches are stored in pairs with their label text, so rewording a label also changes the key
  // that callers must pass here.
  Switch* toggle(const QString& label) const;
  QPushButton* saveButton() const { return save_; }
  // Uses isHidden(), which reports an explicit hide, so the message can be read even when the
  // dialog itself is not on screen.
  QString errorText() const { return error_->isHidden() ? QString() : error_->text(); }
  void addWindow(std::vector<int64_t> days, const QString& start, const QString& end);

 private:
  void save();
  ApiClient* api_;
  EnvironmentPolicy policy_;
  QVBoxLayout* windowColumn_;
  std::vector<WindowEditor*> windows_;
  std::vector<std::pair<QString, Switch*>> toggles_;
  QWidget* selfRow_;
  QLabel* error_;
  QPushButton* save_;
};

class EnvironmentPoliciesView : public QWidget {
 public:
  EnvironmentPoliciesView(ApiClient* api, bool isAdmin, QWidget* parent = nullptr);
  void refresh();
  void edit(const EnvironmentPolicy& p);
  bool loading() const { return loading_; }

 private:
  ApiClient* api_;
  bool isAdmin_;
  bool loading_ = false;
  uint64_t ticket_ = 0;
  QScrollArea* scroll_;
};

class AuditModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  // Appends rows past the current end, or resets when the list shrank.
  void sync(const std::vector<AuditEvent>& events, bool loading);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // Counts stored events only; loading_ has no effect on it, so prefer it to rowCount() when the
  // number of events matters.
  size_t eventCount() const { return events_.size(); }

 private:
  std::vector<AuditEvent> events_;
  bool loading_ = false;
};

class AuditDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  // The list view lays rows out by this size and hands paint() the resulting rectangle, so both
  // must agree on fonts and spacing or the text gets clipped.
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override;
};

class AuditTrailView : public QWidget {
 public:
  explicit AuditTrailView(ApiClient* api, QWidget* parent = nullptr);
  void reload();
  void loadMore();
  const AuditPager& pager() const { return pager_; }
  QListView* list() const { return list_; }
  FilterSearchField* searchField() const { return search_; }
  FilterDropdown* entityFilter() const { return entity_; }
  QString errorText() const { return error_->isHidden() ? QString() : error_->text(); }
  int requestsSent() const { return sent_; }

 protected:
  // Qt sends a show event each time the widget becomes visible, not just the first time, so
  // one-time work here needs a flag such as started_.
  void showEvent(QShowEvent* e) override;

 private:
  void send(std::optional<AuditPager::Request> r);
  void sync();
  void nearEnd();
  ApiClient* api_;
  AuditPager pager_;
  std::optional<std::string> entityType_;
  bool started_ = false;
  int sent_ = 0;
  FilterSearchField* search_;
  FilterDropdown* entity_;
  QLabel* error_;
  AuditModel* model_;
  QListView* list_;
};

class GovernanceScreen : public QWidget {
 public:
  GovernanceScreen(ApiClient* api, bool isAdmin, AppEnv env = {}, QWidget* parent = nullptr);
  SegmentedButton* sections() const { return sections_; }
  // The view of the selected section.
  QWidget* view() const { return view_; }
  void select(int section);

 private:
  ApiClient* api_;
  bool isAdmin_;
  AppEnv appEnv_;
  SegmentedButton* sections_;
  QVBoxLayout* column_;
  // Null until a section view is assigned, and view() returns it unchecked.
  QWidget* view_ = nullptr;
};

}  // namespace vl::app
