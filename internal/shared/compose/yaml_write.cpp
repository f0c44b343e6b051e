/*
 * Turns a node tree into YAML text that is meant to read back with the same values, anchors and,
 * where possible, the same quoting. Root first runs prepass over the tree to find aliases that
 * must be replaced by their targets, and the writing methods then look up each child through sub.
 * Block collections recurse through block, value and item_, while anything inside a flow
 * collection or a key stays on one line through flowCollection and inlineNode. All of them append
 * to one output string. A scalar is left plain only if plainSafe and ResolveTag show that it would
 * keep its text and type.
 */
#include <unordered_map>
#include <unordered_set>

#include "internal/shared/compose/yaml.h"
#include "internal/shared/text/quote.h"
#include "internal/shared/text/utf8.h"

namespace vl::compose::yaml {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t';
}

// Whether a text can be written as a plain scalar and read back as the same text.
bool plainSafe(std::string_view s, bool flow) {
  // A reader strips blanks around a plain scalar and takes an empty one for null, so these texts
  // need quotes.
  if (s.empty() || isSpace(s.front()) || isSpace(s.back())) return false;
  // At the start of a line these mark the start or end of a document. They are refused wherever
  // the scalar would stand.
  if (s.starts_with("---") || s.starts_with("...")) return false;
  char c = s[0];
  // For example, "-c" may stay plain, but "-" and "- item" may not, since a dash followed by a
  // blank or nothing opens a sequence item.
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(c) != std::string_view::npos) {
    // "-x", "?x" and ":x" start plain scalars; the other indicators never do.
    if (!((c == '-' || c == '?' || c == ':') && s.size() > 1 && !isSpace(s[1]))) return false;
  }
  // A final colon would turn the text into a mapping key.
  if (s.back() == ':') return false;
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    // An invalid byte decodes as kRuneError with size 1. A real U+FFFD takes three bytes, so the
    // size tells them apart.
    if (d.size == 1 && d.rune == kRuneError) return false;
    char32_t r = d.rune;
    if (!IsPrint(r)) return false;  // tabs included: quoted, they survive any re-indenting
    // Only a colon before a blank separates key and value: "ab-web:1-2" stays plain and "a: b"
    // does not. Likewise, # starts a comment only after a blank.
    if (r == ':' && i + 1 < s.size() && isSpace(s[i + 1])) return false;
    if (r == '#' && i > 0 && isSpace(s[i - 1])) return false;
    // Within flow collections and keys a colon is refused even with no blank behind it, so
    // "8080:80" gets quotes there.
    if (flow && (r == ',' || r == '[' || r == ']' || r == '{' || r == '}' || r == ':' || r == '#'))
      return false;
    i += d.size;
  }
  return true;
}

// Single quotes know no escapes apart from the doubled quote, so a text with line breaks, control
// characters or broken UTF-8 must go to Quote instead.
bool singleQuotable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if ((d.size == 1 && d.rune == kRuneError) || !IsPrint(d.rune)) return false;
    i += d.size;
  }
  return true;
}

// These tags follow from the node's kind, text or quoting, so properties leaves them out. Only
// scalar writes one, when the text alone would give another type.
bool isStandardTag(std::string_view tag) {
  return tag == kNullTag || tag == kBoolTag || tag == kIntTag || tag == kFloatTag ||
         tag == kStrTag || tag == kMapTag || tag == kSeqTag;
}

// A custom tag that reads back as itself ("!reset", "!!binary"); others are dropped.
bool writableTag(std::string_view tag) {
  // Requires something after the !, which excludes "!" and "!!" alone as well as full tag names
  // such as "tag:x". The character list below leaves out blanks, commas and brackets, which would
  // end the tag early.
  if (tag.size() < 2 || tag[0] != '!' || isStandardTag(tag) || tag == "!!") return false;
  for (char c : tag) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!-_./:%~#;?@&=+$").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Good for one document: Root fills the output once and Take moves it out. It keeps plain pointers
// to the nodes, so the tree must outlive it and stay unchanged meanwhile.
class Writer {
 public:
  explicit Writer(int indent) : step_(indent < 1 ? 2 : indent) {}

  std::string Take() { return std::move(out_); }

  void Root(const Node* n) {
    std::unordered_set<const Node*> anchored;
    // Has to finish before anything is written, because sub depends on the table it fills.
    prepass(n, anchored);
    n = sub(n);
    if (isBlockCollection(n)) {
      std::string props = properties(n);
      if (!props.empty()) {
        // Properties end with a blank meant to precede a value. Here a line break follows instead,
        // so the blank is removed.
        props.pop_back();
        out_ += props;
        out_ += '\n';
      }
      block(n, 0);
    } else {
      out_ += properties(n);
      inlineNode(n, false, 0);
      out_ += '\n';
    }
  }

 private:
  static bool isBlockCollection(const Node* n) {
    // Empty collections have no lines of their own to put below a key, so they go inline as {} or
    // [].
    if (n->kind == Kind::kMapping) return n->style != Style::kFlow && !n->entries.empty();
    if (n->kind == Kind::kSequence) return n->style != Style::kFlow && !n->items.empty();
    return false;
  }

  // "&anchor !tag " in front of a node, each only when present.
  static std::string properties(const Node* n) {
    std::string p;
    if (!n->anchor.empty()) p += "&" + n->anchor + " ";
    if (writableTag(n->tag)) p += n->tag + " ";
    return p;
  }

  void spaces(int n) { out_.append(static_cast<size_t>(n), ' '); }

  // A block mapping or sequence whose lines start at column `indent`.
  void block(const Node* n, int indent) {
    if (n->kind == Kind::kMapping) {
      for (const auto& e : n->entries) {
        spaces(indent);
        key(e.key);
        out_ += ':';
        // Nothing is added after the colon here, since value decides between a blank and a line
        // break.
        value(e.value, indent);
      }
    } else {
      for (const Node* item : n->items) {
        spaces(indent);
        out_ += '-';
        item_(item, indent);
      }
    }
  }

  // A sequence item after its "-": block mappings start on the dash's line.
  void item_(const Node* n, int indent) {
    n = sub(n);
    // With an anchor or tag, the dash's line is taken by the properties, so the collection must
    // start on the line below, which value does.
    std::string props = properties(n);
    if (isBlockCollection(n) && props.empty()) {
      // With indent 0 and step 2, block appends a line break and two blanks before the first key.
      // Those three characters become one blank, giving "- key: 1", and later keys at column 2
      // line up with the first.
      size_t mark = out_.size();
      out_ += '\n';
      block(n, indent + step_);
      // Pull the first line up next to the dash: "- key: value".
      out_.replace(mark, 1 + static_cast<size_t>(indent + step_), static_cast<size_t>(step_ - 1),
                   ' ');
      return;
    }
    value(n, indent);
  }

  // A value after "key:" or "-": inline on the same line, or a block below.
  void value(const Node* n, int indent) {
    n = sub(n);
    std::string props = properties(n);
    if (isBlockCollection(n)) {
      if (!props.empty()) {
        props.pop_back();
        out_ += ' ';
        out_ += props;
      }
      out_ += '\n';
      block(n, indent + step_);
      return;
    }
    out_ += ' ';
    out_ += props;
    // A folded text is also written as a literal block, which keeps its line breaks exactly. When
    // literal refuses, the text goes inline in quotes on the same line.
    if (n->kind == Kind::kScalar && (n->style == Style::kLiteral || n->style == Style::kFolded) &&
        literal(n, indent + step_))
      return;
    inlineNode(n, false, indent);
    out_ += '\n';
  }

  // A key must fit on one line, so collections are forced into flow form and scalars follow the
  // stricter flow rules.
  void key(const Node* k) {
    k = sub(k);
    out_ += properties(k);
    if (k->kind == Kind::kMapping || k->kind == Kind::kSequence) {
      flowCollection(k);
    } else {
      inlineNode(k, true, 0);
      // "*a:" would read as an alias named "a:".
      if (k->kind == Kind::kAlias) out_ += ' ';
    }
  }

  // A literal block scalar; false when the text cannot be written that way.
  bool literal(const Node* n, int indent) {
    std::string_view s = n->value;
    // The reader takes the indentation from the first line, so a leading blank or empty line would
    // blur where the text begins. Each refusal comes before the first write, so the caller can
    // fall back on untouched output.
    if (s.empty() || s.front() == ' ' || s.front() == '\n') return false;
    for (size_t i = 0; i < s.size();) {
      auto d = DecodeRune(s, i);
      if (d.rune != '\n' && d.rune != '\t' &&
          ((d.size == 1 && d.rune == kRuneError) || !IsPrint(d.rune)))
        return false;
      i += d.size;
    }
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') trailing++;
    if (trailing == s.size()) return false;
    // The sign after the bar tells the reader what to do with final line breaks: drop them, keep
    // one or keep all.
    out_ += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
    out_ += '\n';
    std::string_view body = s.substr(0, s.size() - trailing);
    size_t start = 0;
    while (true) {
      size_t nl = body.find('\n', start);
      std::string_view line = body.substr(start, nl == std::string_view::npos ? nl : nl - start);
      // Empty lines get no indentation, which avoids trailing blanks and does not change the
      // value.
      if (!line.empty()) spaces(indent);
      out_ += line;
      out_ += '\n';
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    // The last body line already wrote one line break. For "x\n\n" trailing is 2, so one more
    // follows.
    for (size_t i = 1; i < trailing; i++) out_ += '\n';
    return true;
  }

  // Once inside a flow collection, nested ones must be flow as well, whatever style they carry,
  // because indentation has no meaning there.
  void flowCollection(const Node* n) {
    if (n->kind == Kind::kMapping) {
      out_ += '{';
      bool first = true;
      for (const auto& e : n->entries) {
        if (!first) out_ += ", ";
        first = false;
        const Node* k = sub(e.key);
        out_ += properties(k);
        if (k->kind == Kind::kMapping || k->kind == Kind::kSequence) {
          flowCollection(k);
        } else {
          inlineNode(k, true, 0);
          if (k->kind == Kind::kAlias) out_ += ' ';
        }
        out_ += ": ";
        const Node* v = sub(e.value);
        out_ += properties(v);
        if (v->kind == Kind::kMapping || v->kind == Kind::kSequence) {
          flowCollection(v);
        } else {
          inlineNode(v, true, 0);
        }
      }
      out_ += '}';
    } else {
      out_ += '[';
      bool first = true;
      for (const Node* raw : n->items) {
        if (!first) out_ += ", ";
        first = false;
        const Node* item = sub(raw);
        out_ += properties(item);
        if (item->kind == Kind::kMapping || item->kind == Kind::kSequence) {
          flowCollection(item);
        } else {
          inlineNode(item, true, 0);
        }
      }
      out_ += ']';
    }
  }

  // A node on one line: scalar, alias, or a flow (or empty) collection.
  void inlineNode(const Node* n, bool flow, int) {
    n = sub(n);
    switch (n->kind) {
      case Kind::kAlias:
        out_ += '*';
        out_ += n->value;
        return;
      case Kind::kMapping:
      case Kind::kSequence:
        flowCollection(n);
        return;
      case Kind::kScalar:
        scalar(n, flow);
        return;
    }
  }

  void scalar(const Node* n, bool flow) {
    const std::string& v = n->value;
    if (n->tag == kNullTag) {
      // Keeps spellings such as ~ that resolve to null and writes null for an empty or any other
      // text.
      out_ += ResolveTag(v) == kNullTag && !v.empty() ? v : std::string("null");
      return;
    }
    bool typed = n->tag == kBoolTag || n->tag == kIntTag || n->tag == kFloatTag;
    if (typed) {
      // A text that does not resolve to its own tag needs the tag spelled out: 1 tagged as a float
      // would otherwise read back as an integer.
      if (ResolveTag(v) == n->tag && plainSafe(v, flow)) {
        out_ += v;
      } else {
        out_ += n->tag + " " + Quote(v);
      }
      return;
    }
    // Texts (and custom tags): keep the quoting they were written with.
    bool plainOk = plainSafe(v, flow) && (ResolveTag(v) == kStrTag || writableTag(n->tag));
    // Literal and folded texts arrive here from flow collections, keys, the root or a refused
    // literal, and end in double quotes. So does a plain 12 with a string tag, because unquoted it
    // would become an integer.
    switch (n->style) {
      case Style::kSingleQuoted:
        if (singleQuotable(v)) {
          out_ += '\'';
          for (char c : v) {
            if (c == '\'') out_ += '\'';
            out_ += c;
          }
          out_ += '\'';
          return;
        }
        break;
      case Style::kDoubleQuoted:
      case Style::kLiteral:
      case Style::kFolded:
        break;
      default:
        if (plainOk) {
          out_ += v;
          return;
        }
    }
    out_ += Quote(v);
  }

  // An alias whose anchor would not be written before it (its node was
  // replaced by a later duplicate key) is written as the node itself.
  void prepass(const Node* n, std::unordered_set<const Node*>& anchored) {
    if (n == nullptr) return;
    if (n->kind == Kind::kAlias) {
      // The target's anchor has already been passed, so the alias can stay. The walk must
      // therefore visit keys and values in exactly the order in which they are written.
      if (n->target == nullptr || anchored.contains(n->target)) return;
      // Going on into the target registers its anchor, so only the first such alias is replaced
      // and later ones refer to it.
      substitute_[n] = n->target;
      n = n->target;
    }
    // Registered before the children are visited, so an alias to an enclosing node is found here
    // and the recursion ends.
    if (!n->anchor.empty()) anchored.insert(n);
    for (const auto& e : n->entries) {
      prepass(e.key, anchored);
      prepass(e.value, anchored);
    }
    for (const Node* item : n->items) prepass(item, anchored);
  }

  const Node* sub(const Node* n) const {
    auto it = substitute_.find(n);
    return it == substitute_.end() ? n : it->second;
  }

  int step_;
  std::string out_;
  std::unordered_map<const Node*, const Node*> substitute_;
};

}  // namespace

// A null root, as Read gives for an empty text, yields an empty string rather than the word null.
std::string Write(const Node* root, int indent) {
  if (root == nullptr) return "";
  Writer w(indent);
  w.Root(root);
  return w.Take();
}

}  // namespace vl::compose::yaml
