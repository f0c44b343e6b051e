/*
 * Looks up one registry string for the app and answers with it as UTF-8. A failed read is answered
 * with null, and other method names are turned away before the registry is read.
 */
#include "windows-host/core/config_handler.h"

#include <array>

#include "windows-host/core/utf.h"

namespace vl::winhost {

std::string PortableToUtf8(const char16_t* text) {
  if (!text) return {};
  // The count stops at 32767 units even if no terminator was met.
  std::size_t n = 0;
  while (n < 32767 && text[n]) ++n;
  return Utf16ToUtf8(std::u16string_view(text, n));
}

void HandleConfigCall(const MethodCall& call, std::unique_ptr<MethodResult> result,
                      RegistryReader& registry, Utf8Converter to_utf8) {
  if (call.method != kGetQuorlaneUrl) {
    result->NotImplemented();
    return;
  }
  // 16384 bytes are 8192 units, so text of up to 8191 units fits with its terminator.
  std::array<char16_t, kConfigBufferBytes / sizeof(char16_t)> buffer{};
  std::uint32_t size = kConfigBufferBytes;
  if (registry.GetUserString(kConfigKey, kQuorlaneUrlValue, buffer.data(), &size) != 0) {
    result->Success(Value());
    return;
  }
  // A successful read is terminated within the buffer; the last unit stays zero regardless.
  buffer.back() = 0;
  result->Success(Value(to_utf8(buffer.data())));
}

}  // namespace vl::winhost
