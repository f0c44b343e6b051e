/*
 * Works on paths as plain text, without asking the file system, and adds the home lookup, errno
 * texts and a white-space test. dirName and both joinPath forms end in cleanPath, so their
 * non-empty results share one canonical form that can be compared as strings; baseName only cuts
 * text.
 */
#include "internal/setup/paths.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/shared/text/utf8.h"

namespace vl::setup {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it unless that is itself an unresolved "..". With
      // nothing to remove, a rooted path drops it and a relative one keeps it: "/../a" gives "/a",
      // while "../a" stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string dirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in, so "/a" leaves "/" to clean; without it the empty rest would become ".".
  return cleanPath(p.substr(0, slash + 1));
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Two empty parts give "" and not ".", since cleanPath is not called.
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

Result<std::string> userHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail(Error("$HOME is not defined"));
  return std::string(home);
}

std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  // Lowers the first letter only; an empty text has none to index.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error osError(std::string_view op, std::string_view path, int err) {
  std::string reason = errnoText(err);
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason;
  return Error(std::move(msg));
}

namespace {
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

bool hasSurroundingSpace(std::string_view s) {
  if (s.empty()) return false;
  if (isSpaceRune(DecodeRune(s, 0).rune)) return true;
  // Walk back to the start of the last rune (at most four bytes).
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  // For "a\x85" the walk back stops at "a", which decodes to one byte of the two, so a stray 0x85
  // byte does not count as U+0085.
  DecodedRune last = DecodeRune(s, start);
  if (start + last.size != s.size()) return false;  // an invalid tail is no space
  return isSpaceRune(last.rune);
}

}  // namespace vl::setup
