#include <algorithm>
#include <optional>
#include <spanstream>
#include <unordered_map>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "internal/shared/compose/yaml.h"
#include "internal/shared/text/utf8.h"

namespace vl::compose::yaml {

const Node* Node::Get(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  for (const auto& e : entries) {
    if (e.key->kind == Kind::kScalar && e.key->value == key) return e.value;
  }
  return nullptr;
}

Node* Node::Get(std::string_view key) {
  return const_cast<Node*>(static_cast<const Node*>(this)->Get(key));
}

Node* Document::NewNode(Kind kind) {
  Node& n = nodes_.emplace_back();
  n.kind = kind;
  if (kind == Kind::kMapping) n.tag = kMapTag;
  if (kind == Kind::kSequence) n.tag = kSeqTag;
  return &n;
}

Node* Document::NewString(std::string value) {
  Node* n = NewNode(Kind::kScalar);
  n->tag = kStrTag;
  n->value = std::move(value);
  return n;
}

namespace {

bool isDigits(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

bool isDec(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isOct(char c) {
  return c >= '0' && c <= '7';
}
bool isBin(char c) {
  return c == '0' || c == '1';
}

bool isFloat(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
  size_t intDigits = 0;
  while (i < s.size() && isDec(s[i])) i++, intDigits++;
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && isDec(s[i])) i++, fracDigits++;
    if (intDigits == 0 && fracDigits == 0) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    size_t expDigits = 0;
    while (i < s.size() && isDec(s[i])) i++, expDigits++;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// Where the node's own text begins: past its anchor and tag properties.
size_t skipProperties(std::string_view src, size_t pos) {
  while (pos < src.size()) {
    char c = src[pos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      pos++;
    } else if (c == '&' || c == '!') {
      while (pos < src.size() && src[pos] != ' ' && src[pos] != '\t' && src[pos] != '\r' &&
             src[pos] != '\n')
        pos++;
    } else {
      break;
    }
  }
  return pos;
}

// The text a null was written as: "~", "null", "Null", "NULL" or nothing.
std::string nullText(std::string_view src, size_t pos) {
  pos = skipProperties(src, pos);
  for (std::string_view w : {"~", "null", "Null", "NULL"}) {
    if (src.substr(pos, w.size()) != w) continue;
    size_t end = pos + w.size();
    if (end == src.size()) return std::string(w);
    char c = src[end];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}')
      return std::string(w);
  }
  return "";
}

Style scalarStyle(std::string_view src, size_t pos) {
  pos = skipProperties(src, pos);
  if (pos >= src.size()) return Style::kPlain;
  switch (src[pos]) {
    case '\'':
      return Style::kSingleQuoted;
    case '"':
      return Style::kDoubleQuoted;
    case '|':
      return Style::kLiteral;
    case '>':
      return Style::kFolded;
    default:
      return Style::kPlain;
  }
}

std::string fixEscapedBytes(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    auto d = DecodeRune(v, i);
    if (d.size == 1 && d.rune == kRuneError) {
      AppendRune(out, static_cast<unsigned char>(v[i]));
    } else {
      out.append(v.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

// Thrown by the builder to stop yaml-cpp when a limit is exceeded.
struct LimitExceeded {
  std::string message;
};
// Carried by the error of a limit, so that Read can tell it from a syntax error.
const Error ErrLimit = Error::Fixed("limit exceeded");

class Builder : public YAML::EventHandler {
 public:
  Builder(Document& doc, std::string_view src, size_t offset, const Limits& limits)
      : doc_(doc), src_(src), offset_(offset), limits_(limits) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node* n = make(Kind::kScalar, mark, anchor);
    n->tag = kNullTag;
    n->style = Style::kPlain;
    n->value = nullText(src_, pos(mark));
    attach(n);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node* n = make(Kind::kAlias, mark, YAML::NullAnchor);
    auto it = anchors_.find(anchor);
    if (it != anchors_.end()) {
      n->target = it->second;
      n->value = it->second->anchor;
    }
    attach(n);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node* n = make(Kind::kScalar, mark, anchor);
    // The text itself is UTF-8, but yaml-cpp writes the escapes \_ and \N as the
    // raw bytes 0xA0 and 0x85; those are the code points they stand for.
    n->value = ValidUTF8(value) ? value : fixEscapedBytes(value);
    n->style = scalarStyle(src_, pos(mark));
    if (tag == "?") {
      n->tag = ResolveTag(value);
    } else if (tag == "!") {
      n->tag = kStrTag;
    } else {
      setExplicitTag(n, tag);
    }
    attach(n);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    open(Kind::kSequence, mark, tag, anchor, style);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    open(Kind::kMapping, mark, tag, anchor, style);
  }
  void OnMapEnd() override { close(); }

  void OnAnchor(const YAML::Mark&, const std::string& name) override { pendingAnchor_ = name; }

  bool done() const { return rootSet_; }

 private:
  struct Frame {
    Node* node;
    Node* key = nullptr;
    bool indexed = false;  // large mappings keep an index of their scalar keys
    std::unordered_map<std::string_view, size_t> index;
  };

  size_t pos(const YAML::Mark& m) const {
    if (m.pos < 0) return src_.size();
    return std::min(src_.size(), static_cast<size_t>(m.pos) + offset_);
  }

  void setExplicitTag(Node* n, const std::string& tag) {
    constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
    n->explicit_tag = true;
    if (tag == kPrefix) {
      n->tag = n->kind == Kind::kScalar ? kStrTag : n->kind == Kind::kMapping ? kMapTag : kSeqTag;
    } else if (std::string_view(tag).starts_with(kPrefix)) {
      n->tag = "!!" + tag.substr(kPrefix.size());
    } else {
      n->tag = tag;
    }
  }

  Node* make(Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (doc_.NodeCount() >= limits_.max_nodes) {
      throw LimitExceeded{fmt::format("document has more than {} nodes", limits_.max_nodes)};
    }
    Node* n = doc_.NewNode(kind);
    n->line = mark.line + 1;
    n->column = mark.column + 1;
    if (anchor != YAML::NullAnchor) {
      n->anchor = pendingAnchor_;
      anchors_[anchor] = n;
    }
    pendingAnchor_.clear();
    return n;
  }

  void open(Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
            YAML::EmitterStyle::value style) {
    if (static_cast<int>(stack_.size()) >= limits_.max_depth) {
      throw LimitExceeded{fmt::format("line {}, column {}: nesting deeper than {} levels",
                                      mark.line + 1, mark.column + 1, limits_.max_depth)};
    }
    Node* n = make(kind, mark, anchor);
    if (tag != "?" && tag != "!" && !tag.empty()) setExplicitTag(n, tag);
    n->style = style == YAML::EmitterStyle::Flow ? Style::kFlow : Style::kAny;
    stack_.push_back(Frame{n});
  }

  void close() {
    Node* n = stack_.back().node;
    stack_.pop_back();
    attach(n);
  }

  void attach(Node* n) {
    if (stack_.empty()) {
      if (!rootSet_) doc_.SetRoot(n);
      rootSet_ = true;
      return;
    }
    Frame& f = stack_.back();
    if (f.node->kind == Kind::kSequence) {
      f.node->items.push_back(n);
      return;
    }
    if (f.key == nullptr) {
      f.key = n;
      return;
    }
    Node* key = f.key;
    f.key = nullptr;
    auto& entries = f.node->entries;
    if (key->kind == Kind::kScalar) {
      if (f.indexed) {
        auto [it, inserted] = f.index.emplace(key->value, entries.size());
        if (!inserted) {
          entries[it->second].value = n;
          return;
        }
      } else {
        for (auto& e : entries) {
          if (e.key->kind == Kind::kScalar && e.key->value == key->value) {
            e.value = n;
            return;
          }
        }
      }
    }
    entries.push_back(Entry{key, n});
    // Large mappings switch to an index so duplicate detection stays linear.
    constexpr size_t kIndexFrom = 16;
    if (!f.indexed && entries.size() >= kIndexFrom) {
      f.indexed = true;
      for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].key->kind == Kind::kScalar) f.index.emplace(entries[i].key->value, i);
      }
    }
  }

  Document& doc_;
  std::string_view src_;
  size_t offset_;
  const Limits& limits_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Node*> anchors_;
  std::string pendingAnchor_;
  bool rootSet_ = false;
};

}  // namespace

std::string_view ResolveTag(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return kNullTag;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
    return kBoolTag;
  char c = s[0];
  if (!(isDec(c) || c == '-' || c == '+' || c == '.')) return kStrTag;
  std::string_view body = s;
  if (c == '-' || c == '+') body.remove_prefix(1);
  if (isDigits(body, isDec)) return kIntTag;
  if (body.size() > 2 && body[0] == '0') {
    std::string_view digits = body.substr(2);
    if ((body[1] == 'x' && isDigits(digits, isHex)) ||
        (body[1] == 'o' && isDigits(digits, isOct)) || (body[1] == 'b' && isDigits(digits, isBin)))
      return kIntTag;
  }
  if (isFloat(s)) return kFloatTag;
  for (std::string_view w : {".inf", ".Inf", ".INF"}) {
    if (body == w) return kFloatTag;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return kFloatTag;
  return kStrTag;
}

namespace {

// Where flow nesting seems to pass the limit: the text up to the opening
// bracket one level past it, with the brackets still open closed after it.
// Found by counting brackets outside quotes and comments, so only a guess (a
// bracket inside a block scalar counts too): the caller confirms it.
std::optional<std::string> likelyTooDeep(std::string_view text, int max_depth) {
  std::string open;  // the closers of the brackets open, innermost last
  auto starts = [&](size_t i) {
    if (i == 0) return true;
    char p = text[i - 1];
    return p == ' ' || p == '\t' || p == '\n' || p == '\r' || p == '[' || p == '{' || p == ',' ||
           p == ':';
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '#' && starts(i)) {
      i = text.find('\n', i);
      if (i == std::string_view::npos) return std::nullopt;
    } else if ((c == '\'' || c == '"') && starts(i)) {
      for (++i; i < text.size(); ++i) {
        if (c == '"' && text[i] == '\\') {
          ++i;
        } else if (text[i] == c) {
          if (c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
            ++i;
          } else {
            break;
          }
        }
      }
    } else if (c == '[' || c == '{') {
      open += c == '[' ? ']' : '}';
      if (static_cast<int>(open.size()) > max_depth) {
        // Closed at once, so that the reading of what is cut off (a key
        // that might follow) cannot change the events up to here.
        std::string head(text.substr(0, i + 1));
        head.append(open.rbegin(), open.rend());
        return head;
      }
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    }
  }
  return std::nullopt;
}

Result<Document> parse(std::string_view text, size_t offset, const Limits& limits) {
  Document doc;
  try {
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    YAML::Parser parser(in);
    Builder builder(doc, text, offset, limits);
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(Error(e.msg));
    return Failf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const LimitExceeded& e) {
    return Fail(Error(e.message).Also(ErrLimit));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return doc;
}

}  // namespace

Result<Document> Read(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes) {
    return Failf("document is larger than {} bytes", limits.max_bytes);
  }
  // Only UTF-8 is accepted: yaml-cpp would otherwise guess UTF-16 from NUL
  // bytes and pass invalid bytes through into texts we compare and write.
  for (size_t i = 0, line = 1, col = 1; i < text.size();) {
    auto d = DecodeRune(text, i);
    if ((d.size == 1 && d.rune == kRuneError) || d.rune == 0) {
      return Failf("line {}, column {}: {}", line, col,
                   d.rune == 0 ? "NUL character in the text" : "invalid UTF-8");
    }
    if (d.rune == '\n') {
      line++;
      col = 1;
    } else {
      col++;
    }
    i += d.size;
  }
  // yaml-cpp's marks do not count a leading byte-order mark.
  size_t offset = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  // yaml-cpp's scanner reads ahead through a run of open brackets before its
  // parser sees the first: refusing deep nesting would cost time in
  // proportion to the whole text. The text up to the first bracket past the
  // limit (its brackets closed) is read on its own first; when that is
  // refused for a limit, so is the whole: the events up to that bracket are
  // the same, and a key the rest might make of them only nests deeper.
  if (auto head = likelyTooDeep(text, limits.max_depth)) {
    auto r = parse(*head, offset, limits);
    if (!r && r.error().Is(ErrLimit)) return r;
  }
  return parse(text, offset, limits);
}

}  // namespace vl::compose::yaml
