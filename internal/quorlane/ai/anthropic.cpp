/*
 * Turns container log text into a three-part analysis by POSTing a prompt to the Messages API
 * through libcurl. Client::AnalyzeLogs builds the request body once and loops over post(), which
 * makes one attempt and hands back either a Reply or an Error. During an attempt onHeader and
 * onBody fill a shared Transfer with the reason phrase, the retry hints and the body. The body of
 * a 2xx answer goes through replyText and then ParseAnalysis; other outcomes are retried or
 * returned as the error. The Client constructor runs curl's global setup, ahead of the first
 * handle.
 */
#include "internal/quorlane/ai/anthropic.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "internal/shared/json/json.h"
#include "internal/shared/outbound/outbound.h"

namespace vl::ai {

namespace {

constexpr std::string_view kModel = "claude-opus-5";
constexpr int kMaxTokens = 1024;
constexpr std::string_view kAPIVersion = "2023-06-01";
// How much of a failed call's answer its error quotes.
constexpr size_t kMaxErrorBody = 2048;

// curl_global_init has to come before any handle is made, and the once flag keeps clients built on
// several threads from running it twice.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reply {
  long status = 0;
  std::string reason;
  std::string body;
  std::optional<bool> should_retry;  // the service's own verdict
  std::optional<std::chrono::milliseconds> retry_after;
};

// Both curl callbacks get a pointer to this. limit and too_large sit outside reply because
// onHeader replaces reply at each new status line.
struct Transfer {
  size_t limit = 0;
  bool too_large = false;
  Reply reply;
};

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // Checked before appending, so the buffered body never passes limit. Returning 0 for a non-empty
  // chunk makes curl abort with a write error; too_large lets post() tell that from a network
  // failure.
  if (t->reply.body.size() + len > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->reply.body.append(data, len);
  return len;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Header names are case-insensitive. The casts keep bytes above 127 from reaching tolower as
// negative values, which is undefined.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line = trim(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    // A new response (after a 100 Continue, say): its own status line.
    t->reply = Reply{};
    // In "HTTP/1.1 500 Internal Server Error" the spaces are at 8 and 12, so the reason starts at
    // 13. HTTP/2 has no reason phrase, which leaves it empty.
    auto sp = line.find(' ');
    auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    if (sp2 != std::string_view::npos) t->reply.reason = std::string(trim(line.substr(sp2 + 1)));
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trim(line.substr(0, colon));
  std::string_view value = trim(line.substr(colon + 1));
  if (equalFold(name, "x-should-retry")) {
    if (value == "true") t->reply.should_retry = true;
    if (value == "false") t->reply.should_retry = false;
  } else if (equalFold(name, "retry-after-ms") || equalFold(name, "retry-after")) {
    char* end = nullptr;
    std::string v(value);
    double x = std::strtod(v.c_str(), &end);
    // The whole value must be a number, so the date form of Retry-After is ignored. Both units
    // stop at one minute: retry-after 2 gives 2000 ms, retry-after-ms 1500 gives 1500 ms, and
    // retry-after 90 is dropped.
    if (end && *end == '\0' && x > 0 && x <= 60000) {
      bool ms = equalFold(name, "retry-after-ms");
      if (ms || x <= 60)
        t->reply.retry_after = std::chrono::milliseconds(static_cast<int64_t>(ms ? x : x * 1000));
    }
  }
  return len;
}

// post() sets exactly one of reply and error. retryable counts only with error; for a reply the
// caller decides from its header and status.
struct Attempt {
  std::optional<Reply> reply;  // absent: no answer (the error says why)
  std::optional<Error> error;
  bool retryable = false;
};

// One POST; ends at once when `ctx` does.
Attempt post(const Context& ctx, const Client::Settings& s, const std::string& url,
             const std::string& body) {
  Attempt out;
  auto fail = [&](std::string why, bool retryable) {
    out.error = Error(fmt::format("POST \"{}\": {}", url, why));
    out.retryable = retryable;
    return out;
  };
  CURL* e = curl_easy_init();
  CURLM* m = curl_multi_init();
  if (!e || !m) {
    if (e) curl_easy_cleanup(e);
    if (m) curl_multi_cleanup(m);
    return fail("failed to create an HTTP request", false);
  }
  outbound::UseCloseOnExecSockets(e);
  std::string key_header = "x-api-key: " + s.api_key;
  std::string version_header = fmt::format("anthropic-version: {}", kAPIVersion);
  curl_slist* headers = nullptr;
  // The bare "Expect:" stops curl from adding Expect: 100-continue to larger bodies and waiting
  // for the interim answer.
  for (const std::string& h :
       {std::string("Content-Type: application/json"), std::string("Accept: application/json"),
        key_header, version_header, std::string("Expect:")})
    headers = curl_slist_append(headers, h.c_str());
  Transfer t{.limit = s.max_response_bytes};
  auto timeout = s.timeout;
  if (auto left = ctx.Remaining())
    timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  // curl reads a timeout of 0 as none, so a context with less than a millisecond left still gets 1
  // ms.
  long timeout_ms = std::max<long>(static_cast<long>(timeout.count()), 1);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so body has to outlive the transfer.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "vantorelwick-quorlane");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, 30000L));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_multi_add_handle(m, e);

  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    // A cancelled request wakes the poll at once.
    auto reg = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    // perform advances the transfer, info_read collects its result, and poll sleeps until socket
    // activity, a wakeup or 1000 ms. The cancel callback holds the raw m, so its registration ends
    // with this block, before curl_multi_cleanup frees m.
    while (!ctx.Done()) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    reg.Release();
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  curl_multi_remove_handle(m, e);
  curl_easy_cleanup(e);
  curl_multi_cleanup(m);
  curl_slist_free_all(headers);

  // The order of these checks matters. Cancellation wins even over a completed answer, and the
  // size check precedes result, because the aborted write would otherwise be reported as an
  // unreachable service and retried.
  if (ctx.Done()) {
    out.error = Wrap(ctx.ErrOrCanceled(), fmt::format("POST \"{}\"", url));
    return out;
  }
  if (!finished) return fail("the transfer did not finish", true);
  if (t.too_large)
    return fail(fmt::format("the answer exceeds {} bytes", s.max_response_bytes), false);
  if (result != CURLE_OK)
    return fail("could not reach the service: " +
                    outbound::TransferFailure(static_cast<int>(result), os_errno),
                true);
  t.reply.status = status;
  out.reply = std::move(t.reply);
  return out;
}

// Decides only when the reply had no usable x-should-retry header.
bool retryableStatus(long status) {
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

std::chrono::milliseconds backoff(const Client::Settings& s, int attempt) {
  // With the defaults, attempt 0 gives 500 ms, 1 gives 1000 and 2 gives 2000; from 4 on the cap of
  // 8000 holds. Limiting the shift to 20 keeps large attempt numbers from overflowing.
  auto d = s.initial_backoff * (int64_t{1} << std::min(attempt, 20));
  d = std::min(d, s.max_backoff);
  // Up to a quarter less, so that many callers spread out.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.75, 1.0);
  return std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(d.count()) * jitter(rng)));
}

// The reply's text blocks, joined in order.
Result<std::string> replyText(std::string_view body) {
  // Only JSON that fails to parse is an error. Parsed JSON without a content array yields empty
  // text, and blocks of another type, such as thinking, are skipped.
  auto j = json::Parse(body);
  if (!j) return Fail(Wrap(j.error(), "failed to decode the answer"));
  std::string text;
  if (!j->is_object()) return text;
  auto content = j->find("content");
  if (content == j->end() || !content->is_array()) return text;
  for (const auto& block : *content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto t = block.find("text");
    if (type != block.end() && *type == "text" && t != block.end() && t->is_string())
      text += t->get<std::string>();
  }
  return text;
}

}  // namespace

void to_json(nlohmann::json& j, const Analysis& a) {
  j = nlohmann::json{
      {"summary", a.summary}, {"rootCause", a.rootCause}, {"recommendation", a.recommendation}};
}

Analysis NoOutputAnalysis() {
  return {.summary = "No log output available for this container yet."};
}

Client::Client(Settings s) : settings_(std::move(s)) {
  globalInit();
  while (settings_.base_url.ends_with('/')) settings_.base_url.pop_back();
}

Client::~Client() = default;

std::unique_ptr<Client> New(const Getenv& getenv) {
  // An empty std::function yields a null key, so the return below comes before the second getenv
  // call, which would throw.
  const char* key = getenv ? getenv("ANTHROPIC_API_KEY") : nullptr;
  if (!key || !*key) return nullptr;
  Client::Settings s;
  s.api_key = key;
  if (const char* base = getenv("ANTHROPIC_BASE_URL"); base && *base) s.base_url = base;
  return std::make_unique<Client>(std::move(s));
}

bool Configured(const Client* c) {
  return c != nullptr;
}

Result<Analysis> AnalyzeLogs(const Client* c, const Context& ctx,
                             std::string_view container_context, std::string_view log_text) {
  if (!c) return Fail(ErrNotConfigured);
  return c->AnalyzeLogs(ctx, container_context, log_text);
}

std::string BuildPrompt(std::string_view container_context, std::string_view log_text) {
  // Keeps the tail: of 40,001 bytes the first is dropped.
  if (log_text.size() > kMaxLogBytes) log_text = log_text.substr(log_text.size() - kMaxLogBytes);
  std::string p;
  p.reserve(log_text.size() + container_context.size() + 1024);
  p += "You are helping an operator troubleshoot a Docker container from a fleet-management "
       "dashboard.\n\nContainer context:\n";
  p += container_context;
  p += "\n\n";
  p += "Recent combined stdout/stderr (may be truncated to the most recent portion):\n";
  p += log_text;
  p += "\n\n";
  p += "Reply with ONLY a JSON object, no surrounding prose or code fence, of the exact shape ";
  p += "{\"summary\": \"...\", \"rootCause\": \"...\", \"recommendation\": \"...\"}.";
  p += "\n";
  p += "summary: 2-3 sentences describing what these logs show. ";
  p += "rootCause: your best-guess root cause of any errors/failures visible, or \"No issues "
       "found in the available logs.\" if the logs look healthy. ";
  p += "recommendation: one concrete, actionable next step for the operator.";
  return p;
}

std::string ExtractJSON(std::string_view text) {
  auto first = text.find('{');
  auto last = text.rfind('}');
  // In "} odd {" the last brace precedes the first, and the length computed below would wrap
  // around.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first)
    return std::string(text);
  return std::string(text.substr(first, last - first + 1));
}

Analysis ParseAnalysis(std::string_view reply_text) {
  // The fallback when the text does not parse, is not an object or has a member of the wrong type,
  // so a half-filled analysis is never returned. Missing or null members just stay empty.
  Analysis whole{.summary = std::string(reply_text)};
  auto j = json::Parse(ExtractJSON(reply_text));
  if (!j || !j->is_object()) return whole;
  Analysis a;
  for (auto [key, field] : {std::pair{"summary", &a.summary}, std::pair{"rootCause", &a.rootCause},
                            std::pair{"recommendation", &a.recommendation}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return whole;
    *field = it->get<std::string>();
  }
  return a;
}

Result<Analysis> Client::AnalyzeLogs(const Context& ctx, std::string_view container_context,
                                     std::string_view log_text) const {
  nlohmann::json req{
      {"model", kModel},
      {"max_tokens", kMaxTokens},
      {"messages",
       nlohmann::json::array(
           {{{"role", "user"},
             {"content",
              nlohmann::json::array(
                  {{{"type", "text"}, {"text", BuildPrompt(container_context, log_text)}}})}}})},
  };
  // The cut may split a character; the wire gets valid UTF-8.
  std::string body = json::Dump(req);
  std::string url = settings_.base_url + "/v1/messages";
  // attempt counts from 0, so max_retries 2 allows three posts, all with the same body.
  for (int attempt = 0;; ++attempt) {
    Attempt a = post(ctx, settings_, url, body);
    std::optional<std::chrono::milliseconds> wait;
    if (a.reply && a.reply->status >= 200 && a.reply->status < 300) {
      auto text = replyText(a.reply->body);
      if (!text) return Fail(Wrap(text.error(), fmt::format("POST \"{}\"", url)));
      return ParseAnalysis(*text);
    }
    Error err = a.error.value_or(Error(""));
    bool retry = a.retryable;
    if (a.reply) {
      std::string_view quoted = trim(a.reply->body);
      // This cut can split a character, which is why the quote passes through SanitizeUTF8 below.
      if (quoted.size() > kMaxErrorBody) quoted = quoted.substr(0, kMaxErrorBody);
      std::string status = std::to_string(a.reply->status);
      if (!a.reply->reason.empty()) status += " " + a.reply->reason;
      err = Error(fmt::format("POST \"{}\": {}{}{}", url, status, quoted.empty() ? "" : " ",
                              json::SanitizeUTF8(std::string(quoted))));
      retry = a.reply->should_retry.value_or(retryableStatus(a.reply->status));
      wait = a.reply->retry_after;
    }
    if (!retry || attempt >= settings_.max_retries || ctx.Done()) return Fail(std::move(err));
    // A delay sent by the service replaces backoff(), so neither max_backoff nor the jitter
    // applies to it. When the context ends during the wait, its error is returned instead of the
    // last attempt's.
    if (ctx.Wait(wait.value_or(backoff(settings_, attempt))))
      return Fail(Wrap(ctx.ErrOrCanceled(), fmt::format("POST \"{}\"", url)));
  }
}

}  // namespace vl::ai
