// Sign-in, the caller's own account, the local-access setting and the health check.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/core/records.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/auth/passwords.h"
#include "internal/quorlane/httpserver/server.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/json/json.h"

namespace vl::api {

std::optional<nlohmann::json> DecodeObject(const Request& r) {
  auto j = vl::json::TryParse(r.body);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool IsVariableName(std::string_view name) {
  auto word = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           (!first && c >= '0' && c <= '9');
  };
  if (name.empty() || !word(name[0], true)) return false;
  for (char c : name.substr(1))
    if (!word(c, false)) return false;
  return true;
}

void InternalError(Response& w) {
  httpserver::Error(w, "internal server error", 500);
}

Handler NotImplemented() {
  return [](Request&, Response& w) { httpserver::Error(w, "not implemented", 501); };
}

namespace {

void writeToken(Response& w, const std::string& token) {
  OJson j = OJson::object();
  j["token"] = token;
  httpserver::WriteJSON(w, 200, j);
}

void writeAccess(Response& w, bool require, bool loopback) {
  OJson j = OJson::object();
  j["requireLocalLogin"] = require;
  j["localListener"] = loopback;
  httpserver::WriteJSON(w, 200, j);
}

}  // namespace

namespace {

// The two health answers, as WriteJSON would encode them.
void writeReadiness(Response& w, bool ok) {
  if (ok) {
    httpserver::WriteJSONText(w, 200,
                              R"({"service":"vantorelwick","status":"ready","version":"1.0.0"})");
  } else {
    httpserver::WriteJSONText(w, 503, R"({"service":"vantorelwick","status":"unavailable"})");
  }
}

// Health checks answered without a request thread: each check waits for a
// ping that begins after it arrived, for no longer than its own deadline. One
// thread runs the pings back to back while checks wait, so a burst of checks
// costs one round trip and no thread of the handler pool.
class PingRounds {
 public:
  using Done = std::function<void(bool ok)>;
  explicit PingRounds(PingFunc ping) : st_(std::make_shared<State>()) {
    st_->ping = std::move(ping);
  }
  ~PingRounds() {
    std::vector<Done> left;
    {
      std::lock_guard<std::mutex> g(st_->mu);
      st_->stop = true;
      if (st_->cancel_round) st_->cancel_round();
      for (auto& w : st_->waiting) left.push_back(std::move(w.done));
      st_->waiting.clear();
    }
    st_->cv.notify_all();
    // The last answer may be what lets go of this object, on its own thread.
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    for (auto& d : left) d(false);
  }

  void Check(Clock::time_point deadline, Done done) {
    {
      std::lock_guard<std::mutex> g(st_->mu);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([st = st_] { loop(*st); });
        } catch (const std::system_error&) {
          // No thread to spare: this check fails now rather than waiting for
          // a round that never comes.
        }
      }
      if (thread_.joinable()) {
        st_->waiting.push_back({st_->started + 1, deadline, std::move(done)});
        done = nullptr;
      }
    }
    if (done) return done(false);
    st_->cv.notify_one();
  }

 private:
  struct Waiter {
    uint64_t round;  // the first round that answers it
    Clock::time_point deadline;
    Done done;
  };
  struct State {
    PingFunc ping;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Waiter> waiting;  // in arrival order
    uint64_t started = 0;        // rounds begun
    CancelFunc cancel_round;
    bool stop = false;
  };

  static void loop(State& s) {
    std::unique_lock<std::mutex> l(s.mu);
    while (!s.stop) {
      if (s.waiting.empty()) {
        s.cv.wait(l);
        continue;
      }
      // One round for every check waiting now; it ends by the earliest of
      // their deadlines, and a check still in time when it is cut waits for
      // the next round.
      const uint64_t round = ++s.started;
      Clock::time_point deadline = Clock::time_point::max();
      for (const auto& w : s.waiting) deadline = std::min(deadline, w.deadline);
      auto [ctx, cancel] = Context::WithDeadline(Context::Background(), deadline);
      s.cancel_round = cancel;
      l.unlock();
      bool ok = static_cast<bool>(s.ping(ctx));
      bool cut = !ok && ctx.Done();
      cancel();
      l.lock();
      s.cancel_round = nullptr;
      if (s.stop) break;  // the checks left were answered by the destructor
      std::vector<std::pair<Done, bool>> answers;
      auto now = Clock::now();
      for (auto it = s.waiting.begin(); it != s.waiting.end();) {
        bool served = it->round <= round && !(cut && now < it->deadline);
        if (served || now >= it->deadline) {
          answers.emplace_back(std::move(it->done), served && ok);
          it = s.waiting.erase(it);
        } else {
          if (it->round <= round) it->round = round + 1;
          ++it;
        }
      }
      l.unlock();
      for (auto& [done, good] : answers) done(good);
      answers.clear();
      l.lock();
    }
  }

  std::shared_ptr<State> st_;
  std::thread thread_;
};

// Health checks answered on the I/O loops themselves: a loop sends the ping on
// a connection of the checks' own and waits for its answer among its other
// sockets, so a check costs neither a thread's wake-up nor a hand-off, and the
// loop that reads the answer writes its own checks' answers at once. One ping
// is in flight at a time; checks that arrive during it wait for the next,
// which the loop that ended the last one sends at once. Without the
// connection (not yet dialled, lost, or given up on a ping cut short) the
// checks go to the pinging thread, which pings through the pool and dials the
// connection again once the database answers.
class LoopPings : public std::enable_shared_from_this<LoopPings> {
 public:
  using Done = std::function<void(bool ok)>;
  LoopPings(PingDialFunc dial, std::shared_ptr<PingRounds> fallback)
      : dial_(std::move(dial)), fallback_(std::move(fallback)) {}

  // On the check's loop.
  void Check(httpserver::Loop* loop, Clock::time_point deadline, Done done) {
    uint64_t round = 0;
    Clock::time_point until{};
    bool queued = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (conn_) {
        waiting_.push_back({started_ + 1, deadline, std::move(done)});
        queued = true;
        if (inflight_) return;
        std::tie(round, until) = beginLocked();
      }
    }
    // Without the connection the pinging thread answers (reached outside the
    // lock: it may answer at once).
    if (!queued) return fallback_->Check(deadline, std::move(done));
    send(loop, round, until);
  }

  // On the pinging thread, after a ping through the pool succeeded.
  void Redial(const Context& ctx) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (conn_ || !dial_) return;
    }
    auto c = dial_(ctx);
    if (!c) return;
    std::lock_guard<std::mutex> g(mu_);
    if (!conn_) conn_ = std::move(*c);
  }

 private:
  enum class Outcome { kOk, kFailed, kCut, kLost };
  struct Waiter {
    uint64_t round;  // the first round that answers it
    Clock::time_point deadline;
    Done done;
  };

  // Under mu_, with waiters: the next round, to end by the earliest of their
  // deadlines.
  std::pair<uint64_t, Clock::time_point> beginLocked() {
    inflight_ = true;
    Clock::time_point until = Clock::time_point::max();
    for (const auto& w : waiting_) until = std::min(until, w.deadline);
    return {++started_, until};
  }

  // The round in flight owns conn_ until it ends.
  void send(httpserver::Loop* loop, uint64_t round, Clock::time_point until) {
    if (!conn_->SendSimple("SELECT 1")) return end(loop, round, Outcome::kLost);
    wait(loop, round, until);
  }
  void wait(httpserver::Loop* loop, uint64_t round, Clock::time_point until) {
    loop->WaitReadable(
        conn_->Socket(), until, [self = shared_from_this(), loop, round, until](bool ready) {
          if (!ready) return self->end(loop, round, Outcome::kCut);
          switch (self->conn_->ReadAnswer()) {
            case pg::Conn::Answer::kPending:
              return self->wait(loop, round, until);
            case pg::Conn::Answer::kOk:
              return self->end(loop, round, Outcome::kOk);
            case pg::Conn::Answer::kFailed:
              return self->end(loop, round,
                               self->conn_->Broken() ? Outcome::kLost : Outcome::kFailed);
          }
        });
  }

  void end(httpserver::Loop* loop, uint64_t round, Outcome o) {
    std::vector<std::pair<Done, bool>> answers;
    std::vector<Waiter> moved;  // to the pinging thread
    bool next = false;
    uint64_t next_round = 0;
    Clock::time_point until{};
    {
      std::lock_guard<std::mutex> g(mu_);
      inflight_ = false;
      // A ping cut short leaves its statement running: that connection is
      // given up, as is a lost one.
      if (o == Outcome::kCut || o == Outcome::kLost) conn_.reset();
      auto now = Clock::now();
      std::vector<Waiter> kept;
      for (auto& w : waiting_) {
        bool served = w.round <= round;
        if (served && (o == Outcome::kOk || o == Outcome::kFailed)) {
          answers.emplace_back(std::move(w.done), o == Outcome::kOk);
        } else if (now >= w.deadline) {
          answers.emplace_back(std::move(w.done), false);
        } else if (served && o == Outcome::kLost) {
          // The connection, not necessarily the database, is gone: a fresh
          // ping through the pool answers, begun after the check arrived.
          moved.push_back(std::move(w));
        } else {
          kept.push_back(std::move(w));
        }
      }
      waiting_ = std::move(kept);
      if (!conn_) {
        for (auto& w : waiting_) moved.push_back(std::move(w));
        waiting_.clear();
      } else if (!waiting_.empty()) {
        next = true;
        std::tie(next_round, until) = beginLocked();
      }
    }
    // The next ping goes out before any answer is written: this loop's own
    // checks are written at once, and the database need not wait for that.
    if (next) send(loop, next_round, until);
    for (auto& w : moved) fallback_->Check(w.deadline, std::move(w.done));
    // Others' answers go to their loops.
    for (auto& [done, ok] : answers) done(ok);
  }

  PingDialFunc dial_;
  std::shared_ptr<PingRounds> fallback_;
  std::mutex mu_;
  std::vector<Waiter> waiting_;  // in arrival order
  uint64_t started_ = 0;         // rounds begun
  bool inflight_ = false;
  std::unique_ptr<pg::Conn> conn_;
};

}  // namespace

Handler HandleReadiness(PingFunc ping, PingDialFunc dial) {
  // The loops' pings hold the pinging thread's object (their fallback); the
  // thread's pings reach the loops' only weakly, to dial them again.
  auto loops = std::make_shared<std::weak_ptr<LoopPings>>();
  std::shared_ptr<LoopPings> owned;
  auto rounds = std::make_shared<PingRounds>([ping, loops](const Context& ctx) -> Status {
    auto st = ping(ctx);
    if (st) {
      if (auto l = loops->lock()) l->Redial(ctx);
    }
    return st;
  });
  if (dial) {
    owned = std::make_shared<LoopPings>(std::move(dial), rounds);
    *loops = owned;
  }
  return [ping = std::move(ping), rounds, owned](Request& r, Response& w) {
    auto deadline = Clock::now() + std::chrono::seconds(2);
    if (auto d = r.ctx.Deadline()) deadline = std::min(deadline, *d);
    if (auto deferred = httpserver::DeferOnLoop(r); deferred.answer) {
      // Handled on the I/O thread: the answer goes back once a ping has ended.
      auto done = [&w, answer = std::move(deferred.answer)](bool ok) {
        writeReadiness(w, ok);
        answer();
      };
      if (owned && deferred.loop) return owned->Check(deferred.loop, deadline, std::move(done));
      rounds->Check(deadline, std::move(done));
      return;
    }
    auto [ctx, cancel] = Context::WithDeadline(r.ctx, deadline);
    bool ok = static_cast<bool>(ping(ctx));
    cancel();
    writeReadiness(w, ok);
  };
}

Handler HandleLogin(store::Store& st, log::Logger log, const auth::Manager& m) {
  return [&st, log, &m](Request& r, Response& w) {
    auto body = DecodeObject(r);
    std::string email, password;
    auto readRaw = [&](const char* key, std::string& out) {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    if (!body || !readRaw("email", email) || !readRaw("password", password)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    // Every refusal costs one bcrypt check, so the answer's timing does not
    // tell whether the e-mail belongs to an account.
    auto refuse = [&] {
      (void)auth::CheckPassword(auth::kDummyPasswordHash, password);
      httpserver::Error(w, "invalid email or password", 401);
    };
    // A NUL names no account and is no password of one.
    if (email.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
      refuse();
      return;
    }
    auto user = st.GetUserByEmail(r.ctx, email);
    if (!user) {
      if (user.error().Is(store::ErrNotFound)) {
        refuse();
        return;
      }
      log.Error("login lookup failed", {{"error", user.error()}});
      InternalError(w);
      return;
    }
    if (!auth::CheckPassword(user->PasswordHash, password)) {
      httpserver::Error(w, "invalid email or password", 401);
      return;
    }
    auto token = m.IssueToken(user->ID, user->Email, user->Role, user->SessionVersion);
    if (!token) {
      log.Error("failed to issue token", {{"error", token.error()}});
      InternalError(w);
      return;
    }
    writeToken(w, *token);
  };
}

Handler HandleLocalSession(const auth::Manager& m, bool loopback, log::Logger log,
                           store::Store& st) {
  return [&m, loopback, log, &st](Request& r, Response& w) {
    std::string reason;
    if (!loopback) {
      reason = "the control plane listens on a network address, so login is required";
    } else if (!m.LocalSessionsAllowed()) {
      reason = "login is required on this computer";
    } else {
      reason = auth::LocalRequestRefusal(m, r);
    }
    if (!reason.empty()) {
      log.Info(
          "local session refused",
          {{"reason", reason}, {"remote", r.remote_addr}, {"origin", r.headers.Get("Origin")}});
      httpserver::Error(w, "local access unavailable: " + reason, 403);
      return;
    }
    auto admin = st.GetAnyAdmin(r.ctx);
    if (!admin) {
      log.Error("local session admin lookup failed", {{"error", admin.error()}});
      InternalError(w);
      return;
    }
    auto token = m.IssueLocalToken(admin->ID, admin->Email, admin->Role, admin->SessionVersion);
    if (!token) {
      log.Error("local session token issuance failed", {{"error", token.error()}});
      InternalError(w);
      return;
    }
    writeToken(w, *token);
  };
}

Handler HandleGetMe(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto c = auth::ClaimsFromContext(r);
    if (!c) {
      httpserver::Error(w, "unauthorized", 401);
      return;
    }
    auto user = LoadOr404(w, log, st.GetUserByID(r.ctx, c->UserID), "user not found", "user");
    if (!user) return;
    httpserver::WriteJSON(w, 200, ToUserResponse(*user));
  };
}

Handler HandleChangePassword(store::Store& st, log::Logger log, const auth::Manager& m) {
  return [&st, log, &m](Request& r, Response& w) {
    auto c = auth::ClaimsFromContext(r);
    if (!c) {
      httpserver::Error(w, "unauthorized", 401);
      return;
    }
    auto body = DecodeObject(r);
    std::string current, next;
    if (!body || !body::String(*body, "currentPassword", current) ||
        !body::String(*body, "newPassword", next)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    if (next.size() < 8) {
      httpserver::Error(w, "new password must be at least 8 characters", 400);
      return;
    }
    if (next.size() > auth::kMaxPasswordBytes) {
      httpserver::Error(w, "new password must be at most 72 bytes", 400);
      return;
    }
    auto user = st.GetUserByID(r.ctx, c->UserID);
    if (!user) {
      log.Error("failed to load user", {{"error", user.error()}});
      InternalError(w);
      return;
    }
    if (!auth::CheckPassword(user->PasswordHash, current)) {
      httpserver::Error(w, "current password is incorrect", 401);
      return;
    }
    auto hash = auth::HashPassword(next);
    if (!hash) {
      log.Error("failed to hash password", {{"error", hash.error()}});
      InternalError(w);
      return;
    }
    if (auto ok = st.UpdateUserPassword(r.ctx, user->ID, *hash); !ok) {
      log.Error("failed to update password", {{"error", ok.error()}});
      InternalError(w);
      return;
    }
    auto fresh = st.GetUserByID(r.ctx, user->ID);
    if (!fresh) {
      log.Error("failed to reload user after password change", {{"error", fresh.error()}});
      InternalError(w);
      return;
    }
    auto token =
        c->Local ? m.IssueLocalToken(fresh->ID, fresh->Email, fresh->Role, fresh->SessionVersion)
                 : m.IssueToken(fresh->ID, fresh->Email, fresh->Role, fresh->SessionVersion);
    if (!token) {
      log.Error("failed to issue token after password change", {{"error", token.error()}});
      InternalError(w);
      return;
    }
    RecordAudit(r, log, st, "user.change_password", "user", fresh->ID,
                "Password changed for " + fresh->Email);
    writeToken(w, *token);
  };
}

Handler HandleGetAccessSettings(store::Store& st, log::Logger log, bool loopback) {
  return [&st, log, loopback](Request& r, Response& w) {
    auto require = st.RequireLocalLogin(r.ctx);
    if (!require) {
      log.Error("failed to load access settings", {{"error", require.error()}});
      InternalError(w);
      return;
    }
    writeAccess(w, *require, loopback);
  };
}

Handler HandleUpdateAccessSettings(store::Store& st, log::Logger log, auth::Manager& m,
                                   bool loopback) {
  return [&st, log, &m, loopback](Request& r, Response& w) {
    auto body = DecodeObject(r);
    std::optional<bool> require;
    std::string password;
    if (body) {
      auto it = body->find("requireLocalLogin");
      if (it != body->end() && it->is_boolean()) require = it->get<bool>();
      if (it != body->end() && !it->is_boolean() && !it->is_null()) body.reset();
    }
    if (body && !body::String(*body, "password", password)) body.reset();
    if (!body || !require) {
      httpserver::Error(w, "requireLocalLogin is required", 400);
      return;
    }
    if (*require) {
      auto c = auth::ClaimsFromContext(r);
      auto admin = c ? st.GetUserByID(r.ctx, c->UserID)
                     : Result<store::User>(std::unexpected(store::ErrNotFound));
      if (!admin) {
        log.Error("failed to load admin for access settings", {{"error", admin.error()}});
        InternalError(w);
        return;
      }
      if (!auth::CheckPassword(admin->PasswordHash, password)) {
        httpserver::Error(w, "admin password is incorrect", 401);
        return;
      }
    }
    if (auto ok = st.SetRequireLocalLogin(r.ctx, *require); !ok) {
      log.Error("failed to update access settings", {{"error", ok.error()}});
      InternalError(w);
      return;
    }
    m.SetLocalSessionsAllowed(loopback && !*require);
    RecordAudit(r, log, st, "settings.update_access", "settings", "access",
                *require ? "Login now required on this computer"
                         : "Login no longer required on this computer",
                nlohmann::json{{"requireLocalLogin", *require}});
    writeAccess(w, *require, loopback);
  };
}

}  // namespace vl::api
