/*
 * Gives handlers the HTTP vocabulary they work with: header lookup, query decoding, body reading,
 * response filling and address splitting. A request's body and stream come through optional hooks
 * (body_reader, body_reserve, open_stream); without a body_reader, the body methods work on the
 * bytes already in the request. Response helpers only fill fields in memory, and those that set a
 * body settle both body and shared_body, so nothing stays from an earlier answer. A body made
 * while it is sent is stored as a function instead, wrapped in a gzip stage when the client
 * accepts that coding.
 */
#include "internal/quorlane/httpserver/http.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/shared/gzip/gzip.h"
#include "internal/shared/json/json.h"

namespace vl::httpserver {

// Folds only A to Z, independent of locale; other bytes, including those above 127, must match
// exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns the first of several fields with the same name. The view points into the entry, so it
// must not be kept across a Set, Add or Del.
std::optional<std::string_view> Headers::Find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFoldASCII(e.name, name)) return std::string_view(e.value);
  }
  return std::nullopt;
}

// An absent field and an empty one look the same here; Find tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  return Find(name).value_or(std::string_view());
}

// Leaves exactly one field of this name, at the end of the list whatever position the old one had.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

// Keeps existing fields of the same name, as repeated request fields need; Set is the one that
// replaces.
void Headers::Add(std::string_view name, std::string_view value) {
  entries_.push_back({std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFoldASCII(e.name, name); });
}

namespace {
// The -1 for a non-hex character lets Unescape refuse the whole string.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes percent escapes in one pass, so "%2541" becomes "%41" and is not decoded again. With
// `query` set, a plus sign also becomes a space; an escaped plus, "%2B", stays a plus. One
// malformed escape fails the whole string.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: "%4" is refused, while "%4a" gives 4 * 16 + 10 =
      // 74, the letter J.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return {};
}

// Splits on the raw text and unescapes afterwards, so an escaped "%26" or "%3D" stays part of its
// value. Order and duplicates are kept: "a=1&b&a=2&c=%zz" gives (a,1), (b,""), (a,2), and the last
// part is dropped.
std::vector<std::pair<std::string, std::string>> Request::Query() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = raw_query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    // Like Go's url.ParseQuery, a part with a semicolon or a bad escape is dropped.
    if (part.find(';') != std::string_view::npos) continue;
    // Only the first equals sign separates, so "k=a=b" has the value "a=b".
    auto eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    auto val = eq == std::string_view::npos ? std::optional<std::string>("")
                                            : Unescape(part.substr(eq + 1), true);
    if (!key || !val) continue;
    out.emplace_back(std::move(*key), std::move(*val));
  }
  return out;
}

// Parses the whole query at each call and returns a copy, because the list it searches is gone
// afterwards. A handler that needs many values does better to call Query once. The first of
// duplicate names wins.
std::string Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : Query()) {
    if (k == name) return v;
  }
  return {};
}

// Both fields are comma-separated lists, so "keep-alive, Upgrade" must match on one item, in any
// case and with blanks around it.
bool Request::IsWebSocketUpgrade() const {
  auto has_token = [](std::string_view list, std::string_view token) {
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view t = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (EqualFoldASCII(t, token)) return true;
    }
    return false;
  };
  return has_token(headers.Get("Connection"), "upgrade") &&
         has_token(headers.Get("Upgrade"), "websocket");
}

Result<std::shared_ptr<LiveStream>> Request::OpenStream(LiveStream::MessageFn on_message) {
  // Calling an empty std::function would throw; a request without the hook gets an error value
  // instead.
  if (!open_stream) return Failf("websocket: the connection cannot be upgraded");
  return open_stream(std::move(on_message));
}

// Reads the whole body into `body`, which is replaced only once the end was reached; a failed read
// leaves it as it was. A reader result of 0 bytes means the end. When the body is already in
// memory, only its size is checked.
Status Request::ReadBody(size_t limit) {
  if (!body_reader) {
    if (body.size() > limit) return Fail(ErrBodyTooLarge);
    return Ok();
  }
  std::string out;
  size_t declared = 0;
  // The reservation comes before any read, so a refusal costs no body memory here. A result of 0
  // is handled as no known length.
  if (body_reserve) {
    auto n = body_reserve(limit);
    if (!n) return Fail(n.error());
    declared = std::min(*n, limit);
    out.reserve(declared);
  }
  if (declared == 0) {
    // Most requests carry no body: a probe first, so they make no buffer.
    char probe;
    auto n = body_reader(&probe, 1, limit);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      body.clear();
      return Ok();
    }
    out.push_back(probe);
  }
  // Grown as bytes arrive, never past what was reserved for a declared
  // length (a doubling would hold twice the body).
  constexpr size_t kChunk = 64 << 10;
  for (;;) {
    size_t have = out.size();
    // With 100000 bytes declared and full reads, the passes ask for 65536, then 34464, and then
    // one probe byte to find the end.
    size_t room = have < declared ? declared - have : 0;
    if (declared > 0 && room == 0) {
      // Exactly full: the end of the body is read with a byte of room.
      char probe;
      auto n = body_reader(&probe, 1, limit);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      out.push_back(probe);
      continue;
    }
    size_t want = room > 0 ? std::min(room, kChunk) : kChunk;
    // The string is stretched to give the reader room, then cut back to what arrived, since a read
    // may return less than asked.
    out.resize(have + want);
    auto n = body_reader(out.data() + have, want, limit);
    if (!n) return Fail(n.error());
    out.resize(have + *n);
    if (*n == 0) break;
  }
  body = std::move(out);
  return Ok();
}

// Hands out the body piece by piece. Without a reader, the bytes given out are removed from
// `body`, so the next call continues after them and `limit` is compared with what remains.
Result<size_t> Request::ReadBodySome(char* out, size_t n, size_t limit) {
  if (!body_reader) {
    if (body.size() > limit) return Fail(ErrBodyTooLarge);
    size_t k = std::min(n, body.size());
    std::copy_n(body.data(), k, out);
    body.erase(0, k);
    return k;
  }
  return body_reader(out, n, limit);
}

// Wraps a handler so that it runs only with its body complete in `body`; on a failed read the
// answer is written here and `next` is not called.
Handler WithBody(size_t limit, Handler next) {
  return [limit, next = std::move(next)](Request& r, Response& w) {
    if (auto st = r.ReadBody(limit); !st) {
      if (st.error().Is(ErrBodyTooLarge)) {
        Error(w, ErrBodyTooLarge.Message(), 413);
      } else if (st.error().Is(ErrServerBusy)) {
        Error(w, ErrServerBusy.Message(), 503);
      } else {
        Error(w, "failed to read request body", 400);
      }
      return;
    }
    next(r, w);
  };
}

// Turns a partly filled response into a plain-text error. The old Content-Length goes because it
// described another body, and shared_body is dropped so that only the message remains.
void Error(Response& w, std::string_view message, int status) {
  w.headers.Del("Content-Length");
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.shared_body.reset();
  w.body.assign(message);
  w.body += '\n';
}

// The two overloads differ in key order: ordered_json keeps insertion order, plain json sorts its
// keys.
std::string EncodeJSON(const nlohmann::ordered_json& value) {
  return json::Encode(value);
}
std::string EncodeJSON(const nlohmann::json& value) {
  return json::Encode(value);
}

void WriteJSONText(Response& w, int status, std::string encoded) {
  w.headers.Set("Content-Type", "application/json");
  w.status = status;
  w.shared_body.reset();
  w.body = std::move(encoded);
  w.body += '\n';
}

// Copies the text, leaving the caller's kept one untouched; reserving one byte more makes room for
// the newline without a second allocation.
void WriteKeptJSONText(Response& w, int status, std::string_view encoded) {
  w.headers.Set("Content-Type", "application/json");
  w.status = status;
  w.shared_body.reset();
  w.body.clear();
  w.body.reserve(encoded.size() + 1);
  w.body.append(encoded);
  w.body += '\n';
}

// Shares the kept text instead of copying it. The text must not change while responses hold it,
// and `body` carries just the closing newline.
void WriteKeptJSONText(Response& w, int status, std::shared_ptr<const std::string> encoded) {
  w.headers.Set("Content-Type", "application/json");
  w.status = status;
  w.shared_body = std::move(encoded);
  w.body.assign(1, '\n');
}

// The uncompressed counterpart of WriteKeptJSONGzip. Vary is needed on both, or a cache could give
// one client's form to a client that asked for the other.
void WriteKeptJSONIdentity(Response& w, int status, std::shared_ptr<const std::string> encoded) {
  WriteKeptJSONText(w, status, std::move(encoded));
  w.headers.Set("Vary", "Accept-Encoding");
}

void WriteKeptJSONGzip(Response& w, int status, std::shared_ptr<const std::string> packed) {
  w.headers.Set("Content-Type", "application/json");
  w.headers.Set("Content-Encoding", "gzip");
  w.headers.Set("Vary", "Accept-Encoding");
  w.status = status;
  w.shared_body = std::move(packed);
  // No newline is added here: a plain byte after the gzip data would not belong to the compressed
  // stream. `packed` must already hold everything the client is to see.
  w.body.clear();
}

void WriteJSON(Response& w, int status, const nlohmann::json& value) {
  WriteJSONText(w, status, EncodeJSON(value));
}

void WriteJSON(Response& w, int status, const nlohmann::ordered_json& value) {
  WriteJSONText(w, status, EncodeJSON(value));
}

namespace {

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The weight of one Accept-Encoding item ("gzip;q=0.5"): 1 without one, 0 for
// one that does not read as a number.
double weightOf(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    auto p = trimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    auto v = p.substr(2);
    // The longest accepted form is five characters, such as "0.125" or "1.000"; anything longer
    // counts as weight 0.
    if (v.empty() || v.size() > 5) return 0;
    double q = 0, scale = 1;
    bool point = false;
    for (char c : v) {
      if (c == '.' && !point) {
        point = true;
      } else if (c >= '0' && c <= '9') {
        if (point) {
          // For "0.25" the scale goes to 0.1 and then 0.01, adding 0.2 and 0.05.
          scale /= 10;
          q += (c - '0') * scale;
        } else {
          q = q * 10 + (c - '0');
        }
      } else {
        return 0;
      }
    }
    return q;
  }
  return 1;
}

// Compresses what the producer writes and hands it on in pieces of a useful
// size (zlib gives out its output in small bits).
class GzipWriter final : public BodyWriter {
 public:
  // Holds a reference only, so `out` must outlive the writer.
  explicit GzipWriter(BodyWriter& out) : out_(out) {}
  Status Write(std::string_view bytes) override {
    z_.Write(bytes, buf_);
    // Success here may mean the bytes are just buffered; a failure of the underlying writer shows
    // at a later flush.
    if (buf_.size() < kPiece) return Ok();
    return flush();
  }
  const Context& ctx() const override { return out_.ctx(); }
  // Must be called once after the last Write: it ends the gzip stream and sends what is still
  // below kPiece.
  Status Finish() {
    z_.Finish(buf_);
    return flush();
  }

 private:
  static constexpr size_t kPiece = 64 << 10;
  Status flush() {
    if (buf_.empty()) return Ok();
    auto st = out_.Write(buf_);
    // Cleared after a failed write too, so no piece is passed on twice.
    buf_.clear();
    return st;
  }
  BodyWriter& out_;
  gzip::Writer z_;
  std::string buf_;
};

}  // namespace

// Items from repeated Accept-Encoding fields are judged together. Without any such field the
// answer is no.
bool AcceptsGzip(const Request& r) {
  std::optional<double> gzip, any;
  for (const auto& h : r.headers.All()) {
    if (!EqualFoldASCII(h.name, "Accept-Encoding")) continue;
    std::string_view v = h.value;
    while (!v.empty()) {
      auto comma = v.find(',');
      auto item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      auto semi = item.find(';');
      auto coding = trimBlanks(item.substr(0, semi));
      double q = semi == std::string_view::npos ? 1 : weightOf(item.substr(semi + 1));
      if (EqualFoldASCII(coding, "gzip") || EqualFoldASCII(coding, "x-gzip")) {
        // Among several gzip or x-gzip items the highest weight counts.
        gzip = std::max(gzip.value_or(0), q);
      } else if (coding == "*") {
        any = q;
      }
    }
  }
  // An explicit gzip item outranks the wildcard: "gzip;q=0, *" is a refusal, while "br, *;q=0.5"
  // accepts.
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

// Stores the producer to run after the handler has returned, so whatever it captures must live
// that long. The request is used only now, to choose the coding. The length is not known in
// advance, hence no Content-Length.
void ProduceBody(const Request& r, Response& w, int status,
                 std::function<Status(BodyWriter&)> produce) {
  w.status = status;
  w.shared_body.reset();
  w.body.clear();
  w.headers.Del("Content-Length");
  w.headers.Set("Vary", "Accept-Encoding");
  if (!AcceptsGzip(r)) {
    w.headers.Del("Content-Encoding");
    w.body_producer = std::move(produce);
    return;
  }
  w.headers.Set("Content-Encoding", "gzip");
  w.body_producer = [produce = std::move(produce)](BodyWriter& out) -> Status {
    GzipWriter z(out);
    // A failed producer skips Finish, so a body cut short is not closed off as a complete gzip
    // stream.
    if (auto st = produce(z); !st) return st;
    return z.Finish();
  };
}

// Codes outside the list give an empty text.
std::string_view StatusText(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace vl::httpserver

namespace vl::httpserver {

// Splits at the last colon and strips the brackets of an IPv6 host: "[::1]:80" gives "::1" and
// "80". The port is not checked to be a number, and either half may be empty, as in ":8080".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Failf("address {}: {}", hp, why); };
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The closing bracket must stand right before the last colon. In "[::1]:80" the bracket is at
    // 4 and the colon at 5.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // An IPv6 address without brackets is refused, since its last group could not be told from a
    // port.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k step past the one allowed pair of brackets; without that pair both are 0, so any
  // bracket in the address is an error.
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(hp.substr(i + 1)));
}

}  // namespace vl::httpserver
