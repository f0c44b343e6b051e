#pragma once
// One WebSocket stream with the contract the screens rely on: any number of
// messages, then at most one error, then exactly one done; nothing at all
// after cancel(). It never reconnects. Owned by its screen (a QObject child),
// so a closed screen's stream ends with it. The address is never logged: it
// carries the token.

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>

class QWebSocket;

namespace vl::app {

class StreamSocket : public QObject {
 public:
  explicit StreamSocket(QObject* parent = nullptr);
  ~StreamSocket() override;

  std::function<void()> onOpen;
  std::function<void(const QString&)> onText;
  std::function<void(const QByteArray&)> onBinary;
  std::function<void(const QString&)> onError;
  std::function<void()> onDone;

  void open(const QUrl& address);
  void sendText(const QString& text);
  void sendBinary(const QByteArray& data);
  // Closes the stream; no callback runs afterwards.
  void cancel();
  bool finished() const { return finished_; }

  // The largest message accepted; a longer one ends the stream with an error.
  static constexpr quint64 kMaxMessageBytes = 16 * 1024 * 1024;

 private:
  void fail(const QString& message);
  void finish();

  QWebSocket* socket_;
  bool opened_ = false;
  bool finished_ = false;
};

}  // namespace vl::app
