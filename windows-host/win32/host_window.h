// The program's main window: the engine's view as its content, the secure-storage plug-in and
// the configuration channel registered before the app's first frame, shown at that frame.
#pragma once

#include <memory>

#include "windows-host/engine/client/embed_client.h"
#include "windows-host/win32/win32_window.h"

namespace vl::winhost {

inline constexpr char kSecureStorageRegistrar[] = "VlSecureStoragePlugin";

void RegisterNativePlugins(VlEngine* engine);

class HostWindow : public Win32Window {
 public:
  explicit HostWindow(const embed::EngineProject& project);
  ~HostWindow() override;

 protected:
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
  bool OnWindowCreated() override;
  void OnWindowDestroyed() override;

 private:
  embed::EngineProject project_;
  std::unique_ptr<embed::ViewController> view_controller_;
  std::unique_ptr<embed::MethodChannel> config_channel_;
};

}  // namespace vl::winhost
