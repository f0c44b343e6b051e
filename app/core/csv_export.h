#pragma once
// CSV text for the app's exports and the one way they are saved: into the
// user's Downloads folder (the documents folder when there is none), whole or
// not at all.

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/errors/error.h"

namespace vl::app {

// One cell. A cell holding a double quote, a comma or a line feed is quoted
// with its quotes doubled. A cell a spreadsheet would run as a formula (it
// starts with "=", "+", "-", "@", a tab or a carriage return) gets a leading
// "'" and is quoted: commit messages and branch names are outside input.
std::string csvCell(std::string_view cell);
// The cells joined with "," and ended by a single line feed.
std::string csvLine(const std::vector<std::string>& cells);

// Writes `text` (UTF-8) as `fileName` into the Downloads folder, or the
// documents folder when there is no Downloads folder, replacing a file of that
// name; returns the file's full path in the platform's form. A name never
// leaves the folder: separators in it become "_".
Result<std::string> downloadQueryCsv(std::string_view text, std::string_view fileName);

}  // namespace vl::app
