/*
 * Reads string values of the current user's registry, passing char16_t text to wchar_t functions
 * by pointer cast.
 */
#include "windows-host/win32/registry_reader.h"

#include <windows.h>

#include "windows-host/win32/text.h"

namespace vl::winhost {

// The casts below convert nothing, so both unit types must have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

long Win32RegistryReader::GetUserString(const char16_t* key, const char16_t* value,
                                        char16_t* buffer, std::uint32_t* size_bytes) {
  // Bytes, not characters, with the terminator counted: a three-letter value takes 8.
  DWORD size = *size_bytes;
  const LSTATUS status =
      RegGetValueW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t*>(key),
                   reinterpret_cast<const wchar_t*>(value), RRF_RT_REG_SZ, nullptr, buffer, &size);
  *size_bytes = size;
  return status;
}

std::string ToUtf8Char16(const char16_t* text) {
  return ToUtf8(reinterpret_cast<const wchar_t*>(text));
}

}  // namespace vl::winhost
