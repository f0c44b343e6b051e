/*
 * Keeps one changeable table of system functions for the process, filled on the first Api() call.
 */
#include "windows-host/win32/win32_api.h"

#include <dwmapi.h>

namespace vl::winhost {

Win32Api RealWin32Api() {
  return {::DwmSetWindowAttribute, ::IsDebuggerPresent, ::AttachConsole, ::AllocConsole,
          ::UnregisterClassW};
}

Win32Api& Api() {
  static Win32Api api = RealWin32Api();
  return api;
}

}  // namespace vl::winhost
