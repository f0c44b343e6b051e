/*
 * Expands variable references in Compose texts and lists the plain ones that have no value.
 * Interpolate hands a text with a "$" to an Interpolator, whose Run copies literal text and passes
 * each "${" to braced, which calls Run again for a default or alternative it needs.
 * MissingVariables is a separate, more lenient scan: it steps over malformed references instead of
 * failing, so it can be used on a whole file, comments included.
 */
#include "internal/shared/compose/interpolate.h"

#include <algorithm>
#include <set>

#include "internal/shared/text/quote.h"

namespace vl::compose {
namespace {

bool nameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool nameChar(char c) {
  return nameStart(c) || (c >= '0' && c <= '9');
}

// Returns `i` itself when no name starts there, which callers test to tell "no name" from a name's
// end.
size_t nameEnd(std::string_view s, size_t i) {
  if (i >= s.size() || !nameStart(s[i])) return i;
  while (i < s.size() && nameChar(s[i])) i++;
  return i;
}

// Nested defaults (${A:-${B:-x}}) are followed this deep at most.
constexpr int kMaxNesting = 32;

// Serves one Interpolate call. It holds the whole text for error messages and refers to the
// caller's map and flag, so both must outlive it.
class Interpolator {
 public:
  Interpolator(std::string_view whole, const Variables& vars, bool* unset)
      : whole_(whole), vars_(vars), unset_(unset) {}

  // Expands `s`, which is the whole text or the argument of a nested reference; `depth` counts the
  // nesting and limits the recursion.
  Result<std::string> Run(std::string_view s, int depth) {
    if (depth > kMaxNesting) return invalid();
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      size_t dollar = s.find('$', i);
      if (dollar == std::string_view::npos) {
        out.append(s.substr(i));
        break;
      }
      out.append(s.substr(i, dollar - i));
      i = dollar + 1;
      // An escaped dollar is consumed as a pair, so in "$$V" the V stays literal text.
      if (i < s.size() && s[i] == '$') {
        out += '$';
        i++;
        continue;
      }
      if (i < s.size() && s[i] == '{') {
        auto r = braced(s, i + 1, depth, out);
        if (!r) return std::unexpected(r.error());
        i = *r;
        continue;
      }
      // The name takes as many characters as it can: "$V_b" refers to V_b, not to V followed by
      // "_b".
      size_t end = nameEnd(s, i);
      if (end == i) return invalid();
      // An unset variable without a modifier adds nothing and is no error.
      if (const std::string* v = lookup(s.substr(i, end - i))) out += *v;
      i = end;
    }
    return out;
  }

 private:
  std::unexpected<Error> invalid() const {
    return std::unexpected(Error("invalid template: " + vl::Quote(whole_)));
  }

  const std::string* lookup(std::string_view name) const {
    auto it = vars_.find(std::string(name));
    if (it != vars_.end()) return &it->second;
    if (unset_ != nullptr) *unset_ = true;
    return nullptr;
  }

  // The reference after "${" at `i`; appends its value and returns the index past "}".
  Result<size_t> braced(std::string_view s, size_t i, int depth, std::string& out) {
    size_t end = nameEnd(s, i);
    if (end == i || end >= s.size()) return invalid();
    std::string name(s.substr(i, end - i));
    // The lookup comes before the operator is read, so a variable missing from the map sets the
    // flag even when a default covers it.
    const std::string* value = lookup(name);
    if (s[end] == '}') {
      if (value != nullptr) out += *value;
      return end + 1;
    }
    // With a colon, an empty value counts as unset: for an empty E, "${E:-d}" gives "d" while
    // "${E-d}" gives an empty text.
    bool colon = s[end] == ':';
    size_t op = colon ? end + 1 : end;
    if (op >= s.size() || (s[op] != '-' && s[op] != '?' && s[op] != '+')) return invalid();
    char kind = s[op];
    // The argument runs to the matching "}", past nested references.
    size_t k = op + 1;
    // Counts open inner references. In "${NOPE:-${B}}" the inner "${" raises it to 1, the first
    // "}" lowers it to 0 and the second ends the argument, which is "${B}".
    int nest = 0;
    while (k < s.size()) {
      // Skipping the pair keeps an escaped "$${" from being counted as an inner reference.
      if (s[k] == '$' && k + 1 < s.size() && s[k + 1] == '$') {
        k += 2;
      } else if (s[k] == '$' && k + 1 < s.size() && s[k + 1] == '{') {
        nest++;
        k += 2;
      } else if (s[k] == '}') {
        if (nest == 0) break;
        nest--;
        k++;
      } else {
        k++;
      }
    }
    if (k >= s.size()) return invalid();
    std::string_view arg = s.substr(op + 1, k - op - 1);
    bool set = value != nullptr && (!colon || !value->empty());
    switch (kind) {
      case '-':
        if (set) {
          out += *value;
        } else {
          // The default is expanded when it is needed and not before, so a faulty or unset
          // reference in an unused default goes unnoticed.
          auto d = Run(arg, depth + 1);
          if (!d) return std::unexpected(d.error());
          out += *d;
        }
        break;
      case '?':
        if (!set) {
          std::string msg = "required variable " + name + " is missing a value";
          // The message is quoted as written; references in it are not expanded.
          if (!arg.empty()) msg += ": " + std::string(arg);
          return std::unexpected(Error(std::move(msg)));
        }
        out += *value;
        break;
      case '+':
        if (set) {
          auto d = Run(arg, depth + 1);
          if (!d) return std::unexpected(d.error());
          out += *d;
        }
        break;
    }
    return k + 1;
  }

  std::string_view whole_;
  const Variables& vars_;
  bool* unset_;
};

}  // namespace

Result<std::string> Interpolate(std::string_view text, const Variables& vars) {
  return Interpolate(text, vars, nullptr);
}

Result<std::string> Interpolate(std::string_view text, const Variables& vars, bool* unset) {
  // A text without "$" is copied as it is, and the flag keeps its earlier value. Interpolation in
  // general sets the flag but never clears it, so callers start it at false.
  if (text.find('$') == std::string_view::npos) return std::string(text);
  return Interpolator(text, vars, unset).Run(text, 0);
}

std::vector<std::string> MissingVariables(std::string_view s, const Variables& vars) {
  std::set<std::string> missing;
  size_t i = 0;
  while ((i = s.find('$', i)) != std::string_view::npos) {
    size_t p = i + 1;
    std::string_view name;
    bool modifier = false;
    bool matched = false;
    if (p < s.size() && s[p] == '{') {
      size_t end = nameEnd(s, p + 1);
      if (end > p + 1 && end < s.size()) {
        if (s[end] == '}') {
          name = s.substr(p + 1, end - p - 1);
          matched = true;
          p = end + 1;
        } else if (s[end] == ':' || s[end] == '?' || s[end] == '+' || s[end] == '-') {
          // The first "}" closes a reference with a modifier here, with no count of nesting. In
          // "${C:-${D}}" the scan resumes after the inner brace, so D is not reported.
          size_t close = s.find('}', end);
          if (close != std::string_view::npos) {
            modifier = true;
            matched = true;
            p = close + 1;
          }
        }
      }
    } else {
      size_t end = nameEnd(s, p);
      if (end > p) {
        name = s.substr(p, end - p);
        matched = true;
        p = end;
      }
    }
    // Moves on by one character, not past the whole failed match, so a reference that begins right
    // after is still found. In "$$F" the second "$" therefore names F.
    if (!matched) {
      i++;
      continue;
    }
    // The set drops repeats and gives the names back sorted.
    if (!modifier && !vars.contains(std::string(name))) missing.emplace(name);
    i = p;
  }
  return {missing.begin(), missing.end()};
}

}  // namespace vl::compose
