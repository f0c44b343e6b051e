#pragma once
// JSON text in the exact form the installer's front end reads byte for byte:
// compact or indented by two spaces, members in their given order, and
// HTML-safe escapes ("<", ">" and "&" as \u003c, \u003e, \u0026; U+2028 and
// U+2029 escaped; invalid UTF-8 as \ufffd).

#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/error.h"

namespace vl::setup {

// Compact (indent < 0) or indented by `indent` spaces per level, no final line feed.
std::string encodeJSON(const nlohmann::ordered_json& v, int indent = -1);

// Appends `s` as a quoted JSON string with the escapes above.
void appendJSONString(std::string& out, std::string_view s);

// Reads exactly one JSON value from `in` (leading white space skipped, nothing
// after the value consumed beyond one delimiter for bare scalars), so a peer that
// keeps its end of a pipe open is never waited on. Invalid UTF-8 becomes U+FFFD.
Result<nlohmann::ordered_json> readJSONValue(std::istream& in);

// Decodes the first JSON value of `text`; whatever follows it is ignored.
Result<nlohmann::ordered_json> decodeFirstJSON(std::string_view text);

}  // namespace vl::setup
