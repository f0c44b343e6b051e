#pragma once
// JSON on nlohmann with our error rules: parsing returns errors instead of
// throwing, output never throws on invalid UTF-8 (it becomes U+FFFD), and small
// helpers keep the "omit when unset" and "null versus []" rules in one place.
// Use nlohmann::ordered_json where member order is part of the format.

#include <concepts>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/error.h"

namespace vl::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Input that is not valid JSON (the message says where and why).
inline const Error ErrSyntax = Error::Fixed("invalid JSON");
// Input nested deeper than the parse allows (also carries ErrSyntax).
inline const Error ErrTooDeep = Error::Fixed("JSON nested too deeply");
// A member missing or of the wrong type.
inline const Error ErrField = Error::Fixed("invalid field");

// How deep arrays and objects may nest in what Parse accepts. No document
// this system reads comes near it; refusing deeper input while parsing keeps
// every later walk of a parsed value (copy, dump, compare) within a thread's
// stack, also on the agent's small ones.
inline constexpr int kMaxDepth = 256;

// "invalid JSON: syntax error at line 1, column 5: ..." on bad input, and
// "invalid JSON: nested deeper than 256 levels" (ErrTooDeep) past `max_depth`.
// This is the one reader of JSON from outside the process.
Result<Json> Parse(std::string_view text, int max_depth = kMaxDepth);
Result<OrderedJson> ParseOrdered(std::string_view text, int max_depth = kMaxDepth);
// The first JSON value of the text; what follows it is not read (a body cut
// at a limit, read as a stream decoder would).
Result<Json> ParseFirst(std::string_view text, int max_depth = kMaxDepth);
// Parse for readers that only need to tell JSON from not-JSON: the value, or
// a discarded one (is_discarded()) on any failure.
Json TryParse(std::string_view text);
OrderedJson TryParseOrdered(std::string_view text);
// Whether the text nests arrays and objects deeper than `max_depth` (string
// contents are skipped); for text that is not parsed here but passed on.
bool NestsDeeperThan(std::string_view text, int max_depth);

// Compact (indent < 0) or indented text; invalid UTF-8 in strings becomes U+FFFD.
std::string Dump(const Json& j, int indent = -1);
std::string Dump(const OrderedJson& j, int indent = -1);

// Replaces each invalid UTF-8 byte with U+FFFD.
std::string SanitizeUTF8(std::string s);

// The one writer of what the REST API and its streams send: compact JSON as
// Go's encoder writes it. Strings escape ", \\ and controls (short forms, else
// \u00xx) and, so the text can sit in HTML, <, >, & and U+2028/U+2029 as
// \u003c, \u003e, \u0026, \u2028, \u2029; other UTF-8 is written as is and
// invalid UTF-8 becomes U+FFFD. Object members keep the value's order.
std::string Encode(const Json& j);
std::string Encode(const OrderedJson& j);
void AppendEncoded(std::string& out, const Json& j);
void AppendEncoded(std::string& out, const OrderedJson& j);
// Appends `s` as a quoted string in Encode's form.
void AppendString(std::string& out, std::string_view s);
// A finite or non-finite number in Encode's form (the library's shortest text;
// null for NaN and infinities).
void AppendDouble(std::string& out, double v);

// Sets j[key] only when `v` holds a value (optional members are omitted when unset).
template <class J, class T>
void SetOptional(J& j, std::string_view key, const std::optional<T>& v) {
  if (v) j[std::string(key)] = *v;
}

// Sets j[key] to the list; an empty list becomes null when `null_when_empty`,
// else [] (never null by accident).
template <class J, class T>
void SetList(J& j, std::string_view key, const std::vector<T>& v, bool null_when_empty) {
  if (v.empty()) {
    j[std::string(key)] = null_when_empty ? J(nullptr) : J::array();
  } else {
    j[std::string(key)] = v;
  }
}

namespace detail {
// what() without nlohmann's "[json.exception...] " prefix.
std::string ExceptionText(const std::exception& e);
// `field "key": problem`, carrying ErrField.
Error FieldError(std::string_view key, std::string_view problem);
// `"key"` quoted Go-style.
std::string QuoteKey(std::string_view key);

// Converts a present, non-null value to T with a message naming the member.
template <class T, class J>
Result<T> Convert(const J& v, std::string_view key) {
  if constexpr (std::is_same_v<T, J>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(FieldError(key, "expected string"));
    return v.template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(FieldError(key, "expected boolean"));
    return v.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.template get<unsigned long long>();
      if (u > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        return std::unexpected(FieldError(key, "integer out of range"));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.template get<long long>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0) return std::unexpected(FieldError(key, "integer out of range"));
        if (static_cast<unsigned long long>(s) > std::numeric_limits<T>::max())
          return std::unexpected(FieldError(key, "integer out of range"));
      } else {
        if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max())
          return std::unexpected(FieldError(key, "integer out of range"));
      }
      return static_cast<T>(s);
    }
    return std::unexpected(FieldError(key, "expected integer"));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return std::unexpected(FieldError(key, "expected number"));
    return v.template get<T>();
  } else {
    try {
      return v.template get<T>();
    } catch (const std::exception& e) {
      return std::unexpected(FieldError(key, ExceptionText(e)));
    }
  }
}
}  // namespace detail

// The member `key` of object `j` as T. Fails with `missing field "key"` when
// absent or null, and `field "key": expected string` (etc.) on a wrong type.
// T may be any type with a from_json; its exceptions become errors.
template <class T, class J>
Result<T> Get(const J& j, std::string_view key) {
  if (!j.is_object()) return std::unexpected(Error("expected object").Also(ErrField));
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) {
    return std::unexpected(Error("missing field " + detail::QuoteKey(key)).Also(ErrField));
  }
  return detail::Convert<T>(*it, key);
}

// Like Get, but an absent or null member gives an empty optional.
template <class T, class J>
Result<std::optional<T>> GetOptional(const J& j, std::string_view key) {
  if (!j.is_object()) return std::unexpected(Error("expected object").Also(ErrField));
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return std::optional<T>{};
  auto r = detail::Convert<T>(*it, key);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

// Converts a whole document (e.g. a request body) to T via its from_json;
// nlohmann's exceptions become an error.
template <class T, class J>
Result<T> As(const J& j) {
  try {
    return j.template get<T>();
  } catch (const std::exception& e) {
    return std::unexpected(Error(detail::ExceptionText(e)).Also(ErrField));
  }
}

}  // namespace vl::json
