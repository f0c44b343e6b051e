/*
 * Runs one shell session at a time over a socket. connectStream() opens the socket and routes what
 * arrives into the buffer; scheduleFlush() then arms a one-shot ticker, and flushOutput() copies
 * the difference between buffer and view. Typed lines, Ctrl+C and size reports go the other way
 * and share the unsent_ queue until the socket opens. end() sets ended_, which the senders and the
 * output handlers test, and reconnect() resets the buffer, the view and the line counters together
 * before it connects again.
 */
#include "app/features/containers/container_terminal_screen.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "app/widgets/theme.h"

namespace vl::app {

namespace {
// At most this many frames wait for the stream to open.
constexpr size_t kMaxUnsent = 256;
}  // namespace

ContainerTerminalScreen::ContainerTerminalScreen(ApiClient* api, std::string serverId,
                                                 std::string containerId, QString displayName,
                                                 bool hostMode, AppEnv env, QWidget* parent)
    : QWidget(parent),
      api_(api),
      serverId_(std::move(serverId)),
      containerId_(std::move(containerId)),
      displayName_(std::move(displayName)),
      hostMode_(hostMode),
      env_(std::move(env)),
      buffer_(std::make_unique<TerminalOutputBuffer>()),
      repaint_(env_.tickers()) {
  const auto& s = AppTheme::scheme();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QWidget(this);
  header->setObjectName("terminalHeader");
  header->setAttribute(Qt::WA_StyledBackground);
  header->setStyleSheet(
      QString("QWidget#terminalHeader { background: %1; }").arg(cssColor(s.surfaceContainerHigh)));
  auto* hrow = new QHBoxLayout(header);
  hrow->setContentsMargins(16, 6, 8, 6);
  title_ = new QLabel((hostMode_ ? "Host shell — " : "exec — ") + displayName_, header);
  title_->setFont(AppText::titleSmall());
  hrow->addWidget(title_, 1);
  ctrlC_ = new QToolButton(header);
  ctrlC_->setText("^C");
  ctrlC_->setFont(AppText::base(14, 700));
  ctrlC_->setToolTip("Send Ctrl+C");
  hrow->addWidget(ctrlC_);
  reconnect_ = new QPushButton(makeIcon(Icon::refresh, s.primary, 18), "Reconnect", header);
  reconnect_->setProperty("variant", "text");
  hrow->addWidget(reconnect_);
  outer->addWidget(header);

  status_ = new StatusStrip(this);
  outer->addWidget(status_);

  view_ = monoTextView(this, Qt::black, Qt::white);
  view_->setObjectName("terminalOutput");
  view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  view_->document()->setDocumentMargin(0);
  // This relies on the exact text "padding: 4px" in the style sheet that monoTextView() writes. If
  // that text changes, the replacement silently does nothing.
  view_->setStyleSheet(view_->styleSheet().replace("padding: 4px", "padding: 8px"));
  view_->installEventFilter(this);
  outer->addWidget(view_, 1);

  auto* inputRow = new QWidget(this);
  auto* irow = new QHBoxLayout(inputRow);
  irow->setContentsMargins(8, 8, 8, 8);
  input_ = new QLineEdit(inputRow);
  input_->setObjectName("terminalInput");
  input_->setFont(AppText::mono(13));
  input_->setPlaceholderText("Type a command and press Enter");
  irow->addWidget(input_, 1);
  send_ = new QToolButton(inputRow);
  send_->setIcon(makeIcon(Icon::send, s.primary, 20, true));
  send_->setToolTip("Send");
  irow->addWidget(send_);
  outer->addWidget(inputRow);
  setFocusProxy(input_);

  connect(ctrlC_, &QToolButton::clicked, this, [this] { sendCtrlC(); });
  connect(reconnect_, &QPushButton::clicked, this, [this] { reconnect(); });
  connect(input_, &QLineEdit::returnPressed, this, [this] {
    if (!ended_) sendLine();
  });
  connect(send_, &QToolButton::clicked, this, [this] { sendLine(); });

  // The stream is opened after all widgets exist, because its handlers reach the status strip, the
  // view and the controls through end() and flushOutput().
  connectStream();
  updateControls();
  // Focus is set from the event loop, with input_ as the context object, so the call is dropped if
  // the field is destroyed first.
  QTimer::singleShot(0, input_, [i = input_] { i->setFocus(); });
}

void ContainerTerminalScreen::updateControls() {
  ctrlC_->setVisible(!ended_);
  reconnect_->setVisible(ended_);
  input_->setEnabled(!ended_);
  send_->setEnabled(!ended_);
}

void ContainerTerminalScreen::connectStream() {
  // Forgetting the last grid makes the measure() queued below see a change even when the view kept
  // its size, so the new connection gets a size report too.
  lastGrid_.reset();
  if (stream_) {
    stream_->cancel();
    stream_->deleteLater();
  }
  // Frames queued for the previous connection are discarded, not carried over into the new shell.
  opened_ = false;
  unsent_.clear();
  ++connects_;
  auto* stream = new StreamSocket(this);
  stream_ = stream;
  QPointer<StreamSocket> me(stream);
  // Each handler acts only for the current connection.
  auto current = [this, me] { return me && me == stream_; };
  stream->onOpen = [this, current] {
    if (!current()) return;
    // The queue is sent in the order it was filled, so input and size reports keep their sequence.
    // The flag of each entry chooses between a text and a binary frame.
    opened_ = true;
    for (auto& [text, data] : unsent_) {
      if (text)
        stream_->sendText(QString::fromUtf8(data));
      else
        stream_->sendBinary(data);
    }
    unsent_.clear();
  };
  stream->onText = [this, current](const QString& t) {
    if (!current() || ended_) return;
    // A text frame that terminalSessionEnd() recognises closes the session and is not written to
    // the buffer; other text is output.
    if (auto end = terminalSessionEnd(t)) {
      this->end(*end, true);
      return;
    }
    buffer_->write(t);
    scheduleFlush();
  };
  stream->onBinary = [this, current](const QByteArray& b) {
    if (!current() || ended_) return;
    buffer_->addBytes(b);
    scheduleFlush();
  };
  stream->onError = [this, current](const QString& e) {
    // After the final frame the server's abrupt close is no news.
    if (!current() || ended_) return;
    end("Disconnected: " + e, false);
  };
  stream->onDone = [this, current] {
    // The first ending wins: when an error or a final frame has already set the status, a later
    // close does not overwrite it.
    if (!current() || ended_) return;
    end("Connection closed", true);
  };
  address_ =
      hostMode_ ? api_->hostExecUri(serverId_) : api_->containerExecUri(serverId_, containerId_);
  stream->open(address_);
  // The new connection learns the size at once.
  QTimer::singleShot(0, this, [this] { measure(); });
}

// The order matters: finish() comes first so that whatever it changes in the buffer is drawn by
// the flush below, and ended_ is set before updateControls() reads it. Flushing here shows the
// last output without waiting for the ticker.
void ContainerTerminalScreen::end(const QString& status, bool finishBuffer) {
  if (finishBuffer) buffer_->finish();
  ended_ = true;
  status_->setStatus(status);
  updateControls();
  flushOutput();
}

void ContainerTerminalScreen::reconnect() {
  ended_ = false;
  status_->setStatus(std::nullopt);
  buffer_ = std::make_unique<TerminalOutputBuffer>();
  repaint_->stop();
  // A cleared document still holds one empty block, which is why viewCount_ restarts at 1 and not
  // at 0.
  view_->clear();
  viewFirst_ = 0;
  viewCount_ = 1;
  updateControls();
  connectStream();
  // Focus comes after updateControls(), since a disabled field cannot take it.
  input_->setFocus();
}

// Before the stream opens, frames wait in unsent_. Once 256 are waiting, further ones are dropped
// and the earlier ones kept.
void ContainerTerminalScreen::sendBytes(QByteArray bytes) {
  if (!stream_) return;
  if (opened_) {
    stream_->sendBinary(bytes);
  } else if (unsent_.size() < kMaxUnsent) {
    unsent_.emplace_back(false, std::move(bytes));
  }
}

void ContainerTerminalScreen::sendLine() {
  if (ended_) return;
  QString text = input_->text();
  input_->clear();
  // An empty field still sends a bare newline, like pressing Enter at a prompt; "ls" goes out as
  // the three bytes of "ls\n".
  sendBytes((text + "\n").toUtf8());
  input_->setFocus();
}

void ContainerTerminalScreen::sendCtrlC() {
  if (ended_) return;
  // The control byte goes out without a newline, and text already typed in the field stays there.
  sendBytes(QByteArray(1, '\x03'));
}

// A ticker that is already running is not restarted, so steady output cannot postpone the repaint:
// chunks arriving at 0, 10 and 25 ms are drawn together at about 30 ms.
void ContainerTerminalScreen::scheduleFlush() {
  if (!repaint_->active()) repaint_->startOnce(kRepaintEvery, [this] { flushOutput(); });
}

void ContainerTerminalScreen::flushOutput() {
  repaint_->stop();
  const TerminalOutputBuffer& b = *buffer_;
  const uint64_t bufFirst = b.firstLineNumber();
  const uint64_t bufEnd = bufFirst + b.lineCount();
  QTextDocument* doc = view_->document();
  QTextCursor c(doc);
  c.beginEditBlock();
  // Lines the buffer dropped leave the top of the view.
  if (bufFirst > viewFirst_) {
    const uint64_t drop = bufFirst - viewFirst_;
    // None of the shown lines is left in the buffer. Emptying the document leaves one block, which
    // now stands for line bufFirst and is filled in below.
    if (drop >= viewCount_) {
      c.select(QTextCursor::Document);
      c.removeSelectedText();
      viewFirst_ = bufFirst;
      viewCount_ = 1;
    } else {
      c.movePosition(QTextCursor::Start);
      c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, static_cast<int>(drop));
      c.removeSelectedText();
      viewFirst_ = bufFirst;
      viewCount_ -= drop;
    }
  }
  // Only the view's last line can have changed; then the new ones follow.
  const uint64_t last = viewFirst_ + viewCount_ - 1;
  const QString lastText = b.line(static_cast<size_t>(last - bufFirst));
  QTextBlock block = doc->lastBlock();
  if (block.text() != lastText) {
    c.setPosition(block.position());
    c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    c.insertText(lastText);
  }
  if (last + 1 < bufEnd) {
    c.movePosition(QTextCursor::End);
    for (uint64_t n = last + 1; n < bufEnd; ++n) {
      c.insertBlock();
      c.insertText(b.line(static_cast<size_t>(n - bufFirst)));
    }
    viewCount_ = static_cast<size_t>(bufEnd - viewFirst_);
  }
  c.endEditBlock();
  // Each flush jumps to the newest line, also when the user had scrolled up.
  view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

bool ContainerTerminalScreen::eventFilter(QObject* o, QEvent* e) {
  // The event is only observed: the base class result is returned, so the view still handles its
  // own resize.
  if (o == view_ && e->type() == QEvent::Resize) measure();
  return QWidget::eventFilter(o, e);
}

void ContainerTerminalScreen::measure() {
  QFontMetricsF fm(view_->font());
  auto grid = terminalGrid(view_->width(), view_->height(), fm.horizontalAdvance(QLatin1Char('M')),
                           fm.lineSpacing());
  // Resizes that leave the number of cells unchanged send nothing, nor does a view for which
  // terminalGrid() gives no grid.
  if (!grid || grid == lastGrid_) return;
  lastGrid_ = grid;
  // Sent after the layout pass, never during it.
  QPointer<ContainerTerminalScreen> self(this);
  QTimer::singleShot(0, this, [self, g = *grid] {
    // The state is tested again here because the session may have ended, or the stream opened,
    // since the call was queued.
    if (!self || self->ended_ || !self->stream_) return;
    const QByteArray frame = resizeFrame(g).toUtf8();
    if (self->opened_)
      self->stream_->sendText(QString::fromUtf8(frame));
    else if (self->unsent_.size() < kMaxUnsent)
      self->unsent_.emplace_back(true, frame);
  });
}

}  // namespace vl::app
