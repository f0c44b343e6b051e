/*
 * Checks that a push webhook carries the repository's secret and reads from its JSON body which
 * refs moved. VerifyWebhook tries the signature, token header, Basic password and query parameter
 * in that order, and the first usable form decides: a later one cannot rescue a mismatch.
 * ParsePushEvent picks the payload layout from the event headers and falls back to the body's
 * `eventType` when there are none. The two share no state and parsing looks at no secret, so a
 * caller that relies on the sender's identity has to run VerifyWebhook first.
 */
#include "internal/shared/gitsource/webhook.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/shared/json/json.h"
#include "internal/shared/json/lenient.h"
#include "internal/shared/text/base64.h"

namespace vl::gitsource {
namespace {

constexpr std::string_view kZeroCommit = "0000000000000000000000000000000000000000";

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 0x7f can be; hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// SHA-256 gives 32 bytes, so the result is 64 hex digits, lower-case because of kHex. A signature
// sent in upper-case digits does not match it.
std::string hmacHex(std::string_view key, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xf];
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a space, %XX a byte; nullopt on a bad escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist. In "%27" i + 2 is 2, below the size 3, and the byte is 2 * 16 + 7
      // = 39, an apostrophe; "%2" ends here.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of query parameter `key`; pairs that do not decode (or hold a
// ";") are skipped.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The query moves past this pair before any `continue`, otherwise a skipped pair would be read
    // again forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = queryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    // A parameter without "=" has the empty value, and an empty value still ends the search:
    // "secret=&secret=x" yields "".
    auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!v) continue;
    return *v;
  }
  return "";
}

// The password of "Authorization: Basic ..." (nullopt when there are no such
// credentials).
std::optional<std::string> basicPassword(const WebhookRequest& req) {
  std::string auth = req.Header("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (auth.size() < kPrefix.size() ||
      !equalFold(std::string_view(auth).substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = Base64Decode(std::string_view(auth).substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // Only the first colon separates, so a password may hold colons: "u:a:b" gives "a:b". The user
  // name is ignored.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

using json::lenient::at;
using json::lenient::text;

}  // namespace

std::string WebhookRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool constantTimeCheck(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may have a null data pointer, so two empties are answered before CRYPTO_memcmp
  // is reached.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string shortRef(std::string_view name) {
  if (startsWith(name, "refs/heads/")) name.remove_prefix(11);
  if (startsWith(name, "refs/tags/")) name.remove_prefix(10);
  return std::string(name);
}

Status VerifyWebhook(const WebhookRequest& req, std::string_view body, std::string_view secret) {
  // This has to come first: constantTimeCheck finds two empty strings equal, so an empty Basic
  // password would otherwise pass.
  if (secret.empty()) return Failf("repository has no webhook secret");
  for (const char* h : {"X-Hub-Signature-256", "X-Hub-Signature"}) {
    std::string v = req.Header(h);
    // An "sha1=" value is passed over and the request goes on to the other forms; a "sha256=" one
    // settles the outcome.
    if (!startsWith(v, "sha256=")) continue;
    if (constantTimeCheck(hmacHex(secret, body), std::string_view(v).substr(7))) return Ok();
    return Failf("webhook signature mismatch");
  }
  if (std::string token = req.Header("X-Gitlab-Token"); !token.empty()) {
    if (constantTimeCheck(token, secret)) return Ok();
    return Failf("webhook secret mismatch");
  }
  if (auto password = basicPassword(req)) {
    if (constantTimeCheck(*password, secret)) return Ok();
    return Failf("webhook secret mismatch");
  }
  std::string q = queryValue(req.query, "secret");
  if (q.empty()) return Failf("webhook is missing a signature or secret");
  if (constantTimeCheck(q, secret)) return Ok();
  return Failf("webhook secret mismatch");
}

Result<std::vector<PushedRef>> ParsePushEvent(const WebhookRequest& req, std::string_view body) {
  std::vector<PushedRef> out;
  if (std::string ev = req.Header("X-GitHub-Event"); !ev.empty()) {
    // Other events return before the body is parsed, so a ping with a non-JSON body is no error.
    if (ev != "push") return out;
    auto j = json::Parse(body);
    if (!j) return Fail(j.error());
    std::string after = text(*j, "after");
    if (after == kZeroCommit) return out;
    out.push_back({shortRef(text(*j, "ref")), after});
    return out;
  }
  if (!req.Header("X-Gitlab-Event").empty()) {
    auto j = json::Parse(body);
    if (!j) return Fail(j.error());
    std::string kind = text(*j, "object_kind");
    if (kind != "push" && kind != "tag_push") return out;
    std::string commit = text(*j, "checkout_sha");
    // For a deleted branch checkout_sha is null, and `after` then holds the zeros filled in for
    // the missing commit.
    if (commit.empty()) commit = text(*j, "after");
    if (commit.empty() || commit == kZeroCommit) return out;
    out.push_back({shortRef(text(*j, "ref")), commit});
    return out;
  }
  if (std::string key = req.Header("X-Event-Key"); !key.empty()) {
    if (key != "repo:push") return out;
    auto j = json::Parse(body);
    if (!j) return Fail(j.error());
    const auto& changes = at(at(*j, "push"), "changes");
    if (!changes.is_array()) return out;
    for (const auto& ch : changes) {
      const auto& nw = at(ch, "new");
      // A deletion has null as its `new`, so there is no commit to report.
      if (!nw.is_object()) continue;
      out.push_back({text(nw, "name"), text(at(nw, "target"), "hash")});
    }
    return out;
  }
  // Without a known header the body itself must name the event, so invalid JSON fails here
  // whatever was sent.
  auto j = json::Parse(body);
  if (!j) return Fail(j.error());
  if (text(*j, "eventType") != "git.push") return out;
  const auto& updates = at(at(*j, "resource"), "refUpdates");
  if (!updates.is_array()) return out;
  for (const auto& u : updates) {
    std::string id = text(u, "newObjectId");
    if (id == kZeroCommit) continue;
    out.push_back({shortRef(text(u, "name")), id});
  }
  return out;
}

}  // namespace vl::gitsource
