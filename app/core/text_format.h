#pragma once
// Number and text helpers the records' display rules share.

#include <string>
#include <string_view>

namespace vl::app {

// `value` with exactly `fractionDigits` digits after the point, rounded to
// nearest from its exact binary value, a value exactly halfway rounded away
// from zero (printf would round it to even); 0 to 20 digits. NaN and infinities read "NaN",
// "Infinity" and "-Infinity".
std::string formatFixed(double value, int fractionDigits);

// Orders texts by their UTF-16 code units (not by UTF-8 bytes, which differ for
// characters beyond U+FFFF): negative, zero or positive.
int compareUtf16(std::string_view a, std::string_view b);

// Unicode lower case of the whole text.
std::string toLowerText(std::string_view s);
// The text with its first character in upper case, the rest unchanged.
std::string upperFirst(std::string_view s);

}  // namespace vl::app
