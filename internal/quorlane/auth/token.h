#pragma once
// The server's token authority: signs session tokens (compact JWTs, HS256),
// checks presented ones with a live look-up of the user's role and session
// version, and holds the switch and the browser origins of password-less local
// access. No session table: a token stands by its signature, expiry and the
// user's current record. Knows nothing of HTTP: binding a token to a request
// (the bearer header, the local-request rule, the claims a handler reads) is
// the guard's (guard.h). One Manager serves every handler thread at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::auth {

inline const Error ErrInvalidToken = Error::Fixed("invalid or expired token");
inline const Error ErrAuthUnavailable = Error::Fixed("authentication temporarily unavailable");
// Between this package's guard and its look-up only: the request went to the
// handler pool, which answers it.
inline const Error ErrHandedOff = Error::Fixed("request handed to the handler pool");

inline constexpr std::chrono::hours kTokenLifetime{24};

struct Claims {
  std::string UserID;                // uid
  std::string Email;                 // email
  std::string Role;                  // role; the live role after authentication
  bool Local = false;                // local, omitted when false
  int64_t Version = 0;               // version, 1 in every issued token
  int64_t SessionVersion = 0;        // sv, omitted when 0
  std::optional<int64_t> ExpiresAt;  // exp, Unix seconds
  std::optional<int64_t> IssuedAt;   // iat
  std::optional<int64_t> NotBefore;  // nbf, never issued but honoured
};

// A user's current role and session version; an empty role with version 0
// stands for a user that no longer exists.
struct UserState {
  std::string Role;
  int64_t SessionVersion = 0;
  bool operator==(const UserState&) const = default;
};
using UserLookup = std::function<Result<UserState>(const Context& ctx, std::string_view user_id)>;

class UserCache;

// What checking a presented token asks of the request it came with.
struct Presented {
  // Whether the request comes from this computer; asked for local tokens only.
  std::function<bool()> from_this_computer;
  // Hands the request to another thread instead of waiting here for a user
  // look-up; false when it stays. Empty: the look-up is waited for.
  std::function<bool()> hand_off;
};

class Manager {
 public:
  // `secret` is the HMAC key, byte for byte; `lookup` may be empty.
  Manager(std::string secret, UserLookup lookup);
  // The same with the users' states kept between requests: a request whose
  // user is kept is answered without a look-up, so it may run inline.
  Manager(std::string secret, std::shared_ptr<UserCache> users);
  // No look-up at all: the token's own role stands.
  Manager(std::string secret, std::nullptr_t) : Manager(std::move(secret), UserLookup()) {}

  Result<std::string> IssueToken(std::string_view user_id, std::string_view email,
                                 std::string_view role, int64_t session_version) const;
  // ErrInvalidToken while local access is switched off.
  Result<std::string> IssueLocalToken(std::string_view user_id, std::string_view email,
                                      std::string_view role, int64_t session_version) const;

  // Signature, algorithm, expiry, version and the local switch; every refusal is
  // ErrInvalidToken.
  Result<Claims> ParseToken(std::string_view token) const;
  // ParseToken, the local-request rule for local tokens, then the live role and
  // session version (ErrAuthUnavailable when the look-up fails). A user not
  // kept is looked up under `ctx`, unless `from.hand_off` takes the request
  // (ErrHandedOff).
  Result<Claims> Authenticate(const Context& ctx, std::string_view token,
                              const Presented& from) const;

  void SetLocalSessionsAllowed(bool allowed) { local_allowed_.store(allowed); }
  bool LocalSessionsAllowed() const { return local_allowed_.load(); }

  // Replaces the allowed browser origins of local access; every entry must be a
  // bare http(s) origin on a loopback host, else nothing changes.
  Status SetDashboardOrigins(const std::vector<std::string>& origins);

  // Whether a browser origin is one of the dashboard origins.
  bool IsDashboardOrigin(std::string_view origin) const;

  // For tests: where "now" comes from when issuing and checking expiry.
  void SetClock(std::function<std::chrono::system_clock::time_point()> now) {
    now_ = std::move(now);
  }

 private:
  Result<std::string> issue(std::string_view user_id, std::string_view email, std::string_view role,
                            int64_t session_version, bool local) const;
  // The signature and claims of `token`, before the checks that depend on the time
  // and the local switch.
  Result<Claims> decode(std::string_view token) const;
  const uint64_t id_;  // tells this manager's remembered tokens from another's
  std::string secret_;
  UserLookup lookup_;
  std::shared_ptr<UserCache> users_;
  std::atomic<bool> local_allowed_{false};
  std::atomic<std::shared_ptr<const std::set<std::string>>> origins_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

// "localhost" in any case, or an IP address (no brackets, no zone) in
// 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool IsLoopbackHost(std::string_view host);

// "scheme://host:port" in lower case with the default port made explicit;
// "must be a bare http(s) origin" for anything with a path, query, user etc.
Result<std::string> NormalizeOrigin(std::string_view origin);

}  // namespace vl::auth
