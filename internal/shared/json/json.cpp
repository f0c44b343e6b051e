#include "internal/shared/json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "internal/shared/text/quote.h"
#include "internal/shared/text/utf8.h"

namespace vl::json {

namespace detail {
std::string ExceptionText(const std::exception& e) {
  std::string_view w = e.what();
  // nlohmann prefixes "[json.exception.type_error.302] "; the id means nothing to a reader.
  if (w.starts_with("[json.exception.")) {
    auto end = w.find("] ");
    if (end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return std::string(w);
}

std::string QuoteKey(std::string_view key) {
  return Quote(key);
}

Error FieldError(std::string_view key, std::string_view problem) {
  return Error("field " + Quote(key) + ": " + std::string(problem)).Also(ErrField);
}
}  // namespace detail

namespace {

// The DOM builder behind a SAX front that counts the nesting and stops the
// parse at the first level past the limit: one pass, and a deep document costs
// no more than its first `max_depth` levels. Each value goes into the innermost
// open container (under the key just read, in an object; a repeated key keeps
// its place and takes the later value) or becomes the root.
template <class J>
class DepthLimitedSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  DepthLimitedSax(J& out, int max_depth) : root_(out), max_depth_(max_depth) { open_.reserve(16); }

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(number_integer_t v) { return value(v); }
  bool number_unsigned(number_unsigned_t v) { return value(v); }
  bool number_float(number_float_t v, const string_t&) { return value(v); }
  bool string(string_t& v) { return value(v); }
  bool binary(binary_t& v) { return value(v); }
  bool start_object(std::size_t) { return enter(J::value_t::object); }
  bool key(string_t& k) {
    member_ = &(*open_.back())[k];
    return true;
  }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(J::value_t::array); }
  bool end_array() { return leave(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = detail::ExceptionText(ex);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  template <class V>
  bool value(V&& v) {
    place(J(std::forward<V>(v)));
    return true;
  }
  bool enter(typename J::value_t t) {
    if (static_cast<int>(open_.size()) >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(place(J(t)));
    return true;
  }
  bool leave() {
    open_.pop_back();
    return true;
  }
  // Only the innermost open container grows, so the pointers to the open
  // ones (its ancestors) stay valid.
  J* place(J&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& into = *open_.back();
    if (into.is_array()) {
      into.push_back(std::move(v));
      return &into.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  J& root_;
  int max_depth_;
  std::vector<J*> open_;  // the containers not yet closed, outermost first
  J* member_ = nullptr;   // where the object's next value goes
  bool too_deep_ = false;
  std::string error_;
};

template <class J>
Result<J> parse(std::string_view text, int max_depth, bool whole = true) {
  J out;
  DepthLimitedSax<J> sax(out, max_depth);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, whole);
  } catch (const std::exception& e) {
    // Only allocation can throw here; the parse reports through the SAX.
    return Fail(Error("invalid JSON: " + detail::ExceptionText(e)).Also(ErrSyntax));
  }
  if (ok) return out;
  if (sax.too_deep()) {
    return Fail(Error(fmt::format("invalid JSON: nested deeper than {} levels", max_depth))
                    .Also(ErrSyntax)
                    .Also(ErrTooDeep));
  }
  std::string msg = sax.error();
  // "parse error at line 1, column 5: syntax error while parsing ..." reads
  // better without the leading "parse error" repeated after our own prefix.
  if (msg.starts_with("parse error ")) msg.erase(0, 12);
  return Fail(Error("invalid JSON: " + msg).Also(ErrSyntax));
}

template <class J>
std::string dump(const J& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

Result<Json> Parse(std::string_view text, int max_depth) {
  return parse<Json>(text, max_depth);
}
Result<OrderedJson> ParseOrdered(std::string_view text, int max_depth) {
  return parse<OrderedJson>(text, max_depth);
}

Result<Json> ParseFirst(std::string_view text, int max_depth) {
  return parse<Json>(text, max_depth, false);
}

Json TryParse(std::string_view text) {
  auto r = parse<Json>(text, kMaxDepth);
  if (!r) return Json(Json::value_t::discarded);
  return std::move(*r);
}
OrderedJson TryParseOrdered(std::string_view text) {
  auto r = parse<OrderedJson>(text, kMaxDepth);
  if (!r) return OrderedJson(OrderedJson::value_t::discarded);
  return std::move(*r);
}

bool NestsDeeperThan(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string Dump(const Json& j, int indent) {
  return dump(j, indent);
}
std::string Dump(const OrderedJson& j, int indent) {
  return dump(j, indent);
}

namespace {

// Bytes that a string holds as themselves: no quote, backslash or control,
// none of the HTML-sensitive <, > and &, ASCII only.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// The escape of an ASCII byte that is not plain: the short forms where JSON
// has them, else \u00xx (also for <, > and &).
void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      appendEscape(out, c);
  }
}

// The string body of text that holds invalid UTF-8, rune by rune as Go's
// encoder writes it: each byte that starts no valid sequence becomes \ufffd.
void appendRunes(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kPlainByte[b])
        out += static_cast<char>(b);
      else
        appendEscaped(out, b);
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      appendEscape(out, static_cast<unsigned>(r.rune));
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
}

template <class J>
void appendValue(std::string& out, const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += j.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, j.template get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, j.template get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_float:
      AppendDouble(out, j.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, j.template get_ref<const typename J::string_t&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        appendValue(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::binary:
      // Never built by this system; the library's own form.
      out += dump(j, -1);
      return;
  }
}

}  // namespace

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The library's shortest form ("40.0", "1e-07"), so every encoder agrees.
  out += Json(v).dump();
}

void AppendString(std::string& out, std::string_view s) {
  size_t start = out.size();
  out += '"';
  size_t run = 0;  // first byte not yet copied
  bool utf8_checked = false;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlainByte[c]) continue;
    if (c >= 0x80) {
      if (!utf8_checked) {
        if (!ValidUTF8(s.substr(i))) {
          out.resize(start + 1);
          appendRunes(out, s);
          out += '"';
          return;
        }
        utf8_checked = true;
      }
      if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
          (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
        out.append(s.data() + run, i - run);
        out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 2;
        run = i + 1;
      }
      continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    appendEscaped(out, c);
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void AppendEncoded(std::string& out, const Json& j) {
  appendValue(out, j);
}
void AppendEncoded(std::string& out, const OrderedJson& j) {
  appendValue(out, j);
}
std::string Encode(const Json& j) {
  std::string out;
  appendValue(out, j);
  return out;
}
std::string Encode(const OrderedJson& j) {
  std::string out;
  appendValue(out, j);
  return out;
}

std::string SanitizeUTF8(std::string s) {
  if (ValidUTF8(s)) return s;
  return vl::SanitizeUTF8(s);
}

}  // namespace vl::json
