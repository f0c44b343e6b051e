#pragma once
// What the deployment, deploy, database and governance screens share: the
// governed-action gate (with its maintenance-window dialog), the comment
// prompt, the read-only YAML viewer, the health badge, status chip, info line,
// the filter controls, the choice dialog, and the commit lines of drift and
// Git views.

#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/deployment_gate.h"
#include "app/core/deployment_view.h"
#include "app/core/git_report_view.h"
#include "app/widgets/chips.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"

namespace vl::app {

using GatedAction = std::function<Pending<DeploymentActionOutcome>(const GateOptions&)>;

// Runs a governed action from `context` (a widget of the calling screen):
// first with no flag; a refusal outside a maintenance window asks in the
// window dialog and retries with the chosen flag; the outcome's sentence or
// "<failureLabel>: <message>" is shown in a snack bar of the context's window,
// also when the screen closed meanwhile. `done` gets the outcome, or nothing
// (failed, cancelled, closed); it runs even after the screen closed, so guard it.
void runGatedAction(QWidget* context, GatedAction action, const QString& failureLabel,
                    std::function<void(std::optional<DeploymentActionOutcome>)> done = {},
                    bool showOutcome = true);

// The maintenance-window dialog of one refusal.
class MaintenanceWindowDialog : public AppDialog {
 public:
  MaintenanceWindowDialog(QWidget* parent, const WindowQuestion& question);
  std::optional<GateChoice> choice() const { return choice_; }

 private:
  std::optional<GateChoice> choice_;
};

// A comment for approve, reject and cancel decisions: the trimmed text
// (possibly empty), or nothing when cancelled.
void promptComment(QWidget* parent, const QString& confirmLabel, const QString& title,
                   std::function<void(std::optional<QString>)> done,
                   const QString& hint = "Comment (optional)", bool destructive = false);

// A stored Compose text, read-only, monospace, with "Close".
void showYamlDialog(QWidget* parent, const QString& title, const QString& text);

// A compact chip with the health icon and label; the tooltip tells the message.
class HealthBadge : public Chip {
 public:
  HealthBadge(const std::string& health, const std::string& message, QWidget* parent = nullptr);
};

// One wrapping line: icon, "label: " muted, then the value.
QWidget* infoLine(Icon icon, const QString& label, const QString& value, QWidget* parent = nullptr);

// A dense search field (40 high) that reports on Enter, not while typing.
class FilterSearchField : public QLineEdit {
 public:
  FilterSearchField(const QString& hint, std::function<void()> onSubmit, int width = 280,
                    QWidget* parent = nullptr);
};

// A dense drop-down (40 high): the "all" entry (no value), then one per value.
class FilterDropdown : public QComboBox {
 public:
  FilterDropdown(const QString& allLabel,
                 const std::vector<std::pair<std::string, QString>>& values,
                 std::optional<std::string> current,
                 std::function<void(std::optional<std::string>)> onChange, int width = 190,
                 QWidget* parent = nullptr);
  std::optional<std::string> value() const;
  // Chooses the entry of `v` (none: the "all" entry) as a user would.
  void choose(const std::optional<std::string>& v);
};

// One commit: label, short id (or "—") with the message, and the committed
// and deployed times with their ages.
QWidget* commitSummaryLine(const QString& label, const std::string& commit,
                           const std::optional<GitCommit>& details,
                           std::optional<Instant> deployedAt, Instant now,
                           QWidget* parent = nullptr);
// Commits not deployed yet, newest first; "…and older commits not shown."
// when there are more.
QWidget* commitsBehindList(const std::vector<GitCommit>& commits, bool more, const QString& title,
                           Instant now, QWidget* parent = nullptr);

// A label in the given font and role ("muted", "error"), wrapping.
QLabel* deploymentText(const QString& text, QWidget* parent, const QFont& font,
                       const char* role = nullptr);

// The message of a failed action: the server's text, else the text form.
QString deploymentFailureMessage(const ApiError& e);
// The text form of a failure.
QString deploymentFailureText(const ApiError& e);

// A state text, or a spinner, in the middle of a tab.
QWidget* tabStateText(const QString& text, QWidget* parent);
QWidget* tabSpinner(QWidget* parent);

}  // namespace vl::app

namespace vl::app {

// A dialog of options, each a title with an optional subtitle; answers the
// chosen index, or nothing when dismissed.
class ChoiceDialog : public AppDialog {
 public:
  struct Option {
    QString title, subtitle;
    bool mono = false;  // the title in the monospace face (commit hashes)
    QIcon icon = {};    // before the title (18 px) when set
  };
  ChoiceDialog(QWidget* parent, const QString& title, const std::vector<Option>& options);
  std::optional<int> chosen() const { return chosen_; }
  // Picks option `i` as a click on it would.
  void choose(int i);
  int optionCount() const { return static_cast<int>(buttons_.size()); }
  QPushButton* optionButton(int i) const { return buttons_[static_cast<size_t>(i)]; }

 private:
  std::vector<QPushButton*> buttons_;
  std::optional<int> chosen_;
};
void openChoice(QWidget* parent, const QString& title,
                const std::vector<ChoiceDialog::Option>& options,
                std::function<void(std::optional<int>)> done);

}  // namespace vl::app
