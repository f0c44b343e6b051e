/*
 * Describes in short lines how one Compose text differs from another. DescribeChanges reads both
 * texts, walks the sorted union of their service names, then compares each shared service key by
 * key, and ends with the other top-level keys. Values are compared in canonical form, so
 * formatting alone yields no line. For a changed environment it calls DescribeEnvChanges, which
 * reports variable names without their values.
 */
#include <set>

#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/strings.h"

namespace vl::compose {
namespace {

using yaml::Node;

// The set gives sorted names without duplicates, so the output order does not depend on either
// file. A null or non-mapping side adds nothing.
std::set<std::string> keyUnion(const Node* a, const Node* b) {
  std::set<std::string> keys;
  for (const Node* m : {a, b}) {
    if (m == nullptr || !m->IsMapping()) continue;
    for (const auto& e : m->entries) keys.emplace(e.key->Text());
  }
  return keys;
}

// Accepts a null or non-mapping node, which lets callers chain lookups without testing each step.
const Node* get(const Node* m, std::string_view key) {
  return m != nullptr && m->IsMapping() ? m->Get(key) : nullptr;
}

const Node* servicesOf(const Node* root) {
  const Node* s = get(root, "services");
  return s != nullptr && s->IsMapping() ? s : nullptr;
}

// The flag is required by ReadEnvironment but dropped: an unreadable entry must not stop the
// description.
std::map<std::string, std::string> envOf(const Node* service) {
  bool ignored = true;
  return ReadEnvironment(get(service, "environment"), &ignored);
}

}  // namespace

std::vector<std::string> DescribeChanges(std::string_view old_text, std::string_view new_text) {
  auto oldDoc = yaml::Read(old_text);
  auto newDoc = yaml::Read(new_text);
  // A text that cannot be read counts as empty, so every service of the other text shows as added
  // or removed.
  const Node* oldRoot = oldDoc ? oldDoc->Root() : nullptr;
  const Node* newRoot = newDoc ? newDoc->Root() : nullptr;
  const Node* oldServices = servicesOf(oldRoot);
  const Node* newServices = servicesOf(newRoot);

  std::vector<std::string> lines;
  for (const auto& name : keyUnion(oldServices, newServices)) {
    const Node* o = get(oldServices, name);
    const Node* n = get(newServices, name);
    // Null means that the key is absent. A service written as "w:" with no value still has a node
    // and is compared as one without keys.
    if (o == nullptr) {
      lines.push_back("service " + internal::Quote(name) + " added");
      continue;
    }
    if (n == nullptr) {
      lines.push_back("service " + internal::Quote(name) + " removed");
      continue;
    }
    std::vector<std::string> changed;
    for (const auto& key : keyUnion(o, n)) {
      // Types matter in this comparison: 8080 and '8080' differ, while other indentation or key
      // order does not.
      if (yaml::Canonical(get(o, key)) == yaml::Canonical(get(n, key))) continue;
      std::string item = key;
      if (key == "environment") {
        std::string env = DescribeEnvChanges(envOf(o), envOf(n));
        // Stays bare when only the form changed: [A=1] against {A: 1} holds the same variables and
        // gives just "environment".
        if (!env.empty()) item += " (" + env + ")";
      }
      changed.push_back(std::move(item));
    }
    if (!changed.empty()) {
      lines.push_back("service " + internal::Quote(name) + ": " + internal::Join(changed, ", "));
    }
  }
  for (const auto& key : keyUnion(oldRoot, newRoot)) {
    if (key == "services") continue;
    if (yaml::Canonical(get(oldRoot, key)) != yaml::Canonical(get(newRoot, key))) {
      lines.push_back("top-level " + key);
    }
  }
  return lines;
}

std::string DescribeEnvChanges(const std::map<std::string, std::string>& old_env,
                               const std::map<std::string, std::string>& new_env) {
  std::vector<std::string> parts;
  // Additions and changes come first in name order, removals last: A, B, C against A, a new B and
  // D gives "~B, +D, -C".
  for (const auto& [name, value] : new_env) {
    auto it = old_env.find(name);
    if (it == old_env.end()) {
      parts.push_back("+" + name);
    } else if (it->second != value) {
      parts.push_back("~" + name);
    }
  }
  for (const auto& [name, value] : old_env) {
    if (!new_env.contains(name)) parts.push_back("-" + name);
  }
  return internal::Join(parts, ", ");
}

}  // namespace vl::compose
