#pragma once

#include <windows.h>

namespace vl::winhost {

inline constexpr DWORD kDarkModeAttribute = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE

// Dark title bar when the user's "AppsUseLightTheme" is 0, light for any other DWORD; left as
// the system draws it when the value is missing or not a DWORD.
void ApplyTitleBarTheme(HWND window);

}  // namespace vl::winhost
