#pragma once
// One image build: status, revision, commit, its output followed live over
// the build stream (snapshots replace it, chunks append in sequence), and for
// admins cancel while it runs and push to a registry once it succeeded.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/deployment_view.h"
#include "app/core/stream_socket.h"
#include "app/features/app_env.h"
#include "app/widgets/chips.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/screen_parts.h"

namespace vl::app {

// "Push built image": registry and repository path; pushes itself and can't
// be cancelled while the push runs.
class PushBuildDialog : public BusyDialog {
 public:
  PushBuildDialog(QWidget* parent, ApiClient* api, const ImageBuild& build,
                  const std::vector<Registry>& registries);
  // The pushed reference, or the push's failure, once it ran.
  const std::optional<ApiResult<std::string>>& result() const { return result_; }
  QComboBox* registryBox() const { return registry_; }
  QLineEdit* repository() const { return repository_; }
  BusyButton* pushButton() const { return push_; }

 private:
  void push();
  ApiClient* api_;
  std::string buildId_;
  QComboBox* registry_;
  QLineEdit* repository_;
  BusyButton* push_;
  std::optional<ApiResult<std::string>> result_;
};

class BuildLogsScreen : public Page {
 public:
  BuildLogsScreen(ApiClient* api, ImageBuild build, bool isAdmin, AppEnv env = {},
                  QWidget* parent = nullptr);

  const ImageBuild& build() const { return build_; }
  const BuildLog& log() const { return log_; }
  QString logText() const { return view_->toPlainText(); }
  QPlainTextEdit* view() const { return view_; }
  bool follow() const { return follow_; }
  std::optional<QString> errorLine() const { return error_; }
  const std::optional<std::string>& published() const { return published_; }
  // The header's buttons (none when not offered).
  QPushButton* button(const QString& label) const;
  Chip* followChip() const { return followChip_; }

  void cancelBuild();
  void push();
  // One stream message (as the stream's handler gets it).
  void onFrame(const QString& text);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void connectStream();
  void refreshBuild();
  void scrollToEnd();
  void rebuildHeader();
  void queueHeader();

  ApiClient* api_;
  ImageBuild build_;
  bool isAdmin_;
  AppEnv env_;
  BuildLog log_;
  bool started_ = false;
  bool cancelling_ = false, pushing_ = false, follow_ = true;
  bool headerQueued_ = false;
  std::optional<QString> error_;
  std::optional<std::string> published_;
  StreamSocket* stream_ = nullptr;
  QVBoxLayout* headerHolder_;
  QWidget* header_ = nullptr;
  Chip* followChip_ = nullptr;
  QLabel* cutNote_;
  QLabel* waiting_;
  QPlainTextEdit* view_;
};

}  // namespace vl::app
