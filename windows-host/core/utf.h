// Text conversions the platform-free code needs; strict, as the Windows host's own are.
#pragma once

#include <string>
#include <string_view>

namespace vl::winhost {

// UTF-16 to UTF-8; an unpaired surrogate anywhere gives the empty string.
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; an invalid sequence anywhere gives the empty string.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace vl::winhost
