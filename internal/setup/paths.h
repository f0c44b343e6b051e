#pragma once
// Lexical path helpers with the semantics of Go's path/filepath (Clean, Dir,
// Base, Join), which the plan's rules and the file layout are defined in terms
// of, plus the home folder and OS error texts.

#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::setup {

// The shortest equivalent path: no "//", "." or resolvable ".." elements and no
// trailing "/" (except for "/" itself); "" becomes ".".
std::string cleanPath(std::string_view p);
// All but the last element, cleaned ("/a/b" → "/a", "a" → ".", "/" → "/").
std::string dirName(std::string_view p);
// The last element, trailing slashes ignored ("/" → "/", "" → ".").
std::string baseName(std::string_view p);
// Elements joined with "/" and cleaned; empty elements are skipped.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

// The current user's home folder from $HOME ("$HOME is not defined" otherwise).
Result<std::string> userHomeDir();

// strerror in lower case, as Go's errno texts read ("no such file or directory").
std::string errnoText(int err);
// "op path: reason" for a failed system call, the reason in lower case.
Error osError(std::string_view op, std::string_view path, int err);

// Whether the text starts or ends with white space (Unicode white space included).
bool hasSurroundingSpace(std::string_view s);

}  // namespace vl::setup
