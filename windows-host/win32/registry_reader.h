#pragma once

#include "windows-host/core/config_handler.h"

namespace vl::winhost {

// The current user's hive through RegGetValueW.
class Win32RegistryReader final : public RegistryReader {
 public:
  long GetUserString(const char16_t* key, const char16_t* value, char16_t* buffer,
                     std::uint32_t* size_bytes) override;
};

// ToUtf8 for the handler's char16_t text.
std::string ToUtf8Char16(const char16_t* text);

}  // namespace vl::winhost
