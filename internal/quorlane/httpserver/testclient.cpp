/*
 * Gives tests a blocking HTTP client and WebSocket client built on Asio and Beast. The HTTP side
 * does its socket work on the caller's thread, one request and answer at a time, and keeps surplus
 * bytes in a buffer that lives as long as the connection. The WebSocket side shakes hands on the
 * caller's thread, then starts an io thread that reads without pause into a queue. Callers take
 * messages from that queue under a mutex, while writes and closes are posted to the io thread and
 * waited for.
 */
#include "internal/quorlane/httpserver/testclient.h"

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vl::httpserver::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Splits at the last colon, so "[::1]:8080" gives host "[::1]" and port 8080. There is no name
// lookup: apart from "localhost", the host must be a literal IP address.
Result<tcp::endpoint> endpointOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Failf("bad address {}", addr);
  std::string host = addr.substr(0, colon);
  // make_address takes IPv6 without brackets, so "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  auto ip = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return Failf("bad address {}: {}", addr, ec.message());
  return tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
}

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(std::string addr) : addr_(std::move(addr)), sock_(ioc_) {}

  Status connect(const std::string& source_ip) {
    auto ep = endpointOf(addr_);
    if (!ep) return Fail(ep.error());
    beast::error_code ec;
    sock_.open(ep->protocol(), ec);
    // The source must be bound after open and before connect; port 0 lets the system pick the
    // local port.
    if (!ec && !source_ip.empty())
      sock_.bind(tcp::endpoint(net::ip::make_address(source_ip), 0), ec);
    if (!ec) sock_.connect(*ep, ec);
    if (ec) return Failf("connect {}: {}", addr_, ec.message());
    return Ok();
  }

  Result<ClientResponse> Do(const std::string& method, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& body) override {
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    // A method Beast has no verb for is sent by its own text.
    if (req.method() == bhttp::verb::unknown) req.method_string(method);
    bool host_set = false;
    // insert keeps repeated names as separate fields, and a Host given by the caller stops the
    // default from replacing it.
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, "Host")) host_set = true;
      req.insert(k, v);
    }
    if (!host_set) req.set(bhttp::field::host, addr_);
    req.body() = body;
    // This sets the length from the body; an empty POST or PUT still announces a length of 0, so
    // the server need not guess whether a body follows.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
      req.prepare_payload();
    beast::error_code ec;
    bhttp::write(sock_, req, ec);
    if (ec) return Failf("write: {}", ec.message());
    bhttp::response_parser<bhttp::string_body> parser;
    // 256 << 20 is 268435456 bytes (256 MiB), well above Beast's default limit for a response.
    parser.body_limit(256 << 20);
    // A HEAD answer may announce a Content-Length yet carry no body; without skip the read would
    // wait for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    if (read_wait_) {
      if (auto st = readWithin(parser, *read_wait_); !st) return Fail(st.error());
    } else {
      // Bytes read past this answer stay in buf_ for the next call, so the buffer has to belong to
      // the connection and not to the request.
      bhttp::read(sock_, buf_, parser, ec);
      if (ec) return Failf("read: {}", ec.message());
    }
    ClientResponse out;
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.Add(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
    return out;
  }

  // A receive timeout on the socket does not bound Asio's blocking read (it
  // takes the timeout's EAGAIN for "wait" and polls without end), so an
  // answer read within a time is read here, polled up to its deadline.
  void ReadWithin(std::chrono::milliseconds wait) override { read_wait_ = wait; }

  // Parses what buf_ already holds before waiting on the socket, and measures each wait against
  // one fixed deadline, so an answer that trickles in cannot extend it. After a failure part of an
  // answer may be consumed, so the connection is not fit for another request.
  Status readWithin(bhttp::response_parser<bhttp::string_body>& parser,
                    std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    const int fd = sock_.native_handle();
    beast::error_code ec;
    while (!parser.is_done()) {
      if (buf_.size() > 0) {
        size_t used = parser.put(buf_.data(), ec);
        buf_.consume(used);
        // need_more only means that the message is incomplete so far.
        if (ec == bhttp::error::need_more)
          ec = {};
        else if (ec)
          return Failf("read: {}", ec.message());
        if (parser.is_done()) break;
        // The parser can stop after the header with body bytes still buffered. Polling at that
        // point could wait for data that has already arrived, so parsing goes on until nothing
        // more is used.
        if (used > 0) continue;
      }
      // Rounded down to whole milliseconds: with a wait of 200 ms and 150.4 ms gone, 49 are left,
      // and less than one counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Failf("read: no answer within {} ms", wait.count());
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Failf("read: poll: {}", std::strerror(errno));
      // Back to the top, where the deadline check reports the time-out.
      if (r == 0) continue;
      auto room = buf_.prepare(64 * 1024);
      // MSG_DONTWAIT keeps a false wake-up from poll from blocking past the deadline; EAGAIN just
      // polls again.
      ssize_t got = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got < 0) return Failf("read: {}", std::strerror(errno));
      if (got == 0) {
        // End of stream completes a body that has no stated length, but is an error for an answer
        // cut short.
        parser.put_eof(ec);
        if (ec) return Failf("read: {}", ec.message());
        break;
      }
      buf_.commit(static_cast<size_t>(got));
    }
    return Ok();
  }

  // Waits for one byte: end of stream or an error such as a reset counts as closed, a time-out as
  // open. A byte that does arrive is consumed, so call this only when no answer is due. The wait
  // must be above zero, since a zero SO_RCVTIMEO means no time limit.
  bool ServerClosed(std::chrono::milliseconds wait) override {
    struct timeval tv {};
    // 1500 ms becomes 1 s and 500000 µs.
    tv.tv_sec = wait.count() / 1000;
    tv.tv_usec = (wait.count() % 1000) * 1000;
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    ssize_t n = ::recv(sock_.native_handle(), &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  std::string addr_;
  net::io_context ioc_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  // Empty means that answers are awaited without a limit.
  std::optional<std::chrono::milliseconds> read_wait_;
};

// Every operation on the stream runs on the client's one io thread (reads,
// writes and the close alike), so a read in progress and a close from the
// test's thread never touch the stream at the same time.
class WSClientImpl final : public WSClient {
 public:
  // The work guard keeps run() from returning while no operation is pending.
  WSClientImpl() : ws_(ioc_), work_(net::make_work_guard(ioc_)) {}
  // Without a successful dial there is no thread to end. Otherwise the reader gets up to 5 s to
  // see the stream end, then stop() cuts off whatever is left. The join must come before the
  // members go, because the handlers use them.
  ~WSClientImpl() override {
    if (!io_.joinable()) return;
    Close();
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait_for(l, std::chrono::seconds(5), [&] { return ended_; });
    }
    work_.reset();
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

  Status dial(const std::string& addr, const std::string& target, ClientResponse* refusal) {
    auto ep = endpointOf(addr);
    if (!ep) return Fail(ep.error());
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(*ep, ec);
    if (ec) return Failf("connect: {}", ec.message());
    websocket::response_type res;
    ws_.handshake(res, addr, target, ec);
    // Filled in before failing, so the caller can inspect the server's refusal; a failed connect
    // leaves it untouched.
    if (ec) {
      if (refusal) {
        refusal->status = static_cast<int>(res.result_int());
        for (const auto& f : res)
          refusal->headers.Add(std::string(f.name_string()), std::string(f.value()));
        refusal->body = res.body();
      }
      return Failf("handshake: {} (status {})", ec.message(), res.result_int());
    }
    // Started only after the handshake, so the blocking calls above have the stream to themselves.
    io_ = std::thread([this] { ioc_.run(); });
    net::post(ioc_, [this] { readNext(); });
    return Ok();
  }

  Result<std::string> Read(std::chrono::milliseconds timeout) override {
    auto f = ReadFrame(timeout);
    if (!f) return Fail(f.error());
    return std::move(f->data);
  }

  Result<Frame> ReadFrame(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return !msgs_.empty() || ended_; }))
      return Failf("no message within {} ms", timeout.count());
    // Queued messages are handed out first; the end is reported once none remain.
    if (msgs_.empty()) return Failf("stream ended");
    auto m = std::move(msgs_.front());
    msgs_.erase(msgs_.begin());
    return m;
  }

  Status Write(const std::string& text) override { return write(text, false); }
  Status WriteBinary(const std::string& data) override { return write(data, true); }

  Status write(const std::string& payload, bool binary) {
    // The handler shares the payload because the write may outlast the caller's wait. Beast allows
    // one write in flight, so calls must come one at a time.
    auto data = std::make_shared<std::string>(payload);
    auto ec = onIoThread([this, data, binary](auto done) {
      ws_.binary(binary);
      ws_.async_write(net::buffer(*data), [done, data](beast::error_code e, size_t) { done(e); });
    });
    if (ec) return Failf("write: {}", ec->message());
    return Ok();
  }

  void Close() override {
    {
      // The lock is let go before the wait below, since the reader's handler needs it on the io
      // thread.
      std::lock_guard<std::mutex> g(mu_);
      if (closed_ || !io_.joinable()) return;
      closed_ = true;
    }
    // A close frame, then the reader sees the server's answer and stops.
    auto ec = onIoThread([this](auto done) {
      ws_.async_close(websocket::close_code::normal, [done](beast::error_code e) { done(e); });
    });
    // When the close handshake fails or times out, shutting the socket makes the pending read
    // fail, which sets ended_.
    if (ec)
      net::post(ioc_, [this] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
      });
  }

  std::optional<int> CloseCode() override {
    std::lock_guard<std::mutex> g(mu_);
    return close_code_;
  }

  std::string CloseReason() override {
    std::lock_guard<std::mutex> g(mu_);
    return close_reason_;
  }

 private:
  // Runs `start` on the io thread and waits (up to 10 s) for the operation it
  // starts to call `done`; the error, or a time-out error.
  template <class F>
  std::optional<beast::error_code> onIoThread(F start) {
    // Shared with the handler, so a completion after the time-out still finds its promise; timing
    // out does not cancel the operation. Calling this from the io thread would block the very
    // thread it waits for.
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto f = p->get_future();
    net::post(ioc_, [start, p] { start([p](beast::error_code e) { p->set_value(e); }); });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return beast::error_code(net::error::timed_out);
    auto ec = f.get();
    if (ec) return ec;
    return std::nullopt;
  }

  // Keeps one read in flight: each completion queues its message and posts the next read, and an
  // error ends the chain. The handler holds the buffer alive.
  void readNext() {
    auto buf = std::make_shared<beast::flat_buffer>();
    ws_.async_read(*buf, [this, buf](beast::error_code ec, size_t) {
      std::lock_guard<std::mutex> g(mu_);
      if (ec) {
        // Only a close frame from the server carries a code; other errors leave close_code_ empty.
        if (ec == websocket::error::closed) {
          close_code_ = static_cast<int>(ws_.reason().code);
          close_reason_ = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        }
        ended_ = true;
        cv_.notify_all();
        return;
      }
      msgs_.push_back(Frame{ws_.got_binary(), beast::buffers_to_string(buf->data())});
      cv_.notify_all();
      net::post(ioc_, [this] { readNext(); });
    });
  }

  // Declared ahead of the stream and the guard, which are built on it and must be destroyed first.
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread io_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> msgs_;
  std::optional<int> close_code_;
  std::string close_reason_;
  // Set by the reader when its chain stops, whereas closed_ records that Close was called; mu_
  // guards both.
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Client>> Client::Connect(const std::string& addr,
                                                const std::string& source_ip) {
  auto c = std::make_unique<ClientImpl>(addr);
  if (auto st = c->connect(source_ip); !st) return Fail(st.error());
  return std::unique_ptr<Client>(std::move(c));
}

Result<ClientResponse> Fetch(const std::string& addr, const std::string& method,
                             const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body) {
  auto c = Client::Connect(addr);
  if (!c) return Fail(c.error());
  return (*c)->Do(method, target, headers, body);
}

// The time covers only the answer, not connecting or sending, and has to be set before Do.
Result<ClientResponse> FetchWithin(std::chrono::milliseconds wait, const std::string& addr,
                                   const std::string& method, const std::string& target) {
  auto c = Client::Connect(addr);
  if (!c) return Fail(c.error());
  (*c)->ReadWithin(wait);
  return (*c)->Do(method, target);
}

Result<std::unique_ptr<WSClient>> WSClient::Dial(const std::string& addr, const std::string& target,
                                                 ClientResponse* refusal) {
  auto c = std::make_unique<WSClientImpl>();
  // A failed dial has started no thread, so the object is destroyed without a close or a wait.
  if (auto st = c->dial(addr, target, refusal); !st) return Fail(st.error());
  return std::unique_ptr<WSClient>(std::move(c));
}

}  // namespace vl::httpserver::testing
