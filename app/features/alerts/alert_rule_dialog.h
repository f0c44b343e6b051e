#pragma once
// The dialog of a new or an existing container alert rule: a threshold on
// CPU (in cores), memory (percent of the limit) or processes, held for some
// minutes, on all or one server and container, with a severity.

#include <QComboBox>
#include <QLineEdit>
#include <optional>

#include "app/core/alert_view_logic.h"
#include "app/core/api_client.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class AlertRuleDialog : public AppDialog {
 public:
  AlertRuleDialog(ApiClient* api, std::optional<ContainerAlertRule> rule, ServerNames serverNames,
                  QWidget* parent);

  void save();
  void setMetric(const std::string& metric);

  QLineEdit* nameField() const { return name_; }
  QComboBox* metricBox() const { return metric_; }
  QLineEdit* thresholdField() const { return threshold_; }
  QLineEdit* durationField() const { return duration_; }
  QComboBox* serverBox() const { return server_; }
  QLineEdit* containerField() const { return container_; }
  SegmentedButton* severity() const { return severity_; }
  BusyButton* saveButton() const { return save_; }
  QPushButton* cancelButton() const { return cancel_; }
  QString errorText() const;
  QString thresholdSuffix() const;
  bool saving() const { return saving_; }

 private:
  AlertRuleForm form() const;
  ApiClient* api_;
  std::optional<ContainerAlertRule> rule_;
  ServerNames serverNames_;
  std::string metricKey_;
  bool saving_ = false;
  QLineEdit *name_, *threshold_, *duration_, *container_;
  QComboBox *metric_, *server_;
  QLabel* suffix_;
  SegmentedButton* severity_;
  QLabel* error_;
  BusyButton* save_;
  QPushButton* cancel_;
};

// Opens the dialog; `done` gets true after a save, false from "Cancel",
// nothing when dismissed.
AlertRuleDialog* showAlertRuleDialog(QWidget* context, ApiClient* api,
                                     std::optional<ContainerAlertRule> rule,
                                     const ServerNames& serverNames,
                                     std::function<void(std::optional<bool>)> done);

}  // namespace vl::app
