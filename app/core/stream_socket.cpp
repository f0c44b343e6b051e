#include "app/core/stream_socket.h"

#include <QPointer>
#include <QWebSocket>

namespace vl::app {

StreamSocket::StreamSocket(QObject* parent) : QObject(parent), socket_(new QWebSocket()) {
  socket_->setParent(this);
  socket_->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
  socket_->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
  connect(socket_, &QWebSocket::connected, this, [this] {
    opened_ = true;
    if (!finished_ && onOpen) onOpen();
  });
  connect(socket_, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
    if (!finished_ && onText) onText(text);
  });
  connect(socket_, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
    if (!finished_ && onBinary) onBinary(data);
  });
  // Qt 6.4 names the failure signal error(); later versions errorOccurred().
  connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
          [this](QAbstractSocket::SocketError) {
            // The socket hands its last frames over on a later turn of the
            // event loop (a peer's final message before it closes): fail after them.
            QMetaObject::invokeMethod(
                this, [this, why = socket_->errorString()] { fail(why); }, Qt::QueuedConnection);
          });
  // The socket may report its error after the disconnect: decide on the next
  // turn of the event loop. A stream that never opened has failed.
  connect(socket_, &QWebSocket::disconnected, this, [this] {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (opened_) {
            finish();
          } else {
            QString why = socket_->errorString();
            fail(why.isEmpty() ? QStringLiteral("connection closed before the stream opened")
                               : why);
          }
        },
        Qt::QueuedConnection);
  });
}

StreamSocket::~StreamSocket() {
  finished_ = true;
  socket_->disconnect(this);
}

void StreamSocket::open(const QUrl& address) {
  if (finished_) return;
  socket_->open(address);
}

void StreamSocket::sendText(const QString& text) {
  if (!finished_) socket_->sendTextMessage(text);
}

void StreamSocket::sendBinary(const QByteArray& data) {
  if (!finished_) socket_->sendBinaryMessage(data);
}

void StreamSocket::cancel() {
  if (finished_) return;
  finished_ = true;
  socket_->disconnect(this);
  socket_->close();
}

void StreamSocket::fail(const QString& message) {
  if (finished_) return;
  QPointer<StreamSocket> self(this);
  if (onError) onError(message);
  if (self) finish();
}

void StreamSocket::finish() {
  if (finished_) return;
  finished_ = true;
  socket_->disconnect(this);
  if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->abort();
  if (onDone) onDone();
}

}  // namespace vl::app
