// The Win32 functions the host calls where Wine (our test bed for Windows) differs from Windows
// or where a test must steer a branch: the dark-title-bar attribute, which Wine accepts but
// draws nothing for, the debugger and console checks, and class unregistration. Real by default.
#pragma once

#include <windows.h>

namespace vl::winhost {

struct Win32Api {
  HRESULT(WINAPI* DwmSetWindowAttribute)(HWND, DWORD, LPCVOID, DWORD);
  BOOL(WINAPI* IsDebuggerPresent)();
  BOOL(WINAPI* AttachConsole)(DWORD);
  BOOL(WINAPI* AllocConsole)();
  BOOL(WINAPI* UnregisterClassW)(LPCWSTR, HINSTANCE);
};

// The table in use; tests overwrite entries and restore them with RealWin32Api().
Win32Api& Api();
Win32Api RealWin32Api();

}  // namespace vl::winhost
