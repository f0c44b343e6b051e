/*
 * Splits a URL into the fields of URL, decoding escapes only after the separators have been found.
 * parseURL cuts off the fragment at the first "#"; parseRest takes the scheme, query and path from
 * what precedes it and hands the part after "//" to parseAuthority, which separates the user
 * information from the host. The first failure ends the parse, and parseURL puts the quoted input
 * in front of its message. Hostname and Port work out their answers from Host at each call.
 */
#include "internal/setup/url.h"

#include "internal/shared/text/quote.h"

namespace vl::setup {
namespace {

// Only kHost changes what unescape accepts. The other modes decode alike, and "+" stays a plus
// sign in all of them.
enum class Mode { kPath, kHost, kUserPassword, kFragment };

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Returns -1 for a character that is not a hex digit, so callers test the sign before they
// calculate with the value.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Covers ASCII only, since unescape lets bytes from 0x80 up through without asking. Colon and
// brackets belong here because the host is decoded together with its port and IPv6 brackets.
bool hostCharAllowed(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    default:
      return false;
  }
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first so that the two digits are read only when they exist: for "%4"
      // at the end, i + 2 equals the size and the escape is refused.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail(Errorf("invalid URL escape {}", Quote(bad)));
      }
      // A host may only carry escapes of non-ASCII bytes (and "%25").
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Together with the loop's own increment, the step of
      // 2 moves past the whole escape.
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && !hostCharAllowed(c)) {
      return Fail(Errorf("invalid character {} in host name", Quote(std::string_view(&c, 1))));
    }
    out += c;
  }
  return out;
}

// Checks syntax only: an empty string, a lone ":" and ":99999" all pass, as no range is applied.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Runs on the text before decoding, hence "%" is allowed. "@" is allowed because the authority is
// split at its last one.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// In a bracketed host only the text after the last "]" counts as a port, so the colons of an IPv6
// address are not mistaken for one. The port is checked but stays in the result.
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Fail(Errorf("invalid port {} after host", Quote(colonPort)));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Fail(Errorf("invalid port {} after host", Quote(colonPort)));
    }
  }
  return unescape(host, Mode::kHost);
}

Status parseAuthority(std::string_view authority, URL& u) {
  // The last "@" separates the host: "u:p@ss@h" gives the host "h" and the user information
  // "u:p@ss".
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail(Error("net/url: invalid userinfo"));
  u.HasUser = true;
  u.RawUserinfo = std::string(userinfo);
  // The first colon ends the name, so "u:a:b" has the password "a:b". HasPassword keeps "u:" apart
  // from "u".
  size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return Fail(name.error());
  u.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return Fail(pass.error());
    u.HasPassword = true;
    u.Password = std::move(*pass);
  }
  return Ok();
}

Result<URL> parseRest(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Error("net/url: invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = raw;
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      u.Scheme = std::string(raw.substr(0, i));
      for (char& s : u.Scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.ForceQuery = true;
    rest = rest.substr(0, q);
  } else if (q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme but no slash, as in "mailto:x", the remainder is kept undecoded and no host or
  // path is parsed. Without a scheme, "1a:b" is refused because its first segment holds a colon.
  if (rest.empty() || rest.front() != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st) return Fail(st.error());
  }
  auto path = unescape(rest, Mode::kPath);
  if (!path) return Fail(path.error());
  u.Path = std::move(*path);
  return u;
}

}  // namespace

// "[::1]:80" loses ":80" and then its brackets. In "[::1]" the text after the last colon is "1]",
// which is no port, so nothing is cut there.
std::string URL::Hostname() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// Empty both when there is no port and when the host ends in a bare colon.
std::string URL::Port() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

Result<URL> parseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view main = raw.substr(0, hash);
  auto u = parseRest(main);
  if (!u) return Fail(Errorf("parse {}: {}", Quote(main), u.error().Message()));
  if (hash != std::string_view::npos) {
    u->HasFragment = true;
    auto frag = unescape(raw.substr(hash + 1), Mode::kFragment);
    if (!frag) return Fail(Errorf("parse {}: {}", Quote(raw), frag.error().Message()));
    u->Fragment = std::move(*frag);
  }
  return u;
}

}  // namespace vl::setup
