/*
 * Writes ordered JSON values as text and reads single values back from a stream. encodeValue
 * recurses through a value and appends to one shared string; a negative indent selects the compact
 * form. readJSONValue finds the end of a value by counting brackets outside strings and parses
 * just that text, so whatever follows stays in the stream for the next call.
 */
#include "internal/setup/gojson.h"

#include <sstream>

#include "internal/shared/json/json.h"
#include "internal/shared/text/utf8.h"

namespace vl::setup {
namespace {

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  // Indent 2 at depth 3 gives six spaces. The indent must not be negative, since the cast would
  // make it huge; callers test for that first.
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

void encodeValue(std::string& out, const nlohmann::ordered_json& v, int indent, int depth) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::ordered_json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::ordered_json::value_t::number_integer:
      out += std::to_string(v.get<long long>());
      return;
    case nlohmann::ordered_json::value_t::number_unsigned:
      out += std::to_string(v.get<unsigned long long>());
      return;
    case nlohmann::ordered_json::value_t::number_float:
      out += v.dump();
      return;
    case nlohmann::ordered_json::value_t::string:
      appendJSONString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::ordered_json::value_t::binary:
      // JSON has no form for raw binary data, so null stands in for it.
      out += "null";
      return;
    case nlohmann::ordered_json::value_t::array: {
      // Handled before any line break is written, so an empty array stays "[]" in the indented
      // form.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        encodeValue(out, item, indent, depth + 1);
      }
      // The closing bracket goes back to the depth of the array itself, one level left of its
      // items.
      if (indent >= 0) newline(out, indent, depth);
      out += ']';
      return;
    }
    case nlohmann::ordered_json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        appendJSONString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        encodeValue(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += '}';
      return;
    }
  }
}

// Covers the characters of numbers, true, false and null without checking their order: "1-2" is
// collected whole and left to the parser. The int parameter lets peek's end-of-file value through,
// which matches no range and ends the loop.
bool isScalarChar(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  json::AppendString(out, s);
}

std::string encodeJSON(const nlohmann::ordered_json& v, int indent) {
  std::string out;
  encodeValue(out, v, indent, 0);
  return out;
}

Result<nlohmann::ordered_json> readJSONValue(std::istream& in) {
  std::string text;
  int c = in.get();
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = in.get();
  // Nothing but white space before the end gives "EOF"; an end inside a value gives "unexpected
  // EOF", so a caller can tell a finished stream from a cut one.
  if (c == std::char_traits<char>::eof()) return Fail(Error("EOF"));
  text += static_cast<char>(c);
  if (c == '{' || c == '[' || c == '"') {
    // Collect up to the matching close, respecting strings and their escapes.
    int depth = c == '"' ? 0 : 1;
    // A bare string starts at depth 0 and already inside the string, so its closing quote ends the
    // loop.
    bool inString = c == '"';
    bool escaped = false;
    while (inString || depth > 0) {
      c = in.get();
      if (c == std::char_traits<char>::eof()) return Fail(Error("unexpected EOF"));
      text += static_cast<char>(c);
      if (inString) {
        // The flag covers one character only: in \\" the second backslash clears it and the quote
        // then closes the string.
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Both kinds of bracket share one count; whether they pair up correctly is left to the
        // parser.
        --depth;
      }
    }
  } else {
    while (isScalarChar(in.peek())) text += static_cast<char>(in.get());
  }
  auto parsed = json::ParseOrdered(SanitizeUTF8(text));
  if (!parsed) return Fail(parsed.error());
  return std::move(*parsed);
}

// The stream is local, so text after the first value is dropped.
Result<nlohmann::ordered_json> decodeFirstJSON(std::string_view text) {
  std::istringstream in{std::string(text)};
  return readJSONValue(in);
}

}  // namespace vl::setup
