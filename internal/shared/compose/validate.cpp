/*
 * Checks a parsed compose tree for problems that are visible without deploying it, and sorts them
 * into errors for broken dependencies and warnings for the rest. Validate first reads the top
 * level to learn the declared volumes and networks, then reduces each service to a
 * ValidatedService. Only when all services are recorded does it compare them with each other and
 * with the declarations, since a service may refer to one that comes later. Helpers bring the
 * short and long forms of ports, volumes and name lists to one shape, and CycleFinder searches the
 * dependency graph.
 */
#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/project.h"
#include "internal/shared/compose/strings.h"

namespace vl::compose {
namespace {

using internal::Quote;
using internal::QuotedList;
using yaml::Node;

bool isSupportedTopLevelKey(std::string_view k) {
  return k == "version" || k == "name" || k == "services" || k == "volumes" || k == "networks";
}

bool isSupportedServiceKey(std::string_view k) {
  // Built once on first use; the views stay valid because they refer to string literals.
  static const std::set<std::string_view> keys = {
      "image",       "command", "ports",      "environment", "volumes", "restart", "deploy",
      "healthcheck", "labels",  "depends_on", "networks",    "scale",   "build"};
  return keys.contains(k);
}

bool isSupportedBuildKey(std::string_view k) {
  return k == "context" || k == "dockerfile" || k == "target" || k == "args" || k == "labels" ||
         k == "no_cache";
}

bool isExtension(std::string_view k) {
  return k.starts_with("x-");
}

// The host port stays text because it may be a range such as "8000-8010" or hold a variable.
struct PublishedPort {
  std::string host;
  std::string protocol;
};

// What the later checks need from one service. The node is borrowed from the tree, and replicas
// stays 1 unless a readable number replaces it.
struct ValidatedService {
  std::string name;
  const Node* node;
  std::vector<std::string> depends_on;
  std::vector<std::string> networks;
  std::vector<std::string> volumes;
  std::vector<PublishedPort> ports;
  int64_t replicas = 1;
};

// Accepts both spellings of a name list: the sequence [db, cache] and the mapping with keys db and
// cache give the same result. Sequence items that aren't scalars are skipped, and any other kind
// of node gives an empty list.
std::vector<std::string> names(const Node* v) {
  std::vector<std::string> out;
  if (v->IsSequence()) {
    for (const Node* item : v->items) {
      if (item->IsScalar()) out.push_back(item->value);
    }
  } else if (v->IsMapping()) {
    for (const auto& e : v->entries) out.emplace_back(e.key->Text());
  }
  return out;
}

bool looksLikeHostPath(std::string_view s) {
  // A '$' anywhere counts as a path, since the variable's value isn't known here.
  return s.starts_with('/') || s.starts_with('.') || s.starts_with('~') ||
         s.find('$') != std::string_view::npos;
}

// Where the source of a short volume entry ends: its first ':' outside a variable reference,
// so "${DIR:-/srv}/x:/data" has the source "${DIR:-/srv}/x". npos for an anonymous volume.
size_t sourceEnd(std::string_view s) {
  int nest = 0;
  for (size_t i = 0; i < s.size(); i++) {
    // "$$" is consumed as a pair, so the brace in "$${" does not open a reference. In
    // "${DIR:-/srv}/x:/data" the "${" raises nest to 1, which hides the colon at index 5; the '}'
    // lowers it again, and the colon at index 14 is returned.
    if (s[i] == '$' && i + 1 < s.size() && (s[i + 1] == '$' || s[i + 1] == '{')) {
      if (s[i + 1] == '{') nest++;
      i++;
    } else if (s[i] == '}' && nest > 0) {
      nest--;
    } else if (s[i] == ':' && nest == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::vector<std::string> volumeSources(const Node* v) {
  std::vector<std::string> out;
  if (!v->IsSequence()) return out;
  for (const Node* item : v->items) {
    if (item->IsScalar()) {
      size_t colon = sourceEnd(item->value);
      // An entry without a separating colon is an anonymous volume and has no source to check.
      if (colon != std::string::npos) out.push_back(item->value.substr(0, colon));
    } else if (item->IsMapping()) {
      const Node* src = item->Get("source");
      if (src == nullptr) continue;
      std::string source(src->Text());
      const Node* type = item->Get("type");
      // A bind mount's source is a path even when it looks like a name. Prefixing it turns "site"
      // into "./site", so Validate reports a host path and not an undeclared volume.
      if (type != nullptr && type->Text() == "bind" && !looksLikeHostPath(source)) {
        source = "./" + source;
      }
      out.push_back(std::move(source));
    }
  }
  return out;
}

std::vector<PublishedPort> publishedPorts(const Node* v) {
  std::vector<PublishedPort> out;
  if (!v->IsSequence()) return out;
  for (const Node* item : v->items) {
    if (item->IsMapping()) {
      const Node* pub = item->Get("published");
      if (pub == nullptr || pub->Text().empty()) continue;
      const Node* proto = item->Get("protocol");
      // The protocol defaults to tcp in both forms, so that long and short entries for one port
      // get the same key in Validate.
      std::string protocol = proto != nullptr && !proto->Text().empty() ? proto->value : "tcp";
      out.push_back({std::string(pub->Text()), protocol});
    } else if (item->IsScalar()) {
      std::string_view s = item->value;
      std::string protocol = "tcp";
      // Cut the protocol off first, or it would stick to the container port: "53:53/udp" leaves
      // "53:53" and "udp".
      size_t slash = s.rfind('/');
      if (slash != std::string_view::npos) {
        protocol = std::string(s.substr(slash + 1));
        s = s.substr(0, slash);
      }
      std::vector<std::string_view> parts;
      size_t start = 0;
      while (true) {
        size_t colon = s.find(':', start);
        parts.push_back(s.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
      }
      if (parts.size() < 2) continue;
      std::string_view host = parts[parts.size() - 2];
      if (host.empty()) continue;
      out.push_back({std::string(host), protocol});
    }
  }
  return out;
}

// On failure the target is left untouched, so a replica count such as "${N}" keeps the value
// already set.
bool isBase10(std::string_view s, int64_t* out) {
  auto n = internal::ParseInt64(s);
  if (!n) return false;
  *out = *n;
  return true;
}

// kOnPath marks services on the chain being followed, so meeting one again closes a cycle. kDone
// marks those whose dependencies have all been followed without finding one.
enum class Mark : unsigned char { kUnvisited, kOnPath, kDone };

// Depth-first search for the first dependency cycle; its text, or "".
class CycleFinder {
 public:
  // The index holds views of the names and the class keeps a reference to the vector, so the
  // services must outlive the finder and stay unchanged.
  explicit CycleFinder(const std::vector<ValidatedService>& services) : services_(services) {
    for (size_t i = 0; i < services.size(); i++) index_.emplace(services[i].name, i);
    marks_.assign(services.size(), Mark::kUnvisited);
  }

  std::string Find() {
    // Each unvisited service starts its own search, because the graph may fall into separate
    // parts.
    for (size_t i = 0; i < services_.size(); i++) {
      if (marks_[i] == Mark::kUnvisited && visit(i)) return cycle_;
    }
    return "";
  }

 private:
  // Iterative, so a long dependency chain cannot exhaust the stack.
  bool visit(size_t root) {
    // Takes the place of a recursive call: the service and the position of its next dependency to
    // follow.
    struct Frame {
      size_t svc;
      size_t next;
    };
    std::vector<Frame> stack{{root, 0}};
    // Holds the same services as the stack, in the same order, so the two must be pushed and
    // popped together.
    std::vector<size_t> path{root};
    marks_[root] = Mark::kOnPath;
    while (!stack.empty()) {
      Frame& f = stack.back();
      const auto& deps = services_[f.svc].depends_on;
      if (f.next == deps.size()) {
        marks_[f.svc] = Mark::kDone;
        stack.pop_back();
        path.pop_back();
        continue;
      }
      // Advance before any push, because push_back may move the frames and leave f dangling.
      const std::string& dep = deps[f.next++];
      auto it = index_.find(dep);
      // Validate reports undefined names and self-dependencies on its own, so they are passed over
      // here.
      if (it == index_.end() || dep == services_[f.svc].name) continue;
      size_t d = it->second;
      if (marks_[d] == Mark::kOnPath) {
        // The path may begin before the cycle. With a -> b -> c and c depending on b, the path is
        // a, b, c; the search finds b, and the text is "b -> c -> b".
        auto first = std::find(path.begin(), path.end(), d);
        std::vector<std::string> parts;
        for (auto p = first; p != path.end(); ++p) parts.push_back(services_[*p].name);
        parts.push_back(services_[d].name);
        cycle_ = internal::Join(parts, " -> ");
        return true;
      }
      // Finished services are not entered again, which keeps the work in step with the number of
      // services and dependencies.
      if (marks_[d] == Mark::kUnvisited) {
        marks_[d] = Mark::kOnPath;
        path.push_back(d);
        stack.push_back({d, 0});
      }
    }
    return false;
  }

  const std::vector<ValidatedService>& services_;
  std::unordered_map<std::string_view, size_t> index_;
  std::vector<Mark> marks_;
  std::string cycle_;
};

}  // namespace

Findings Validate(const Node* root) {
  Findings out;
  // A tree without a mapping at its root yields no findings at all.
  if (root == nullptr || !root->IsMapping()) return out;

  std::vector<std::string> unsupportedTop;
  std::set<std::string, std::less<>> volumes;
  // Compose provides the default network itself, so a service may name it without a declaration.
  std::set<std::string, std::less<>> networks{"default"};
  const Node* services = nullptr;
  for (const auto& e : root->entries) {
    std::string_view k = e.key->Text();
    // A key the loader refuses fails the file; it is not also said to be ignored.
    if (!isSupportedTopLevelKey(k) && !isExtension(k) && LoaderTakesTopLevelKey(k))
      unsupportedTop.emplace_back(k);
    if (k == "volumes" && e.value->IsMapping()) {
      for (const auto& v : e.value->entries) volumes.emplace(v.key->Text());
    } else if (k == "networks" && e.value->IsMapping()) {
      for (const auto& n : e.value->entries) networks.emplace(n.key->Text());
    } else if (k == "services") {
      services = e.value;
    }
  }
  if (!unsupportedTop.empty()) {
    // Sorting makes the message independent of the order of keys in the file.
    std::sort(unsupportedTop.begin(), unsupportedTop.end());
    out.warnings.push_back("top-level " + QuotedList(unsupportedTop) +
                           " not supported and will be ignored at deploy time");
  }
  if (services == nullptr || !services->IsMapping()) return out;

  std::vector<ValidatedService> recorded;
  for (const auto& e : services->entries) {
    if (!e.value->IsMapping()) continue;
    ValidatedService s{std::string(e.key->Text()), e.value};
    std::vector<std::string> unsupported;
    bool hasImage = false;
    bool built = false;
    for (const auto& se : e.value->entries) {
      std::string_view k = se.key->Text();
      const Node* v = se.value;
      if (!isSupportedServiceKey(k) && !isExtension(k) && LoaderTakesServiceKey(k))
        unsupported.emplace_back(k);
      if (k == "ports") {
        s.ports = publishedPorts(v);
      } else if (k == "scale") {
        // Both this key and deploy.replicas set the same field, so when both are readable the
        // later one in the file wins.
        isBase10(v->Text(), &s.replicas);
      } else if (k == "build") {
        built = true;
        if (v->IsMapping()) {
          std::vector<std::string> bad;
          for (const auto& be : v->entries) {
            if (!isSupportedBuildKey(be.key->Text())) bad.emplace_back(be.key->Text());
          }
          if (!bad.empty()) {
            std::sort(bad.begin(), bad.end());
            out.warnings.push_back("service " + Quote(s.name) + ": build " + QuotedList(bad) +
                                   " not supported and will be ignored");
          }
        }
      } else if (k == "image") {
        // An image of only white space counts as missing, though a build key still makes up for it
        // below.
        hasImage = !internal::TrimSpace(v->Text()).empty();
      } else if (k == "deploy") {
        if (const Node* r = v->Get("replicas")) isBase10(r->Text(), &s.replicas);
      } else if (k == "volumes") {
        s.volumes = volumeSources(v);
      } else if (k == "networks") {
        s.networks = names(v);
      } else if (k == "depends_on") {
        s.depends_on = names(v);
      }
    }
    if (!hasImage && !built) out.warnings.push_back("service " + Quote(s.name) + " has no image");
    if (!unsupported.empty()) {
      std::sort(unsupported.begin(), unsupported.end());
      out.warnings.push_back("service " + Quote(s.name) + ": " + QuotedList(unsupported) +
                             " not supported and will be ignored at deploy time");
    }
    recorded.push_back(std::move(s));
  }

  // Collected in full before the checks, so depending on a service further down the file is not an
  // error.
  std::set<std::string_view> known;
  for (const auto& s : recorded) known.insert(s.name);
  for (const auto& s : recorded) {
    for (const auto& dep : s.depends_on) {
      if (dep == s.name) {
        out.errors.push_back("service " + Quote(s.name) + " depends on itself");
      } else if (!known.contains(dep)) {
        out.errors.push_back("service " + Quote(s.name) + " depends on undefined service " +
                             Quote(dep));
      }
    }
  }
  std::string cycle = CycleFinder(recorded).Find();
  if (!cycle.empty()) out.errors.push_back("dependency cycle: " + cycle);

  // The protocol is part of the key, so 53/tcp and 53/udp do not clash. Being an ordered map, it
  // also gives the port warnings a stable order.
  std::map<std::string, std::vector<std::string>> portUsers;
  for (const auto& s : recorded) {
    for (const auto& p : s.ports) {
      portUsers[p.host + "/" + p.protocol].push_back(s.name);
      // A range such as "8000-8010" can give each replica its own port, so only a single fixed
      // port is reported.
      if (s.replicas > 1 && p.host.find('-') == std::string::npos) {
        out.warnings.push_back(fmt::format(
            "service {} runs {} replicas but publishes fixed host port {} — only one replica can "
            "bind it",
            Quote(s.name), s.replicas, p.host));
      }
    }
    for (const auto& v : s.volumes) {
      // The path test comes first, since a host path would never be found among the declared
      // volumes and would get the wrong message.
      if (looksLikeHostPath(v)) {
        out.warnings.push_back("service " + Quote(s.name) + " mounts host path " + Quote(v) +
                               " — bind mounts aren't supported, use a named volume");
      } else if (!v.empty() && !volumes.contains(v)) {
        out.warnings.push_back("service " + Quote(s.name) + " uses volume " + Quote(v) +
                               ", which isn't declared under top-level volumes");
      }
    }
    for (const auto& n : s.networks) {
      if (!networks.contains(n)) {
        out.warnings.push_back("service " + Quote(s.name) + " uses network " + Quote(n) +
                               ", which isn't declared under top-level networks");
      }
    }
  }
  for (const auto& [key, users] : portUsers) {
    if (users.size() >= 2) {
      out.warnings.push_back("host port " + key + " is published by more than one service (" +
                             internal::Join(users, ", ") + ")");
    }
  }
  return out;
}

}  // namespace vl::compose
