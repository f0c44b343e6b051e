/*
 * Loads a Compose text into a Project in two stages. Resolver first turns the YAML tree into plain
 * Values with aliases and merge keys expanded and variables filled in; the readers then check
 * shapes and fill networks, volumes and services from those Values. Load drives both and returns
 * the first error met. It settles the project name before it reads networks and volumes, because
 * their default names are built from it. The replica functions combine a service's own count with
 * scales given from outside.
 */
#include <fmt/format.h>

#include "internal/shared/compose/loader_internal.h"
#include "internal/shared/compose/strings.h"

namespace vl::compose {
namespace loader {
namespace {

using yaml::Node;

// Merge keys and aliases let a small text stand for a huge tree: both the
// number of values and the bytes they copy (texts, keys, paths) are bounded.
constexpr size_t kBudget = 250'000;
// 64 shifted left by 20 is 67,108,864 bytes, reported as 64 MiB in the error.
constexpr size_t kByteBudget = 64 << 20;
constexpr int kMaxDepth = 200;

// Holds the counters of one resolve run, so the limits apply to the expanded document as a whole
// and not to each part.
class Resolver {
 public:
  Resolver(const Variables& vars, bool skip_unset) : vars_(vars), skip_unset_(skip_unset) {}

  // Returns the value of one node, calling itself for children. `path` is the dotted place used in
  // errors, and `interpolate` is false below extension keys. A result with `unset` set tells the
  // parent to leave the value out.
  Result<Value> Convert(const Node* n, const std::string& path, int depth, bool interpolate) {
    // Counted on each visit, so a node reached through ten aliases costs ten values.
    if (++used_ > kBudget) return Failf("compose file expands to more than {} values", kBudget);
    if (!spend(path.size())) return tooLarge();
    // Also ends the recursion for an alias that leads back to a node containing it.
    if (depth > kMaxDepth) return Failf("{}: aliases nest deeper than {} levels", path, kMaxDepth);
    Value v;
    switch (n->kind) {
      case yaml::Kind::kAlias:
        if (n->target == nullptr) return Failf("{}: unknown anchor", path);
        // The target is converted under the alias's own path, so errors name the place of use and
        // not that of the anchor.
        return Convert(n->target, path, depth + 1, interpolate);
      case yaml::Kind::kScalar:
        // An explicit null is returned as a default Value and not as an empty text, so readers can
        // tell the two apart.
        if (n->IsNull()) return v;
        v.kind = Value::Kind::kScalar;
        if (interpolate) {
          bool unset = false;
          // Without skip_unset no flag is passed, so `unset` stays false and a missing required
          // variable is reported as an error below.
          auto t = Interpolate(n->value, vars_, skip_unset_ ? &unset : nullptr);
          // A required variable that is not given yet is the deployment's to supply.
          if (unset && (t || t.error().Message().starts_with("required variable"))) {
            v.unset = true;
            return v;
          }
          if (!t) return Fail(Wrap(t.error(), "error while interpolating " + path));
          v.text = std::move(*t);
        } else {
          v.text = n->value;
        }
        // Charged after interpolation, because a short reference can stand for a long value.
        if (!spend(v.text.size())) return tooLarge();
        return v;
      case yaml::Kind::kSequence: {
        v.kind = Value::Kind::kSequence;
        bool skipped = false;
        v.values.reserve(n->items.size());
        for (size_t i = 0; i < n->items.size(); i++) {
          auto item = Convert(n->items[i], path + "." + std::to_string(i), depth + 1, interpolate);
          if (!item) return item;
          if (item->unset) {
            // Until the first one left out, items stand at their own places.
            if (!skipped)
              for (size_t k = 0; k < v.values.size(); k++) v.at.push_back(k);
            // From here on `at` records the file index of each kept item. For [a, ${X}, c] with X
            // unset, the values are a and c and `at` is 0 and 2, so errors about c can still name
            // item 2.
            skipped = true;
            continue;
          }
          if (skipped) v.at.push_back(i);
          v.values.push_back(std::move(*item));
        }
        return v;
      }
      case yaml::Kind::kMapping:
        return mapping(n, path, depth, interpolate);
    }
    return v;
  }

 private:
  // Adds to a running total that is never reduced; once it is over the limit, later calls fail as
  // well.
  bool spend(size_t n) {
    bytes_ += n;
    return bytes_ <= kByteBudget;
  }
  static Result<Value> tooLarge() {
    return Failf("compose file expands to more than {} MiB", kByteBudget >> 20);
  }

  // A key may itself be an alias, so it is followed first. A key that is not a scalar gives an
  // empty text.
  static std::string keyText(const Node* k) {
    const Node* t = yaml::FollowAliases(k);
    return t != nullptr && t->IsScalar() ? t->value : "";
  }

  // Works in two passes: own entries first, with merge keys set aside, then the merged mappings.
  // This lets a merge key stand anywhere in the mapping without changing which value wins.
  Result<Value> mapping(const Node* n, const std::string& path, int depth, bool interpolate) {
    Value v;
    v.kind = Value::Kind::kMapping;
    std::vector<const Node*> merges;
    for (const auto& e : n->entries) {
      if (yaml::IsMergeKey(e.key)) {
        merges.push_back(e.value);
        continue;
      }
      std::string key = keyText(e.key);
      if (!spend(key.size())) return tooLarge();
      std::string sub = path.empty() ? key : path + "." + key;
      // Extension entries are copied without interpolation, at every level below them, so a stray
      // "$" in there is no error.
      auto val = Convert(e.value, sub, depth + 1, interpolate && !key.starts_with("x-"));
      if (!val) return val;
      // The key is dropped together with its value, so readers see an absent member and not an
      // empty one.
      if (val->unset) continue;
      v.keys.push_back(std::move(key));
      v.values.push_back(std::move(*val));
    }
    // Merged entries never replace explicit ones; of several merged mappings the earlier wins.
    for (const Node* m : merges) {
      for (const Node* src : yaml::MergeSources(m)) {
        if (src == nullptr || !src->IsMapping()) {
          return Failf("{}: a merge key (<<) must name a mapping or a list of mappings",
                       path.empty() ? "top level" : path);
        }
        // Merged entries get the path of the mapping that receives them, and their values pass
        // through Convert and so count towards the limits.
        auto part = mapping(src, path, depth + 1, interpolate);
        if (!part) return part;
        for (size_t i = 0; i < part->keys.size(); i++) {
          // With own entries {a: 1} and merges of {a: 2, b: 3} and {b: 4}, the result is a = 1 and
          // b = 3.
          if (v.Get(part->keys[i]) != nullptr) continue;
          v.keys.push_back(std::move(part->keys[i]));
          v.values.push_back(std::move(part->values[i]));
        }
      }
    }
    return v;
  }

  const Variables& vars_;
  bool skip_unset_;
  size_t used_ = 0;
  size_t bytes_ = 0;
};

// Lists the keys that are recognised, which is more than Load reads: it uses name, services,
// networks and volumes, and gives "include" an error of its own.
bool isTopLevelKey(std::string_view k) {
  return k == "version" || k == "name" || k == "include" || k == "services" || k == "networks" ||
         k == "volumes" || k == "secrets" || k == "configs" || k == "models";
}

// An absent key and an explicit null both give an empty map, so callers need no check of their
// own.
Result<std::map<std::string, std::string>> optionalMap(const Value& m, std::string_view key,
                                                       const std::string& path) {
  const Value* v = m.Get(key);
  if (v == nullptr || v->IsNull()) return std::map<std::string, std::string>{};
  return StringMap(*v, path + "." + std::string(key));
}

// external: true, or the legacy form external: {name: x}.
Result<bool> readExternal(const Value& v, const std::string& path, std::string* name) {
  // The mapping form means external even when it has no name; `name` is then left untouched.
  if (v.IsMapping()) {
    if (const Value* n = v.Get("name")) {
      auto s = String(*n, path + ".name");
      if (!s) return std::unexpected(s.error());
      *name = *s;
    }
    return true;
  }
  return Bool(v, path);
}

// Walks the keys in order and fails on one it doesn't know, unless it starts with "x-". A null
// value, as in "front:" with nothing after it, gives a network with defaults.
Result<Network> readNetwork(const std::string& key, const Value& v, const std::string& project) {
  std::string path = "networks." + key;
  Network n;
  if (!v.IsNull() && !v.IsMapping()) return Fail(Shape(path, "a mapping"));
  for (size_t i = 0; i < v.keys.size(); i++) {
    const std::string& k = v.keys[i];
    const Value& val = v.values[i];
    std::string sub = path + "." + k;
    Status st;
    if (k == "name" || k == "driver") {
      auto s = String(val, sub);
      if (!s) return std::unexpected(s.error());
      (k == "name" ? n.name : n.driver) = *s;
    } else if (k == "driver_opts" || k == "labels") {
      auto m = StringMap(val, sub);
      if (!m) return std::unexpected(m.error());
      (k == "labels" ? n.labels : n.driver_opts) = std::move(*m);
    } else if (k == "external") {
      // Passes the name field along, because the legacy form carries the name inside it.
      auto b = readExternal(val, sub, &n.name);
      if (!b) return std::unexpected(b.error());
      n.external = *b;
    } else if (k == "internal" || k == "attachable" || k == "enable_ipv6") {
      auto b = Bool(val, sub);
      if (!b) return std::unexpected(b.error());
      if (k == "internal") n.internal = *b;
      if (k == "attachable") n.attachable = *b;
      if (k == "enable_ipv6") n.enable_ipv6 = *b;
    } else if (k == "ipam") {
      if (!val.IsMapping()) return Fail(Shape(sub, "a mapping"));
      if (const Value* d = val.Get("driver")) {
        auto s = String(*d, sub + ".driver");
        if (!s) return std::unexpected(s.error());
        n.ipam_driver = *s;
      }
      auto opts = optionalMap(val, "options", sub);
      if (!opts) return std::unexpected(opts.error());
      n.ipam_options = std::move(*opts);
      if (const Value* c = val.Get("config")) {
        if (!c->IsSequence()) return Fail(Shape(sub + ".config", "a list"));
        for (size_t p = 0; p < c->values.size(); p++) {
          const Value& pool = c->values[p];
          // The path comes from ItemPath and not from `p`, since the two differ once unset items
          // were left out before this one.
          std::string pp = c->ItemPath(sub + ".config", p);
          if (!pool.IsMapping()) return Fail(Shape(pp, "a mapping"));
          IpamPool out;
          // The table points into `out`, so `out` must stay where it is until the loop is done; it
          // is moved into the list afterwards.
          for (auto [field, target] :
               {std::pair{"subnet", &out.subnet}, std::pair{"ip_range", &out.ip_range},
                std::pair{"gateway", &out.gateway}}) {
            if (const Value* f = pool.Get(field)) {
              auto s = String(*f, pp + "." + field);
              if (!s) return std::unexpected(s.error());
              *target = *s;
            }
          }
          auto aux = optionalMap(pool, "aux_addresses", pp);
          if (!aux) return std::unexpected(aux.error());
          out.aux_addresses = std::move(*aux);
          n.ipam_config.push_back(std::move(out));
        }
      }
    } else if (!k.starts_with("x-")) {
      return Failf("{} additional property {} is not allowed", path, k);
    }
  }
  // Applied after all keys are read, since "external" may come after "name". In project "shop" the
  // key "front" becomes "shop_front", but an external network is looked up as plain "front".
  if (n.name.empty()) n.name = n.external ? key : project + "_" + key;
  return n;
}

// Follows the same rules as readNetwork with fewer keys. The name is not checked here; Load does
// that once the default has been filled in.
Result<Volume> readVolume(const std::string& key, const Value& v, const std::string& project) {
  std::string path = "volumes." + key;
  Volume vol;
  if (!v.IsNull() && !v.IsMapping()) return Fail(Shape(path, "a mapping"));
  for (size_t i = 0; i < v.keys.size(); i++) {
    const std::string& k = v.keys[i];
    const Value& val = v.values[i];
    std::string sub = path + "." + k;
    if (k == "name" || k == "driver") {
      auto s = String(val, sub);
      if (!s) return std::unexpected(s.error());
      (k == "name" ? vol.name : vol.driver) = *s;
    } else if (k == "driver_opts" || k == "labels") {
      auto m = StringMap(val, sub);
      if (!m) return std::unexpected(m.error());
      (k == "labels" ? vol.labels : vol.driver_opts) = std::move(*m);
    } else if (k == "external") {
      auto b = readExternal(val, sub, &vol.name);
      if (!b) return std::unexpected(b.error());
      vol.external = *b;
    } else if (!k.starts_with("x-")) {
      return Failf("{} additional property {} is not allowed", path, k);
    }
  }
  // In project "shop" the key "data" gives "shop_data", while an external volume keeps "data".
  if (vol.name.empty()) vol.name = vol.external ? key : project + "_" + key;
  return vol;
}

}  // namespace

// Gives null for a missing key and for a value that isn't a mapping, so it can be called before
// the shape is checked. The pointer leads into `values` and is good until that vector changes.
const Value* Value::Get(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i] == key) return &values[i];
  }
  return nullptr;
}

Result<Value> Resolve(const yaml::Node* root, const Variables& vars, bool skip_unset) {
  return Resolver(vars, skip_unset).Convert(root, "", 0, true);
}

Error Shape(const std::string& path, std::string_view what) {
  return Errorf("{} must be {}", path, what);
}

// Null reads as an empty text, so "name:" with nothing after it acts as if no name were given.
Result<std::string> String(const Value& v, const std::string& path) {
  if (v.IsNull()) return std::string();
  if (!v.IsScalar()) return Fail(Shape(path, "a string"));
  return v.text;
}

// Null is an error here, unlike in String, because there is no number it could stand for.
Result<int64_t> Int(const Value& v, const std::string& path) {
  auto n = v.IsScalar() ? internal::ParseInt64(v.text) : std::nullopt;
  if (!n) return Fail(Shape(path, "an integer"));
  return *n;
}

Result<bool> Bool(const Value& v, const std::string& path) {
  if (v.IsScalar()) {
    std::string t;
    // Adding 32 lowers ASCII capitals, so "Yes" and "TRUE" are accepted; other characters stay as
    // they are.
    for (char c : v.text) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (t == "true" || t == "yes" || t == "y" || t == "on" || t == "1") return true;
    if (t == "false" || t == "no" || t == "n" || t == "off" || t == "0") return false;
  }
  return Fail(Shape(path, "a boolean"));
}

// Accepts both Compose notations, {A: b} and [A=b], and gives the same map for them. A name listed
// twice keeps its last value.
Result<std::map<std::string, std::string>> StringMap(const Value& v, const std::string& path) {
  std::map<std::string, std::string> out;
  if (v.IsMapping()) {
    for (size_t i = 0; i < v.keys.size(); i++) {
      const Value& val = v.values[i];
      if (!val.IsNull() && !val.IsScalar()) return Fail(Shape(path + "." + v.keys[i], "a string"));
      // A null value has no text and is stored as an empty string.
      out[v.keys[i]] = val.text;
    }
    return out;
  }
  if (v.IsSequence()) {
    for (size_t i = 0; i < v.values.size(); i++) {
      const Value& item = v.values[i];
      if (!item.IsScalar()) return Fail(Shape(v.ItemPath(path, i), "a string"));
      // Splits at the first "=", so "A=b=c" gives A the value "b=c", and an item without "=" gets
      // an empty value.
      size_t eq = item.text.find('=');
      if (eq == std::string::npos) {
        out[item.text] = "";
      } else {
        out[item.text.substr(0, eq)] = item.text.substr(eq + 1);
      }
    }
    return out;
  }
  if (v.IsNull()) return out;
  return Fail(Shape(path, "a mapping or a list"));
}

// A single scalar becomes a list of one and is not split at spaces. Null is refused, both as the
// list and as an item.
Result<std::vector<std::string>> StringList(const Value& v, const std::string& path) {
  std::vector<std::string> out;
  if (v.IsScalar()) {
    out.push_back(v.text);
    return out;
  }
  if (!v.IsSequence()) return Fail(Shape(path, "a list"));
  for (size_t i = 0; i < v.values.size(); i++) {
    if (!v.values[i].IsScalar()) return Fail(Shape(v.ItemPath(path, i), "a string"));
    out.push_back(v.values[i].text);
  }
  return out;
}

}  // namespace loader

// Tells callers which keys get past Load's first check: "include" is recognised but refused there,
// so it is excluded.
bool LoaderTakesTopLevelKey(std::string_view key) {
  return key.starts_with("x-") || (loader::isTopLevelKey(key) && key != "include");
}

// The pointer leads into `services` and stops being valid when that vector is changed. A service
// left out for its profile is not found.
const Service* Project::Find(std::string_view name) const {
  for (const auto& s : services) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

int64_t ScaledReplicas(const std::string& service, int64_t unscaled,
                       const std::map<std::string, int64_t>& scales) {
  // A scale below 1 is ignored, so an entry of 0 leaves the file's count in force and does not
  // stop the service.
  if (auto it = scales.find(service); it != scales.end() && it->second >= 1) return it->second;
  return unscaled;
}

// The order is scales, then deploy.replicas, then scale, then 1. With replicas 3 and scale 2 the
// result is 3, and a scales entry of 5 makes it 5. Counts below 1 are passed over, so the result
// is at least 1.
int64_t DesiredReplicas(const Service& s, const std::map<std::string, int64_t>& scales) {
  int64_t unscaled = 1;
  if (s.deploy && s.deploy->replicas && *s.deploy->replicas >= 1)
    unscaled = *s.deploy->replicas;
  else if (s.scale && *s.scale >= 1)
    unscaled = *s.scale;
  return ScaledReplicas(s.name, unscaled, scales);
}

// Just the upper limit needs a test, as DesiredReplicas does not return less than 1.
Status CheckReplicaCounts(const Project& p, const std::map<std::string, int64_t>& scales) {
  for (const auto& s : p.services) {
    int64_t n = DesiredReplicas(s, scales);
    if (n > kMaxReplicas)
      return Failf("service {} asks for {} replicas; replicas must be between 1 and {}",
                   internal::Quote(s.name), n, kMaxReplicas);
  }
  return Ok();
}

// Reads, resolves, checks the top-level keys, then fills the project in an order that matters:
// name, networks, volumes, services, and last the default network, which depends on what the
// services use.
Result<Project> Load(std::string_view text, const LoadOptions& options) {
  auto doc = yaml::Read(text);
  if (!doc) return std::unexpected(doc.error());
  const yaml::Node* root = doc->Root();
  if (root == nullptr) return Failf("empty compose file");
  if (!root->IsMapping()) return Failf("top-level object must be a mapping");
  auto resolved = loader::Resolve(root, options.environment, options.skip_unset);
  if (!resolved) return std::unexpected(resolved.error());
  const loader::Value& top = *resolved;

  Project p;
  p.name = options.project_name;
  // Unknown keys are refused before any section is read, so they are reported ahead of errors
  // inside the sections.
  for (size_t i = 0; i < top.keys.size(); i++) {
    const std::string& k = top.keys[i];
    if (!loader::isTopLevelKey(k) && !k.starts_with("x-")) {
      return Failf("additional property {} is not allowed", k);
    }
    if (k == "include") return Fail(Error(std::string(kIncludeNotSupported)));
  }
  // A name from the options takes precedence; the file's "name" is then not even checked for its
  // shape.
  if (p.name.empty()) {
    if (const loader::Value* n = top.Get("name")) {
      auto s = loader::String(*n, "name");
      if (!s) return std::unexpected(s.error());
      p.name = *s;
    }
  }
  // Must come before the sections below, which put the project name in front of default network
  // and volume names.
  if (p.name.empty()) return Failf("project name must not be empty");

  // A section that is present but null counts as absent and is no error.
  if (const loader::Value* nets = top.Get("networks"); nets != nullptr && !nets->IsNull()) {
    if (!nets->IsMapping()) return Fail(loader::Shape("networks", "a mapping"));
    for (size_t i = 0; i < nets->keys.size(); i++) {
      if (nets->keys[i].starts_with("x-")) continue;
      auto n = loader::readNetwork(nets->keys[i], nets->values[i], p.name);
      if (!n) return std::unexpected(n.error());
      p.networks[nets->keys[i]] = std::move(*n);
    }
  }
  if (const loader::Value* vols = top.Get("volumes"); vols != nullptr && !vols->IsNull()) {
    if (!vols->IsMapping()) return Fail(loader::Shape("volumes", "a mapping"));
    for (size_t i = 0; i < vols->keys.size(); i++) {
      if (vols->keys[i].starts_with("x-")) continue;
      auto v = loader::readVolume(vols->keys[i], vols->values[i], p.name);
      if (!v) return std::unexpected(v.error());
      // The name goes into the engine's URLs as one path segment.
      if (!IsVolumeName(v->name))
        return Failf(
            "volume {}: name {} is not a valid volume name (a letter or digit, then "
            "letters, digits, '.', '_' or '-')",
            internal::Quote(vols->keys[i]), internal::Quote(v->name));
      p.volumes[vols->keys[i]] = std::move(*v);
    }
  }
  const loader::Value* services = top.Get("services");
  if (services != nullptr && !services->IsNull()) {
    if (!services->IsMapping()) return Fail(loader::Shape("services", "a mapping"));
    constexpr size_t kMaxProjectPorts = 200'000;
    size_t totalPorts = 0;
    for (size_t i = 0; i < services->keys.size(); i++) {
      const std::string& name = services->keys[i];
      if (name.starts_with("x-")) continue;
      if (!IsServiceName(name))
        return Failf("{}: service names must contain only letters, digits, '.', '_', and '-'",
                     internal::Quote(name));
      // Read before the profile test, so a malformed service fails the load even if its profile
      // would leave it out.
      auto s = loader::ReadService(name, services->values[i], options.environment);
      if (!s) return std::unexpected(s.error());
      // Services behind a profile run only when it is enabled; none is.
      if (const loader::Value* prof = services->values[i].Get("profiles");
          prof != nullptr && prof->IsSequence() && !prof->values.empty())
        continue;
      // Services left out by a profile have already been skipped and do not count towards this
      // total.
      totalPorts += s->ports.size();
      if (totalPorts > kMaxProjectPorts) {
        return Failf("services publish more than {} ports", kMaxProjectPorts);
      }
      p.services.push_back(std::move(*s));
    }
  }
  bool usesDefault = false;
  for (auto& s : p.services) {
    // A service that names no network joins "default", unless it sets a network mode, which takes
    // the place of networks.
    if (s.networks.empty() && s.network_mode.empty()) s.networks["default"] = std::nullopt;
    if (s.networks.contains("default")) usesDefault = true;
  }
  // A "default" declared in the file keeps its own settings. Otherwise one is added when a service
  // uses it, named "shop_default" for project "shop"; if none does, no such network is added.
  if (usesDefault && !p.networks.contains("default")) {
    p.networks["default"] = Network{.name = p.name + "_default"};
  }
  return p;
}

}  // namespace vl::compose
