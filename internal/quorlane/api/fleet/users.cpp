// User administration: the admin-only routes that keep at least one admin.
#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/records.h"
#include "internal/quorlane/api/fleet/fleet.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/auth/passwords.h"
#include "internal/quorlane/store/store.h"

namespace vl::api {

namespace {

// The marks that an atom may hold besides letters and digits. The dot and the @ are left out on
// purpose of the checks below: isDotAtom places the dots, and an @ inside a part must fail.
constexpr std::string_view kAtextSpecials = "!#$%&'*+-/=?^_`{|}~";

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// may hold for bytes from 0x80 up. Those bytes are accepted one by one, without checking that they
// form valid UTF-8.
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in addresses
  if (std::isalnum(c)) return true;
  return kAtextSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

// A dot-atom: atoms of atext joined by single dots.
bool isDotAtom(std::string_view s) {
  // Refuses an empty part, ".ann" and "ann."; the loop then has only doubled dots, as in
  // "ann..lee", and foreign characters left to find.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!isAtext(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return true;
}

// Holds a value for every request, which is why the callers dereference it without a check.
std::optional<std::string> userIDFromPath(const Request& r) {
  return std::string(r.PathValue("id"));
}

}  // namespace

// A bare address: no display name, brackets, comments or blanks; a dot-atom
// local part (a quoted one never equals its own parse) and a domain that has a
// dot and does not end with one.
bool IsValidEmail(std::string_view email) {
  auto at = email.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = email.substr(0, at);
  std::string_view domain = email.substr(at + 1);
  if (!isDotAtom(local) || !isDotAtom(domain)) return false;
  std::string_view after_first = email.substr(email.find('@') + 1);
  return after_first.find('.') != std::string_view::npos && !after_first.ends_with(".");
}

// The match is exact, so "Admin" is refused. A new role has to be added here and in the error
// texts of the create and role routes.
bool IsValidRole(std::string_view role) {
  return role == "admin" || role == "viewer";
}

Handler HandleListUsers(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto users = st.ListUsers(r.ctx);
    if (!users) {
      log.Error("failed to list users", {{"error", users.error()}});
      InternalError(w);
      return;
    }
    // Starts as an array, so a list without users is sent as [].
    OJson out = OJson::array();
    for (const auto& u : *users) out.push_back(ToUserResponse(u));
    httpserver::WriteJSON(w, 200, out);
  };
}

Handler HandleCreateUser(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto body = DecodeObject(r);
    std::string email, password, role;
    // The order matters: a failed decode stops the chain before the body is dereferenced.
    if (!body || !body::String(*body, "email", email) ||
        !body::String(*body, "password", password) || !body::String(*body, "role", role)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    if (email.empty() || password.size() < 8) {
      httpserver::Error(w, "email is required and password must be at least 8 characters", 400);
      return;
    }
    // size() counts bytes, so accented letters use up the limit faster than plain ones. The 72 in
    // the message is written out and has to change along with kMaxPasswordBytes.
    if (password.size() > auth::kMaxPasswordBytes) {
      httpserver::Error(w, "password must be at most 72 bytes", 400);
      return;
    }
    if (!IsValidEmail(email)) {
      httpserver::Error(w, "email must be a valid address, like name@example.com", 400);
      return;
    }
    if (!IsValidRole(role)) {
      httpserver::Error(w, "role must be 'admin' or 'viewer'", 400);
      return;
    }
    // Hashing a password is slow by design, so it waits until the cheap checks have passed.
    auto hash = auth::HashPassword(password);
    if (!hash) {
      log.Error("failed to hash password", {{"error", hash.error()}});
      InternalError(w);
      return;
    }
    auto id = st.CreateUser(r.ctx, email, *hash, role);
    if (!id) {
      // There is no lookup beforehand: the store reports the duplicate from the insert itself, so
      // a second request for the same address gets 409 even when both arrive together.
      if (id.error().Is(store::ErrEmailInUse)) {
        httpserver::Error(w, "email already in use", 409);
        return;
      }
      log.Error("failed to create user", {{"error", id.error()}});
      InternalError(w);
      return;
    }
    // The audit entry names the email and role but leaves out the password and its hash.
    RecordAudit(r, log, st, "user.create", "user", *id, "User " + email + " created as " + role,
                nlohmann::json{{"email", email}, {"role", role}});
    OJson out = OJson::object();
    out["id"] = *id;
    httpserver::WriteJSON(w, 201, out);
  };
}

Handler HandleUpdateUserRole(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto body = DecodeObject(r);
    std::string role;
    if (!body || !body::String(*body, "role", role)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    if (!IsValidRole(role)) {
      httpserver::Error(w, "role must be 'admin' or 'viewer'", 400);
      return;
    }
    std::string id = *userIDFromPath(r);
    // The store checks for the last admin and changes the role in one locked
    // transaction, so two concurrent demotions cannot both pass the check.
    auto user = st.UpdateUserRoleKeepingAdmin(r.ctx, id, role);
    if (!user) {
      if (user.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "user not found", 404);
        return;
      }
      if (user.error().Is(store::ErrLastAdmin)) {
        httpserver::Error(w, "cannot demote the last remaining admin", 400);
        return;
      }
      log.Error("failed to update user role", {{"error", user.error()}});
      InternalError(w);
      return;
    }
    // The returned user still has the role from before the change, which supplies the "from"
    // value. For a viewer made admin the entry reads "changed from viewer to admin".
    RecordAudit(r, log, st, "user.update_role", "user", id,
                "Role of " + user->Email + " changed from " + user->Role + " to " + role,
                nlohmann::json{{"email", user->Email}, {"from", user->Role}, {"to", role}});
    w.status = 204;
  };
}

Handler HandleResetUserPassword(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto body = DecodeObject(r);
    std::string password;
    if (!body || !body::String(*body, "password", password)) {
      httpserver::Error(w, "invalid request body", 400);
      return;
    }
    // The same length limits as when a user is created; keep the two routes in step.
    if (password.size() < 8) {
      httpserver::Error(w, "password must be at least 8 characters", 400);
      return;
    }
    if (password.size() > auth::kMaxPasswordBytes) {
      httpserver::Error(w, "password must be at most 72 bytes", 400);
      return;
    }
    std::string id = *userIDFromPath(r);
    // LoadOr404 has already written the answer when it gives nothing back, so the handler just
    // returns. The user is loaded for the email in the audit entry.
    auto user = LoadOr404(w, log, st.GetUserByID(r.ctx, id), "user not found", "user");
    if (!user) return;
    auto hash = auth::HashPassword(password);
    if (!hash) {
      log.Error("failed to hash password", {{"error", hash.error()}});
      InternalError(w);
      return;
    }
    if (auto ok = st.UpdateUserPassword(r.ctx, id, *hash); !ok) {
      // The user may have been deleted while the password was being hashed.
      if (ok.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "user not found", 404);
        return;
      }
      log.Error("failed to reset password", {{"error", ok.error()}});
      InternalError(w);
      return;
    }
    // No session is ended by a separate step here. That comes with UpdateUserPassword: the stream
    // test shows that a token issued before the call is refused after it.
    RecordAudit(r, log, st, "user.reset_password", "user", id,
                "Password reset for " + user->Email + "; their sessions were signed out");
    w.status = 204;
  };
}

Handler HandleDeleteUser(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    // The caller's own ID is needed for the comparison below, so a request without claims stops
    // here.
    auto c = auth::ClaimsFromContext(r);
    if (!c) {
      httpserver::Error(w, "unauthorized", 401);
      return;
    }
    std::string id = *userIDFromPath(r);
    // The path may spell the same id in upper case.
    if (httpserver::EqualFoldASCII(id, c->UserID)) {
      httpserver::Error(w, "cannot delete your own account", 400);
      return;
    }
    // Checked and deleted in one locked transaction, as for role changes.
    auto user = st.DeleteUserKeepingAdmin(r.ctx, id);
    if (!user) {
      if (user.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "user not found", 404);
        return;
      }
      if (user.error().Is(store::ErrLastAdmin)) {
        httpserver::Error(w, "cannot delete the last remaining admin", 400);
        return;
      }
      log.Error("failed to delete user", {{"error", user.error()}});
      InternalError(w);
      return;
    }
    // The row is gone by now; the email and role come from the user that the delete returned.
    RecordAudit(r, log, st, "user.delete", "user", id, "User " + user->Email + " deleted",
                nlohmann::json{{"email", user->Email}, {"role", user->Role}});
    w.status = 204;
  };
}

}  // namespace vl::api
