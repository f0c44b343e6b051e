#pragma once
// A shell over the exec stream: in a container (the detail screen's
// "Terminal" tab) or on a server's host (the status bar's "Terminal" page).
// Output goes through the terminal output buffer into a read-only view that
// is updated in place at most every 30 ms; input is line by line plus Ctrl+C;
// the output area's size in cells is reported to the shell.

#include <QByteArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/stream_socket.h"
#include "app/core/terminal_output_buffer.h"
#include "app/features/app_env.h"
#include "app/features/containers/stream_view_parts.h"

namespace vl::app {

class ContainerTerminalScreen : public QWidget {
 public:
  ContainerTerminalScreen(ApiClient* api, std::string serverId, std::string containerId,
                          QString displayName, bool hostMode, AppEnv env = {},
                          QWidget* parent = nullptr);

  void sendLine();
  void sendCtrlC();
  void reconnect();
  // Brings the view up to date with the buffer now (else within 30 ms).
  void flushOutput();

  static constexpr std::chrono::milliseconds kRepaintEvery{30};

  bool ended() const { return ended_; }
  std::optional<QString> statusText() const { return status_->status(); }
  const TerminalOutputBuffer& buffer() const { return *buffer_; }
  QString shownText() const { return view_->toPlainText(); }
  std::optional<TerminalGrid> lastGrid() const { return lastGrid_; }
  int connects() const { return connects_; }
  const QUrl& streamAddress() const { return address_; }
  bool opened() const { return opened_; }
  QLineEdit* input() const { return input_; }
  QToolButton* ctrlCButton() const { return ctrlC_; }
  QToolButton* sendButton() const { return send_; }
  QPushButton* reconnectButton() const { return reconnect_; }
  QPlainTextEdit* view() const { return view_; }
  QLabel* titleLabel() const { return title_; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void connectStream();
  void end(const QString& status, bool finishBuffer);
  void sendBytes(QByteArray bytes);
  void scheduleFlush();
  void measure();
  void updateControls();

  ApiClient* api_;
  std::string serverId_, containerId_;
  QString displayName_;
  bool hostMode_;
  AppEnv env_;

  StreamSocket* stream_ = nullptr;
  bool opened_ = false;
  std::vector<std::pair<bool, QByteArray>> unsent_;  // (text, data) until the stream opens
  std::unique_ptr<TerminalOutputBuffer> buffer_;
  std::unique_ptr<Ticker> repaint_;
  uint64_t viewFirst_ = 0;  // buffer line number of the view's first block
  size_t viewCount_ = 1;
  bool ended_ = false;
  std::optional<TerminalGrid> lastGrid_;
  int connects_ = 0;
  QUrl address_;

  QLabel* title_;
  QToolButton* ctrlC_;
  QPushButton* reconnect_;
  StatusStrip* status_;
  QPlainTextEdit* view_;
  QLineEdit* input_;
  QToolButton* send_;
};

}  // namespace vl::app
