#pragma once
// The REST layer's request and response, free of any HTTP library: handlers,
// guards and front-door layers see only these types. The Beast server (server.h)
// fills a Request from the wire, runs the handler on a thread of its pool and
// writes the Response back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::httpserver {

// Header names compare without regard to case; order of insertion is kept.
class Headers {
 public:
  struct Entry {
    std::string name;
    std::string value;
  };
  // The first value, or empty.
  std::string_view Get(std::string_view name) const;
  std::optional<std::string_view> Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  // Replaces every value of the name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Entry>& All() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

bool EqualFoldASCII(std::string_view a, std::string_view b);

// A WebSocket stream served asynchronously: it holds no thread while it waits
// for its source or its peer. Everything a stream does runs on its
// connection's strand, one callback at a time: values from its sources (see
// Watch), the client's messages, timers and the answers of work offloaded to
// the handler pool. Frames are queued (a bounded queue: a client too slow to
// take them is closed with 1008 "client is not reading"). The stream ends once:
// when the client leaves, the connection breaks, the stream closes itself or
// the server shuts down (it then closes with a normal close frame, unless
// DropOnShutdown); its
// context ends then, and its OnEnd work runs on a handler thread before the
// connection goes. Methods may be called from any thread.
class LiveStream : public std::enable_shared_from_this<LiveStream> {
 public:
  virtual ~LiveStream() = default;

  // A data message from the client.
  struct Message {
    bool binary = false;
    std::string data;
  };

  // Queue one frame; dropped once the stream ends or closes.
  virtual void Send(std::string text) = 0;
  virtual void SendBinary(std::string data) = 0;
  // Closes after what is queued (the close frame waits at most a second).
  virtual void Close(uint16_t code = 1000, std::string reason = {}) = 0;
  // Drops the connection without a close frame; queued frames are lost.
  virtual void Abort() = 0;

  // Runs `fn` on the strand unless the stream has ended.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs `fn` on the strand after `delay`, unless the stream has ended.
  virtual void After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Runs blocking work (a database read, a wait for an agent queue) on the
  // server's handler pool; false when the pool refused it.
  virtual bool Offload(std::function<void()> fn) = 0;
  // Runs once when the stream has ended, on a handler thread (it may wait
  // briefly on peers: stop commands to agents).
  virtual void OnEnd(std::function<void()> fn) = 0;
  // The server's shutdown then drops the connection without a close frame,
  // for streams whose close frame tells the client that the work finished.
  virtual void DropOnShutdown() = 0;
  // True on the strand once the stream has ended.
  virtual bool Ended() const = 0;
  // Ends when the stream ends.
  virtual const Context& ctx() const = 0;

  // The client's data messages, on the strand. Returning false stops reading
  // until Resume() (a stream whose destination is full holds its client back).
  // Without one, messages are read and dropped, which notices the client leaving.
  using MessageFn = std::function<bool(LiveStream&, Message&)>;
  virtual void Resume() = 0;

  // Calls `drain` on the strand whenever `source` (a Subscription or a
  // Reservation) may have values; drain takes them with TryNext. One call is
  // pending at a time. The stream keeps `drain` until it ends (so what drain
  // holds, the source included, lives as long as the stream); the source
  // holds only a weak reference back.
  template <class Source>
  void Watch(Source& source, std::function<void()> drain) {
    size_t id = KeepDrain(std::move(drain));
    auto pending = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<LiveStream> weak = weak_from_this();
    source.OnReady([weak, pending, id] {
      if (pending->exchange(true)) return;
      if (auto s = weak.lock()) s->RunDrain(id, pending);
    });
  }

  // Watch's halves: keep a drain, and run it on the strand.
  virtual size_t KeepDrain(std::function<void()> drain) = 0;
  virtual void RunDrain(size_t id, std::shared_ptr<std::atomic<bool>> pending) = 0;
};

// The body is longer than the route accepts; the server answers 413 and closes.
inline const Error ErrBodyTooLarge = Error::Fixed("http: request body too large");
// No room for the body in the server's memory budget in time; the server
// answers 503.
inline const Error ErrServerBusy = Error::Fixed("server is too busy");

struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // the path part of the target, still escaped
  std::string raw_query;  // after '?', without it
  Headers headers;
  // Empty until ReadBody: the server reads a body only when a handler asks,
  // after the guards in front of it have passed.
  std::string body;
  std::string remote_addr;  // "127.0.0.1:5555", "[::1]:5555"
  // The common name of the verified TLS client certificate (servers with a
  // client CA only); empty without one.
  std::string tls_client_name;
  Context ctx;  // ends when the server stops serving the request

  // Set by the multiplexer when it serves the request.
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> path_values;

  // The Host header (HTTP/1.1 requires it).
  std::string_view Host() const { return headers.Get("Host"); }
  // A wildcard value of the matched pattern, unescaped; empty when absent.
  std::string_view PathValue(std::string_view name) const;
  // The first value of a query parameter, unescaped; empty when absent.
  std::string QueryValue(std::string_view name) const;
  // Every query parameter in order, unescaped.
  std::vector<std::pair<std::string, std::string>> Query() const;

  // Values that layers attach for the handlers behind them, keyed by the address
  // of a private tag, so only the package that owns the tag can read its entry.
  template <class T>
  void SetValue(const void* key, std::shared_ptr<const T> v) {
    values_[key] = std::static_pointer_cast<const void>(std::move(v));
  }
  template <class T>
  std::shared_ptr<const T> GetValue(const void* key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<const T>(it->second);
  }

  // Whether the request asks for a WebSocket upgrade.
  bool IsWebSocketUpgrade() const;
  // Performs the upgrade handshake into a stream that holds no thread
  // (LiveStream): the handler sets it up and returns, and its thread goes
  // back to the pool. `on_message` gets the client's messages (none: they are
  // read and dropped). On failure an HTTP error answer has been written. Set
  // by the server; absent in requests made by hand.
  std::function<Result<std::shared_ptr<LiveStream>>(LiveStream::MessageFn)> open_stream;
  Result<std::shared_ptr<LiveStream>> OpenStream(LiveStream::MessageFn on_message = nullptr);

  // Reads the whole body into `body`; more than `limit` bytes fail with
  // ErrBodyTooLarge as soon as the limit is passed (or at once, when the
  // declared length says so). A request made by hand keeps the body it has.
  Status ReadBody(size_t limit);
  // Streams the body: up to `n` bytes into `out`, 0 at its end; the same limit
  // rule applies to the total. For upload routes that must not hold a body whole:
  // the server's ceiling on bodies held in memory does not apply, `limit` alone does.
  Result<size_t> ReadBodySome(char* out, size_t n, size_t limit);
  // Set by the server: reads the next bytes of the body (out, n, limit).
  std::function<Result<size_t>(char*, size_t, size_t)> body_reader;
  // Set by the server: before a body is read whole, takes its share of the
  // server's body memory and returns the bytes to make room for (0 when the
  // length is not declared); ErrBodyTooLarge when the declared length is past
  // the limit, ErrServerBusy when no memory could be had in time.
  std::function<Result<size_t>(size_t limit)> body_reserve;

  // Set by the server: the authentication layer reports the user a request
  // acts for and the token it presented. The connection then no longer counts
  // as an idle unauthenticated one, and WebSocket streams that the request
  // opens count against the caps per user and per token.
  std::function<void(std::string_view user, std::string_view token)> authenticated;
  void Authenticated(std::string_view user, std::string_view token) const {
    if (authenticated) authenticated(user, token);
  }

 private:
  std::map<const void*, std::shared_ptr<const void>> values_;
};

// Where a produced body goes (Response::body_producer), on the producer's
// thread only.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Hands over the next bytes of the body; waits while the connection still
  // holds kProducedWindow bytes unsent. Fails once the client has gone, the
  // connection broke or the server stops; the producer then returns.
  virtual Status Write(std::string_view bytes) = 0;
  // Ends with the connection, or with the server's stop.
  virtual const Context& ctx() const = 0;
};

// How much of a produced body waits for its client at most: a producer
// blocks past it, so its memory stays this whatever the body's length.
inline constexpr size_t kProducedWindow = size_t{1} << 20;

// The client went before the body was made whole.
inline const Error ErrClientGone = Error::Fixed("http: the client has gone");

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body kept elsewhere (a cached answer), sent before `body` without being
  // copied; null for none. The writers below clear it.
  std::shared_ptr<const std::string> shared_body;
  size_t BodySize() const { return body.size() + (shared_body ? shared_body->size() : 0); }
  // The whole body in `body`, for the paths that need it in one string.
  void JoinBody() {
    if (!shared_body) return;
    body.insert(0, *shared_body);
    shared_body.reset();
  }
  // Set by Request::OpenStream: the connection is no longer HTTP.
  bool hijacked = false;
  // A body too large to hold (archives): after the handler returns, the server
  // pulls it through this in pieces of up to `n` bytes, 0 at its end, instead
  // of sending `body`. `stream_length` is announced as Content-Length when set
  // (else the answer is chunked). A failed pull, or an end short of or past the
  // length, drops the connection mid-body, so no client takes a cut body for a
  // whole one. Called on the connection's I/O thread: it must not wait on peers.
  std::function<Result<size_t>(char* out, size_t n)> body_stream;
  std::optional<uint64_t> stream_length;
  // A body made while it is sent, one that must not be held whole (a long
  // list read from the store in batches): once the handler returns, the
  // server sends the status and headers of a chunked answer and runs the
  // producer on the handler's thread; what it writes goes out as the client
  // takes it. An error from the producer drops the connection mid-body (so no
  // client takes a cut body for a whole one); a HEAD request or a status
  // without a body never runs it. Set it with ProduceBody.
  std::function<Status(BodyWriter&)> body_producer;
};

// Whether the request's Accept-Encoding takes gzip (as "gzip", "x-gzip" or
// "*", with a weight above 0).
bool AcceptsGzip(const Request& r);

// Answers `status` with the body `produce` writes (Response::body_producer),
// compressed with gzip when the request takes it ("Content-Encoding: gzip";
// "Vary: Accept-Encoding" either way). The other headers are the caller's.
void ProduceBody(const Request& r, Response& w, int status,
                 std::function<Status(BodyWriter&)> produce);

using Handler = std::function<void(Request&, Response&)>;

// Reads the body (at most `limit` bytes) before `next` runs: 413 "http: request
// body too large" past the limit, 400 when the body cannot be read.
Handler WithBody(size_t limit, Handler next);

// The plain-text error answer: status, "text/plain; charset=utf-8", nosniff,
// the message and a line feed. Headers set before stay, a length is dropped.
void Error(Response& w, std::string_view message, int status);

// A JSON answer: "application/json", the status, the value and a line feed,
// with <, > and & (and U+2028/U+2029) escaped as \u003c, \u003e, \u0026.
void WriteJSON(Response& w, int status, const nlohmann::json& value);
void WriteJSON(Response& w, int status, const nlohmann::ordered_json& value);
// A JSON answer from text already in EncodeJSON's form; the line feed is added.
void WriteJSONText(Response& w, int status, std::string encoded);
// The same from text kept elsewhere (a cached answer): copied once, into room
// for the line feed, instead of copied and then grown by it.
void WriteKeptJSONText(Response& w, int status, std::string_view encoded);
// The same from a shared kept answer: sent from where it is kept, not copied.
void WriteKeptJSONText(Response& w, int status, std::shared_ptr<const std::string> encoded);
// The two forms of a kept answer that is also kept compressed: `encoded` as
// above, or `packed` (that text with its line feed, gzip-compressed, sent with
// "Content-Encoding: gzip"). Both say "Vary: Accept-Encoding", so that a
// cache on the way never hands one client the form another asked for.
void WriteKeptJSONIdentity(Response& w, int status, std::shared_ptr<const std::string> encoded);
void WriteKeptJSONGzip(Response& w, int status, std::shared_ptr<const std::string> packed);
// The same encoding as text (without the line feed), for WebSocket frames.
std::string EncodeJSON(const nlohmann::ordered_json& value);
std::string EncodeJSON(const nlohmann::json& value);

// Percent-decoding of one path segment or query part ('+' means blank only in
// queries); nullopt for a malformed escape.
std::optional<std::string> Unescape(std::string_view s, bool query);

// "Method Not Allowed" etc., for the status lines and default texts.
std::string_view StatusText(int status);

}  // namespace vl::httpserver

namespace vl::httpserver {

// Splits "host:port", "[v6]:port" (brackets removed) like the Go standard
// library, with its error texts ("address 8080: missing port in address").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace vl::httpserver
