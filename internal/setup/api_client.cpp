/*
 * Sends one HTTP request through libcurl and turns the answer into a Status and, if wanted, a
 * decoded JSON value. apiRequestBody fixes the deadline and the allowed origin once, then loops
 * with a new curl handle for each redirect hop. The two callbacks share that hop's Transfer:
 * onWrite gathers the body and onProgress watches the context. Transport failures, an expired
 * deadline and too many redirects end as ErrControlPlaneUnavailable, while a status other than 200
 * that isn't followed becomes an error carrying the code.
 */
#include "internal/setup/api_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/setup/gojson.h"
#include "internal/setup/url.h"
#include "internal/shared/outbound/outbound.h"

namespace vl::setup {
namespace {

constexpr size_t kMaxBody = 1 << 20;
constexpr int kMaxRedirects = 10;
constexpr auto kTimeLimit = std::chrono::seconds(5);

// Handles may be created from several threads, so the process-wide setup of curl runs once, before
// the first of them.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx = nullptr;
  std::string body;
  bool capped = false;
};

// Returning less than len makes curl stop with CURLE_WRITE_ERROR; capped lets the caller tell this
// stop from a real failure. With 1,048,000 bytes held, room is 576, so a chunk of 1,000 adds 576
// and ends the transfer. A body of exactly 1 MiB isn't capped.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = kMaxBody - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->capped = true;
    return 0;  // enough read: stop the transfer here
  }
  t->body.append(data, len);
  return len;
}

// A nonzero return makes curl abort, which is how a cancelled context ends a call that is waiting
// for data.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

bool isLoopbackHost(std::string host) {
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// scheme://host:port with the default port filled in, for same-origin checks.
std::string originOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, CURLU_DEFAULT_PORT) != CURLUE_OK) return "";
    std::string s(v);
    curl_free(v);
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out += s;
    out += '|';
  }
  return out;
}

// Adds the context's error to a copy, so callers can test for both the unavailable error and the
// cancellation.
Error unavailable(const Context& ctx) {
  Error e = ErrControlPlaneUnavailable;
  if (auto ce = ctx.Err()) e.Also(*ce);
  return e;
}

}  // namespace

Status apiRequestBody(const Context& ctx, std::string_view baseURL, std::string_view path,
                      std::string_view token, const std::optional<nlohmann::ordered_json>& body,
                      nlohmann::ordered_json* out) {
  globalInit();
  bool post = path.find("local-session") != std::string_view::npos ||
              path.find("enroll-token") != std::string_view::npos ||
              path.find("/auth/login") != std::string_view::npos;
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  std::string url = std::string(baseURL) + std::string(path);
  std::optional<std::string> payload;
  if (body) payload = encodeJSON(*body);

  // One deadline for the whole chain of redirects; an earlier one in ctx wins.
  auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  const std::string origin = originOf(url);

  for (int redirects = 0;; ++redirects) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps 0 from reaching CURLOPT_TIMEOUT_MS, where it would mean no limit.
    if (remaining.count() <= 0 || ctx.Done()) return Fail(unavailable(ctx));

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Fail(unavailable(ctx));
    CURL* h = curl.get();
    outbound::UseCloseOnExecSockets(h);
    Transfer t;
    t.ctx = &ctx;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are handled below, where the origin is checked before the token is sent again.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (auto u = parseURL(url); u && isLoopbackHost(u->Hostname())) {
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }

    curl_slist* headers = nullptr;
    std::string auth;
    if (!token.empty()) {
      auth = "Authorization: Bearer " + std::string(token);
      headers = curl_slist_append(headers, auth.c_str());
    }
    if (post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // curl keeps this pointer without copying, so payload has to stay unchanged until the
      // transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload ? payload->c_str() : "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload ? payload->size() : 0));
      // No body, no form content type (curl would add one otherwise).
      headers =
          curl_slist_append(headers, payload ? "Content-Type: application/json" : "Content-Type:");
      // Removes the header with which curl may wait for a "100 Continue" before sending a larger
      // body.
      headers = curl_slist_append(headers, "Expect:");
    } else if (payload) {
      // A GET with a body, as the caller asked.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload->c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload->size()));
      // Setting POSTFIELDS turned the request into a POST; this restores the method name.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
      headers = curl_slist_append(headers, "Content-Type: application/json");
      headers = curl_slist_append(headers, "Expect:");
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                           curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) return Fail(unavailable(ctx));
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);

    if (code >= 300 && code < 400) {
      char* location = nullptr;
      // curl gives an absolute URL here, even for a relative Location. The handle owns the string,
      // so it is copied into url before the next hop.
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      // Follow only to the same origin: the token must never reach another host.
      if (location != nullptr && !origin.empty() && originOf(location) == origin) {
        // At redirects == 9 this gives up, so at most ten requests are sent and nine redirects
        // followed.
        if (redirects + 1 >= kMaxRedirects) return Fail(unavailable(ctx));
        url = location;
        // These continue as a GET without a body; a 307 or 308 repeats the method and payload.
        if (code == 301 || code == 302 || code == 303) {
          post = false;
          payload.reset();
        }
        continue;
      }
    }
    if (code != 200) {
      return Fail(Errorf("control plane returned HTTP {}; check access settings and logs", code)
                      .WithDetail(static_cast<int>(code)));
    }
    if (out == nullptr) return Ok();
    auto decoded = decodeFirstJSON(t.body);
    if (!decoded) return Fail(decoded.error());
    *out = std::move(*decoded);
    return Ok();
  }
}

}  // namespace vl::setup
