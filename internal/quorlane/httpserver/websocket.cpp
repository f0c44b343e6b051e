#include "internal/quorlane/httpserver/websocket.h"

#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vl::httpserver {

namespace websocket = beast::websocket;

namespace {

// How long a stream cut for a slow reader may take to send its close frame.
constexpr auto kSlowReaderCloseDeadline = std::chrono::seconds(1);

}  // namespace

// A WebSocket whose frames are read and written by asynchronous operations on
// the connection's strand (Beast allows one read and one write in flight and
// answers pings and close frames itself). Writes go to a bounded queue and
// return at once; a reader too slow to take them is cut off with 1008.
template <class Stream>
class WsCore final : public std::enable_shared_from_this<WsCore<Stream>> {
 public:
  WsCore(std::shared_ptr<Conn<Stream>> conn)
      : conn_(std::move(conn)), ws_(conn_->stream()), timer_(conn_->executor()) {
    auto& o = conn_->srv().opts;
    ws_.read_message_max(o.websocket_max_message_bytes);
    write_timeout_ = o.websocket_write_timeout;
    max_queued_ = o.websocket_max_queued_bytes;
  }

  Status accept() {
    auto self = this->shared_from_this();
    return conn_->template onStrand<Status>([self](const auto& p) {
      self->ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(bhttp::field::server, "vantorelwick"); }));
      self->conn_->arm(self->conn_->srv().opts.read_timeout);
      self->ws_.async_accept(self->conn_->parser_->get(), [self, p](beast::error_code ec) {
        self->conn_->disarm();
        if (ec) return p->set_value(Failf("websocket: {}", ec.message()));
        p->set_value(Ok());
      });
    });
  }

  // The operations below run on the strand; none of them waits.
  bool sendHere(std::string payload, bool binary) {
    if (failed_ || close_pending_) return false;
    if (queued_ + payload.size() > max_queued_ && !q_.empty()) {
      cutSlowReader();
      return false;
    }
    queued_ += payload.size();
    q_.push_back(std::make_shared<Out>(Out{std::move(payload), binary}));
    if (!writing_) pump();
    return true;
  }
  void closeHere(uint16_t code, const std::string& reason) {
    if (close_pending_) return;
    close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code),
                                            beast::string_view(reason.data(), reason.size()));
    close_pending_ = true;
    if (failed_ && !writing_) return shut();
    if (!writing_) sendClose();
  }
  void abortHere() {
    failed_ = true;
    shut();
  }
  // One message; `cb` runs on the strand.
  template <class Fn>
  void readHere(Fn cb) {
    auto buf = std::make_shared<beast::flat_buffer>();
    ws_.async_read(*buf, [self = this->shared_from_this(), buf, cb = std::move(cb)](
                             beast::error_code ec, size_t) mutable {
      LiveStream::Message m{self->ws_.got_binary(), std::string()};
      if (!ec) m.data = beast::buffers_to_string(buf->data());
      cb(ec, std::move(m));
    });
  }
  // A close frame still on its way out.
  bool closing() const { return close_pending_ && !failed_ && writing_; }
  // Runs on the strand each time the socket is shut.
  std::function<void()> on_shut;

 private:
  struct Out {
    std::string data;
    bool binary;
  };

  void pump() {
    if (q_.empty()) {
      writing_ = false;
      if (close_pending_) sendClose();
      return;
    }
    writing_ = true;
    auto out = q_.front();
    ws_.binary(out->binary);
    armWrite(write_timeout_, "write timed out");
    ws_.async_write(net::buffer(out->data),
                    [self = this->shared_from_this(), out](beast::error_code ec, size_t) {
                      self->disarmWrite();
                      self->queued_ -= out->data.size();
                      self->q_.pop_front();
                      if (ec) {
                        self->writing_ = false;
                        self->fail(ec.message());
                        return;
                      }
                      if (self->failed_ && !self->close_pending_) {
                        self->writing_ = false;
                        return;
                      }
                      self->pump();
                    });
  }

  void sendClose() {
    if (close_sent_) return;
    close_sent_ = true;
    writing_ = true;
    armWrite(kSlowReaderCloseDeadline, "close timed out");
    ws_.async_close(close_reason_, [self = this->shared_from_this()](beast::error_code) {
      self->disarmWrite();
      self->writing_ = false;
      self->shut();
    });
  }

  // The peer takes too long: queued frames are dropped, the one in flight may
  // finish, then the close frame; whatever has not gone within the deadline
  // goes with the socket.
  void cutSlowReader() {
    failed_ = true;
    why_failed_ = "the client is not reading";
    while (q_.size() > 1) {
      queued_ -= q_.back()->data.size();
      q_.pop_back();
    }
    close_pending_ = true;
    close_reason_ =
        websocket::close_reason(websocket::close_code::policy_error, "client is not reading");
    armWrite(kSlowReaderCloseDeadline, "the client is not reading");
  }

  void fail(const std::string& why) {
    if (!failed_) why_failed_ = why;
    failed_ = true;
    shut();
  }

  void armWrite(std::chrono::milliseconds after, std::string why) {
    uint64_t gen = ++timer_gen_;
    timer_.expires_after(after);
    timer_.async_wait(
        [self = this->shared_from_this(), gen, why = std::move(why)](beast::error_code ec) {
          if (ec || gen != self->timer_gen_) return;
          self->fail(why);
        });
  }
  void disarmWrite() {
    ++timer_gen_;
    timer_.cancel();
  }

  void shut() {
    beast::error_code ec;
    conn_->sock().shutdown(tcp::socket::shutdown_both, ec);
    if (on_shut) {
      auto fn = on_shut;
      fn();
    }
  }

  std::shared_ptr<Conn<Stream>> conn_;
  websocket::stream<Stream&> ws_;
  net::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  std::chrono::milliseconds write_timeout_;
  size_t max_queued_;
  std::deque<std::shared_ptr<Out>> q_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool failed_ = false;
  std::string why_failed_;
  bool close_pending_ = false;
  bool close_sent_ = false;
  websocket::close_reason close_reason_;
};

// Set while a stream's own callback runs on its strand: calls made from there
// act at once, calls from other threads are posted.
thread_local const void* t_stream_here = nullptr;

template <class Stream>
class LiveStreamImpl final : public LiveStream {
 public:
  LiveStreamImpl(std::shared_ptr<Conn<Stream>> conn, std::shared_ptr<WsCore<Stream>> core,
                 Context ctx, CancelFunc cancel, MessageFn on_message)
      : conn_(std::move(conn)),
        core_(std::move(core)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        on_message_(std::move(on_message)) {}

  // On the strand, once the handshake is done.
  void start() {
    auto weak = std::weak_ptr<LiveStreamImpl>(self());
    core_->on_shut = [weak] {
      if (auto s = weak.lock()) s->finish();
    };
    // A server shutdown closes the stream while the client still listens.
    cancel_reg_ = ctx_.OnCancel([weak] {
      auto s = weak.lock();
      if (!s) return;
      if (s->drop_on_shutdown_)
        s->Abort();
      else
        s->Close(1000, {});
    });
    readNext();
  }

  void Send(std::string text) override { send(std::move(text), false); }
  void SendBinary(std::string data) override { send(std::move(data), true); }
  void Close(uint16_t code, std::string reason) override {
    here([code, reason = std::move(reason)](LiveStreamImpl& s) {
      s.core_->closeHere(code, reason);
    });
  }
  void Abort() override {
    here([](LiveStreamImpl& s) { s.core_->abortHere(); });
  }
  void Post(std::function<void()> fn) override {
    net::post(conn_->executor(), [s = self(), fn = std::move(fn)] {
      if (s->finished_) return;
      Here h(s.get());
      fn();
    });
  }
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    here([delay, fn = std::move(fn)](LiveStreamImpl& s) mutable {
      std::erase_if(s.timers_, [](const auto& w) { return w.expired(); });
      auto t = std::make_shared<net::steady_timer>(s.conn_->executor(), delay);
      s.timers_.push_back(t);
      t->async_wait([sp = s.self(), t, fn = std::move(fn)](beast::error_code ec) {
        if (ec || sp->finished_) return;
        Here h(sp.get());
        fn();
      });
    });
  }
  bool Offload(std::function<void()> fn) override {
    return conn_->srv().pool->TrySubmit({.kind = "websocket stream work", .run = std::move(fn)}) !=
           workpool::Pool::Submitted::kRefused;
  }
  void OnEnd(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> g(end_mu_);
      if (!ended_) {
        on_end_.push_back(std::move(fn));
        return;
      }
    }
    // The stream ended before its handler got here: the end work runs now.
    fn();
  }
  void DropOnShutdown() override { drop_on_shutdown_ = true; }
  bool Ended() const override { return finished_; }
  const Context& ctx() const override { return ctx_; }
  size_t KeepDrain(std::function<void()> drain) override {
    std::lock_guard<std::mutex> g(end_mu_);
    // Past the end a drain would only keep what it holds alive.
    if (ended_) return std::numeric_limits<size_t>::max();
    drains_.push_back(std::make_shared<std::function<void()>>(std::move(drain)));
    return drains_.size() - 1;
  }
  void RunDrain(size_t id, std::shared_ptr<std::atomic<bool>> pending) override {
    Post([this, id, pending] {
      pending->store(false);
      std::shared_ptr<std::function<void()>> fn;
      {
        std::lock_guard<std::mutex> g(end_mu_);
        if (id < drains_.size()) fn = drains_[id];
      }
      if (fn) (*fn)();
    });
  }
  void Resume() override {
    here([](LiveStreamImpl& s) {
      if (!s.paused_ || s.finished_) return;
      s.paused_ = false;
      s.readNext();
    });
  }

 private:
  struct Here {
    explicit Here(const void* s) : prev(t_stream_here) { t_stream_here = s; }
    ~Here() { t_stream_here = prev; }
    const void* prev;
  };

  std::shared_ptr<LiveStreamImpl> self() {
    return std::static_pointer_cast<LiveStreamImpl>(shared_from_this());
  }

  // Runs `fn` on the strand: at once from the stream's own callbacks, else posted.
  template <class Fn>
  void here(Fn fn) {
    if (t_stream_here == this) {
      if (!finished_) fn(*this);
      return;
    }
    net::post(conn_->executor(), [s = self(), fn = std::move(fn)]() mutable {
      if (s->finished_) return;
      Here h(s.get());
      fn(*s);
    });
  }

  void send(std::string data, bool binary) {
    here([data = std::move(data), binary](LiveStreamImpl& s) mutable {
      s.core_->sendHere(std::move(data), binary);
    });
  }

  void readNext() {
    core_->readHere([s = self()](beast::error_code ec, LiveStream::Message m) {
      if (s->finished_) return;
      if (ec) return s->finish();
      Here h(s.get());
      // A copy: the callback may end the stream, which lets go of it.
      auto on_message = s->on_message_;
      if (on_message && !on_message(*s, m)) {
        s->paused_ = true;
        return;
      }
      if (!s->finished_) s->readNext();
    });
  }

  // On the strand: the stream has ended (the client left, the connection
  // broke, or it closed). Its work stops, its context ends, its end work runs
  // on a handler thread, then the connection goes.
  void finish() {
    if (finished_) return;
    finished_ = true;
    cancel_reg_.Release();
    on_message_ = nullptr;
    for (auto& w : timers_)
      if (auto t = w.lock()) t->cancel();
    timers_.clear();
    cancel_();
    std::vector<std::function<void()>> hooks;
    std::vector<std::shared_ptr<std::function<void()>>> drains;
    {
      std::lock_guard<std::mutex> g(end_mu_);
      ended_ = true;
      hooks.swap(on_end_);
      drains.swap(drains_);
    }
    drains.clear();  // what they held (sources, subscriptions) goes now
    auto s = self();
    auto done = [s] { net::post(s->conn_->executor(), [s] { s->endConnection(); }); };
    if (hooks.empty()) return endConnection();
    // A stream's clean-up failing never takes the server with it, nor the
    // clean-up that follows it; each failure is logged.
    auto run = [hooks = std::move(hooks), done, log = conn_->srv().opts.log]() {
      for (auto& h : hooks)
        workpool::RunGuarded(log, "websocket streams", {.kind = "stream end", .run = h});
      done();
    };
    if (!Offload(run)) run();
  }

  // A close frame on its way out is given its deadline; then the socket goes.
  void endConnection() {
    if (conn_ended_) return;
    if (core_->closing()) {
      core_->on_shut = [s = self()] {
        s->core_->on_shut = nullptr;
        s->endConnection();
      };
      return;
    }
    conn_ended_ = true;
    core_->on_shut = nullptr;
    core_->abortHere();
    conn_->end();
  }

  std::shared_ptr<Conn<Stream>> conn_;
  std::shared_ptr<WsCore<Stream>> core_;
  Context ctx_;
  CancelFunc cancel_;
  CancelRegistration cancel_reg_;
  MessageFn on_message_;
  std::vector<std::weak_ptr<net::steady_timer>> timers_;
  std::mutex end_mu_;
  std::vector<std::function<void()>> on_end_;
  std::vector<std::shared_ptr<std::function<void()>>> drains_;
  bool ended_ = false;  // under end_mu_
  std::atomic<bool> finished_{false};
  std::atomic<bool> drop_on_shutdown_{false};
  bool paused_ = false;
  bool conn_ended_ = false;
};

template <class Stream>
Result<std::shared_ptr<LiveStream>> StartWebSocket(std::shared_ptr<Conn<Stream>> conn, Job& job,
                                                   LiveStream::MessageFn on_message) {
  auto core = std::make_shared<WsCore<Stream>>(conn);
  if (auto st = core->accept(); !st) {
    net::post(conn->executor(), [core, conn] {
      core->abortHere();
      conn->end();
    });
    return Fail(st.error());
  }
  job.stream_owns_ctx = true;
  auto stream = std::make_shared<LiveStreamImpl<Stream>>(conn, core, job.req.ctx, job.cancel,
                                                         std::move(on_message));
  net::post(conn->executor(), [stream] { stream->start(); });
  return std::shared_ptr<LiveStream>(stream);
}

template Result<std::shared_ptr<LiveStream>> StartWebSocket(std::shared_ptr<Conn<tcp::socket>>,
                                                            Job&, LiveStream::MessageFn);
template Result<std::shared_ptr<LiveStream>> StartWebSocket(
    std::shared_ptr<Conn<beast::ssl_stream<tcp::socket>>>, Job&, LiveStream::MessageFn);

}  // namespace vl::httpserver
