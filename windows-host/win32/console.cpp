/*
 * Gives a GUI process somewhere to print. The parent's console is tried first; under a debugger a
 * new one is made, the C streams are reopened on CONOUT$, and the C++ and engine streams are
 * synced after that.
 */
#include "windows-host/win32/console.h"

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "windows-host/engine/include/vl_embed.h"
#include "windows-host/win32/win32_api.h"

namespace vl::winhost {

void OpenDebugConsole() {
  // AllocConsole fails when the process already has a console; the streams then stay as they were.
  if (!Api().AllocConsole()) return;
  FILE* unused;
  if (freopen_s(&unused, "CONOUT$", "w", stdout)) _dup2(_fileno(stdout), 1);
  if (freopen_s(&unused, "CONOUT$", "w", stderr)) _dup2(_fileno(stdout), 2);
  std::ios::sync_with_stdio();
  VlEngineResyncOutputStreams();
}

int AttachOrOpenConsole() {
  if (Api().AttachConsole(ATTACH_PARENT_PROCESS)) return 0;
  if (!Api().IsDebuggerPresent()) return 2;
  OpenDebugConsole();
  return 1;
}

}  // namespace vl::winhost
