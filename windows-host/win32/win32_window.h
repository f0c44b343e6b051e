// A top-level window: one window class for the process, placement per monitor DPI, a child
// content window that fills the client area.
#pragma once

#include <windows.h>

#include <string>

#include "windows-host/core/geometry.h"

namespace vl::winhost {

inline constexpr int kAppIconResource = 101;
inline constexpr wchar_t kWindowClassName[] = L"VANTORELWICK_HOST_WINDOW";

class Win32Window {
 public:
  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the native window hidden, then runs OnWindowCreated.
  bool Create(const std::wstring& title, Point origin, Size size);
  void Destroy();
  // ShowWindow(SW_SHOWNORMAL); whether the window was visible before.
  bool Show();
  void SetContent(HWND content);
  void SetQuitWhenClosed(bool quit) { quit_when_closed_ = quit; }
  RECT ClientArea() const;
  HWND GetHandle() const { return window_; }

  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static int LiveWindows() { return live_windows_; }
  static bool ClassRegistered() { return class_registered_; }

 protected:
  virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  virtual bool OnWindowCreated() { return true; }
  virtual void OnWindowDestroyed() {}

 private:
  bool quit_when_closed_ = false;
  HWND window_ = nullptr;
  HWND content_ = nullptr;

  // Only touched on the message loop's thread.
  static int live_windows_;
  static bool class_registered_;
};

}  // namespace vl::winhost
