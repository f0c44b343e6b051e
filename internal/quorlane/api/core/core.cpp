// Sign-in, the caller's own account, the local-access setting and the health check.
#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/core/records.h"
#include "internal/quorlane/auth/passwords.h"
#include "internal/quorlane/auth/token.h"
#include "internal/quorlane/store/store.h"

namespace vl::api {

std::optional<nlohmann::json> DecodeObject(const Request& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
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

Handler HandleReadiness(PingFunc ping) {
  return [ping = std::move(ping)](Request& r, Response& w) {
    auto [ctx, cancel] = Context::WithTimeout(r.ctx, std::chrono::seconds(2));
    auto ok = ping(ctx);
    cancel();
    OJson j = OJson::object();
    j["service"] = "vantorelwick";
    if (ok) {
      j["status"] = "ready";
      j["version"] = "1.0.0";
      httpserver::WriteJSON(w, 200, j);
    } else {
      j["status"] = "unavailable";
      httpserver::WriteJSON(w, 503, j);
    }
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
      reason = m.LocalRequestRefusal(r);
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
