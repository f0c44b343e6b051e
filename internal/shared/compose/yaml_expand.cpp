/*
 * Copies a YAML tree into a new Document with aliases and merge keys resolved, and holds the merge
 * helpers that the canonical decoder shares. Expand runs one Expander, whose Copy and mapping call
 * each other down the tree while fresh creates the nodes and enforces the size bounds. The first
 * failure is passed up and the partial document is dropped.
 */
#include <fmt/format.h>

#include "internal/shared/compose/yaml.h"

namespace vl::compose::yaml {
namespace {

// Aliases copy their anchors' trees, so a small text can stand for a huge
// one: the copy is bounded in nodes, in the bytes of the texts it copies and
// in depth (which also ends alias cycles).
constexpr size_t kByteBudget = 64 << 20;
constexpr int kMaxDepth = 200;

class Expander {
 public:
  Expander(Document& out, const Limits& limits) : out_(out), limits_(limits) {}

  Result<Node*> Copy(const Node* n, int depth) {
    // An alias makes no node of its own, so for aliases that lead back to each other this check is
    // what ends the recursion.
    if (depth > kMaxDepth) return Failf("aliases nest deeper than {} levels", kMaxDepth);
    if (n->IsAlias()) {
      if (n->target == nullptr) return Failf("line {}: unknown anchor {}", n->line, n->value);
      return Copy(n->target, depth + 1);
    }
    auto made = fresh(n);
    if (!made) return made;
    Node* c = *made;
    if (n->IsSequence()) {
      for (const Node* item : n->items) {
        auto i = Copy(item, depth + 1);
        if (!i) return i;
        c->items.push_back(*i);
      }
    } else if (n->IsMapping()) {
      if (auto st = mapping(n, c, depth); !st) return Fail(st.error());
    }
    return c;
  }

 private:
  Result<Node*> fresh(const Node* n) {
    if (out_.NodeCount() >= limits_.max_nodes)
      return Failf("the document expands to more than {} nodes", limits_.max_nodes);
    if ((bytes_ += n->value.size()) > kByteBudget)
      return Failf("the document expands to more than {} MiB", kByteBudget >> 20);
    // The document keeps its nodes in a deque, so the pointer stays valid while later nodes are
    // added.
    Node* c = out_.NewNode(n->kind);
    c->style = n->style;
    c->explicit_tag = n->explicit_tag;
    c->tag = n->tag;
    c->value = n->value;
    c->line = n->line;
    c->column = n->column;
    return c;
  }

  // Explicit entries first, in order; then what the merge keys bring that is
  // not there yet, the earlier of several merged mappings winning.
  Status mapping(const Node* n, Node* c, int depth) {
    // Merge keys wait until the explicit entries are in, so {<<: {image: y, restart: always},
    // image: x} keeps image x and gains restart after it.
    std::vector<const Node*> merges;
    for (const auto& e : n->entries) {
      if (IsMergeKey(e.key)) {
        merges.push_back(e.value);
        continue;
      }
      auto k = Copy(e.key, depth + 1);
      if (!k) return Fail(k.error());
      auto v = Copy(e.value, depth + 1);
      if (!v) return Fail(v.error());
      c->entries.push_back({*k, *v});
    }
    for (const Node* m : merges) {
      for (const Node* src : MergeSources(m)) {
        if (src == nullptr || !src->IsMapping())
          return Failf("line {}: a merge key (<<) must name a mapping or a list of mappings",
                       m->line);
        // The copied mapping and the entries not taken stay in the output document unattached, and
        // count against its bounds. Entries that are taken reuse these nodes without a second
        // copy.
        auto part = Copy(src, depth + 1);
        if (!part) return Fail(part.error());
        for (const auto& e : (*part)->entries) {
          if (c->Get(e.key->Text()) == nullptr) c->entries.push_back(e);
        }
      }
    }
    return Ok();
  }

  Document& out_;
  const Limits& limits_;
  size_t bytes_ = 0;
};

}  // namespace

bool IsMergeKey(const Node* k) {
  return k->IsScalar() && k->value == "<<" && k->style == Style::kPlain;
}

// A chain longer than the bound, or a cycle, returns a node that is still an alias, so the mapping
// check in Expander refuses it.
const Node* FollowAliases(const Node* n) {
  int hops = 0;
  while (n != nullptr && n->IsAlias() && hops++ < kMaxDepth) n = n->target;
  return n;
}

// Only one level of list is opened: a list inside the list is handed on as it is. Sources can be
// null.
std::vector<const Node*> MergeSources(const Node* value) {
  const Node* target = FollowAliases(value);
  std::vector<const Node*> sources;
  if (target != nullptr && target->IsSequence()) {
    for (const Node* item : target->items) sources.push_back(FollowAliases(item));
  } else {
    sources.push_back(target);
  }
  return sources;
}

Result<Document> Expand(const Node* root, const Limits& limits) {
  Document out;
  if (root == nullptr) return out;
  auto r = Expander(out, limits).Copy(root, 0);
  if (!r) return std::unexpected(r.error());
  // The root pointer survives the move out of this function, because moving a deque hands over its
  // elements in place.
  out.SetRoot(*r);
  return out;
}

}  // namespace vl::compose::yaml
