/*
 * Talks to container registries over their HTTP API and to the Docker Hub search service, to
 * resolve digests, list platforms and tags, and search for names. The registry calls build a
 * Session, which picks the scheme, answers a 401 challenge and keeps the authorization it earned
 * for later requests of the same call. Requests run through get, which makes one libcurl transfer
 * per redirect hop and decides anew for each hop whether credentials and private addresses are
 * allowed. Many failures carry a Failure detail, from which the functions at the end work out what
 * a reader may see.
 */
#include "internal/quorlane/registryclient/registryclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/shared/imageref/imageref.h"
#include "internal/shared/json/json.h"
#include "internal/shared/json/lenient.h"
#include "internal/shared/netaddr/ip.h"
#include "internal/shared/outbound/outbound.h"
#include "internal/shared/text/ids.h"

namespace vl::registryclient {

// An empty description, a zero star count and a false official flag are left out, so a reader must
// take a missing key as that default.
void to_json(nlohmann::json& j, const SearchResult& r) {
  j = nlohmann::json{{"name", r.Name}};
  if (!r.Description.empty()) j["description"] = r.Description;
  if (r.StarCount != 0) j["starCount"] = r.StarCount;
  if (r.Official) j["official"] = true;
}

namespace {

// Platforms compares a manifest's media type with these four: the index types list one entry per
// platform, the schema 1 types hold the architecture themselves, and whatever else comes is read
// as a single image with a configuration blob.
constexpr std::string_view kIndexOCI = "application/vnd.oci.image.index.v1+json";
constexpr std::string_view kIndexDocker =
    "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr std::string_view kSchema1 = "application/vnd.docker.distribution.manifest.v1+json";
constexpr std::string_view kSchema1Signed =
    "application/vnd.docker.distribution.manifest.v1+prettyjws";
// A whole header line, handed to libcurl as it stands. The index types are in it so that a
// multi-platform image can be answered with its index, whose entries Platforms reads.
constexpr const char* kManifestAccept =
    "Accept: application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.v1+prettyjws, "
    "application/vnd.docker.distribution.manifest.v1+json";
// Counts redirects followed, not requests: hops 0 to 5 make up to six requests, and a redirect in
// answer to the sixth is an error.
constexpr int kMaxRedirects = 5;

// libcurl's global setup has to be finished before a handle is used; call_once also makes threads
// that arrive together wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string cut(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.remove_suffix(1);
  if (s.size() <= kMaxErrorText) return std::string(s);
  return std::string(s.substr(0, kMaxErrorText)) + "…";
}

// The URL without any "user:password@" in its authority: error texts reach
// viewers and logs.
std::string shown(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  std::string out(url);
  if (at != std::string_view::npos) out.erase(start, at + 1);
  return cut(out);
}

// What kind of failure an error is, kept beside its text for ViewerText.
// `where` is the "GET <url>: " that opens the text: the URL may be a
// recorded registry's internal address, kept for the log only.
struct Failure {
  enum Kind { kAddress, kTooLarge, kUnreachable, kStatus, kAnswer } kind;
  long status = 0;
  std::string where;
};
Error tagged(Error e, Failure::Kind kind, long status = 0) {
  std::string where;
  if (e.Message().starts_with("GET ")) {
    auto colon = e.Message().find(": ");
    if (colon != std::string::npos) where = e.Message().substr(0, colon + 2);
  }
  e.WithDetail(Failure{kind, status, std::move(where)});
  return e;
}

// Which addresses a connection may go to: public ones always; loopback and
// private networks only on the host of a registry an admin recorded; never
// link-local, unspecified, multicast or broadcast.
enum class AddrClass { kOK, kLoopback, kRefused };

// kLoopback stands for private networks as well, since both depend on the same permission. A scope
// not named here is refused, so one added to the enum later stays refused until it is listed.
AddrClass classify(const netaddr::IPAddress& a) {
  switch (netaddr::ScopeOf(a)) {
    case netaddr::Scope::kPublic:
      return AddrClass::kOK;
    case netaddr::Scope::kPrivate:
    case netaddr::Scope::kLoopback:
      return AddrClass::kLoopback;
    default:
      return AddrClass::kRefused;
  }
}

// What get and its callbacks share for one hop. get fills the first three fields before the
// transfer, and ctx must be set because onProgress dereferences it. The callbacks fill the rest,
// from which get builds the Response or picks the error.
struct Transfer {
  const Context* ctx = nullptr;
  size_t max_body = 0;
  bool allow_loopback = false;
  std::string body;
  bool capped = false;
  std::string refused;  // the address the guard refused
  std::string status_line;
  std::map<std::string, std::string> headers;  // lower-case names, last value
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // A body of exactly max_body bytes still fits. Returning 0 for a non-empty block makes libcurl
  // end the transfer with a write error, and capped lets get report that as too large instead of
  // unreachable.
  if (t->body.size() + len > t->max_body) {
    t->capped = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a 100 Continue, say): forget the previous headers.
    t->headers.clear();
    auto sp = line.find(' ');
    t->status_line = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    return len;
  }
  auto colon = line.find(':');
  // Ignored lines still return len, because another value makes libcurl abort. The map stops
  // changing once it holds 201 names, and each value is cut to 8192 bytes, which bounds what a
  // peer can make us store.
  if (colon == std::string_view::npos || t->headers.size() > 200) return len;
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  t->headers[lower(line.substr(0, colon))] = std::string(v.substr(0, 8192));
  return len;
}

// libcurl calls this during the transfer, and a non-zero result aborts it, so cancelling the
// context also ends a request that is still waiting for data.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// Judged on the address libcurl is about to connect to, whatever name led
// there: no second lookup can get past it.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  auto ip = netaddr::IPAddress::FromSockaddr(&addr->addr);
  // An address that is not IP has no class and is refused. CURL_SOCKET_BAD fails this connection,
  // though libcurl may go on to another address of the same name; get therefore looks at refused
  // only when the whole transfer has failed.
  auto c = ip ? classify(*ip) : AddrClass::kRefused;
  if (c == AddrClass::kRefused || (c == AddrClass::kLoopback && !t->allow_loopback)) {
    t->refused = ip ? ip->String() : "a non-IP address";
    return CURL_SOCKET_BAD;
  }
  return outbound::OpenSocket(addr->family, addr->socktype, addr->protocol);
}

struct Response {
  long status = 0;
  std::string status_line;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string url;  // after redirects
  // The name must be in lower case, as onHeader stores it. A missing header and an empty one both
  // give an empty string.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct URLParts {
  std::string scheme, host;  // lower case, host without brackets
  std::string authority;     // host:port, the port always written
  std::string Authority() const { return authority; }
};

std::optional<URLParts> partsOf(const std::string& url) {
  auto u = outbound::ReadURL(url);
  if (!u) return std::nullopt;
  return URLParts{lower(u->scheme), lower(u->host), lower(u->Authority())};
}

// Searches from the right because an IPv6 authority such as "[::1]:5000" has colons in its host
// too. This relies on the port being written in each authority.
std::string_view portOf(const URLParts& u) {
  std::string_view a = u.authority;
  return a.substr(a.rfind(':') + 1);
}

// Whether a token service may receive the registry's credentials: only the
// registry's own scheme, host and port (another port of the same host is
// another service), or Docker Hub's token service over HTTPS for Docker Hub.
bool trustedTokenService(const URLParts& registry, const URLParts& realm) {
  if (registry.scheme == realm.scheme && outbound::SameHost(registry.host, realm.host) &&
      portOf(registry) == portOf(realm))
    return true;
  auto hub = [](std::string_view h) {
    return outbound::SameHost(h, "registry-1.docker.io") || outbound::SameHost(h, "docker.io") ||
           outbound::SameHost(h, "index.docker.io");
  };
  // Docker Hub's token service has a host of its own, so the rule above cannot cover it. HTTPS is
  // required here so that the credentials do not travel in the clear.
  return hub(registry.host) && realm.scheme == "https" &&
         outbound::SameHost(realm.host, "auth.docker.io");
}

// `ref` resolved against `base` (a Location or Link target).
std::optional<std::string> resolveURL(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string s(out);
  curl_free(out);
  if (!s.starts_with("http://") && !s.starts_with("https://")) return std::nullopt;
  return s;
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  // unsigned char keeps bytes above 127 positive, so each gives two hex digits: "a b/é" in UTF-8
  // becomes "a+b%2F%C3%A9". The plus sign for a space is the form encoding of query strings, so
  // the result does not suit a path.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// One GET. `auth` is a whole Authorization header value, sent only while the
// request stays on `auth_authority`; loopback and private addresses are
// allowed only while it stays on `private_authority` (the host and port an
// admin recorded; empty: nowhere). Redirects are followed here so that both
// rules see every hop: one to another host or port goes on as a request to
// a stranger, without credentials and to public addresses only.
Result<Response> get(const Context& ctx, const Options& o, std::string url,
                     const std::vector<std::string>& extra_headers, const std::string& auth,
                     const std::string& auth_authority, const std::string& private_authority,
                     size_t max_body, bool head = false) {
  globalInit();
  // Each hop gets a new handle and a new Transfer, so no header, body or open connection carries
  // over, and onOpenSocket judges the address of each hop.
  for (int hop = 0;; ++hop) {
    auto parts = partsOf(url);
    if (!parts) return Failf("invalid url {:?}", shown(url));
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return Fail(Error("failed to start an HTTP request"));
    Transfer t;
    t.ctx = &ctx;
    t.max_body = max_body;
    // An empty private_authority means nowhere, hence the first test. This and the credentials
    // test below look at the URL about to be requested, so a redirect away loses both permissions
    // and one back to the same authority regains them.
    t.allow_loopback = !private_authority.empty() && parts->Authority() == private_authority;
    curl_slist* hdrs = nullptr;
    for (const auto& x : extra_headers) hdrs = curl_slist_append(hdrs, x.c_str());
    if (!auth.empty() && parts->Authority() == auth_authority) {
      hdrs = curl_slist_append(hdrs, ("Authorization: " + auth).c_str());
    }
    // libcurl does not copy the header list, so it must live until the transfer is done; hold
    // frees it at the end of each hop, on return and on continue alike.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(hdrs, curl_slist_free_all);
    long timeout = static_cast<long>(o.CallTimeout.count());
    if (auto rem = ctx.Remaining()) {
      long r =
          static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count());
      // The shorter of the call's limit and the context's remaining time wins: 10000 ms against
      // 250 ms left gives 250. The floor of 1 matters because libcurl reads a timeout of 0 as no
      // limit, which would turn an expired context into an endless request.
      timeout = std::max(1L, std::min(timeout, r));
    }
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    if (head) curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl must not follow redirects by itself, or the tests made above for each hop would be
    // skipped.
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "vl-quorlane");
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeout);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(o.ConnectTimeout.count()));
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETDATA, &t);
    // Ends the transfer early when the server announces a larger size; a body sent without a
    // length is caught by onWrite instead.
    curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
    CURLcode rc = curl_easy_perform(h.get());
    if (rc != CURLE_OK) {
      // The order matters: a refused address or an exceeded limit also appears as an ordinary
      // libcurl failure, so our own marks are read first, then the context, and only what is left
      // counts as unreachable.
      if (!t.refused.empty())
        return Fail(
            tagged(Errorf("GET {}: connecting to address {} is not allowed", shown(url), t.refused),
                   Failure::kAddress));
      if (t.capped || rc == CURLE_FILESIZE_EXCEEDED)
        return Fail(tagged(Errorf("GET {}: response larger than {} bytes", shown(url), max_body),
                           Failure::kTooLarge));
      if (ctx.Done()) return Fail(ctx.ErrOrCanceled());
      // Our own words: libcurl's message names addresses and ports.
      long os_errno = 0;
      curl_easy_getinfo(h.get(), CURLINFO_OS_ERRNO, &os_errno);
      return Fail(tagged(Errorf("GET {}: could not reach the registry: {}", shown(url),
                                outbound::TransferFailure(rc, os_errno)),
                         Failure::kUnreachable));
    }
    Response r;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
    r.status_line = t.status_line;
    r.body = std::move(t.body);
    r.headers = std::move(t.headers);
    r.url = url;
    // 304 is no redirect, and a 3xx answer without a Location goes back to the caller as it is,
    // who then sees a status other than 200.
    if (r.status >= 300 && r.status < 400 && r.status != 304 && !r.Header("location").empty()) {
      if (hop >= kMaxRedirects) return Failf("GET {}: stopped after {} redirects", shown(url), hop);
      auto next = resolveURL(url, r.Header("location"));
      if (!next) return Failf("GET {}: invalid redirect", shown(url));
      url = *next;
      continue;
    }
    return r;
  }
}

// The parameters of one WWW-Authenticate challenge: scheme and key="value" pairs.
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> params;
};

// The header Bearer service="r",scope="repository:a:pull,push" gives the scheme "bearer" and two
// parameters, because the comma inside the quotes belongs to the value. A header without a space
// gives a scheme alone, and a missing header an empty scheme, which Session::Get turns into a
// status error. A repeated key keeps its last value.
Challenge parseChallenge(std::string_view v) {
  Challenge c;
  auto sp = v.find(' ');
  c.scheme = lower(v.substr(0, sp));
  if (sp == std::string_view::npos) return c;
  v.remove_prefix(sp + 1);
  while (!v.empty()) {
    while (!v.empty() && (v.front() == ' ' || v.front() == ',')) v.remove_prefix(1);
    auto eq = v.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = lower(v.substr(0, eq));
    v.remove_prefix(eq + 1);
    std::string val;
    if (!v.empty() && v.front() == '"') {
      v.remove_prefix(1);
      while (!v.empty() && v.front() != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (v.front() == '\\' && v.size() > 1) v.remove_prefix(1);
        val += v.front();
        v.remove_prefix(1);
      }
      if (!v.empty()) v.remove_prefix(1);
    } else {
      auto end = v.find(',');
      val = std::string(v.substr(0, end));
      v.remove_prefix(end == std::string_view::npos ? v.size() : end);
    }
    c.params[key] = val;
  }
  return c;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes become four groups of 6 bits, taken from the top: "a:b" is 0x613A62, whose groups
  // 24, 19, 41 and 34 give "YTpi". One or two bytes left over are extended with zero bits and the
  // text is filled up with "==" or "=".
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(n >> k) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// The registry's error answer, as the distribution protocol words it.
Error statusError(const Response& r) {
  auto j = vl::json::TryParse(r.body);
  if (j.is_object() && j.contains("errors") && j["errors"].is_array() && !j["errors"].empty()) {
    std::string text;
    for (const auto& e : j["errors"]) {
      if (!e.is_object()) continue;
      if (!text.empty()) text += "; ";
      text += e.value("code", std::string()) + ": " + e.value("message", std::string());
    }
    if (!text.empty())
      return tagged(Error(cut(fmt::format("GET {}: {}", shown(r.url), text))), Failure::kStatus,
                    r.status);
  }
  std::string line = r.status_line.empty() ? std::to_string(r.status) : r.status_line;
  // The status only: the body is the peer's, whoever it is.
  return tagged(Error(fmt::format("GET {}: unexpected status code {}", shown(r.url), cut(line))),
                Failure::kStatus, r.status);
}

// A registry API session: the scheme and host of one registry, and the
// authorization the challenges earned (kept for the pages of one listing).
class Session {
 public:
  Session(const Context& ctx, const Options& o, std::string host, const Access& a)
      : ctx_(ctx), o_(o), host_(std::move(host)), a_(a) {
    // The engine's rule: plain HTTP for loopback and private literal
    // addresses, HTTPS for everything else.
    std::string h = lower(host_);
    auto colon = h.rfind(':');
    std::string bare = h;
    if (!h.empty() && h.front() == '[') {
      bare = h.substr(1, h.find(']') - 1);
    } else if (colon != std::string::npos && h.find(':') == colon) {
      bare = h.substr(0, colon);
    }
    bool plain = bare == "localhost" || bare == "::1" || bare.starts_with("127.");
    in_addr v4{};
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
      uint32_t a4 = ntohl(v4.s_addr);
      plain = plain || (a4 >> 24) == 10 || (a4 >> 20) == 0xAC1 || (a4 >> 16) == 0xC0A8;
    }
    std::string api = host_ == imageref::kDefaultDomain || host_ == "index.docker.io"
                          ? std::string("registry-1.docker.io")
                          : host_;
    base_ = (plain ? "http://" : "https://") + api;
    // A host that cannot be read leaves these fields empty, and get then reports the invalid URL
    // on the first request.
    if (auto p = partsOf(base_ + "/")) {
      authority_ = p->Authority();
      host_of_base_ = p->host;
      base_parts_ = *p;
    }
  }

  const std::string& base() const { return base_; }

  // Sends the request with whatever authorization the session has, and on a 401 answers the
  // challenge and repeats the request once. auth_ stays for later calls, so the pages of a
  // listing, or the blob after a manifest, need no new exchange. Statuses other than 401 come back
  // as a success, so callers must check them.
  Result<Response> Get(const std::string& url, const std::vector<std::string>& headers,
                       const std::string& scope, bool head = false) {
    auto r =
        get(ctx_, o_, url, headers, auth_, authority_, privateAuthority(), o_.MaxBodyBytes, head);
    if (!r) return r;
    if (r->status != 401) return r;
    auto ch = parseChallenge(r->Header("www-authenticate"));
    bool have = !a_.Username.empty() || !a_.Password.empty();
    if (ch.scheme == "basic") {
      // Without credentials there is nothing to send, and with an authorization already in place
      // the same answer is not tried again.
      if (!have || !auth_.empty()) return Fail(statusError(*r));
      auth_ = "Basic " + base64(a_.Username + ":" + a_.Password);
    } else if (ch.scheme == "bearer") {
      if (tokenTried_) return Fail(statusError(*r));
      // Set before the exchange, so a session makes one attempt at a token whether or not it
      // works; a later bearer challenge is final.
      tokenTried_ = true;
      auto tok = token(ch, scope);
      if (!tok) return Fail(tok.error());
      auth_ = "Bearer " + *tok;
    } else {
      return Fail(statusError(*r));
    }
    // The challenge may have come from a host the request was redirected to, but get still sends
    // auth_ only to authority_.
    r = get(ctx_, o_, url, headers, auth_, authority_, privateAuthority(), o_.MaxBodyBytes, head);
    if (r && r->status == 401) return Fail(statusError(*r));
    return r;
  }

 private:
  // The token exchange: the realm the registry named, with the basic
  // credentials when there are any.
  Result<std::string> token(const Challenge& ch, const std::string& scope) {
    auto realm = ch.params.find("realm");
    if (realm == ch.params.end() || realm->second.empty())
      return Fail(Error("registry asked for a bearer token without a realm"));
    std::string url = realm->second;
    std::string sep = url.find('?') == std::string::npos ? "?" : "&";
    if (auto s = ch.params.find("service"); s != ch.params.end()) {
      url += sep + "service=" + escapeQuery(s->second);
      sep = "&";
    }
    std::string sc = scope;
    // The scope named in the challenge wins, since the registry knows what it will demand; the
    // caller's is used when it names none.
    if (auto s = ch.params.find("scope"); s != ch.params.end() && !s->second.empty())
      sc = s->second;
    if (!sc.empty()) url += sep + "scope=" + escapeQuery(sc);
    auto p = partsOf(url);
    if (!p || (p->scheme != "http" && p->scheme != "https"))
      return Failf("invalid token realm {:?}", cut(realm->second));
    // The credentials go to the realm only when it is the registry's own
    // scheme, host and port (or Docker Hub's token service); another is asked for an
    // anonymous token, which is all a public image needs. A recorded
    // registry's private address extends to its own host only.
    std::string basic, realm_private;
    const bool trusted = trustedTokenService(base_parts_, *p);
    if (trusted && (!a_.Username.empty() || !a_.Password.empty()))
      basic = "Basic " + base64(a_.Username + ":" + a_.Password);
    // Unlike the credentials, this permission asks only for the same host, so a recorded
    // registry's token service may listen on another port of it.
    if (a_.AllowPrivate && outbound::SameHost(host_of_base_, p->host))
      realm_private = p->Authority();
    auto r = get(ctx_, o_, url, {}, basic, p->Authority(), realm_private, 64 << 10);
    if (!r) return Fail(r.error());
    if (r->status != 200) return Fail(statusError(*r));
    auto j = vl::json::TryParse(r->body);
    if (!j.is_object()) return Fail(Error("token answer is not a JSON object"));
    std::string t = j.value("token", std::string());
    if (t.empty()) t = j.value("access_token", std::string());
    if (t.empty()) return Fail(Error("token answer holds no token"));
    return t;
  }

  // Both are references, so the context and the options must outlive the session; callers declare
  // their context before it.
  const Context& ctx_;
  const Options& o_;
  std::string host_;
  Access a_;
  // Loopback and private addresses only on the recorded registry's own host
  // and port.
  std::string privateAuthority() const { return a_.AllowPrivate ? authority_ : std::string(); }

  std::string base_;
  std::string authority_;
  std::string host_of_base_;
  URLParts base_parts_;
  std::string auth_;
  bool tokenTried_ = false;
};

struct Manifest {
  std::string media_type;
  std::string digest;
  nlohmann::json body;
};

Result<Manifest> fetchManifest(Session& s, const imageref::Reference& ref) {
  // A digest in the reference wins over a tag.
  std::string what = ref.Digest.empty() ? (ref.Tag.empty() ? "latest" : ref.Tag) : ref.Digest;
  auto r = s.Get(s.base() + "/v2/" + ref.Path + "/manifests/" + what, {kManifestAccept},
                 "repository:" + ref.Path + ":pull");
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(statusError(*r));
  Manifest m;
  m.body = vl::json::TryParse(r->body);
  if (!m.body.is_object())
    return Fail(
        tagged(Errorf("GET {}: manifest is not a JSON object", shown(r->url)), Failure::kAnswer));
  m.media_type = r->Header("content-type");
  if (auto semi = m.media_type.find(';'); semi != std::string::npos) m.media_type.resize(semi);
  // The body's own mediaType counts only when the header is missing or says no more than JSON; a
  // specific header wins.
  if (m.body.contains("mediaType") && m.body["mediaType"].is_string() &&
      (m.media_type.empty() || m.media_type == "application/json"))
    m.media_type = m.body["mediaType"].get<std::string>();
  m.digest = r->Header("docker-content-digest");
  if (m.digest.empty()) {
    // Without the header the digest is that of the bytes served.
    m.digest = "sha256:" + Sha256Hex(r->body);
  }
  return m;
}

Result<imageref::Reference> parseRef(std::string_view ref) {
  auto r = imageref::ParseNormalized(ref);
  if (!r) return Fail(Wrap(r.error(), fmt::format("invalid image reference {:?}", ref)));
  return r;
}

// Follows a listing's Link headers; `key` names the array member of a page.
Result<std::vector<std::string>> listAll(Session& s, const Options& o, std::string url,
                                         const std::string& key, const std::string& scope) {
  std::vector<std::string> out;
  auto first = partsOf(url);
  // Both limits end the loop quietly: a listing that is too long comes back shortened, not as an
  // error. The entry limit is tested again inside the page, because one page may hold more than is
  // left.
  for (size_t page = 0; page < o.MaxPages && out.size() < o.MaxEntries; ++page) {
    auto r = s.Get(url, {"Accept: application/json"}, scope);
    if (!r) return Fail(r.error());
    if (r->status != 200) return Fail(statusError(*r));
    auto j = vl::json::TryParse(r->body);
    if (!j.is_object()) return Failf("GET {}: answer is not a JSON object", shown(r->url));
    if (auto it = j.find(key); it != j.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_string()) continue;
        if (out.size() >= o.MaxEntries) break;
        out.push_back(e.get<std::string>());
      }
    }
    // Link: </v2/_catalog?last=b&n=2>; rel="next"
    std::string link = r->Header("link");
    auto lt = link.find('<'), gt = link.find('>');
    if (lt == std::string::npos || gt == std::string::npos || gt < lt ||
        link.find("rel=\"next\"") == std::string::npos)
      break;
    auto next = resolveURL(r->url, link.substr(lt + 1, gt - lt - 1));
    auto np = next ? partsOf(*next) : std::nullopt;
    // A page link never leads to another host.
    if (!np || !first || np->Authority() != first->Authority()) break;
    url = *next;
  }
  return out;
}

}  // namespace

Client::Client(Options opts) : opts_(std::move(opts)) {}

Result<std::string> Client::ResolveDigest(const Context& ctx, std::string_view ref,
                                          const Access& access) const {
  auto r = parseRef(ref);
  if (!r) return Fail(r.error());
  // One deadline covers the whole call with its challenge, token exchange and redirects, while get
  // applies CallTimeout to each single transfer.
  auto [c, cancel] = Context::WithTimeout(ctx, opts_.CallTimeout);
  Session s(c, opts_, r->Domain, access);
  // A HEAD request is enough when the registry names the digest, and Docker
  // Hub does not count it against the pull limit.
  std::string what = r->Digest.empty() ? (r->Tag.empty() ? "latest" : r->Tag) : r->Digest;
  auto h = s.Get(s.base() + "/v2/" + r->Path + "/manifests/" + what, {kManifestAccept},
                 "repository:" + r->Path + ":pull", true);
  // Any other outcome of the HEAD request, an error included, falls through to the full GET, whose
  // body can yield the digest or a better error text. It uses the same session, so an
  // authorization already earned is sent at once.
  if (h && h->status == 200 && h->Header("docker-content-digest").starts_with("sha256:"))
    return h->Header("docker-content-digest");
  auto m = fetchManifest(s, *r);
  cancel();
  if (!m) return Fail(m.error());
  if (m->digest.empty()) return Fail(Error("registry answered no manifest digest"));
  return m->digest;
}

Result<std::vector<std::string>> Client::Platforms(const Context& ctx, std::string_view ref,
                                                   const Access& access) const {
  auto r = parseRef(ref);
  if (!r) return Fail(r.error());
  auto [c, cancel] = Context::WithTimeout(ctx, opts_.CallTimeout);
  Session s(c, opts_, r->Domain, access);
  auto m = fetchManifest(s, *r);
  if (!m) return Fail(m.error());
  std::vector<std::string> out;
  if (m->media_type == kIndexOCI || m->media_type == kIndexDocker) {
    // A reference into the answer: it is the registry's, of any size.
    const auto& list = vl::json::lenient::items(m->body, "manifests");
    for (const auto& e : list) {
      if (!e.is_object() || !e.contains("platform") || !e["platform"].is_object()) continue;
      const auto& p = e["platform"];
      std::string arch = p.contains("architecture") && p["architecture"].is_string()
                             ? p["architecture"].get<std::string>()
                             : "";
      if (arch.empty() || arch == "unknown") continue;
      // Only the architecture is kept, so linux/amd64 and windows/amd64 give one "amd64"; the
      // order is that of the index.
      if (std::find(out.begin(), out.end(), arch) != out.end()) continue;
      out.push_back(arch);
    }
    return out;
  }
  if (m->media_type == kSchema1 || m->media_type == kSchema1Signed) {
    if (m->body.contains("architecture") && m->body["architecture"].is_string() &&
        !m->body["architecture"].get<std::string>().empty())
      out.push_back(m->body["architecture"].get<std::string>());
    return out;
  }
  // A single image: its configuration says the architecture.
  const auto* cfg = m->body.contains("config") ? &m->body["config"] : nullptr;
  if (!cfg || !cfg->is_object() || !cfg->contains("digest") || !(*cfg)["digest"].is_string())
    return Failf("manifest of {:?} names no configuration", std::string(ref));
  std::string digest = (*cfg)["digest"].get<std::string>();
  auto b = s.Get(s.base() + "/v2/" + r->Path + "/blobs/" + digest, {},
                 "repository:" + r->Path + ":pull");
  if (!b) return Fail(b.error());
  if (b->status != 200) return Fail(statusError(*b));
  auto j = vl::json::TryParse(b->body);
  if (!j.is_object()) return Failf("configuration of {:?} is not a JSON object", std::string(ref));
  // A configuration without a usable architecture is no error: the list is then empty.
  if (j.contains("architecture") && j["architecture"].is_string() &&
      !j["architecture"].get<std::string>().empty())
    out.push_back(j["architecture"].get<std::string>());
  return out;
}

Result<std::vector<std::string>> Client::ListTags(const Context& ctx, std::string_view repository,
                                                  const Access& access) const {
  auto r = imageref::ParseNormalized(repository);
  // A tag or digest becomes an error in r, so both kinds of bad input get the same wrapped message
  // below.
  if (r && (!r->Tag.empty() || !r->Digest.empty()))
    r = std::unexpected(Error("a repository names no tag or digest"));
  if (!r) return Fail(Wrap(r.error(), fmt::format("invalid repository {:?}", repository)));
  auto [c, cancel] = Context::WithTimeout(ctx, opts_.CallTimeout);
  Session s(c, opts_, r->Domain, access);
  auto tags =
      listAll(s, opts_, fmt::format("{}/v2/{}/tags/list?n={}", s.base(), r->Path, opts_.PageSize),
              "tags", "repository:" + r->Path + ":pull");
  if (!tags) return tags;
  // Byte order, not version order: "1.10" comes before "1.9". Sorting follows the cut at
  // MaxEntries, so a shortened list holds the first tags the registry sent, not the lowest ones.
  std::sort(tags->begin(), tags->end());
  return tags;
}

Result<std::vector<SearchResult>> Client::SearchDockerHub(const Context& ctx,
                                                          std::string_view query) const {
  auto [c, cancel] = Context::WithTimeout(ctx, opts_.DockerHubTimeout);
  std::string base = opts_.DockerHubSearchURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/v2/search/repositories/?query=" + escapeQuery(query) + "&page_size=25";
  // The search service is a fixed address of our configuration, not a user's.
  auto hub = partsOf(url);
  // No authorization is passed. Naming the service's own authority as the private one lets the
  // configured URL point at a loopback or private address, while a redirect elsewhere may reach
  // public addresses only.
  auto r = get(c, opts_, url, {"Accept: application/json"}, "", "",
               hub ? hub->Authority() : std::string(), opts_.MaxBodyBytes);
  if (!r) return Fail(r.error());
  if (r->status != 200) {
    std::string line = r->status_line.empty() ? std::to_string(r->status) : r->status_line;
    return Fail(Error(fmt::format("docker hub search failed: {}", cut(line))));
  }
  auto j = vl::json::TryParse(r->body);
  if (!j.is_object()) return Fail(Error("docker hub search failed: invalid JSON answer"));
  std::vector<SearchResult> out;
  if (auto it = j.find("results"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object() || out.size() >= 25) continue;
      SearchResult s;
      // Fields are read one by one with a type check, so a missing or odd one costs only its own
      // value, not the entry.
      auto str = [&](const char* k) {
        auto f = e.find(k);
        return f != e.end() && f->is_string() ? f->get<std::string>() : std::string();
      };
      s.Name = str("repo_name");
      s.Description = str("short_description");
      if (auto f = e.find("star_count"); f != e.end() && f->is_number_integer())
        s.StarCount = f->get<int64_t>();
      if (auto f = e.find("is_official"); f != e.end() && f->is_boolean())
        s.Official = f->get<bool>();
      out.push_back(std::move(s));
    }
  }
  return out;
}

Result<std::vector<SearchResult>> Client::SearchCatalog(const Context& ctx,
                                                        std::string_view registry_url,
                                                        std::string_view query,
                                                        const Access& access) const {
  std::string host = StripScheme(registry_url);
  auto p = partsOf("http://" + host + "/");
  if (host.empty() || !p || host.find('/') != std::string::npos)
    return Failf("invalid registry url {:?}: not a host with an optional port",
                 std::string(registry_url));
  auto [c, cancel] = Context::WithTimeout(ctx, opts_.CallTimeout);
  Session s(c, opts_, host, access);
  // The query is not sent to the registry: the catalog is fetched up to the listing limits and
  // filtered here, so a name beyond those limits is not found.
  auto names = listAll(s, opts_, fmt::format("{}/v2/_catalog?n={}", s.base(), opts_.PageSize),
                       "repositories", "registry:catalog:*");
  if (!names) return Fail(names.error());
  std::string q = lower(query);
  std::vector<SearchResult> out;
  for (auto& n : *names) {
    // An empty query is found in each name and so returns the whole fetched list.
    if (lower(n).find(q) != std::string::npos) out.push_back(SearchResult{.Name = std::move(n)});
  }
  return out;
}

// Takes off one trailing slash at most and leaves a path in place: SearchCatalog rejects what
// still holds a slash, SameRegistryHost cuts it there.
std::string StripScheme(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  if (url.ends_with("/")) url.remove_suffix(1);
  return std::string(url);
}

Result<std::string> ReferenceHost(std::string_view ref) {
  auto r = imageref::ParseNormalized(ref);
  if (!r) return Fail(r.error());
  return r->Domain;
}

bool SameRegistryHost(std::string_view ref_host, std::string_view registry_url) {
  auto hub = [](const std::string& h) {
    return h == "docker.io" || h == "index.docker.io" || h == "registry-1.docker.io" ||
           h == "registry.hub.docker.com";
  };
  std::string a = lower(ref_host);
  std::string b = lower(StripScheme(registry_url));
  if (auto slash = b.find('/'); slash != std::string::npos) b.resize(slash);
  if (a == b) return true;
  auto bare = [](std::string h) {
    if (h.ends_with(":443")) h.resize(h.size() - 4);
    return h;
  };
  // Port 443 is dropped only for this test; other hosts must match with their port as written.
  if (hub(bare(a)) && hub(bare(b))) return true;
  return false;
}

bool IsAddressRefusal(const Error& e) {
  const auto* f = e.Detail<Failure>();
  return f && f->kind == Failure::kAddress;
}

std::string AnswerText(const Error& e) {
  std::string text = e.Message();
  const auto* f = e.Detail<Failure>();
  if (!f || f->where.empty()) return text;
  // Searched for anywhere in the text, since wrapping may have put words in front of it.
  if (auto at = text.find(f->where); at != std::string::npos) text.erase(at, f->where.size());
  return text;
}

std::string ViewerText(const Error& e) {
  // get returns the context's error without a Failure, so a deadline has to be recognised before
  // the missing detail leads to the general sentence. None of the sentences here repeats the
  // error's own text, which may name an internal address.
  if (e.Is(ErrDeadlineExceeded)) return "the image lookup timed out";
  const auto* f = e.Detail<Failure>();
  if (!f) return "the image could not be looked up";
  switch (f->kind) {
    case Failure::kAddress:
      return "the image's registry is at an address that is not allowed (only a recorded "
             "registry may be on loopback or a private network)";
    case Failure::kTooLarge:
      return "the registry's answer was too large";
    case Failure::kUnreachable:
      return "the registry could not be reached";
    case Failure::kAnswer:
      return "the registry's answer could not be read";
    case Failure::kStatus:
      if (f->status == 404) return "image not found in its registry (status 404)";
      if (f->status == 401 || f->status == 403)
        return fmt::format("the registry refused access to the image (status {})", f->status);
      return fmt::format("the registry answered status {}", f->status);
  }
  return "the image could not be looked up";
}

}  // namespace vl::registryclient
