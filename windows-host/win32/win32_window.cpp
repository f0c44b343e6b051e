/*
 * Connects a C++ object to a native window. Create passes the object to CreateWindowExW,
 * WM_NCCREATE stores it in the window's user data, and WindowProcedure then sends later messages
 * to the virtual HandleMessage. Teardown may start from Destroy or from WM_DESTROY, and each leads
 * into the other, so the handle is cleared before either goes on. The window class is shared, and
 * a count of live objects decides when it is unregistered.
 */
#include "windows-host/win32/win32_window.h"

#include <utility>

#include "windows-host/engine/include/vl_embed.h"
#include "windows-host/win32/title_bar.h"
#include "windows-host/win32/win32_api.h"

namespace vl::winhost {

int Win32Window::live_windows_ = 0;
bool Win32Window::class_registered_ = false;

Win32Window::Win32Window() {
  ++live_windows_;
}

Win32Window::~Win32Window() {
  // Lowered before Destroy, so the last object's teardown finds 0 and unregisters the class.
  --live_windows_;
  Destroy();
}

bool Win32Window::Create(const std::wstring& title, Point origin, Size size) {
  // Lets Create be called again. This object is still counted, so the class stays registered.
  Destroy();
  HINSTANCE module = GetModuleHandleW(nullptr);
  if (!class_registered_) {
    WNDCLASSW wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WindowProcedure;
    wc.hInstance = module;
    wc.hIcon = LoadIconW(module, MAKEINTRESOURCEW(kAppIconResource));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClassName;
    RegisterClassW(&wc);
    class_registered_ = true;
  }
  HMONITOR monitor = MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
  // No window exists yet to ask for its DPI, so the monitor nearest the unscaled origin supplies
  // it.
  const Placement p = ScaleToDpi(origin, size, VlGetDpiForMonitor(monitor));
  HWND window = CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, p.x, p.y,
                                p.width, p.height, nullptr, nullptr, module, this);
  if (!window) return false;
  ApplyTitleBarTheme(window);
  return OnWindowCreated();
}

void Win32Window::Destroy() {
  // Runs while the native window still exists, so a subclass can release what it placed inside.
  OnWindowDestroyed();
  // The handle is cleared first: DestroyWindow sends WM_DESTROY, which comes back here.
  if (HWND window = std::exchange(window_, nullptr)) DestroyWindow(window);
  if (live_windows_ == 0 && class_registered_) {
    Api().UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));
    class_registered_ = false;
  }
}

bool Win32Window::Show() {
  return ShowWindow(window_, SW_SHOWNORMAL) != 0;
}

void Win32Window::SetContent(HWND content) {
  content_ = content;
  SetParent(content, window_);
  const RECT rc = ClientArea();
  MoveWindow(content, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, TRUE);
  SetFocus(content);
}

RECT Win32Window::ClientArea() const {
  RECT rc{};
  GetClientRect(window_, &rc);
  return rc;
}

LRESULT CALLBACK Win32Window::WindowProcedure(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self =
        static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    // Missing before Windows 10 1607; then the frame is simply not scaled.
    if (HMODULE user32 = LoadLibraryA("User32.dll")) {
      using EnableFn = BOOL(WINAPI*)(HWND);
      if (auto enable =
              reinterpret_cast<EnableFn>(GetProcAddress(user32, "EnableNonClientDpiScaling")))
        enable(window);
      FreeLibrary(user32);
    }
    // Set here, before CreateWindowExW returns, so handlers of the messages that follow can use
    // ClientArea.
    self->window_ = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  // Null for messages that come before WM_NCCREATE, such as WM_GETMINMAXINFO; these get default
  // handling.
  if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
    return self->HandleMessage(window, message, wparam, lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      // The window is already being destroyed, so Destroy must not call DestroyWindow on it again.
      window_ = nullptr;
      Destroy();
      if (quit_when_closed_) PostQuitMessage(0);
      return 0;
    case WM_DPICHANGED: {
      // Windows suggests a rectangle for the new DPI; edges 100 and 1380 give a width of 1280.
      const auto* r = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (content_) {
        const RECT rc = ClientArea();
        MoveWindow(content_, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, TRUE);
      }
      return 0;
    case WM_ACTIVATE:
      // Keyboard input should go to the content, not the frame around it.
      if (content_) SetFocus(content_);
      return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplyTitleBarTheme(window);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace vl::winhost
