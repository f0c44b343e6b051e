/*
 * Holds two separate pieces of Kubernetes logic. Label selectors, given as a JSON object or as
 * text, are turned into one list of requirements, and matching requires every one of them to hold
 * for an object's labels, so an empty list matches everything. The other piece compares two JSON
 * values by meaning: empty containers equal null, and strings inside resource lists are compared
 * as quantities.
 */
#include "internal/quorlane/kube/selector.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/quorlane/kube/quantity.h"
#include "internal/shared/json/lenient.h"

namespace vl::kube {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Also catches unsupported syntax in Parse: "a>1" fits none of the operators, ends up as a bare
// key, and fails here on the ">".
bool validKey(std::string_view k) {
  if (k.empty() || k.size() > 317) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == '/';
  });
}

// Empty strings, zero and false do not count as empty; they are compared as ordinary values.
bool emptyish(const nlohmann::json& j) {
  return j.is_null() || ((j.is_array() || j.is_object()) && j.empty());
}

bool resourceList(std::string_view key) {
  static constexpr std::string_view kLists[] = {"requests",    "limits", "overhead", "capacity",
                                                "allocatable", "hard",   "used"};
  return std::find(std::begin(kLists), std::end(kLists), key) != std::end(kLists);
}

// `list`: a and b are resource lists; `quantity`: they are values of one.
bool equalIn(const nlohmann::json& a, const nlohmann::json& b, bool list, bool quantity,
             int depth) {
  // Past this depth the comparison turns exact, which ends this function's own recursion.
  if (depth > 300) return a == b;
  if (emptyish(a) && emptyish(b)) return true;
  if (a.is_object() && b.is_object()) {
    auto check = [&](const nlohmann::json& x, const nlohmann::json& y) {
      for (const auto& [k, v] : x.items()) {
        // The flags move down one level at a time: the value under "limits" gets list, and its
        // children then get quantity. So a cpu of "1" there equals "1000m".
        if (!equalIn(v, json::lenient::at(y, k), resourceList(k), list, depth + 1)) return false;
      }
      return true;
    };
    // Each walk visits only the keys of its first argument, so the second one is needed to notice
    // keys that only b has.
    return check(a, b) && check(b, a);
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!equalIn(a[i], b[i], false, false, depth + 1)) return false;
    return true;
  }
  // Both strings must parse as quantities; otherwise the exact comparison below decides. A number
  // and a string are not equal, even for 1 and "1".
  if (quantity && a.is_string() && b.is_string()) {
    auto qa = Quantity::Parse(a.get<std::string>());
    auto qb = Quantity::Parse(b.get<std::string>());
    if (qa && qb) return *qa == *qb;
  }
  return a == b;
}

}  // namespace

// Never reports an error: missing or wrongly typed metadata or labels give an empty map, and label
// values that are not strings are skipped.
Labels LabelsOf(const nlohmann::json& obj) {
  Labels out;
  if (!obj.is_object()) return out;
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return out;
  auto l = m->find("labels");
  if (l == m->end() || !l->is_object()) return out;
  for (const auto& [k, v] : l->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// Both parts add to the same requirement list, so matchLabels and matchExpressions must hold
// together. Null gives a selector without requirements.
Result<Selector> Selector::FromLabelSelector(const nlohmann::json& sel) {
  Selector s;
  if (sel.is_null()) return s;
  if (!sel.is_object()) return Fail(Error("label selector must be an object"));
  if (auto ml = sel.find("matchLabels"); ml != sel.end() && !ml->is_null()) {
    if (!ml->is_object()) return Fail(Error("matchLabels must be an object"));
    for (const auto& [k, v] : ml->items()) {
      if (!v.is_string() || !validKey(k)) return Failf("invalid label selector key {:?}", k);
      s.reqs_.push_back({k, Op::kIn, {v.get<std::string>()}});
    }
  }
  if (auto me = sel.find("matchExpressions"); me != sel.end() && !me->is_null()) {
    if (!me->is_array()) return Fail(Error("matchExpressions must be a list"));
    for (const auto& e : *me) {
      if (!e.is_object()) return Fail(Error("match expression must be an object"));
      std::string key = e.value("key", ""), op = e.value("operator", "");
      if (!validKey(key)) return Failf("invalid label selector key {:?}", key);
      Requirement r{key, Op::kIn, {}};
      if (auto v = e.find("values"); v != e.end() && v->is_array()) {
        for (const auto& x : *v) {
          if (!x.is_string()) return Fail(Error("match expression values must be strings"));
          r.values.push_back(x.get<std::string>());
        }
      }
      if (op == "In" || op == "NotIn") {
        // In and NotIn need at least one value and the existence operators must have none, so a
        // contradictory expression is an error and not a selector that silently matches the wrong
        // objects.
        if (r.values.empty()) return Failf("values must be non-empty for operator {}", op);
        r.op = op == "In" ? Op::kIn : Op::kNotIn;
      } else if (op == "Exists" || op == "DoesNotExist") {
        if (!r.values.empty()) return Failf("values must be empty for operator {}", op);
        r.op = op == "Exists" ? Op::kExists : Op::kDoesNotExist;
      } else {
        return Failf("{:?} is not a valid label selector operator", op);
      }
      s.reqs_.push_back(std::move(r));
    }
  }
  return s;
}

Result<Selector> Selector::Parse(std::string_view text) {
  Selector s;
  if (text.size() > 8192) return Fail(Error("label selector too long"));
  // Split on commas outside parentheses.
  std::vector<std::string_view> parts;
  // Nesting depth, so that "a in (x,y),b" splits into "a in (x,y)" and "b".
  int paren = 0;
  size_t start = 0;
  // Runs one step past the end so that the last part is added too; the end test comes first and
  // keeps text[i] in range.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || (text[i] == ',' && paren == 0)) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    } else if (text[i] == '(') {
      ++paren;
    } else if (text[i] == ')') {
      --paren;
    }
  }
  // Blank text means no requirements, whereas an empty part among others, as in "a,,b", is refused
  // below.
  if (parts.size() == 1 && parts[0].empty()) return s;
  for (auto p : parts) {
    if (p.empty()) return Fail(Error("empty label selector requirement"));
    Requirement r;
    // The order of these tests matters: "a!=b" also contains "=", so it must be recognised before
    // the equality form.
    if (p[0] == '!') {
      r = {std::string(trim(p.substr(1))), Op::kDoesNotExist, {}};
    } else if (auto ne = p.find("!="); ne != std::string_view::npos) {
      r = {std::string(trim(p.substr(0, ne))), Op::kNotIn, {std::string(trim(p.substr(ne + 2)))}};
    } else if (auto eq = p.find('='); eq != std::string_view::npos) {
      // Accepts "=" and "==" alike. For "a==b" eq is 1 and the value starts at 3; for "a=" the
      // value is the empty string.
      size_t vpos = eq + 1 < p.size() && p[eq + 1] == '=' ? eq + 2 : eq + 1;
      r = {std::string(trim(p.substr(0, eq))), Op::kIn, {std::string(trim(p.substr(vpos)))}};
    } else if (auto op = p.find(" in "), nop = p.find(" notin ");
               op != std::string_view::npos || nop != std::string_view::npos) {
      bool in = op != std::string_view::npos;
      size_t at = in ? op : nop;
      // Skips " in " (4 characters) or " notin " (7). In "env in (a, b)" the match is at 3, so
      // rest starts at 7 with "(a, b)".
      std::string_view rest = trim(p.substr(at + (in ? 4 : 7)));
      if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')')
        return Failf("invalid label selector {:?}", p);
      r = {std::string(trim(p.substr(0, at))), in ? Op::kIn : Op::kNotIn, {}};
      rest = rest.substr(1, rest.size() - 2);
      size_t b = 0;
      // Reaches the end position as well, to add the last value. An empty "()" therefore yields
      // one empty value, not an empty list.
      for (size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == ',') {
          r.values.emplace_back(trim(rest.substr(b, i - b)));
          b = i + 1;
        }
      }
    } else {
      r = {std::string(p), Op::kExists, {}};
    }
    if (!validKey(r.key)) return Failf("invalid label selector {:?}", p);
    s.reqs_.push_back(std::move(r));
  }
  return s;
}

bool Selector::Matches(const Labels& labels) const {
  for (const auto& r : reqs_) {
    auto it = labels.find(r.key);
    bool has = it != labels.end();
    bool in = has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end();
    switch (r.op) {
      case Op::kIn:
        if (!in) return false;
        break;
      // An absent label satisfies NotIn, because in can be true only when the key exists.
      case Op::kNotIn:
        if (in) return false;
        break;
      case Op::kExists:
        if (!has) return false;
        break;
      case Op::kDoesNotExist:
        if (has) return false;
        break;
    }
  }
  return true;
}

// Starts with both flags off, so strings count as quantities only directly below a key that names
// a resource list.
bool SemanticEqual(const nlohmann::json& a, const nlohmann::json& b) {
  return equalIn(a, b, false, false, 0);
}

}  // namespace vl::kube
