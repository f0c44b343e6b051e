#pragma once
// A Compose file's stored versions: tick two to compare them line by line,
// or restore one as the current content.

#include <QCheckBox>
#include <QListView>
#include <QPushButton>
#include <optional>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/compose_logic.h"
#include "app/core/latest_load.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class ComposeVersionHistoryScreen : public Page {
 public:
  ComposeVersionHistoryScreen(ApiClient* api, ComposeFile file, QWidget* parent = nullptr);

  struct Snapshot {
    QString id;  // a version's id or "current"
    QString label;
    std::optional<std::string> content;
  };
  std::vector<Snapshot> snapshots() const;
  void toggleSelected(const QString& id);
  void compare();
  void restore(const ComposeFileVersionSummary& version);
  void back();

  const std::vector<QString>& selected() const { return selected_; }
  bool loading() const { return !versions_.has_value(); }
  bool restoring() const { return restoring_; }
  bool restored() const { return restored_; }
  const ComposeFile& currentFile() const { return file_; }
  const std::vector<ComposeFileVersionSummary>* versions() const {
    return versions_ && *versions_ ? &**versions_ : nullptr;
  }
  QPushButton* compareButton() const { return compare_; }

 private:
  void load();
  void render();
  void syncTicks();
  ApiClient* api_;
  ComposeFile file_;
  std::optional<ApiResult<std::vector<ComposeFileVersionSummary>>> versions_;
  LatestLoad<std::vector<ComposeFileVersionSummary>> loads_;
  std::vector<QString> selected_;
  bool restoring_ = false, restored_ = false;
  QWidget* content_ = nullptr;
  QPushButton* compare_;
};

// Two texts compared line by line; the rows are drawn as they come into view.
class ComposeDiffScreen : public Page {
 public:
  ComposeDiffScreen(QString olderLabel, const std::string& olderContent, QString newerLabel,
                    std::string newerContent, QWidget* parent = nullptr);
  const std::vector<DiffLine>& lines() const { return lines_; }
  bool identical() const { return identical_; }
  QListView* view() const { return view_; }
  void copyNewer();

 private:
  QString newerLabel_;
  std::string newerContent_;
  std::vector<DiffLine> lines_;
  bool identical_ = true;
  QListView* view_ = nullptr;
};

// "2026-03-05 09:07:03.120" (microseconds only when not zero), local time.
QString historyTimestamp(Instant t);

}  // namespace vl::app
