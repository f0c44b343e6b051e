/*
 * Streams backup archives over HTTP with one curl handle per transfer, so an archive passes
 * through in pieces and is never held whole. uploadBlob and downloadBlob each fill a Call with the
 * caller's callback and hand it to perform, which checks the URL, sets up curl and blocks until
 * the transfer ends. The curl callbacks share that Call: they move the bytes and leave errors, the
 * status line and a refused answer's body in it. perform returns Ok for any HTTP status once the
 * exchange completes, so its callers must compare the status themselves.
 */
#include "internal/agent/stream/transfer.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "internal/agent/stream/runner.h"
#include "internal/shared/outbound/outbound.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::stream {

namespace {

// Error bodies are shown to the user: keep them short.
constexpr size_t kErrorBodyLimit = 64 * 1024;

struct ParsedURL {
  std::string scheme, host;
};

Result<ParsedURL> parseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Fail(Error("invalid backup transfer URL"));
  ScopeExit freeURL([u] { curl_url_cleanup(u); });
  // The flag lets schemes curl does not support parse too, so validateBackupURL can refuse them
  // with its own message. A URL without a scheme fails here.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Fail(Error("invalid backup transfer URL"));
  auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  // User info is refused: the bearer header is the credential, and perform quotes the URL in its
  // errors, where a password would show.
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD))
    return Fail(Error("invalid backup transfer URL"));
  auto host = part(CURLUPART_HOST);
  auto scheme = part(CURLUPART_SCHEME);
  if (!host || host->empty() || !scheme) return Fail(Error("invalid backup transfer URL"));
  ParsedURL p;
  p.scheme = *scheme;
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  p.host = *host;
  // inet_pton takes no brackets, so "[::1]" becomes "::1" for loopbackHost.
  if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']')
    p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

bool loopbackHost(const std::string& host) {
  std::string h = host;
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (h == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// State of one transfer, reached by the callbacks through curl's user pointer. The context and
// callbacks are borrowed and must outlive perform. An upload sets produce, a download sets sink.
struct Call {
  const Context* ctx;
  const std::function<Result<size_t>(char*, size_t)>* produce = nullptr;
  std::optional<Error> produceErr;
  const std::function<Status(std::string_view)>* sink = nullptr;
  std::optional<Error> sinkErr;
  std::string statusLine;
  long status = 0;
  std::string body;  // non-success answers only
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* c = static_cast<Call*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK\r\n": the status code and the reason phrase.
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    // Each new status line replaces the last, so after an interim or proxy answer the final one
    // stands. The example above leaves "200 OK".
    c->statusLine = std::string(rest);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* c = static_cast<Call*>(p);
  const size_t len = size * n;
  // The text is tested because status is filled in only after the transfer ends.
  if (c->sink && c->statusLine.starts_with("200")) {
    if (auto st = (*c->sink)(std::string_view(data, len)); !st) {
      c->sinkErr = st.error();
      return 0;  // aborts the transfer
    }
    return len;
  }
  // Bytes past the limit are dropped but still reported as taken, since a short count would abort
  // the transfer and hide the server's answer. With 65,000 bytes held and 1,000 arriving, 536 are
  // kept.
  if (c->body.size() < kErrorBodyLimit)
    c->body.append(data, std::min(len, kErrorBodyLimit - c->body.size()));
  return len;
}

// A count of 0 from produce ends the upload; it must not exceed the room offered.
size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* c = static_cast<Call*>(p);
  auto k = (*c->produce)(buf, size * n);
  if (!k) {
    c->produceErr = k.error();
    return CURL_READFUNC_ABORT;
  }
  return *k;
}

// A nonzero return makes curl abort, which is how a cancelled context stops a transfer, even a
// stalled one.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Call*>(p)->ctx->Done() ? 1 : 0;
}

Status perform(const Context& ctx, const TransferClient& tc, const std::string& url,
               const std::string& credential, Call& call, bool upload) {
  auto parsed = parseURL(url);
  if (!parsed) return Fail(parsed.error());
  // Comes before the credential is put in a header, so a refused URL never gets it.
  if (auto st = validateBackupURL(url); !st) return st;
  CURL* h = curl_easy_init();
  if (!h) return Fail(Error("could not start a transfer"));
  outbound::UseCloseOnExecSockets(h);
  curl_slist* headers = nullptr;
  // headers is captured by reference because the list is still null here and grows below.
  ScopeExit freeHandle([h, &headers] {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  });
  headers = curl_slist_append(headers, ("Authorization: Bearer " + credential).c_str());
  if (upload) {
    headers = curl_slist_append(headers, "Content-Type: application/x-tar");
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    // An empty Expect removes curl's own "100-continue", which could hold the upload back waiting
    // for an interim answer.
    headers = curl_slist_append(headers, "Expect:");
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect's target would not have passed validateBackupURL. A 3xx answer therefore comes back
  // as the status and fails the caller's check.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  // The empty string turns off proxies set in the environment too, so loopback traffic stays on
  // the host.
  if (loopbackHost(parsed->host)) curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Read per transfer, not kept: a bundle of the system's roots is a few
  // hundred KB an idle agent has no use for.
  std::string caPEM;
  if (!tc.caExtraPEM.empty()) caPEM = withSystemRoots(tc.caExtraPEM);
  curl_blob blob{};
  if (!caPEM.empty()) {
    blob.data = caPEM.data();
    blob.len = caPEM.size();
    // curl keeps only the pointer, so caPEM must stay unchanged until curl_easy_perform returns.
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
  // A peer that stops moving bytes for a minute is gone.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  // Only connecting has a fixed limit; the whole transfer has none, as a large archive may rightly
  // take long.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // Archives run to gigabytes: large pieces keep the chunk framing, the
  // callbacks and the staging file's writes few (curl's defaults are 64 and
  // 16 KiB).
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L << 10);
  if (upload) {
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &call);
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &call.status);
  // The callbacks' errors go first: curl itself would report only an aborted read or a failed
  // write.
  if (call.produceErr) return Fail(*call.produceErr);
  if (call.sinkErr) return Fail(*call.sinkErr);
  if (rc != CURLE_OK) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Failf("{} {}: {}", upload ? "Put" : "Get", vl::Quote(url), curl_easy_strerror(rc));
  }
  return Ok();
}

}  // namespace

// The CA file is read once, here, so later changes to it need a new client. An empty path leaves
// curl's default roots in use.
Result<std::shared_ptr<TransferClient>> backupHTTPClient(const std::string& caFile) {
  auto c = std::make_shared<TransferClient>();
  if (!caFile.empty()) {
    auto certs = caFileCerts(caFile);
    if (!certs) return Fail(certs.error());
    c->caExtraPEM = std::move(*certs);
  }
  return c;
}

Status validateBackupURL(const std::string& url) {
  auto p = parseURL(url);
  if (!p) return Fail(p.error());
  if (p->scheme == "https") return Ok();
  if (p->scheme == "http" && loopbackHost(p->host)) return Ok();
  return Fail(Error("remote backup transfer URL must use HTTPS"));
}

// Only 204 counts as success; even a 200 is reported as a failure.
Status uploadBlob(const Context& ctx, const TransferClient& c, const std::string& url,
                  const std::string& credential,
                  const std::function<Result<size_t>(char*, size_t)>& produce) {
  Call call{&ctx};
  call.produce = &produce;
  if (auto st = perform(ctx, c, url, credential, call, true); !st) return st;
  if (call.status != 204) return Failf("upload failed: {}: {}", call.statusLine, call.body);
  return Ok();
}

// The sink may already have taken part of the archive when this fails, for example if the
// connection drops midway, so the caller must discard what it wrote.
Status downloadBlob(const Context& ctx, const TransferClient& c, const std::string& url,
                    const std::string& credential,
                    const std::function<Status(std::string_view)>& sink) {
  Call call{&ctx};
  call.sink = &sink;
  if (auto st = perform(ctx, c, url, credential, call, false); !st) return st;
  if (call.status != 200) return Failf("download failed: {}: {}", call.statusLine, call.body);
  return Ok();
}

}  // namespace vl::agent::stream
