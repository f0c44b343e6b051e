// Vantorelwick.exe: the Windows program the desktop app runs in.
#include <windows.h>
// after windows.h, which it needs
#include <objbase.h>

#include "windows-host/win32/console.h"
#include "windows-host/win32/host_window.h"
#include "windows-host/win32/text.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  // DLLs come from the program's folder and System32, never from the working directory.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");

  vl::winhost::AttachOrOpenConsole();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  vl::embed::EngineProject project(L"data");
  project.set_entrypoint_arguments(vl::winhost::CommandLineArguments());

  auto window = std::make_unique<vl::winhost::HostWindow>(project);
  if (!window->Create(L"Vantorelwick", {10, 10}, {1280, 720})) return 1;
  window->SetQuitWhenClosed(true);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  CoUninitialize();
  return 0;
}
