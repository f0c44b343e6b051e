/*
 * Talks to a Kubernetes API server over HTTPS with libcurl. The public calls build a path, mostly
 * through ResourcePath, and hand it to Impl::json, which writes the body, calls Impl::send and
 * parses the answer; Logs calls send directly because its answer is plain text. One send takes a
 * rate-limit token, runs a single transfer on its own curl handle and turns failures and HTTP
 * statuses into errors, with no retries. Concurrent calls share the configuration, which is only
 * read after New, and the token bucket, which a mutex guards.
 */
#include "internal/quorlane/kube/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/shared/json/json.h"
#include "internal/shared/netaddr/ip.h"
#include "internal/shared/outbound/outbound.h"

namespace vl::kube {
// The JSON parser is given kMaxAnswerDepth and the error text names it. The build stops if either
// constant changes alone.
static_assert(kMaxAnswerDepth == json::kMaxDepth);

namespace {

// In bytes. It bounds how much of a server's own message ends up in an error text.
constexpr size_t kStatusMessageCap = 4096;
// Pages of a ListAll; a cluster that keeps handing out continue tokens past
// this is not answered.
constexpr int kMaxPages = 100'000;

// libcurl needs its global setup before the first handle is used. call_once makes threads that
// send their first requests together wait until it is done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Clusters live on loopback (local ones) and private networks as well as on
// public addresses; link-local, unspecified, multicast and broadcast peers
// are never a cluster's.
bool refusedPeer(const sockaddr* sa) {
  auto ip = netaddr::IPAddress::FromSockaddr(sa);
  // An address that cannot be read is refused, just like an unwelcome one.
  if (!ip) return true;
  switch (netaddr::ScopeOf(*ip)) {
    case netaddr::Scope::kPublic:
    case netaddr::Scope::kPrivate:
    case netaddr::Scope::kLoopback:
      return false;
    // Any scope not listed above is refused, including one added to the enum later.
    default:
      return true;
  }
}

// Percent-encodes everything outside the unreserved URL characters, so a value cannot end its path
// segment or query parameter early: "app=web" becomes "app%3Dweb". The loop variable is unsigned
// because a negative char would not format as two hex digits.
std::string escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Checks a namespace or name before it becomes one path segment. "." and ".." matter because
// libcurl resolves dot segments and would request another path, and escape leaves dots alone. 253
// is the longest name Kubernetes accepts for most objects.
bool validSegment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('%') == std::string_view::npos && s.size() <= 253;
}

// Cuts at a UTF-8 character boundary.
std::string cutText(std::string_view s, size_t n) {
  // Also protects the loop below, which reads s[n] and so needs n to be inside the text.
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // By now n has stepped back over continuation bytes. In "aé", which is 3 bytes long, a cut at 2
  // falls inside the second character and moves back to 1, leaving "a".
  return std::string(s.substr(0, n));
}

// Maps a Kubernetes reason to the fixed error that callers can test for. An unknown reason gives
// null, and the error then carries only its text and status detail.
const Error* reasonError(std::string_view reason) {
  static const std::pair<std::string_view, const Error*> kReasons[] = {
      {"NotFound", &ErrNotFound},         {"Forbidden", &ErrForbidden},
      {"Unauthorized", &ErrUnauthorized}, {"AlreadyExists", &ErrAlreadyExists},
      {"Conflict", &ErrConflict},         {"Invalid", &ErrInvalid},
      {"BadRequest", &ErrBadRequest},
  };
  for (auto& [r, e] : kReasons)
    if (r == reason) return e;
  return nullptr;
}

// Stands in when the body names no reason, for instance when a proxy answered with HTML. A 409
// becomes Conflict here; only a Status body can tell that it was AlreadyExists.
std::string_view reasonForCode(long code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 409:
      return "Conflict";
    case 422:
      return "Invalid";
    default:
      return "";
  }
}

// Builds the error for a failed request from the Status object Kubernetes sends, or from the HTTP
// code alone when the body is something else. The result holds readable text, the matching fixed
// error if there is one, and the APIStatus as detail.
Error apiError(long code, std::string_view body) {
  APIStatus st;
  st.code = static_cast<int>(code);
  bool is_status = false;
  {
    auto j = vl::json::TryParse(body);
    if (j.is_object() && j.value("kind", "") == "Status") {
      is_status = true;
      if (auto it = j.find("reason"); it != j.end() && it->is_string()) st.reason = *it;
      if (auto it = j.find("message"); it != j.end() && it->is_string())
        st.message = cutText(it->get<std::string>(), kStatusMessageCap);
    }
  }
  // Must come before reasonError below, so a bare 404 still matches ErrNotFound.
  if (st.reason.empty()) st.reason = std::string(reasonForCode(code));
  std::string text = is_status && !st.message.empty()
                         ? st.message
                         : fmt::format("the server answered with HTTP status {}", code);
  Error e(text);
  if (const Error* fixed = reasonError(st.reason)) e.Also(*fixed);
  // Moves st away, so it has to follow the reads of its message and reason.
  e.WithDetail(std::move(st));
  return e;
}

// One deleter with an overload per OpenSSL type, so Owned works for certificates, keys and BIOs
// and each early return in checkPEM releases what it holds.
struct PemDeleter {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(BIO* b) const { BIO_free(b); }
};

template <class T>
using Owned = std::unique_ptr<T, PemDeleter>;

// The BIO reads straight from the string without copying it, so the string must outlive the BIO.
Owned<BIO> bioOf(const std::string& s) {
  return Owned<BIO>(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// Lets New report bad credentials with a clear message, instead of each request failing later in
// the TLS handshake. Empty fields are allowed, since the CA and the client certificate are both
// optional.
Status checkPEM(const ClientConfig& c) {
  if (!c.ca_pem.empty()) {
    auto b = bioOf(c.ca_pem);
    // Reads only the first certificate. For a bundle this shows that it begins with valid PEM, not
    // that every entry is readable.
    Owned<X509> x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    if (!x) return Fail(Error("certificate authority data holds no PEM certificate"));
  }
  if (c.cert_pem.empty() && c.key_pem.empty()) return Ok();
  if (c.cert_pem.empty() || c.key_pem.empty())
    return Fail(Error("client certificate and key must be given together"));
  auto cb = bioOf(c.cert_pem);
  Owned<X509> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail(Error("client certificate data holds no PEM certificate"));
  auto kb = bioOf(c.key_pem);
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(Error("client key data holds no PEM private key"));
  // Compares the public key in the certificate with the private key; both may parse well and still
  // belong to different pairs.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return Fail(Error("client key does not match the client certificate"));
  return Ok();
}

// The state of one request, shared between send and the curl callbacks through their user pointer.
// The callbacks record why they stopped the transfer in capped and refused, since curl's result
// code alone would not say. It must stay alive until curl_easy_perform returns.
struct Transfer {
  const Context* ctx = nullptr;
  CURL* h = nullptr;
  size_t cap = 0;
  bool cut_ok = false;  // a log: stop at the cap and keep what came
  bool capped = false;
  std::string body;
  bool refused = false;
};

// Collects the body up to the cap. Any return value other than len makes curl abort with a write
// error, which send then interprets through capped.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t cap = t->cap;
  if (t->cut_ok) {
    long code = 0;
    // The status is known here because headers arrive before the body. With a small log limit, say
    // 100 bytes, an error's JSON would be cut in the middle and could not be parsed, so errors get
    // 64 KiB instead.
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 300) cap = 64 << 10;  // an error's Status, not a log
  }
  // The stored body never exceeds the cap, so the subtraction cannot wrap. With a cap of 100, 90
  // bytes held and 20 arriving, 10 are kept and the transfer stops. A body that exactly fills the
  // cap is not marked as capped.
  if (t->body.size() + len > cap) {
    t->body.append(data, cap - t->body.size());
    t->capped = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// curl calls this regularly during a transfer, even an idle one. A nonzero return aborts it, which
// is how cancelling the context ends a request before its timeout.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// curl calls this after resolving the name, with the address it is about to connect to. A host
// name that resolves to a link-local address is therefore refused too, which a check of the URL
// text would miss.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  if (refusedPeer(&addr->addr)) {
    // The flag keeps the reason, as curl itself reports just a failed connection. send reads it
    // only when the transfer fails, so a refused first address does no harm if a second one
    // connects.
    static_cast<Transfer*>(user)->refused = true;
    return CURL_SOCKET_BAD;
  }
  return outbound::OpenSocket(addr->family, addr->socktype, addr->protocol);
}

// An answer that send accepted: a 2xx code and the body as received. It does not tell whether a
// log was cut at its cap.
struct Answer {
  long code = 0;
  std::string body;
};

}  // namespace

struct Client::Impl {
  ClientConfig cfg;
  Options opts;
  std::string base;  // the server URL without a trailing slash

  // Guards tokens and last, the two fields that change after New.
  std::mutex mu;
  // Fractional, because refills are proportional to elapsed time. It never rises above opts.burst.
  double tokens = 0;
  // When the bucket was last refilled, on the steady clock so that changes to the system time add
  // or remove no tokens.
  std::chrono::steady_clock::time_point last;

  // Takes one token of the bucket, waiting (within the context) for one.
  Status take(const Context& ctx) {
    for (;;) {
      // Declared outside the locked block so the mutex is free during the sleep and other threads
      // can go on.
      std::chrono::steady_clock::duration wait;
      {
        std::lock_guard<std::mutex> lk(mu);
        auto now = std::chrono::steady_clock::now();
        double secs = std::chrono::duration<double>(now - last).count();
        // Moves forward on every pass, even when no token is taken; otherwise the same time would
        // be credited twice.
        last = now;
        tokens = std::min<double>(opts.burst, tokens + secs * opts.qps);
        // A rate of zero or less turns the limit off, and also keeps the division below away from
        // zero.
        if (tokens >= 1 || opts.qps <= 0) {
          tokens -= 1;
          return Ok();
        }
        // The time until the missing fraction has grown back. With 0.4 tokens and 5 per second
        // that is 0.6 / 5, or 120 ms.
        wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>((1 - tokens) / opts.qps));
      }
      // Gives up at once when the deadline would pass before a token is due, instead of sleeping
      // towards a certain failure.
      if (auto rem = ctx.Remaining(); rem && *rem < wait)
        return Fail(Wrap(ErrDeadlineExceeded, "client rate limiter"));
      if (ctx.Done()) return Fail(ctx.ErrOrCanceled());
      // Sleeps at most 50 ms at a time, so a cancelled context is noticed soon. Nothing is
      // reserved for a waiting thread: another may take the token first, so each pass computes the
      // wait again.
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(wait, std::chrono::milliseconds(50)));
    }
  }

  // Runs one HTTP request and succeeds only with a 2xx status. With cut_ok, a body that reaches
  // the cap is kept and returned; without it, the same event is an error. body may be null, and
  // must otherwise stay unchanged until send returns.
  Result<Answer> send(const Context& ctx, std::string_view method, const std::string& path,
                      const std::string* body, size_t cap, bool cut_ok) {
    // Comes first, so a request held back by the limiter has no curl handle open while it waits.
    if (auto st = take(ctx); !st) return Fail(st.error());
    globalInit();
    std::string url = base + path;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return Fail(Error("failed to start an HTTP request"));
    Transfer t;
    t.ctx = &ctx;
    t.h = h.get();
    t.cap = cap;
    t.cut_ok = cut_ok;
    curl_slist* hdrs = nullptr;
    // curl_slist_append copies the text, but setopt does not copy the list, so hold must keep it
    // until the transfer is over.
    hdrs = curl_slist_append(hdrs, "Accept: application/json");
    if (body) hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
    std::string bearer;
    if (!cfg.token.empty()) {
      bearer = "Authorization: Bearer " + cfg.token;
      hdrs = curl_slist_append(hdrs, bearer.c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(hdrs, curl_slist_free_all);
    auto timeout = opts.timeout;
    if (auto rem = ctx.Remaining()) {
      auto r = std::chrono::duration_cast<std::chrono::milliseconds>(*rem);
      // The shorter of the client's timeout and the time left in the context applies: 30 s and 2 s
      // give 2 s. The floor of 1 ms matters because curl reads 0 as no timeout at all.
      timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, r));
    }
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The string may be temporary because curl copies string options. It is needed because a
    // string_view need not end in a null byte.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    if (method == "GET") curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (body) {
      // POSTFIELDS makes curl send a body, while CUSTOMREQUEST above supplies the verb, so PUT and
      // DELETE bodies take the same route as POST. curl keeps only the pointer; the explicit size
      // saves it from looking for a null byte.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "vl-quorlane");
    // Without this, curl may use signals for timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 makes curl compare the certificate with the host name, in addition to the chain check
    // above.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // NOCOPY leaves the PEM data in cfg, which outlives the request. Without a configured CA, curl
    // falls back to its default trust store.
    curl_blob ca{}, cert{}, key{};
    if (!cfg.ca_pem.empty()) {
      ca = {cfg.ca_pem.data(), cfg.ca_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (!cfg.cert_pem.empty()) {
      cert = {cfg.cert_pem.data(), cfg.cert_pem.size(), CURL_BLOB_NOCOPY};
      key = {cfg.key_pem.data(), cfg.key_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    }
    // A token takes precedence; user name and password are used only when there is none.
    if (cfg.token.empty() && !cfg.username.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(c, CURLOPT_USERNAME, cfg.username.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, cfg.password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // curl never calls the progress function while NOPROGRESS is on, and cancellation depends on
    // that function.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    CURLcode rc = curl_easy_perform(c);
    Answer a;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.code);
    // The path alone: the server URL is the cluster's record, and a query
    // may carry a label selector.
    std::string what = fmt::format("{} {}", method, path.substr(0, path.find('?')));
    // A log that reached its cap ends with a curl write error, because onWrite returned 0, yet it
    // counts as a success if the status is below 300.
    if (rc != CURLE_OK && !(t.capped && t.cut_ok && a.code < 300)) {
      // The specific causes come first. A refused address, a full buffer or a cancelled context
      // all reach curl as generic failures and would otherwise be reported as an unreachable
      // server.
      if (t.refused) return Failf("{}: connecting to this address is not allowed", what);
      if (t.capped) return Failf("{}: answer larger than {} bytes", what, cap);
      if (ctx.Done()) return Fail(Wrap(ctx.ErrOrCanceled(), what));
      if (rc == CURLE_OPERATION_TIMEDOUT) return Failf("{}: request timed out", what);
      // Our own words: libcurl's message names addresses and ports, and would
      // tell an open port from a closed one in detail.
      long os_errno = 0;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
      return Failf("{}: could not reach the API server: {}", what,
                   outbound::TransferFailure(rc, os_errno));
    }
    a.body = std::move(t.body);
    if (a.code >= 300 && a.code < 400) return Failf("{}: redirects are not followed", what);
    // A code below 200, including 0 when no status was received, is treated as a failure as well.
    if (a.code >= 400 || a.code < 200) return Fail(apiError(a.code, a.body));
    return a;
  }

  // Sends an optional JSON body and parses the answer, with opts.max_answer_bytes as the cap. A
  // longer answer is an error and is not cut, since half a JSON document is of no use.
  Result<nlohmann::json> json(const Context& ctx, std::string_view method, const std::string& path,
                              const nlohmann::json* body) {
    // Declared here because curl reads the text through a pointer while send runs.
    std::string text;
    // Invalid UTF-8 in a string is replaced; by default dump would throw.
    if (body) text = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto a = send(ctx, method, path, body ? &text : nullptr, opts.max_answer_bytes, false);
    if (!a) return Fail(a.error());
    auto j = vl::json::Parse(a->body, kMaxAnswerDepth);
    if (!j) {
      if (j.error().Is(vl::json::ErrTooDeep))
        return Failf("malformed answer: JSON nested deeper than {}", kMaxAnswerDepth);
      return Fail(Error("malformed answer: not JSON"));
    }
    return std::move(*j);
  }
};

// Builds the path of an object, or of its collection when name is empty. The core group lives
// under /api/v1 and the rest under /apis: "apps/v1", "deployments", namespace "prod" and name
// "web" give /apis/apps/v1/namespaces/prod/deployments/web.
Result<std::string> ResourcePath(const Resource& r, std::string_view ns, std::string_view name) {
  std::string p = r.group_version == "v1" ? "/api/v1" : "/apis/" + std::string(r.group_version);
  // Cluster-wide resources ignore the namespace. For a namespaced one an empty namespace leaves
  // the part out, which addresses the collection across all namespaces.
  if (r.namespaced && !ns.empty()) {
    if (!validSegment(ns)) return Fail(ErrInvalidName);
    p += "/namespaces/" + escape(ns);
  }
  // plural and group_version go in without escaping, so a Resource must hold text that is ready
  // for a URL.
  p += "/" + std::string(r.plural);
  if (!name.empty() || false) {
    if (!validSegment(name)) return Fail(ErrInvalidName);
    p += "/" + escape(name);
  }
  return p;
}

// Checks everything that can be checked without a connection, so a client that exists has an https
// URL and readable credentials. It does not contact the server.
Result<std::unique_ptr<Client>> Client::New(ClientConfig cfg, Options opts) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // With no flags set, curl does not guess a scheme, so a bare host name is refused here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, cfg.server.c_str(), 0) != CURLUE_OK)
    return Fail(Error("the API server URL does not parse"));
  char* scheme = nullptr;
  // curl allocates the scheme text. The comparison has to finish before curl_free, which also
  // accepts the null left by a failed call.
  bool https = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
               std::string_view(scheme) == "https";
  curl_free(scheme);
  if (!https) return Fail(Error("the API server URL must use https"));
  if (auto st = checkPEM(cfg); !st) return Fail(st.error());
  auto im = std::make_unique<Impl>();
  // Must read the URL before cfg is moved below. The slashes are trimmed because each path starts
  // with one.
  im->base = cfg.server;
  while (!im->base.empty() && im->base.back() == '/') im->base.pop_back();
  im->cfg = std::move(cfg);
  im->opts = opts;
  // Starts with a full bucket, so the first burst of requests does not wait.
  im->tokens = opts.burst;
  im->last = std::chrono::steady_clock::now();
  return std::unique_ptr<Client>(new Client(std::move(im)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Client::~Client() = default;

Result<nlohmann::json> Client::Version(const Context& ctx) {
  return impl_->json(ctx, "GET", "/version", nullptr);
}

Result<nlohmann::json> Client::Get(const Context& ctx, const Resource& r, std::string_view ns,
                                   std::string_view name) {
  // An empty name would turn the path into that of the collection, and the call would return a
  // list instead of an object.
  if (name.empty()) return Fail(ErrInvalidName);
  auto p = ResourcePath(r, ns, name);
  if (!p) return Fail(p.error());
  return impl_->json(ctx, "GET", *p, nullptr);
}

Result<nlohmann::json> Client::List(const Context& ctx, const Resource& r, std::string_view ns,
                                    const ListOptions& o) {
  auto p = ResourcePath(r, ns, "");
  if (!p) return Fail(p.error());
  std::string q;
  // Only values are escaped; the keys are literals. A limit of 500 and the selector app=web give
  // "?limit=500&labelSelector=app%3Dweb".
  auto add = [&](std::string_view k, std::string_view v) {
    q += q.empty() ? "?" : "&";
    q += std::string(k) + "=" + escape(v);
  };
  // Zero or a negative limit is not sent, so the server returns everything in one answer, which
  // must then fit max_answer_bytes.
  if (o.limit > 0) add("limit", std::to_string(o.limit));
  if (!o.continue_token.empty()) add("continue", o.continue_token);
  if (!o.label_selector.empty()) add("labelSelector", o.label_selector);
  return impl_->json(ctx, "GET", *p + q, nullptr);
}

// Fetches page after page and passes each item on as it arrives, so memory holds one page at a
// time. If a later page fails, the items already passed to each are not taken back, and the caller
// must treat them as a partial result.
Status Client::ListAll(const Context& ctx, const Resource& r, std::string_view ns, int64_t page,
                       const std::function<void(nlohmann::json&&)>& each) {
  ListOptions o;
  o.limit = page;
  for (int n = 0; n < kMaxPages; ++n) {
    auto l = List(ctx, r, ns, o);
    if (!l) return Fail(l.error());
    if (auto it = l->find("items"); it != l->end() && it->is_array()) {
      for (auto& item : *it) each(std::move(item));
    }
    // Cleared before the new token is read. The last page has none, and a leftover token would
    // fetch the same page over and over.
    o.continue_token.clear();
    if (auto m = l->find("metadata"); m != l->end() && m->is_object()) {
      if (auto c = m->find("continue"); c != m->end() && c->is_string())
        o.continue_token = c->get<std::string>();
    }
    if (o.continue_token.empty()) return Ok();
  }
  return Fail(Error("listing did not end"));
}

// Posts to the collection, so the object's name has to come from obj. With dry_run the server
// validates and answers as usual but stores nothing.
Result<nlohmann::json> Client::Create(const Context& ctx, const Resource& r, std::string_view ns,
                                      const nlohmann::json& obj, bool dry_run) {
  auto p = ResourcePath(r, ns, "");
  if (!p) return Fail(p.error());
  return impl_->json(ctx, "POST", *p + (dry_run ? "?dryRun=All" : ""), &obj);
}

// PUT replaces the whole object, so obj must be complete, not just the changed fields. If it
// carries an outdated resourceVersion, the server answers 409, which arrives as ErrConflict.
Result<nlohmann::json> Client::Update(const Context& ctx, const Resource& r, std::string_view ns,
                                      std::string_view name, const nlohmann::json& obj,
                                      bool dry_run) {
  if (name.empty()) return Fail(ErrInvalidName);
  auto p = ResourcePath(r, ns, name);
  if (!p) return Fail(p.error());
  return impl_->json(ctx, "PUT", *p + (dry_run ? "?dryRun=All" : ""), &obj);
}

Result<nlohmann::json> Client::Delete(const Context& ctx, const Resource& r, std::string_view ns,
                                      std::string_view name, const nlohmann::json& options) {
  // Matters most here: DELETE on the collection path would remove every object in it.
  if (name.empty()) return Fail(ErrInvalidName);
  auto p = ResourcePath(r, ns, name);
  if (!p) return Fail(p.error());
  // The options always travel as the request body, so the caller passes a JSON value even when it
  // has nothing to set.
  return impl_->json(ctx, "DELETE", *p, &options);
}

// Returns at most max_bytes from the start of the log. When it is longer, the newest lines are the
// ones missing, and the result does not show that it was cut; tail_lines moves the starting point
// closer to the end.
Result<std::string> Client::Logs(const Context& ctx, std::string_view ns, std::string_view pod,
                                 const LogOptions& o, size_t max_bytes) {
  if (pod.empty()) return Fail(ErrInvalidName);
  auto p = ResourcePath(kPods, ns, pod);
  if (!p) return Fail(p.error());
  std::string path = *p + "/log";
  std::string q;
  // Tests whether a value is present, so a tail of 0 lines is still sent.
  if (o.tail_lines) q += "tailLines=" + std::to_string(*o.tail_lines);
  if (!o.container.empty())
    q += (q.empty() ? "" : "&") + std::string("container=") + escape(o.container);
  if (!q.empty()) path += "?" + q;
  auto a = impl_->send(ctx, "GET", path, nullptr, max_bytes, true);
  if (!a) return Fail(a.error());
  return std::move(a->body);
}

// Takes the path as it is, query included, so the caller must have escaped it. The leading slash
// is required because base ends right after the host or port, and other text would run into it.
Result<nlohmann::json> Client::RawGet(const Context& ctx, std::string_view path) {
  if (!path.starts_with("/")) return Fail(Error("raw paths are absolute"));
  return impl_->json(ctx, "GET", std::string(path), nullptr);
}

}  // namespace vl::kube
