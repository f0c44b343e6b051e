/*
 * Turns image references such as "nginx:1.25" into a full name with host, path, tag and digest,
 * and matches references against patterns. ParseNormalized adds the default host and repository
 * prefix, matchReference splits the result by the grammar in the small character and component
 * checks, and validateDigest then applies the stricter digest rules. MatchesPattern parses a
 * pattern without "*" in the same way as a reference; one with "*" is completed by
 * NormalizePatternName and compared as text by GlobMatch. No state is kept between calls.
 */
#include "internal/shared/imageref/imageref.h"

#include "internal/shared/text/quote.h"

namespace vl::imageref {

namespace {

constexpr std::string_view kLegacyDefaultDomain = "index.docker.io";
constexpr std::string_view kOfficialRepoPrefix = "library/";
// Counts the host as well as the path, but not the tag or digest.
constexpr size_t kNameTotalLengthMax = 255;
constexpr size_t kTagMax = 128;

bool isLowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isAlpha(c) || isDigit(c);
}
bool isWord(char c) {
  return isAlnum(c) || c == '_';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isLowerHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f');
}
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale. Callers also use it as a test: text equal to
// its lowered form has no capitals.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// alnum+ ( ( "." | "_" | "__" | "-"+ ) alnum+ )*, alnum lower-case.
bool isPathComponent(std::string_view s) {
  size_t i = 0, n = s.size();
  if (n == 0 || !isLowerAlnum(s[0])) return false;
  // Each round eats a run of letters and digits, then one separator that another such run must
  // follow. So "a__b" and "a--b" pass, while "a___b", "a..b" and "a-" do not.
  while (true) {
    while (i < n && isLowerAlnum(s[i])) ++i;
    if (i == n) return true;
    if (s[i] == '.') {
      ++i;
    } else if (s[i] == '_') {
      ++i;
      if (i < n && s[i] == '_') ++i;
    } else if (s[i] == '-') {
      while (i < n && s[i] == '-') ++i;
    } else {
      return false;
    }
    if (i == n || !isLowerAlnum(s[i])) return false;
  }
}

// [A-Za-z0-9] | [A-Za-z0-9][A-Za-z0-9-]*[A-Za-z0-9]
bool isDomainComponent(std::string_view s) {
  if (s.empty() || !isAlnum(s.front()) || !isAlnum(s.back())) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '-') return false;
  }
  return true;
}

bool isPort(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// host [ ":" port ], host a dotted name or a bracketed IPv6 address.
bool isDomain(std::string_view s) {
  std::string_view host = s, port;
  bool hasPort = false;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    // A closing bracket at index 1 means "[]", which holds no address.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : s.substr(1, close - 1)) {
      if (!isHex(c) && c != ':') return false;
    }
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    return isPort(rest.substr(1));
  }
  if (size_t colon = s.find(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    hasPort = true;
  }
  if (hasPort && !isPort(port)) return false;
  while (true) {
    size_t dot = host.find('.');
    // An empty component fails this check, which rules out "a..b" and a final dot.
    if (!isDomainComponent(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool isTag(std::string_view s) {
  if (s.empty() || s.size() > kTagMax || !isWord(s[0])) return false;
  for (char c : s) {
    if (!isWord(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// algorithm ":" hex{32,}, algorithm = [A-Za-z][A-Za-z0-9]* ( [-_+.] [A-Za-z][A-Za-z0-9]* )*
bool isDigestSyntax(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view alg = s.substr(0, colon), hex = s.substr(colon + 1);
  // A lower bound only, with hex of either case; exact length and lower case are left to
  // validateDigest.
  if (hex.size() < 32) return false;
  for (char c : hex) {
    if (!isHex(c)) return false;
  }
  size_t i = 0;
  while (true) {
    // Each part of the algorithm name needs a letter first, so neither "sha+" nor "sha-2" passes.
    if (i >= alg.size() || !isAlpha(alg[i])) return false;
    ++i;
    while (i < alg.size() && isAlnum(alg[i])) ++i;
    if (i == alg.size()) return true;
    char c = alg[i];
    if (c != '-' && c != '_' && c != '+' && c != '.') return false;
    ++i;
  }
}

// The looser digest grammar used to tell an unknown algorithm from a malformed digest:
// [a-z0-9]+ ( [.+_-] [a-z0-9]+ )* ":" [a-zA-Z0-9=_-]+
bool isLooseDigest(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon + 1 == s.size()) return false;
  std::string_view alg = s.substr(0, colon), enc = s.substr(colon + 1);
  for (char c : enc) {
    if (!isAlnum(c) && c != '=' && c != '_' && c != '-') return false;
  }
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < alg.size() && isLowerAlnum(alg[i])) ++i;
    if (i == start) return false;
    if (i == alg.size()) return true;
    char c = alg[i];
    if (c != '.' && c != '+' && c != '_' && c != '-') return false;
    ++i;
  }
}

// The digest's own rules: a known algorithm and its exact length of lower-case hex.
Status validateDigest(std::string_view d) {
  size_t colon = d.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == d.size())
    return Fail(Error("invalid checksum digest format"));
  std::string_view alg = d.substr(0, colon), enc = d.substr(colon + 1);
  // Counted in hex digits, two for each byte of the hash: sha256 has 32 bytes, hence 64.
  size_t size = 0;
  if (alg == "sha256") {
    size = 64;
  } else if (alg == "sha384") {
    size = 96;
  } else if (alg == "sha512") {
    size = 128;
  } else {
    // This only chooses the message, as the digest is refused either way: "md5:" with 32 hex
    // digits is reported as unsupported.
    if (!isLooseDigest(d)) return Fail(Error("invalid checksum digest format"));
    return Fail(Error("unsupported digest algorithm"));
  }
  if (enc.size() != size) return Fail(Error("invalid checksum digest length"));
  for (char c : enc) {
    if (!isLowerHex(c)) return Fail(Error("invalid checksum digest format"));
  }
  return Ok();
}

// Holds views into the text given to matchReference, so they are good only while that text lives.
struct Split {
  std::string_view name, tag, digest;
  bool hasTag = false, hasDigest = false;
};

// Whether s is a whole reference in the grammar; fills the parts when it is.
bool matchReference(std::string_view s, Split& out) {
  out = Split{};
  std::string_view rest = s;
  // The digest is cut off first because it has a ":" of its own, which the search for the tag
  // would otherwise find.
  if (size_t at = s.find('@'); at != std::string_view::npos) {
    out.digest = s.substr(at + 1);
    out.hasDigest = true;
    if (!isDigestSyntax(out.digest)) return false;
    rest = s.substr(0, at);
  }
  // A ":" with no "/" after it can only start the tag (a port is always followed
  // by the path).
  if (size_t colon = rest.rfind(':');
      colon != std::string_view::npos && rest.find('/', colon) == std::string_view::npos) {
    // In "host:5000/app" the last ":" has a "/" after it and stays in the name; in
    // "host:5000/app:v1" the tag is "v1".
    out.tag = rest.substr(colon + 1);
    out.hasTag = true;
    if (!isTag(out.tag)) return false;
    rest = rest.substr(0, colon);
  }
  out.name = rest;
  size_t slash = rest.find('/');
  std::string_view first = rest.substr(0, slash);
  // Every component after the first must be a path component either way.
  std::string_view tail =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  bool tailOk = true;
  if (slash != std::string_view::npos) {
    while (true) {
      size_t next = tail.find('/');
      if (!isPathComponent(tail.substr(0, next))) {
        tailOk = false;
        break;
      }
      if (next == std::string_view::npos) break;
      tail.remove_prefix(next + 1);
    }
  }
  if (!tailOk) return false;
  if (isPathComponent(first)) return true;
  // A first component that only a host can have, such as "host:5000" or one with capitals, needs a
  // path after it.
  return slash != std::string_view::npos && isDomain(first);
}

bool isIdentifier(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

}  // namespace

std::string Reference::String() const {
  std::string out = Name;
  if (!Tag.empty()) out += ":" + Tag;
  if (!Digest.empty()) out += "@" + Digest;
  return out;
}

Result<Reference> ParseNormalized(std::string_view s) {
  // As a name, such a string could not be told from an image ID.
  if (isIdentifier(s)) {
    return Failf("invalid repository name ({}), cannot specify 64-byte hexadecimal strings", s);
  }
  // The host is the first component when it looks like one: a dot, a port,
  // "localhost", or an upper-case letter (which a path component cannot hold).
  std::string domain, remainder;
  size_t slash = s.find('/');
  std::string_view first = s.substr(0, slash);
  // Without a "/" there is no host: "nginx:1.25" is a name and a tag. "team/app" has a plain first
  // component and gets the default host, while "localhost:5000/app" keeps its own.
  if (slash == std::string_view::npos || (first.find_first_of(".:") == std::string_view::npos &&
                                          first != "localhost" && lower(first) == first)) {
    domain = kDefaultDomain;
    remainder = s;
  } else {
    domain = first;
    remainder = s.substr(slash + 1);
  }
  if (domain == kLegacyDefaultDomain) domain = kDefaultDomain;
  // A single-component name on the default host gets the official prefix: "nginx" becomes
  // "library/nginx". The legacy host has been replaced by now, so names written with it get the
  // prefix too.
  if (domain == kDefaultDomain && remainder.find('/') == std::string::npos) {
    remainder = std::string(kOfficialRepoPrefix) + remainder;
  }
  std::string_view remote = remainder;
  // The case check stops at the first ":" because a tag may hold capitals while the repository may
  // not.
  if (size_t colon = remote.find(':'); colon != std::string_view::npos) {
    remote = remote.substr(0, colon);
  }
  if (lower(remote) != remote) {
    return Failf("invalid reference format: repository name ({}) must be lowercase", remote);
  }

  // `parts` points into this string, so it must live until the fields are copied into the
  // Reference.
  std::string full = domain + "/" + remainder;
  Split parts;
  if (!matchReference(full, parts)) {
    // The lowered copy is a temporary, so these views must not be read after the call; only the
    // yes or no counts.
    Split ignored;
    if (matchReference(lower(full), ignored))
      return Fail(Error("repository name must be lowercase"));
    return Fail(Error("invalid reference format"));
  }
  if (parts.name.size() > kNameTotalLengthMax) {
    return Fail(Error("repository name must not be more than 255 characters"));
  }
  if (parts.hasDigest) {
    if (auto st = validateDigest(parts.digest); !st) return Fail(st.error());
  }
  Reference ref;
  ref.Name = parts.name;
  // The host is the first component whenever it can be one (and the normalised
  // name always starts with one).
  size_t cut = parts.name.find('/');
  // `full` was built with a "/" after the host, so the cut exists: "host:5000/team/app" gives
  // "host:5000" and "team/app".
  ref.Domain = parts.name.substr(0, cut);
  ref.Path = parts.name.substr(cut + 1);
  ref.Tag = parts.tag;
  ref.Digest = parts.digest;
  return ref;
}

Status ValidatePattern(std::string_view raw) {
  std::string_view p = trim(raw);
  if (p.empty()) return Fail(Error("pattern is required"));
  if (p.ends_with('/') || p.find('*') != std::string_view::npos) {
    std::string probe(p);
    bool dropped = false;
    if (probe.ends_with('/')) {
      // Only one slash is dropped, so "team//" becomes "team//x" and fails on the empty component.
      probe.pop_back();
      dropped = true;
    }
    for (char& c : probe) {
      if (c == '*') c = 'x';
    }
    if (dropped) probe += "/x";
    if (auto r = ParseNormalized(probe); !r) {
      return Failf("{} is not a valid image pattern: {}", Quote(p), r.error().Message());
    }
    return Ok();
  }
  if (auto r = ParseNormalized(p); !r) {
    return Failf("{} is not a valid image reference: {}", Quote(p), r.error().Message());
  }
  return Ok();
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  std::string_view head = pattern.substr(0, star);
  if (!text.starts_with(head)) return false;
  // Removing the head keeps it from overlapping the end: "ab*ba" does not match "aba".
  text.remove_prefix(head.size());
  pattern.remove_prefix(star + 1);
  while (true) {
    star = pattern.find('*');
    if (star == std::string_view::npos) return text.ends_with(pattern);
    std::string_view piece = pattern.substr(0, star);
    size_t at = text.find(piece);
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + piece.size());
    pattern.remove_prefix(star + 1);
  }
}

std::string NormalizePatternName(std::string_view p) {
  if (p == "*") return std::string(p);
  if (size_t slash = p.find('/'); slash != std::string_view::npos) {
    std::string_view first = p.substr(0, slash);
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      return std::string(p);
    }
    return std::string(kDefaultDomain) + "/" + std::string(p);
  }
  if (p.starts_with('*')) return std::string(kDefaultDomain) + "/" + std::string(p);
  return std::string(kDefaultDomain) + "/" + std::string(kOfficialRepoPrefix) + std::string(p);
}

bool MatchesPattern(std::string_view ref, std::string_view rawPattern) {
  std::string pattern(trim(rawPattern));
  if (pattern.empty()) return false;
  if (pattern.ends_with('/')) pattern += '*';
  auto r = ParseNormalized(ref);
  // A reference outside the grammar can still match, but only by being the same text as the
  // pattern.
  if (!r) return ref == pattern;
  if (pattern.find('*') != std::string::npos) {
    std::string candidate = r->Name;
    if (!r->Tag.empty()) {
      candidate += ":" + r->Tag;
    } else if (r->Digest.empty()) {
      // A bare name is written out with ":latest", so "nginx:*" covers "nginx". A digest already
      // fixes the image, and no tag is added to it.
      candidate += ":latest";
    }
    if (!r->Digest.empty()) candidate += "@" + r->Digest;
    return GlobMatch(NormalizePatternName(pattern), candidate);
  }
  auto p = ParseNormalized(pattern);
  if (!p) return false;
  if (p->Name != r->Name) return false;
  // Tag and digest count only if the pattern gives them: "nginx" matches "nginx:1.25", while
  // "nginx:1.25" does not match "nginx:1.26".
  if (!p->Tag.empty() && p->Tag != r->Tag) return false;
  if (!p->Digest.empty() && p->Digest != r->Digest) return false;
  return true;
}

}  // namespace vl::imageref
