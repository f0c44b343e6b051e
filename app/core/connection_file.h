#pragma once
// Where the app learns the control plane's base URL: the installer's
// connection file, $XDG_CONFIG_HOME/vantorel-wick/client.ini (else
// ~/.config/vantorel-wick/client.ini), key QuorlaneURL of section
// [Connection]. Read by a reader of our own: QSettings would split a value at
// its commas.

#include <optional>
#include <string>

namespace vl::app {

inline constexpr const char* kFallbackBaseUrl = "http://localhost:8080";

// The connection file's path for the current user ("" when no home is known).
std::string connectionFilePath();

// The QuorlaneURL value of the file at `path` (backslash escapes undone, one
// pair of surrounding quotes removed), or nothing when the file, the section
// or the key is missing, unreadable or too long.
std::optional<std::string> readConnectionUrl(const std::string& path);

// The base URL from the host's answer: the answer unchanged when it is an
// http or https address with a host, without user information, query or
// fragment; else the fallback.
std::string baseUrlFrom(const std::optional<std::string>& answer);

// The two together, read once at start.
std::string configuredQuorlaneUrl();

}  // namespace vl::app
