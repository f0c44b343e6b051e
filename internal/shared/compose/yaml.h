#pragma once
// A YAML node tree of our own, read through yaml-cpp's event API. Unlike
// yaml-cpp's Node it keeps what Compose handling needs: scalar texts exactly as
// written with their quoting style and resolved tag ("8080" and 8080 differ),
// mapping entries in document order, anchors and aliases as they are. Only the
// first document is read; a key that occurs twice in one mapping keeps its first
// place and takes the later value. Input size, nesting depth and node count are
// bounded, so hostile input fails with an error instead of exhausting the process.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/errors/error.h"

namespace vl::compose::yaml {

enum class Kind : unsigned char { kMapping, kSequence, kScalar, kAlias };

// How a node was written. kAny lets the writer choose (new nodes).
enum class Style : unsigned char {
  kAny,
  kPlain,
  kSingleQuoted,
  kDoubleQuoted,
  kLiteral,
  kFolded,
  kFlow,  // mappings and sequences written with brackets or braces
};

inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kSeqTag = "!!seq";

struct Node;

struct Entry {
  Node* key;
  Node* value;
};

struct Node {
  Kind kind = Kind::kScalar;
  Style style = Style::kAny;
  bool explicit_tag = false;     // the tag was written in the text
  std::string tag;               // resolved: "!!str", "!!int", ... or a custom one such as "!reset"
  std::string value;             // scalar: its text; alias: the anchor's name
  std::string anchor;            // the anchor defined on this node, empty when none
  const Node* target = nullptr;  // alias: the anchored node
  std::vector<Entry> entries;    // mapping, in document order
  std::vector<Node*> items;      // sequence
  int line = 0;                  // 1-based
  int column = 0;                // 1-based

  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsAlias() const { return kind == Kind::kAlias; }
  bool IsNull() const { return kind == Kind::kScalar && tag == kNullTag; }
  // The scalar's text; empty for every other kind.
  std::string_view Text() const {
    return kind == Kind::kScalar ? std::string_view(value) : std::string_view();
  }
  // The value of `key` in a mapping (compared by text), or nullptr.
  const Node* Get(std::string_view key) const;
  Node* Get(std::string_view key);
};

struct Limits {
  size_t max_bytes = 4u << 20;  // Git-sourced Compose files are capped at 1 MiB
  int max_depth = 100;
  size_t max_nodes = 400'000;  // about 70 MB of nodes at most
};

// A parsed document: owns its nodes. Root() is nullptr for an empty text or one
// of only comments.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Node* Root() const { return root_; }
  Node* Root() { return root_; }
  void SetRoot(Node* n) { root_ = n; }

  // A fresh node owned by this document.
  Node* NewNode(Kind kind);
  // A new plain-or-quoted (writer's choice) string scalar.
  Node* NewString(std::string value);
  size_t NodeCount() const { return nodes_.size(); }

 private:
  std::deque<Node> nodes_;
  Node* root_ = nullptr;
};

// Reads the first document. Errors read "line 3, column 5: <what went wrong>".
Result<Document> Read(std::string_view text, const Limits& limits = {});

// Merge keys as Compose reads them, for every reader of the tree: only a plain
// "<<" merges; an alias stands for its anchor's node (followed at most 200
// hops, which also ends alias cycles); a merge key's value names a mapping or
// a list of them, given here in order, each followed through its aliases (a
// source that is no mapping is given too, for the caller to refuse).
bool IsMergeKey(const Node* key);
const Node* FollowAliases(const Node* n);
std::vector<const Node*> MergeSources(const Node* value);

// The tree as Compose reads it: every alias replaced by a copy of its anchor's
// node and every merge key ("<<", plain) applied, explicit entries winning and
// the earlier of several merged mappings before the later. Anchors are not
// kept. Fails for a merge key that names no mapping and for a copy past the
// node bound.
Result<Document> Expand(const Node* root, const Limits& limits = {});

// The core-schema tag of a plain scalar: !!null, !!bool, !!int, !!float or !!str.
std::string_view ResolveTag(std::string_view plain);

// Writes a node tree as block YAML with `indent` spaces per level, keeping each
// scalar's type, quoting where it must, and anchors, aliases and flow style as
// read. Ends with a line feed; an absent root gives the empty text.
std::string Write(const Node* root, int indent = 2);

// The canonical text of a value for comparisons: the node decoded into plain data
// (aliases followed, merge keys applied, scalars typed by their tags) and
// written with mapping keys sorted. Formatting, comments, quoting of texts and
// key order do not count; a change of type does. An absent node gives "";
// a node too large to decode gives its own text.
std::string Canonical(const Node* n);

}  // namespace vl::compose::yaml
