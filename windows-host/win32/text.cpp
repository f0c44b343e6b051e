/*
 * Converts Windows' UTF-16 text to UTF-8 and splits the command line into arguments without the
 * program name.
 */
#include "windows-host/win32/text.h"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cwchar>

namespace vl::winhost {

std::string ToUtf8(const wchar_t* text) {
  if (!text) return {};
  const int length = static_cast<int>(wcsnlen(text, 32767));
  // Measures first. With an explicit length no terminator is counted: "é" is one unit and gives 2.
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0,
                                       nullptr, nullptr);
  // Covers empty text as well, because a length of 0 makes the call fail.
  if (size == 0) return {};
  std::string out(size, '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out.data(), size, nullptr,
                          nullptr) == 0)
    return {};
  return out;
}

std::optional<std::vector<std::string>> SplitCommandLine(const wchar_t* command_line) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(command_line, &argc);
  if (!argv) return std::nullopt;
  std::vector<std::string> args;
  // An argument that cannot be converted stays as an empty string, so later ones keep their
  // positions.
  for (int i = 1; i < argc; ++i) args.push_back(ToUtf8(argv[i]));
  LocalFree(argv);
  return args;
}

std::vector<std::string> CommandLineArguments() {
  return SplitCommandLine(GetCommandLineW()).value_or(std::vector<std::string>{});
}

}  // namespace vl::winhost
