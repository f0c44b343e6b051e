// UTF-16 to UTF-8 and the process's command line as the app's entry-point arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vl::winhost {

// At most 32,767 units before the terminator are taken; null, empty and invalid input (an
// unpaired surrogate) give the empty string.
std::string ToUtf8(const wchar_t* text);
// The arguments of `command_line` after the program name, each through ToUtf8; nothing when
// the line cannot be split.
std::optional<std::vector<std::string>> SplitCommandLine(const wchar_t* command_line);
// SplitCommandLine of this process's command line; empty when it cannot be split.
std::vector<std::string> CommandLineArguments();

}  // namespace vl::winhost
