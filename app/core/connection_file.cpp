/*
 * Finds the user's connection file, reads one URL from it and decides which base URL the app uses.
 * The steps run as a chain: path, then raw value, then validated address. An unknown home, an
 * unreadable file and a missing key all become an empty result, which the last step turns into the
 * fallback, so the caller has no error to handle.
 */
#include "app/core/connection_file.h"

#include <QString>
#include <QUrl>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace vl::app {

namespace {

// The host's own limit on the value, kept so both read the same addresses.
constexpr size_t kMaxValueBytes = 16384;
constexpr std::streamsize kMaxFileBytes = 64 * 1024;

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Quotes go first, then escapes, so an escaped quote inside a quoted value survives. An unknown
// escape such as \x keeps its backslash, as does a lone backslash at the end.
std::string unescape(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    switch (c) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
      case '"':
        out += c;
        break;
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string connectionFilePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A variable set to an empty string counts as unset.
  if (xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.config";
  } else {
    return "";
  }
  return base + "/vantorel-wick/client.ini";
}

std::optional<std::string> readConnectionUrl(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte over the limit is requested so that a file of exactly 65536 bytes passes while a
  // longer one is detected and refused.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), kMaxFileBytes + 1);
  if (in.gcount() > kMaxFileBytes) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));

  bool inSection = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other header ends the section, so the same key elsewhere is ignored.
      inSection = line == "[Connection]";
      continue;
    }
    if (!inSection) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "QuorlaneURL") continue;
    // The split is at the first '=', so later ones stay in the value. An empty value is returned
    // as "", not as nothing.
    std::string value = unescape(trim(line.substr(eq + 1)));
    if (value.size() > kMaxValueBytes) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string baseUrlFrom(const std::optional<std::string>& answer) {
  if (!answer) return kFallbackBaseUrl;
  // Strict mode rejects a malformed address instead of repairing it.
  QUrl url(QString::fromStdString(*answer), QUrl::StrictMode);
  if (!url.isValid()) return kFallbackBaseUrl;
  QString scheme = url.scheme().toLower();
  if (scheme != "http" && scheme != "https") return kFallbackBaseUrl;
  if (url.host().isEmpty() || !url.userInfo().isEmpty()) return kFallbackBaseUrl;
  // A bare "?" or "#" already counts as a query or fragment.
  if (url.hasQuery() || url.hasFragment()) return kFallbackBaseUrl;
  return *answer;
}

std::string configuredQuorlaneUrl() {
  return baseUrlFrom(readConnectionUrl(connectionFilePath()));
}

}  // namespace vl::app
