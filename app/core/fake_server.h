#pragma once
// A scripted HTTP server on 127.0.0.1 for the client's tests: it records each
// request's raw request line, headers and body and answers the scripted
// responses in order (the last one repeats). WebSocket upgrades are recorded
// too and handed to a real QWebSocketServer.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/api_pending.h"

namespace vl::app::testing {

// The one QCoreApplication of a test binary.
void ensureApp();

struct RecordedRequest {
  std::string requestLine;  // "GET /api/x?y=1 HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the header `name` (any case), if sent.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Kept unanswered until releaseHeld().
  bool hold = false;
  // Sent as Content-Encoding when set ("gzip": the body is already compressed).
  std::string contentEncoding = {};
};

class FakeServer : public QObject {
 public:
  // On 127.0.0.1, or another loopback address such as 127.0.0.2.
  explicit FakeServer(const char* address = "127.0.0.1");
  std::string baseUrl() const;
  quint16 port() const { return tcp_.serverPort(); }
  void script(std::vector<Response> responses) {
    responses_ = std::move(responses);
    next_ = 0;
  }
  void respond(Response r) { script({std::move(r)}); }
  std::vector<RecordedRequest> requests;
  // When false, an upgrade is answered with the next scripted response.
  bool acceptWebSockets = true;
  // Answers by request when set; nothing falls back to the script.
  std::function<std::optional<Response>(const RecordedRequest&)> route;
  // Answers every held request now.
  void releaseHeld();
  size_t heldCount() const { return held_.size(); }
  // How many requests began with `requestLinePrefix` ("GET /api/servers").
  size_t count(std::string_view requestLinePrefix) const;
  // Each accepted WebSocket, once its handshake is done.
  std::function<void(QWebSocket*)> onWebSocket;

 private:
  void onReadable(QTcpSocket* socket);
  static void answer(QTcpSocket* socket, const Response& r);
  std::vector<std::pair<QTcpSocket*, Response>> held_;
  std::string address_;
  QTcpServer tcp_;
  QWebSocketServer ws_{"fake", QWebSocketServer::NonSecureMode};
  std::vector<Response> responses_{{200, "{}", "application/json"}};
  size_t next_ = 0;
};

// Runs the event loop until `done()` holds; a safety deadline (stretched by
// VL_TEST_TIME_SCALE, internal/shared/testsupport/time_scale.h) keeps a broken
// test from hanging.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 30000);

template <class T>
ApiResult<T> await(const Pending<T>& p) {
  QObject context;
  std::optional<ApiResult<T>> out;
  p.then(&context, [&](ApiResult<T> r) { out.emplace(std::move(r)); });
  if (!spinUntil([&] { return out.has_value(); }))
    return std::unexpected(ApiError::transport("test: no answer"));
  return std::move(*out);
}

}  // namespace vl::app::testing
