#include "internal/shared/json/json.h"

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
template <class J>
Result<J> parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    std::string msg = detail::ExceptionText(e);
    // "parse error at line 1, column 5: syntax error while parsing ..." reads
    // better without the leading "parse error" repeated after our own prefix.
    if (msg.starts_with("parse error ")) msg.erase(0, 12);
    return Fail(Error("invalid JSON: " + msg).Also(ErrSyntax));
  }
}

template <class J>
std::string dump(const J& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

Result<Json> Parse(std::string_view text) {
  return parse<Json>(text);
}
Result<OrderedJson> ParseOrdered(std::string_view text) {
  return parse<OrderedJson>(text);
}

std::string Dump(const Json& j, int indent) {
  return dump(j, indent);
}
std::string Dump(const OrderedJson& j, int indent) {
  return dump(j, indent);
}

std::string SanitizeUTF8(std::string s) {
  if (ValidUTF8(s)) return s;
  return vl::SanitizeUTF8(s);
}

}  // namespace vl::json
