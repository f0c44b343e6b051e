/*
 * Declares a page that keeps the last successfully loaded data apart from the widgets drawn from
 * it. The public actions go through the API client and load(), and the private build methods turn
 * the stored data into widgets. Widget pointers handed out by the accessors change with each
 * render, except the "New rule" button.
 */
#pragma once
// The "Alerts" module: the alerts the server raised (threshold rules and
// anomalies) and the alert rules. Everybody reads; administrators
// acknowledge alerts and create, edit, switch and delete rules.

#include <QPushButton>
#include <QTabWidget>
#include <optional>
#include <vector>

#include "app/core/alert_view_logic.h"
#include "app/core/api_client.h"
#include "app/features/app_env.h"
#include "app/widgets/chips.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class AlertsScreen : public Page {
 public:
  AlertsScreen(ApiClient* api, bool isAdmin, AppEnv env = {}, QWidget* parent = nullptr);

  // Safe to call again while a load is running; loadsRunning() counts those not yet finished.
  void load();
  void setShowResolved(bool on);
  void acknowledge(const ContainerAlert& alert);
  void setRuleEnabled(const ContainerAlertRule& rule, bool enabled);
  void deleteRule(const ContainerAlertRule& rule);
  void openRuleDialog(const std::optional<ContainerAlertRule>& rule);

  // What the screen shows, for tests.
  const std::optional<std::vector<ContainerAlert>>& alerts() const { return alerts_; }
  const std::optional<std::vector<ContainerAlertRule>>& rules() const { return rules_; }
  const ServerNames& serverNames() const { return names_; }
  int loadsRunning() const { return running_; }
  QTabWidget* tabs() const { return tabs_; }
  QPushButton* newRuleButton() const { return fab_; }
  Chip* showResolvedChip() const { return showResolved_; }
  QWidget* alertCard(const std::string& id) const;
  QWidget* ruleRow(const std::string& id) const;
  StateMessage* errorState() const { return errorState_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void render();
  QWidget* buildAlertsTab(QWidget* parent);
  QWidget* buildRulesTab(QWidget* parent);
  QWidget* alertCardFor(const ContainerAlert& a, QWidget* parent);
  ApiClient* api_;
  bool admin_;
  AppEnv env_;
  // Empty until the first load succeeds, which is different from a loaded list with no entries.
  std::optional<std::vector<ContainerAlert>> alerts_;
  std::optional<std::vector<ContainerAlertRule>> rules_;
  ServerNames names_;
  std::optional<ApiError> error_;
  // Sent with each alerts request and kept across renders.
  bool resolved_ = false;
  int running_ = 0;
  // The current page body; tabs_ or errorState_ is the same widget when set.
  QWidget* content_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  StateMessage* errorState_ = nullptr;
  Chip* showResolved_ = nullptr;
  // Null unless the user is an administrator.
  QPushButton* fab_ = nullptr;
};

}  // namespace vl::app
