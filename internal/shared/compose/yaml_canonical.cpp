/*
 * Turns a YAML node tree into a compact JSON text, so that two values can be compared as strings.
 * Canonical starts a Decoder, whose decode recurses through sequences and mappings and types the
 * scalars by their tags. Its counters run over the whole walk, and passing a bound throws
 * TooLarge, which unwinds to Canonical and its fallback.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/shared/compose/yaml.h"
#include "internal/shared/json/json.h"

namespace vl::compose::yaml {
namespace {

using Json = nlohmann::json;  // std::map objects: keys come out sorted

// Decoding follows aliases, so a small text can stand for a huge value; the
// budgets bound the work (values, and the bytes of texts and keys they copy)
// and the depth bounds alias cycles.
constexpr size_t kBudget = 200'000;
constexpr size_t kByteBudget = 64 << 20;
constexpr int kMaxDepth = 200;

struct TooLarge {};

// Gives nullopt for stray characters or a value outside 64 bits, and scalar then tries
// decodeFloat. With its prefix removed 0x1F is read in base 16 as 31, while 017 has no prefix and
// is read as decimal 17.
std::optional<Json> decodeInt(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  }
  uint64_t u = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), u, base);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  if (!neg) {
    if (u <= static_cast<uint64_t>(INT64_MAX)) return Json(static_cast<int64_t>(u));
    return Json(u);
  }
  // Negating in unsigned arithmetic avoids signed overflow at the lowest value: for
  // -9223372036854775808, u is 2^63, 0 - u is 2^63 again, and the cast gives INT64_MIN.
  if (u <= static_cast<uint64_t>(INT64_MAX) + 1) return Json(static_cast<int64_t>(0 - u));
  return std::nullopt;
}

Json decodeFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return Json(neg ? "-.inf" : "+.inf");
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Json(".nan");
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  // JSON has no number for infinity or NaN, and from_chars can read words such as inf, so a result
  // that is not finite keeps its text. So does 1e999, which is out of range.
  if (r.ec != std::errc() || !std::isfinite(d)) return Json(std::string(s));
  return Json(neg ? -d : d);
}

class Decoder {
 public:
  Json decode(const Node* n, int depth) {
    // An anchor's node is counted again for each alias that leads to it, so the budget measures
    // the expanded value and not the text.
    if (++used_ > kBudget || depth > kMaxDepth) throw TooLarge{};
    switch (n->kind) {
      case Kind::kAlias:
        if (n->target == nullptr) return Json(nullptr);
        return decode(n->target, depth + 1);
      case Kind::kScalar:
        return scalar(n);
      case Kind::kSequence: {
        Json a = Json::array();
        for (const Node* item : n->items) a.push_back(decode(item, depth + 1));
        return a;
      }
      case Kind::kMapping:
        return mapping(n, depth);
    }
    return Json(nullptr);
  }

 private:
  Json scalar(const Node* n) {
    const std::string& v = n->value;
    if ((bytes_ += v.size()) > kByteBudget) throw TooLarge{};
    if (n->tag == kNullTag) return Json(nullptr);
    if (n->tag == kBoolTag) {
      if (v == "true" || v == "True" || v == "TRUE") return Json(true);
      if (v == "false" || v == "False" || v == "FALSE") return Json(false);
      return Json(v);
    }
    if (n->tag == kIntTag) {
      if (auto i = decodeInt(v)) return *i;
      return decodeFloat(v);
    }
    if (n->tag == kFloatTag) return decodeFloat(v);
    return Json(v);
  }

  static std::string keyText(const Json& k) {
    if (k.is_string()) return k.get<std::string>();
    return json::Dump(k);
  }

  // Wider than IsMergeKey: style kAny, which NewString leaves on its nodes, merges here too. A
  // quoted "<<" stays an ordinary key.
  static bool isMergeKey(const Node* k) {
    return k->kind == Kind::kScalar && k->value == "<<" && k->tag != kNullTag &&
           (k->style == Style::kPlain || k->style == Style::kAny);
  }

  Json mapping(const Node* n, int depth) {
    Json obj = Json::object();
    std::vector<const Node*> merges;
    for (const auto& e : n->entries) {
      if (isMergeKey(e.key)) {
        merges.push_back(e.value);
        continue;
      }
      obj[keyText(decode(e.key, depth + 1))] = decode(e.value, depth + 1);
    }
    // Merged entries never replace explicit ones; among several merged
    // mappings the earlier wins.
    for (const Node* m : merges) {
      for (const Node* src : MergeSources(m)) {
        if (src == nullptr || src->kind != Kind::kMapping) continue;
        // The source is decoded in full first, so merge keys of its own are already applied when
        // its entries are taken over.
        Json part = decode(src, depth + 1);
        for (auto it = part.begin(); it != part.end(); ++it) {
          if (!obj.contains(it.key())) obj[it.key()] = it.value();
        }
      }
    }
    return obj;
  }

  size_t used_ = 0;
  size_t bytes_ = 0;
};

}  // namespace

std::string Canonical(const Node* n) {
  if (n == nullptr) return "";
  try {
    Decoder d;
    // The replace handler substitutes invalid UTF-8, where the default one would throw and lead to
    // the fallback below.
    return d.decode(n, 0).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return n->kind == Kind::kScalar ? n->value : "";
  }
}

}  // namespace vl::compose::yaml
