/*
 * Matches a window's title bar to the user's light or dark app setting, read afresh on each call.
 */
#include "windows-host/win32/title_bar.h"

#include "windows-host/win32/win32_api.h"

namespace vl::winhost {

void ApplyTitleBarTheme(HWND window) {
  DWORD light = 0;
  DWORD size = sizeof(light);
  if (RegGetValueW(HKEY_CURRENT_USER,
                   L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
    return;
  // A four-byte BOOL, since that is what the attribute takes; a C++ bool is smaller.
  const BOOL dark = light == 0 ? TRUE : FALSE;
  Api().DwmSetWindowAttribute(window, kDarkModeAttribute, &dark, sizeof(dark));
}

}  // namespace vl::winhost
