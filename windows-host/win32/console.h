// Console output for a GUI program: the parent's console, or a new one under a debugger.
#pragma once

namespace vl::winhost {

// A new console with standard output and error pointed at it; nothing when none can be made.
void OpenDebugConsole();
// Attaches to the parent's console; only when there is none and a debugger is present, opens a
// new one. Which branch ran: 0 attached, 1 opened, 2 neither.
int AttachOrOpenConsole();

}  // namespace vl::winhost
