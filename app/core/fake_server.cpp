/*
 * Runs a scripted HTTP and WebSocket endpoint inside the test's own event loop. A new TCP
 * connection feeds onReadable, which parses a request without consuming it until it is complete,
 * records it, and then hands it to the WebSocket server, parks it in held_, or passes it to
 * answer. Everything depends on Qt events being processed, which spinUntil does while a test
 * waits.
 */
#include "app/core/fake_server.h"

#include <QTcpSocket>

#include "internal/shared/testsupport/time_scale.h"

namespace vl::app::testing {

void ensureApp() {
  if (QCoreApplication::instance()) return;
  // QCoreApplication keeps a reference to argc and uses argv for its whole life, so these must be
  // static rather than locals.
  static int argc = 1;
  static char name[] = "vl_app_client_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (QByteArray::fromStdString(k).toLower() ==
        QByteArray::fromStdString(std::string(name)).toLower())
      return v;
  return std::nullopt;
}

FakeServer::FakeServer(const char* address) : address_(address) {
  ensureApp();
  // Port 0 lets the system pick a free port, which port() and baseUrl() then report.
  tcp_.listen(QHostAddress(QString::fromLatin1(address)), 0);
  connect(&tcp_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* s = tcp_.nextPendingConnection())
      connect(s, &QTcpSocket::readyRead, this, [this, s] { onReadable(s); });
  });
  connect(&ws_, &QWebSocketServer::newConnection, this, [this] {
    while (QWebSocket* w = ws_.nextPendingConnection()) {
      w->setParent(this);
      if (onWebSocket) onWebSocket(w);
    }
  });
}

std::string FakeServer::baseUrl() const {
  return "http://" + address_ + ":" + std::to_string(port());
}

void FakeServer::onReadable(QTcpSocket* s) {
  // Peek until the whole request is there, so an upgrade can be handed over unread.
  QByteArray data = s->peek(s->bytesAvailable());
  int end = data.indexOf("\r\n\r\n");
  // The peeked bytes stay in the socket, so the next readyRead parses the request again from its
  // start.
  if (end < 0) return;
  RecordedRequest req;
  QList<QByteArray> lines = data.left(end).split('\n');
  req.requestLine = lines.value(0).trimmed().toStdString();
  size_t length = 0;
  bool upgrade = false;
  for (int i = 1; i < lines.size(); ++i) {
    QByteArray line = lines[i];
    if (line.endsWith('\r')) line.chop(1);
    int colon = line.indexOf(':');
    if (colon < 0) continue;
    QByteArray key = line.left(colon), value = line.mid(colon + 1).trimmed();
    req.headers.emplace_back(key.toStdString(), value.toStdString());
    if (key.toLower() == "content-length") length = value.toULongLong();
    if (key.toLower() == "upgrade" && value.toLower() == "websocket") upgrade = true;
  }
  if (upgrade && acceptWebSockets) {
    requests.push_back(std::move(req));
    // Must come before the handover, or onReadable would keep reacting to bytes that now belong to
    // the WebSocket server.
    s->disconnect(this);
    ws_.handleConnection(s);
    return;
  }
  // With end = 60 and a length of 10, 74 bytes are needed: headers, the four-byte blank-line
  // separator, then the body.
  if (static_cast<size_t>(data.size()) < static_cast<size_t>(end) + 4 + length) return;
  req.body = data.mid(end + 4, static_cast<qsizetype>(length)).toStdString();
  s->read(end + 4 + static_cast<qint64>(length));
  requests.push_back(std::move(req));
  std::optional<Response> routed = route ? route(requests.back()) : std::nullopt;
  if (!routed) {
    // Two scripted responses give indexes 0, 1, 1, and so on. Requests answered by route leave
    // next_ untouched.
    routed = responses_[std::min(next_, responses_.size() - 1)];
    ++next_;
  }
  if (routed->hold) {
    held_.emplace_back(s, *routed);
    return;
  }
  answer(s, *routed);
}

void FakeServer::releaseHeld() {
  auto held = std::move(held_);
  held_.clear();
  for (auto& [s, r] : held) answer(s, r);
}

size_t FakeServer::count(std::string_view prefix) const {
  size_t n = 0;
  for (auto& r : requests)
    if (r.requestLine.starts_with(prefix)) ++n;
  return n;
}

void FakeServer::answer(QTcpSocket* s, const Response& r) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Status\r\n";
  if (!r.contentType.empty()) head += "Content-Type: " + r.contentType + "\r\n";
  if (!r.contentEncoding.empty()) head += "Content-Encoding: " + r.contentEncoding + "\r\n";
  head += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  s->write(QByteArray::fromStdString(head + r.body));
  s->disconnectFromHost();
  connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
}

bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
  ensureApp();
  QDeadlineTimer deadline(testsupport::Scaled(std::chrono::milliseconds(timeoutMs)).count());
  // done() is tested before the deadline, so a condition met during the last pass still succeeds.
  while (!done()) {
    if (deadline.hasExpired()) {
      ADD_FAILURE() << "gave up waiting";
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

}  // namespace vl::app::testing
