#pragma once
// Creating a small file so that a crash can never leave it half written: the
// content goes to a temporary file in the same folder, is flushed to disk and
// then linked into place in one step. The server calls these for its key and
// password files and the backup store's folders, on the caller's thread.

#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::files {

// Creates the missing folders of `dir` (and `dir` itself) with mode 0700;
// folders that exist already are left as they are.
Status MakeDirs(const std::string& dir);

// Writes `data` to a new file at `path` with `mode`, atomically: afterwards the
// file either holds all of `data` or does not exist. Fails with an error
// carrying EEXIST (and leaves the existing file alone) when `path` exists.
// Flushes the file and its folder to stable storage.
Status CreateFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace vl::files
