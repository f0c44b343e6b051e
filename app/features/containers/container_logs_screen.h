#pragma once
// The "Logs" tab of a container: its log followed live over the log stream,
// optionally within a time window and merged with the other containers of its
// deployment; the newest 5,000 lines kept, searched (plain or regex) and
// coloured by severity; the window's whole log on demand; and, where the
// server has a language model, an AI summary above the lines.

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/log_view_model.h"
#include "app/core/stream_socket.h"
#include "app/features/app_env.h"
#include "app/features/containers/stream_view_parts.h"

class QVBoxLayout;

namespace vl::app {

class Spinner;

// The AI summary: heading, summary, then root cause and recommendation when given.
class LogAnalysisPanel : public QFrame {
 public:
  explicit LogAnalysisPanel(const LogAnalysis& analysis, QWidget* parent = nullptr);
};

class ContainerLogsScreen : public QWidget {
 public:
  ContainerLogsScreen(ApiClient* api, std::string serverId, std::string containerId,
                      QString displayName, std::optional<std::string> deploymentId, AppEnv env = {},
                      QWidget* parent = nullptr);

  // Toolbar actions.
  void pickRange();
  void clearRange();
  void pickCombine();
  void download();
  void analyze();

  // State, for the page's tests.
  const LogStore& store() const { return store_; }
  std::optional<QString> statusText() const { return status_->status(); }
  bool combined() const { return combined_; }
  const std::vector<std::string>& combineSet() const { return combineSet_; }
  std::optional<Instant> since() const { return since_; }
  std::optional<Instant> until() const { return until_; }
  std::optional<bool> aiAvailable() const { return aiAvailable_; }
  bool analysing() const { return analysing_; }
  const std::optional<LogAnalysis>& analysis() const { return analysis_; }
  // How many times the stream was opened, and its current address.
  int connects() const { return connects_; }
  const QUrl& streamAddress() const { return address_; }
  // The rows shown (those that pass the search), as text.
  int shownRows() const { return static_cast<int>(shown_.size()); }
  QString shownText() const { return view_->toPlainText(); }
  QLineEdit* searchField() const { return search_; }
  StreamIconButton* regexButton() const { return regex_; }
  StreamIconButton* rangeButton() const { return range_; }
  QPushButton* clearRangeButton() const { return clearRange_; }
  StreamIconButton* combineButton() const { return combine_; }
  StreamIconButton* downloadButton() const { return download_; }
  StreamIconButton* analyzeButton() const { return analyze_; }
  QPlainTextEdit* view() const { return view_; }

  // The stream's message handler: one text frame (a log chunk).
  void onStreamText(const QString& text);

 private:
  void connectStream();
  void setStatus(std::optional<QString> text);
  void setSearch();
  void rebuildRows();
  void appendRows(uint64_t from);
  void dropRows();
  void updateToolbar();
  void setRange(std::optional<Instant> since, std::optional<Instant> until);
  void askEnd(Instant start);

  ApiClient* api_;
  std::string serverId_, containerId_;
  QString displayName_;
  std::optional<std::string> deploymentId_;
  AppEnv env_;

  StreamSocket* stream_ = nullptr;
  LogStore store_;
  LogFilter filter_;
  std::deque<uint64_t> shown_;  // the store numbers of the rows in the view
  bool regexMode_ = false;
  bool combined_ = false;
  std::vector<std::string> combineSet_;  // insertion order
  std::optional<Instant> since_, until_;
  std::optional<bool> aiAvailable_;
  bool analysing_ = false;
  std::optional<LogAnalysis> analysis_;
  int connects_ = 0;
  QUrl address_;

  QLineEdit* search_;
  StreamIconButton* regex_;
  StreamIconButton* range_;
  QPushButton* clearRange_;
  StreamIconButton* combine_;
  StreamIconButton* download_;
  StreamIconButton* analyze_;
  Spinner* analyzeSpinner_;
  StatusStrip* status_;
  QVBoxLayout* analysisHolder_;
  LogAnalysisPanel* analysisPanel_ = nullptr;
  QPlainTextEdit* view_;
};

}  // namespace vl::app
