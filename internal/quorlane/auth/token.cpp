/*
 * Issues and checks HMAC-signed session tokens. Issuing builds the claims, signs the encoded
 * header and payload, and appends the signature. Checking runs in layers: the signature and
 * claims, which can be remembered per thread, then the time and local-access checks made on each
 * call, then the caller's origin and the user's current state. Refusals of a token share one
 * error, while a failed user look-up has its own, so callers can tell a bad token from an outage.
 */
#include "internal/quorlane/auth/token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <atomic>

#include <nlohmann/json.hpp>

#include "internal/quorlane/auth/user_cache.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/base64.h"
#include "internal/shared/text/ids.h"

namespace vl::auth {

namespace {

// {"alg":"HS256","typ":"JWT"}
constexpr std::string_view kHeaderHS256 = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // The length comes from the digest: 32, 48 or 64 bytes for SHA-256, SHA-384 and SHA-512.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  return hmac(EVP_sha256(), key, data);
}

// The HMAC family only: the header picks the hash, never the key, and
// "none" or an asymmetric algorithm never verifies.
const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A NumericDate: an integer or fractional number of seconds.
std::optional<int64_t> numericDate(const nlohmann::json& j, const char* key, bool& bad) {
  // An absent or null claim gives nullopt and leaves `bad` alone; a value of another type sets it.
  // The flag is never cleared here, so one flag can serve several claims in a row.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) {
    bad = true;
    return std::nullopt;
  }
  // The fraction is dropped: 1700000000.9 becomes 1700000000.
  return static_cast<int64_t>(it->get<double>());
}

uint64_t nextManagerID() {
  // Numbering starts at 1, so an unused slot, whose manager is 0, matches no manager. A number is
  // also not reused as a freed object's address could be.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// The last tokens each thread verified. A busy client sends the same token on
// every request, and its signature and claims never change: only the time and
// switch checks must run again. Kept per thread so that no request waits on
// another for it; failures are never kept.
struct VerifiedToken {
  uint64_t manager = 0;
  std::string token;
  Claims claims;
};
constexpr size_t kVerifiedPerThread = 4;
constexpr size_t kMaxRememberedToken = 4096;  // longer ones are verified every time
// Slots are refilled in turn, whichever was used last: with four slots, the fifth token kept
// overwrites the first.
thread_local std::array<VerifiedToken, kVerifiedPerThread> t_verified;
thread_local size_t t_verified_next = 0;

}  // namespace

Manager::Manager(std::string secret, UserLookup lookup)
    : id_(nextManagerID()),
      secret_(std::move(secret)),
      lookup_(std::move(lookup)),
      origins_(std::make_shared<const std::set<std::string>>()),
      now_([] { return std::chrono::system_clock::now(); }) {}

Manager::Manager(std::string secret, std::shared_ptr<UserCache> users)
    : Manager(std::move(secret), UserLookup()) {
  // lookup_ stays empty here, so states come from the cache; with a null cache too, the token's
  // own role stands.
  users_ = std::move(users);
}

Result<std::string> Manager::issue(std::string_view user_id, std::string_view email,
                                   std::string_view role, int64_t session_version,
                                   bool local) const {
  int64_t iat = unixSeconds(now_());
  int64_t exp = iat + std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime).count();
  // The ordered type writes the claims in the order they are added; the plain json type would sort
  // them by key.
  nlohmann::ordered_json c = nlohmann::ordered_json::object();
  c["uid"] = user_id;
  c["email"] = email;
  c["role"] = role;
  if (local) c["local"] = true;
  c["version"] = 1;
  if (session_version != 0) c["sv"] = session_version;
  c["exp"] = exp;
  c["iat"] = iat;
  // The signature covers the encoded text "header.payload", so the fixed header must go on naming
  // the same hash that signs below.
  std::string signing(kHeaderHS256);
  signing += '.';
  signing += Base64URLEncode(json::Dump(c));
  std::string sig = Base64URLEncode(hmacSHA256(secret_, signing));
  return signing + "." + sig;
}

Result<std::string> Manager::IssueToken(std::string_view user_id, std::string_view email,
                                        std::string_view role, int64_t session_version) const {
  return issue(user_id, email, role, session_version, false);
}

Result<std::string> Manager::IssueLocalToken(std::string_view user_id, std::string_view email,
                                             std::string_view role, int64_t session_version) const {
  if (!LocalSessionsAllowed()) return Fail(ErrInvalidToken);
  return issue(user_id, email, role, session_version, true);
}

Result<Claims> Manager::ParseToken(std::string_view token) const {
  Claims c;
  // The whole token is compared, signature included, so a changed signature misses and is verified
  // afresh. The manager id matters because another manager on this thread may hold a different
  // secret.
  auto it = std::find_if(t_verified.begin(), t_verified.end(), [&](const VerifiedToken& v) {
    return v.manager == id_ && v.token == token;
  });
  if (it != t_verified.end()) {
    c = it->claims;
  } else {
    auto d = decode(token);
    if (!d) return d;
    c = std::move(*d);
    if (token.size() <= kMaxRememberedToken) {
      // Stored before the time checks below, so an expired token may be kept; it is still refused,
      // because those checks also run on a hit.
      VerifiedToken& slot = t_verified[t_verified_next++ % kVerifiedPerThread];
      slot.manager = id_;
      slot.token.assign(token);
      slot.claims = c;
    }
  }
  int64_t now = unixSeconds(now_());
  // The expiry second itself is already too late, while the not-before second is allowed: with exp
  // 100 a token passes at 99 and fails at 100; with nbf 100 it passes at 100.
  if (c.ExpiresAt && now >= *c.ExpiresAt) return Fail(ErrInvalidToken);
  if (c.NotBefore && now < *c.NotBefore) return Fail(ErrInvalidToken);
  if (c.Local && !LocalSessionsAllowed()) return Fail(ErrInvalidToken);
  return c;
}

Result<Claims> Manager::decode(std::string_view token) const {
  auto invalid = [] { return Fail(ErrInvalidToken); };
  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return invalid();
  auto dot2 = token.find('.', dot1 + 1);
  // Exactly two dots are accepted, which gives three parts.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return invalid();
  std::string_view header_b64 = token.substr(0, dot1);
  // The signed part is taken as received, not encoded again, since another encoding of the same
  // JSON would give a different HMAC.
  std::string_view signing = token.substr(0, dot2);
  std::string_view sig_b64 = token.substr(dot2 + 1);

  // Tokens are issued as HS256; HS384 and HS512 under the same secret verify too.
  auto header_text = Base64URLDecode(header_b64);
  if (!header_text) return invalid();
  auto header = json::Parse(*header_text);
  if (!header || !header->is_object()) return invalid();
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return invalid();
  const EVP_MD* md = hmacDigest(alg->get<std::string>());
  if (!md) return invalid();
  auto sig = Base64URLDecode(sig_b64);
  // The payload is decoded and parsed only after this check, so its claims come from a holder of
  // the secret. The comparison takes constant time so that its duration does not tell how many
  // bytes matched.
  if (!sig || !ConstantTimeEqual(*sig, hmac(md, secret_, signing))) return invalid();

  auto payload_text = Base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload_text) return invalid();
  auto payload = json::Parse(*payload_text);
  if (!payload || !payload->is_object()) return invalid();
  const auto& p = *payload;
  Claims c;
  // False means the wrong type only; an absent or null claim returns true and leaves the field at
  // its default.
  auto text = [&](const char* key, std::string& out) {
    auto it = p.find(key);
    if (it == p.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto integer = [&](const char* key, int64_t& out) {
    auto it = p.find(key);
    if (it == p.end() || it->is_null()) return true;
    // A number written as 1.0 is parsed as floating point and refused.
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!text("uid", c.UserID) || !text("email", c.Email) || !text("role", c.Role) ||
      !integer("version", c.Version) || !integer("sv", c.SessionVersion))
    return invalid();
  if (auto it = p.find("local"); it != p.end() && !it->is_null()) {
    if (!it->is_boolean()) return invalid();
    c.Local = it->get<bool>();
  }
  bool bad = false;
  c.ExpiresAt = numericDate(p, "exp", bad);
  c.IssuedAt = numericDate(p, "iat", bad);
  c.NotBefore = numericDate(p, "nbf", bad);
  if (bad) return invalid();
  // A token without a version keeps the default 0 and is refused here.
  if (c.Version != 1) return invalid();
  return c;
}

Result<Claims> Manager::Authenticate(const Context& ctx, std::string_view token,
                                     const Presented& from) const {
  auto c = ParseToken(token);
  if (!c) return c;
  // A missing callback counts as "not from this computer", so a local token is then refused.
  if (c->Local && !(from.from_this_computer && from.from_this_computer()))
    return Fail(ErrInvalidToken);
  if (lookup_ || users_) {
    // Only a kept answer is had without waiting; an inline request that
    // needs a look-up goes to the pool for it.
    std::optional<UserState> kept = users_ ? users_->Peek(c->UserID) : std::nullopt;
    Result<UserState> state = UserState{};
    if (kept) {
      state = std::move(*kept);
    } else if (from.hand_off && from.hand_off()) {
      return Fail(ErrHandedOff);
    } else {
      state = users_ ? users_->Lookup(ctx, c->UserID) : lookup_(ctx, c->UserID);
    }
    if (!state)
      return Fail(Wrap(state.error(), ErrAuthUnavailable.Message()).Also(ErrAuthUnavailable));
    // The current role replaces the one in the token, so a role change takes effect without a new
    // token.
    c->Role = state->Role;
    // State version 0 skips the comparison. A token without "sv" counts as version 1: it passes
    // while the user is at 1 and fails once the user is at 2.
    if (state->SessionVersion != 0) {
      int64_t sv = c->SessionVersion == 0 ? 1 : c->SessionVersion;
      if (sv != state->SessionVersion) return Fail(ErrInvalidToken);
    }
  }
  // Also turns away a user who no longer exists: that state has version 0, which skips the check
  // above, but its role is empty.
  if (c->Role != "admin" && c->Role != "viewer") return Fail(ErrInvalidToken);
  return c;
}

}  // namespace vl::auth
