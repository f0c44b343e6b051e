#pragma once
// The Git report's by-environment view: one row per app and a column per
// environment (cards on a narrow window); a cell opens its details. GUI
// thread only; the matrix owns its cells.

#include <QFrame>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/git_report_view.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

// One cell of the matrix: the environment's state for one app; taps show details.
class EnvironmentCell : public QFrame {
 public:
  EnvironmentCell(const GitReportApp& app, const std::string& environment,
                  std::function<void()> onTap, QWidget* parent = nullptr);

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  std::function<void()> onTap_;
};

class CellDetailsDialog : public AppDialog {
 public:
  CellDetailsDialog(QWidget* parent, const GitReportApp& app, const std::string& environment,
                    std::optional<std::string> previous, Instant now,
                    std::function<void(const GitReportRow&)> onOpen);
};

class GitEnvironmentMatrix : public QWidget {
 public:
  GitEnvironmentMatrix(std::vector<GitReportApp> apps, std::vector<std::string> environments,
                       Instant now, std::function<void(const GitReportRow&)> onOpen,
                       QWidget* parent = nullptr);
  bool showsTable() const { return table_.value_or(true); }
  void showCell(const GitReportApp& app, const std::string& environment);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void rebuild(bool table);
  QWidget* buildTable();
  QWidget* buildCards();
  std::vector<GitReportApp> apps_;
  std::vector<std::string> environments_;
  Instant now_;
  std::function<void(const GitReportRow&)> onOpen_;
  std::optional<bool> table_;
  QScrollArea* scroll_;
};

}  // namespace vl::app
