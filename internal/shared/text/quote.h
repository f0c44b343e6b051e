#pragma once
// Go's strconv.Quote (fmt %q for strings): a double-quoted literal with Go
// escapes. Used for log values and for messages that quote user input.

#include <string>
#include <string_view>

namespace vl {

// "\"a\\tb\"" for `a<TAB>b`. Printable runes are kept as they are, control and
// other non-printable runes become \a \b \f \n \r \t \v, \xNN, \uXXXX or
// \UXXXXXXXX; each invalid UTF-8 byte becomes \xNN.
std::string Quote(std::string_view s);

}  // namespace vl
