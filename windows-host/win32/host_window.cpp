/*
 * Ties the engine's lifetime to the native window. Creation builds a view controller at the client
 * area's size, attaches the plug-in and the config channel to it, and makes its view the content.
 * Later messages go to the engine first and reach Win32Window if it gives no result.
 */
#include "windows-host/win32/host_window.h"

#include "windows-host/plugins/secure_storage.h"
#include "windows-host/win32/registry_reader.h"

namespace vl::winhost {

void RegisterNativePlugins(VlEngine* engine) {
  VlSecureStoragePluginRegisterWithRegistrar(
      VlEngineGetRegistrarForPlugin(engine, kSecureStorageRegistrar));
}

HostWindow::HostWindow(const embed::EngineProject& project) : project_(project) {}

HostWindow::~HostWindow() {
  // The Win32Window part's destructor runs Destroy, whose OnWindowDestroyed would be this
  // class's no longer; release here, in the order the channel, then the view controller.
  config_channel_.reset();
  view_controller_.reset();
}

bool HostWindow::OnWindowCreated() {
  if (!Win32Window::OnWindowCreated()) return false;
  const RECT frame = ClientArea();
  // Releases any earlier controller before the next is built; assignment alone would have both
  // alive at once.
  view_controller_.reset();
  view_controller_ = std::make_unique<embed::ViewController>(frame.right - frame.left,
                                                             frame.bottom - frame.top, project_);
  // False here makes Create return false too.
  if (!view_controller_->engine() || !view_controller_->view()) return false;
  RegisterNativePlugins(view_controller_->engine());
  config_channel_.reset();
  config_channel_ =
      std::make_unique<embed::MethodChannel>(view_controller_->messenger(), kConfigChannel);
  config_channel_->SetMethodCallHandler(
      [](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        // The reader lives for this one call.
        Win32RegistryReader registry;
        HandleConfigCall(call, std::move(result), registry, ToUtf8Char16);
      });
  SetContent(view_controller_->ViewHwnd());
  // The window was created hidden. The callback is set before the redraw is asked for, so that
  // frame can show it.
  view_controller_->SetNextFrameCallback([this] { Show(); });
  view_controller_->ForceRedraw();
  return true;
}

// Can run twice in one teardown, since DestroyWindow's WM_DESTROY calls Destroy again; a second
// reset does nothing.
void HostWindow::OnWindowDestroyed() {
  config_channel_.reset();
  view_controller_.reset();
}

LRESULT HostWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null while CreateWindowExW sends its first messages, and again after teardown.
  if (view_controller_) {
    if (auto result = view_controller_->HandleTopLevelWindowProc(window, message, wparam, lparam))
      return *result;
  }
  if (message == WM_FONTCHANGE && view_controller_) view_controller_->ReloadSystemFonts();
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

}  // namespace vl::winhost
