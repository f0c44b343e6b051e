#pragma once
// Container image references in the registry's distribution grammar, and the
// approved-image patterns matched against them. Hand-written scanners, linear in
// the input: references come from users and must never make the matcher recurse
// or backtrack without bound.
//
//   reference := name [ ":" tag ] [ "@" digest ]
//   name      := [ domain "/" ] component ( "/" component )*
//
// Parsing normalises like the engine does: no registry host means "docker.io",
// and a single-component name there gets the "library/" namespace.

#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::imageref {

// The host that references without one resolve to.
inline constexpr std::string_view kDefaultDomain = "docker.io";

struct Reference {
  std::string Name;    // fully qualified: "docker.io/library/nginx"
  std::string Domain;  // "docker.io"
  std::string Path;    // "library/nginx"
  std::string Tag;     // empty when none was written
  std::string Digest;  // "sha256:…", empty when none was written

  // Name, then ":" tag and "@" digest where present.
  std::string String() const;
};

// The reference with host and namespace filled in, or an error that says what is
// wrong ("invalid reference format: repository name (team/Nginx) must be lowercase").
Result<Reference> ParseNormalized(std::string_view ref);

// Approved-image patterns. An exact pattern names an image (and optionally its
// tag or digest); a pattern with "*" or a trailing "/" is a glob over the
// candidate "name:tag@digest" (":latest" when neither tag nor digest is given).

// Checks a pattern before it is stored; the errors are for the user.
Status ValidatePattern(std::string_view pattern);
// Whether the reference is allowed by the pattern. Never fails: a reference that
// does not parse is allowed only by a pattern equal to it.
bool MatchesPattern(std::string_view ref, std::string_view pattern);
// A wildcard pattern made comparable with fully qualified names.
std::string NormalizePatternName(std::string_view pattern);
// "*" matches any run of bytes (the empty run too); nothing else is special.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace vl::imageref
