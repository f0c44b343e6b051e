// The configuration channel's handler: answers "getQuorlaneURL" with the current user's
// registry value, read through a narrow interface so it runs (and is tested) off Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "windows-host/core/method_codec.h"

namespace vl::winhost {

inline constexpr char kConfigChannel[] = "com.vantorelwick.app/config";
inline constexpr char kGetQuorlaneUrl[] = "getQuorlaneURL";
inline constexpr char16_t kConfigKey[] = u"Software\\Vantorelwick";
inline constexpr char16_t kQuorlaneUrlValue[] = u"QuorlaneURL";
inline constexpr std::uint32_t kConfigBufferBytes = 16384;

// The one registry read the handler makes.
class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // As RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_REG_SZ, nullptr, buffer, size):
  // 0 on success, a Win32 error code otherwise; *size_bytes is the buffer's size on entry.
  virtual long GetUserString(const char16_t* key, const char16_t* value, char16_t* buffer,
                             std::uint32_t* size_bytes) = 0;
};

// A one-shot answer to one method call.
class MethodResult {
 public:
  virtual ~MethodResult() = default;
  virtual void Success(Value value) = 0;
  virtual void Error(MethodError error) = 0;
  virtual void NotImplemented() = 0;
};

// UTF-16 (terminated, or null) to UTF-8; empty for null or an invalid sequence.
using Utf8Converter = std::string (*)(const char16_t* text);
std::string PortableToUtf8(const char16_t* text);

// Answers exactly once and releases `result` before returning. Keeps no state.
void HandleConfigCall(const MethodCall& call, std::unique_ptr<MethodResult> result,
                      RegistryReader& registry, Utf8Converter to_utf8 = PortableToUtf8);

}  // namespace vl::winhost
