#pragma once
// A blocking HTTP/1.1 and WebSocket client over real sockets, for tests that
// drive a server through its listener. Beast stays inside testclient.cpp.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/quorlane/httpserver/http.h"

namespace vl::httpserver::testing {

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// One keep-alive connection to "host:port" (optionally bound to a local source
// address, for tests that need another peer address).
class Client {
 public:
  static Result<std::unique_ptr<Client>> Connect(const std::string& addr,
                                                 const std::string& source_ip = "");
  virtual ~Client() = default;
  // Sends one request (Host defaults to the address) and reads the answer.
  virtual Result<ClientResponse> Do(
      const std::string& method, const std::string& target,
      const std::vector<std::pair<std::string, std::string>>& headers = {},
      const std::string& body = "") = 0;
  // True when the server has closed the connection (a read sees end of stream).
  virtual bool ServerClosed(std::chrono::milliseconds wait) = 0;
  // Later answers fail unless they arrive whole within this long of their
  // request being sent (by default they wait as long as the server takes).
  virtual void ReadWithin(std::chrono::milliseconds wait) = 0;
};

// One request on a fresh connection.
Result<ClientResponse> Fetch(const std::string& addr, const std::string& method,
                             const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers = {},
                             const std::string& body = "");
// The same, failing when the answer stalls for `wait` (a server that took
// the connection and never answers).
Result<ClientResponse> FetchWithin(std::chrono::milliseconds wait, const std::string& addr,
                                   const std::string& method, const std::string& target);

class WSClient {
 public:
  // Opens a WebSocket to ws://addr/target; an HTTP refusal is reported with its
  // status in `refusal` (when given) and fails.
  static Result<std::unique_ptr<WSClient>> Dial(const std::string& addr, const std::string& target,
                                                ClientResponse* refusal = nullptr);
  virtual ~WSClient() = default;
  // The next message, or an error after `timeout` or when the stream ended.
  virtual Result<std::string> Read(std::chrono::milliseconds timeout) = 0;
  virtual Status Write(const std::string& text) = 0;
  // The next message with its kind (binary or text).
  struct Frame {
    bool binary = false;
    std::string data;
  };
  virtual Result<Frame> ReadFrame(std::chrono::milliseconds timeout) = 0;
  virtual Status WriteBinary(const std::string& data) = 0;
  virtual void Close() = 0;
  // The code of the close frame the server sent; nullopt while the stream is
  // open or when it broke without one.
  virtual std::optional<int> CloseCode() = 0;
  // The reason of that close frame (empty without one).
  virtual std::string CloseReason() { return {}; }
};

}  // namespace vl::httpserver::testing
