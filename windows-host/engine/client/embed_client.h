// The C++ client layer over vl_embed.h, shared by the host program, the plug-ins and the app
// stand-in: an engine project, a view controller that owns the engine, and method channels.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "windows-host/core/config_handler.h"
#include "windows-host/core/method_codec.h"
#include "windows-host/engine/include/vl_embed.h"

namespace vl::embed {

// The engine's start parameters: the three paths inside one folder of the program's folder.
class EngineProject {
 public:
  explicit EngineProject(const std::wstring& folder);

  const std::wstring& assets_path() const { return assets_; }
  const std::wstring& icu_data_path() const { return icu_; }
  const std::wstring& aot_library_path() const { return aot_; }
  void set_entrypoint_arguments(std::vector<std::string> args) { args_ = std::move(args); }
  const std::vector<std::string>& entrypoint_arguments() const { return args_; }

 private:
  std::wstring assets_, icu_, aot_;
  std::vector<std::string> args_;
};

inline constexpr wchar_t kAssetsFolder[] = L"assets";

class ViewController {
 public:
  // Starts the engine and the app; engine() and view() are null when that failed.
  ViewController(int width, int height, const EngineProject& project);
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  VlEngine* engine() const { return engine_; }
  VlView* view() const { return view_; }
  HWND ViewHwnd() const { return VlViewGetHwnd(view_); }
  VlMessenger* messenger() const { return VlEngineGetMessenger(engine_); }

  std::optional<LRESULT> HandleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                                  LPARAM lparam);
  void ReloadSystemFonts() { VlEngineReloadSystemFonts(engine_); }
  void SetNextFrameCallback(std::function<void()> callback);
  void ForceRedraw() { VlViewControllerForceRedraw(controller_); }

 private:
  static void frameTrampoline(void* self);

  VlViewController* controller_ = nullptr;
  VlEngine* engine_ = nullptr;
  VlView* view_ = nullptr;
  std::function<void()> next_frame_;
};

// A named channel with the method codec.
class MethodChannel {
 public:
  using Handler = std::function<void(const winhost::MethodCall& call,
                                     std::unique_ptr<winhost::MethodResult> result)>;
  // nullopt: no handler on the other side, or an answer that does not decode.
  using AnswerCallback = std::function<void(std::optional<winhost::MethodAnswer> answer)>;

  MethodChannel(VlMessenger* messenger, std::string name);
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  // A call that does not decode is answered "not implemented" without reaching `handler`.
  void SetMethodCallHandler(Handler handler);
  void InvokeMethod(const std::string& method, winhost::Value argument, AnswerCallback on_answer);

 private:
  static void onMessage(VlMessenger*, const uint8_t* message, size_t size, VlReply* reply,
                        void* self);

  VlMessenger* messenger_;
  std::string name_;
  Handler handler_;
};

}  // namespace vl::embed
