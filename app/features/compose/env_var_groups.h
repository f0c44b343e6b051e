/*
 * Declares the widgets that list saved environment-variable groups and edit one of them.
 * ConfigurationTab holds an EnvVarGroupsScreen, which keeps the outcome of the last list request
 * in groups_ and the chosen environment in filter_. EnvVarGroupDialog takes an optional group, so
 * the same form serves for a new group and for an existing one. Both work through an ApiClient
 * pointer that they store, so the client must outlive them.
 */
#pragma once
// Saved environment-variable groups (the "Config" tab): the group dialog and
// the screen that lists the groups (their rows: app/widgets/env_variable_editor.h).

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <optional>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/latest_load.h"
#include "app/widgets/chips.h"
#include "app/widgets/env_variable_editor.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/screen_parts.h"

namespace vl::app {

// Creates or edits one group; answers true when saved.
class EnvVarGroupDialog : public BusyDialog {
 public:
  EnvVarGroupDialog(ApiClient* api, std::optional<EnvVarGroup> group, QWidget* parent);
  void save();
  QLineEdit* name() const { return name_; }
  QComboBox* environment() const { return environment_; }
  EnvVariableEditor* editor() const { return editor_; }
  BusyButton* saveButton() const { return save_; }
  // isHidden() looks at the label's own hidden flag, so the text can be read even while the dialog
  // itself is not on screen.
  QString errorText() const { return error_->isHidden() ? QString() : error_->text(); }

 private:
  ApiClient* api_;
  std::optional<EnvVarGroup> group_;
  QLineEdit* name_;
  QComboBox* environment_;
  EnvVariableEditor* editor_;
  QLabel* error_;
  BusyButton* save_;
};

class EnvVarGroupsScreen : public QWidget {
 public:
  explicit EnvVarGroupsScreen(ApiClient* api, QWidget* parent = nullptr);
  void refresh();
  void openCreate();
  void openEdit(const EnvVarGroup& group);
  void remove(const EnvVarGroup& group);
  void setFilter(std::optional<QString> environment);

  bool loading() const { return !groups_.has_value(); }
  // Null both while loading and after a failed load; loading() tells the two apart.
  const std::vector<EnvVarGroup>* groups() const {
    return groups_ && *groups_ ? &**groups_ : nullptr;
  }
  QWidget* rowFor(const QString& name) const;
  ChipRow* chips() const { return chips_; }
  QPushButton* addButton() const { return fab_; }
  static QString subtitleFor(const EnvVarGroup& g);
  static QColor environmentColor(const std::string& environment);

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void render();
  ApiClient* api_;
  // Three states: empty while no answer is held, an error after a failed request, or the list,
  // which may itself be empty.
  std::optional<ApiResult<std::vector<EnvVarGroup>>> groups_;
  std::optional<QString> filter_;
  LatestLoad<std::vector<EnvVarGroup>> loads_;
  QVBoxLayout* col_;
  QWidget* content_ = nullptr;
  ChipRow* chips_ = nullptr;
  QPushButton* fab_;
};

// The "Config" tab: the explanatory line over the groups.
class ConfigurationTab : public QWidget {
 public:
  explicit ConfigurationTab(ApiClient* api, QWidget* parent = nullptr);
  EnvVarGroupsScreen* groups() const { return groups_; }

 private:
  EnvVarGroupsScreen* groups_;
};

}  // namespace vl::app
